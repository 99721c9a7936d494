/*
 * Gets a state folder ready for new files and words the failures met there for a person.
 * PrepareStateFolder goes by the folder's kind: with none it fails, the machine's is only checked,
 * and a named or user folder is made along with its missing parents. StateFolderError explains a
 * failure that has already happened, while StateFolderProblem looks at the folder beforehand and
 * makes nothing; both share one access test and one hint about joining a group. No result is kept
 * between calls, so an answer holds only for the moment of the look.
 */
#include "card/state_folder_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "card/folder_flush.h"
#include "platform/system_error.h"

namespace {

// The umask can only take bits away from this mode, so a folder made with it is not opened to
// group or others.
constexpr mode_t PrivateFolderMode = 0700;
constexpr mode_t SharedFileMode = 0660;
constexpr mode_t PrivateFileMode = 0600;


// Creates `folder` and any missing parents; each new one's parent is flushed.
uint32_t MakeFolders(const std::string& folder, std::string& unflushed) {
  // With only /a there, a call for /a/b/c goes up to /a, then makes /a/b and flushes /a, then
  // makes /a/b/c and flushes /a/b.
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const std::string parent = FolderOf(folder);
  // A path that is its own parent ends the recursion.
  if (parent != folder) {
    if (const uint32_t code = MakeFolders(parent, unflushed)) return code;
  }
  // Another process may have made the folder since the stat above; that counts as success, and the
  // flush is skipped because nothing was made here.
  if (mkdir(folder.c_str(), PrivateFolderMode) != 0) return errno == EEXIST ? 0 : ErrnoOr(EIO);
  // Parents are handled first, so the name kept is the topmost one that failed to flush.
  if (FlushFolder(parent) != 0 && unflushed.empty()) unflushed = parent;
  return 0;
}

std::string GroupName(gid_t gid) {
  std::array<char, 4096> buffer{};
  group entry{};
  group* found = nullptr;
  // A group without an entry gives 0 with `found` null, so both are tested; the number then stands
  // in for the name.
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

// The group whose members may write the folder, for the message that asks
// for membership: the machine's group for the machine's folder, the folder's
// own group for a named folder that lets its group write; empty otherwise (a
// user's own folder is nobody's to join).
std::string SharingGroup(const StateFolder& folder) {
  if (folder.kind == FolderKind::Machine) return MachineGroup;
  if (folder.kind != FolderKind::Named) return {};
  struct stat st {};
  // Making a file takes both write and search permission: 0770 passes, while 0750 and 0720 give no
  // group.
  if (stat(folder.path.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IXGRP)) != (S_IWGRP | S_IXGRP)) return {};
  return GroupName(st.st_gid);
}

std::string NotWritable(const StateFolder& folder, const char* noun, const std::string& group, int error) {
  return std::string("the ") + noun + " " + folder.path + " is not writable for this user (" + SystemErrorText(error) +
         "): add the user to the group " + group + " (it takes effect at the user's next login)";
}

// A folder that is missing counts as refusing too, since access fails for it as well.
bool FolderRefusesUser(const StateFolder& folder) { return access(folder.path.c_str(), W_OK | X_OK) != 0; }

}  // namespace

uint32_t PrepareStateFolder(const StateFolder& folder, const char* noun, std::string& problem,
                            std::string& warning) {
  // Only `warning` is cleared here; `problem` keeps its old text on success.
  warning.clear();
  if (folder.kind == FolderKind::None) {
    problem = std::string("no ") + noun + ": none of the variables " + StateFolderVariable + ", " +
              LockFolderVariable + ", XDG_STATE_HOME, XDG_RUNTIME_DIR, HOME gives an absolute path";
    return ENOENT;
  }
  if (folder.kind == FolderKind::Machine) {
    struct stat st {};
    if (stat(folder.path.c_str(), &st) != 0) {
      const uint32_t code = ErrnoOr(EIO);
      problem = std::string("the ") + noun + " " + folder.path + " cannot be used: " +
                SystemErrorText(static_cast<int>(code)) +
                " (the package makes it; systemd-tmpfiles --create quillferflash.conf makes it again)";
      return code;
    }
    if (!S_ISDIR(st.st_mode)) {
      problem = std::string("the ") + noun + " " + folder.path + " is not a folder";
      return ENOTDIR;
    }
    return 0;
  }
  std::string unflushed;
  if (const uint32_t code = MakeFolders(folder.path, unflushed)) {
    problem = std::string("cannot create the ") + noun + " " + folder.path + ": " +
              SystemErrorText(static_cast<int>(code));
    return code;
  }
  if (!unflushed.empty()) {
    warning = "the folder " + unflushed + " could not be flushed to disk after the " + noun + " " + folder.path +
              " was created in it; a power cut may lose it";
  }
  return 0;
}

mode_t StateFileMode(const StateFolder& folder) {
  return folder.kind == FolderKind::User ? PrivateFileMode : SharedFileMode;
}

std::string StateFolderError(const StateFolder& folder, const char* noun, const std::string& action,
                             uint32_t code) {
  // The code may come from something other than the folder's own mode, so the folder is asked
  // again before the group is suggested.
  if (code == EACCES || code == EPERM) {
    const std::string group = SharingGroup(folder);
    if (!group.empty() && FolderRefusesUser(folder)) return NotWritable(folder, noun, group, static_cast<int>(code));
  }
  return "cannot " + action + " in " + folder.path + ": " + SystemErrorText(static_cast<int>(code));
}

std::string StateFolderProblem(const StateFolder& folder, const char* noun) {
  if (folder.kind == FolderKind::None) return std::string("there is no ") + noun;
  struct stat st {};
  if (stat(folder.path.c_str(), &st) != 0) {
    if (folder.kind != FolderKind::Machine && errno == ENOENT) return {};
    return std::string("the ") + noun + " " + folder.path + " cannot be used: " + SystemErrorText(errno);
  }
  if (!S_ISDIR(st.st_mode)) return std::string("the ") + noun + " " + folder.path + " is not a folder";
  if (!FolderRefusesUser(folder)) return {};
  const std::string group = SharingGroup(folder);
  // The access test gives only yes or no, so the usual code for a refusal is supplied for the
  // text.
  if (!group.empty()) return NotWritable(folder, noun, group, EACCES);
  return std::string("the ") + noun + " " + folder.path + " is not writable for this user";
}
