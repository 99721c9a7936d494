/*
 * Chooses the folders for journals and locks and records what chose them. SystemStateFolders reads
 * the environment variables, looks for the package's marker and passes both to PickStateFolders,
 * which reads neither environment nor disk and so depends on its arguments alone. The journals'
 * folder is settled first because the locks may fall back on it. CurrentStateFolders goes through
 * the card environment instead, so the two can differ.
 */
#include "card/state_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "card/card_environment.h"

const char* const MachineStateFolder = QF_MACHINE_STATE_DIR;
const char* const MachineLockFolder = QF_MACHINE_LOCK_DIR;
const char* const MachineGroup = QF_MACHINE_GROUP;
const char* const MachineFolderMarker = QF_MACHINE_MARKER;

namespace {

constexpr const char* ProgramFolder = "quillferflash";
constexpr const char* MachineSource = "the machine";

// An empty value fails like a relative one, as its first character is the terminator.
bool Absolute(const char* value) { return value != nullptr && value[0] == '/'; }

// A folder named by a variable is used as given, without a trailing slash.
std::string Trimmed(const char* value) {
  // "/srv/q//" becomes "/srv/q", while "/" stays whole because of the size test.
  std::string path(value);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

StateFolder Folder(std::string path, FolderKind kind, std::string source) {
  return StateFolder{std::move(path), kind, std::move(source)};
}

StateFolder JournalsFolder(const StateEnvironment& env, bool machineInstalled) {
  // The order of these tests is the priority: a named folder wins even where the package is
  // installed, and the user's own come last.
  if (Absolute(env.stateDir)) return Folder(Trimmed(env.stateDir), FolderKind::Named, StateFolderVariable);
  if (machineInstalled) return Folder(MachineStateFolder, FolderKind::Machine, MachineSource);
  // Relative or empty values are ignored, as the XDG base directory rules say.
  if (Absolute(env.xdgStateHome))
    return Folder(Trimmed(env.xdgStateHome) + "/" + ProgramFolder, FolderKind::User, "XDG_STATE_HOME");
  if (Absolute(env.home))
    return Folder(Trimmed(env.home) + "/.local/state/" + ProgramFolder, FolderKind::User, "HOME");
  // A default StateFolder has kind None and an empty path, which callers must check for.
  return {};
}

StateFolder LocksFolder(const StateEnvironment& env, bool machineInstalled, const StateFolder& journals) {
  // The journals' variable has no say here: with it alone set on an installed machine, the locks
  // still go to the machine's folder.
  if (Absolute(env.lockDir)) return Folder(Trimmed(env.lockDir), FolderKind::Named, LockFolderVariable);
  if (machineInstalled) return Folder(MachineLockFolder, FolderKind::Machine, MachineSource);
  if (Absolute(env.xdgRuntimeDir))
    return Folder(Trimmed(env.xdgRuntimeDir) + "/" + ProgramFolder, FolderKind::User, "XDG_RUNTIME_DIR");
  // The journals' folder is private too, and lock files do not look like journals.
  return journals;
}

}  // namespace

StateFolders PickStateFolders(const StateEnvironment& environment, bool machineInstalled) {
  StateFolders folders;
  folders.journals = JournalsFolder(environment, machineInstalled);
  folders.locks = LocksFolder(environment, machineInstalled, folders.journals);
  return folders;
}

StateFolders CurrentStateFolders() { return CurrentCardEnvironment().Folders(); }

StateFolders SystemStateFolders() {
  StateEnvironment env;
  // These pointers belong to the environment; the chosen paths are copied into strings before this
  // function returns.
  env.stateDir = std::getenv(StateFolderVariable);
  env.lockDir = std::getenv(LockFolderVariable);
  env.xdgStateHome = std::getenv("XDG_STATE_HOME");
  env.home = std::getenv("HOME");
  env.xdgRuntimeDir = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // Using lstat lets a dangling link count as installed, and so does any failure other than
  // ENOENT, such as a refused lookup.
  const bool installed = lstat(MachineFolderMarker, &st) == 0 || errno != ENOENT;
  return PickStateFolders(env, installed);
}

std::string DescribeStateFolder(const StateFolder& folder) {
  switch (folder.kind) {
    case FolderKind::None:
      return "none";
    case FolderKind::Machine:
      return folder.path + " (the machine's, for root and the group " + MachineGroup + ")";
    case FolderKind::Named:
      return folder.path + " (from " + folder.source + ")";
    case FolderKind::User:
      return folder.path + " (this user's, from " + folder.source + ")";
  }
  // Reached only by a value outside the enum; having no default lets a compiler warn when a new
  // kind lacks a case.
  return folder.path;
}
