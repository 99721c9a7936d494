#include "card/card_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "card/card_environment.h"
#include "card/card_file_stem.h"
#include "card/card_lock_holder.h"
#include "card/state_folder_access.h"
#include "platform/system_error.h"

namespace {

constexpr const char* LockSuffix = ".lock";
constexpr const char* FolderNoun = "lock folder";

std::string LockPathIn(const StateFolder& folder, const CardId& card) {
  if (folder.kind == FolderKind::None) return {};
  return folder.path + "/" + card.FileStem() + LockSuffix;
}

std::string NotALockFile(const std::string& path, const char* what) {
  return "the card's lock file '" + path + "' is " + what + ", not a lock file; remove it";
}

// What stands at `path` in place of a lock file, for the message.
const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

// Opens the card's lock file for the lock, creating it when missing. The file
// is never opened through a symbolic link (O_NOFOLLOW) and never waited on
// (O_NONBLOCK: a FIFO planted there opens at once and is then refused);
// anything but a regular file fails. A new file is made with O_EXCL, so that
// nothing that appeared meanwhile is taken over, and given mode 0660 whatever
// the umask, so that every member of the folder's group can lock it too.
int OpenLockFile(const StateFolder& folder, const std::string& path, std::string& problem) {
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  errno = 0;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = CurrentCardEnvironment().OpenLockFile(path.c_str(), flags, 0);
    if (fd >= 0 || errno != ENOENT) break;
    const mode_t mode = StateFileMode(folder);
    fd = CurrentCardEnvironment().OpenLockFile(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      fchmod(fd, mode);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    const int error = static_cast<int>(ErrnoOr(EIO));
    struct stat st {};
    if ((error == ELOOP || error == EISDIR || error == ENXIO) && lstat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode)) {
      problem = NotALockFile(path, KindOf(st.st_mode));
    } else if (error == EACCES || error == EPERM) {
      problem = StateFolderError(folder, FolderNoun, "open the card's lock file " + path + " or make one",
                                 static_cast<uint32_t>(error));
    } else {
      problem = "cannot open the card's lock file '" + path + "': " + SystemErrorText(error);
    }
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = NotALockFile(path, KindOf(st.st_mode));
    close(fd);
    return -1;
  }
  return fd;
}

// The card itself: an exclusive lock on the file's first byte, owned by this
// open file description (not the process), so that a second thread of the same
// program is kept out as well.
bool TryLock(int fd, int& error) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  error = errno;
  return false;
}

// How often a lock file may be found replaced before the lock gives up.
constexpr int MaxLockFileChanges = 5;

// Whether `path` still names the file open at `fd`.
bool NamesFile(const std::string& path, int fd) {
  struct stat open {};
  struct stat named {};
  return fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

std::string CardLockPath(const CardId& card) {
  return LockPathIn(CurrentStateFolders().locks, card);
}

CardLock::CardLock(const CardId& card) {
  outcome_ = Outcome::Failed;
  if (!CurrentCardEnvironment().LocksCards()) {
    outcome_ = Outcome::Held;  // nothing to hold: no lock file is opened
    return;
  }
  const StateFolder folder = CurrentStateFolders().locks;
  std::string unflushed;  // a lock folder need not survive a power cut: locks end with the programs
  if (PrepareStateFolder(folder, FolderNoun, problem_, unflushed) != 0) return;
  const std::string path = LockPathIn(folder, card);
  int fd = -1;
  // A lock file removed or replaced while it is locked (by whoever may write
  // the folder) would let the next program lock another file and drive the
  // card at the same time. Once held, the lock must be on the file the path
  // names now; otherwise it is taken again on that one.
  for (int attempt = 0;; ++attempt) {
    fd = OpenLockFile(folder, path, problem_);
    if (fd < 0) return;
    int error = 0;
    if (!TryLock(fd, error)) {
      if (error != EAGAIN && error != EACCES) {
        problem_ = "cannot lock the card's lock file '" + path + "': " + SystemErrorText(error);
      } else {
        holderPid_ = FindHolder(fd);
        holderName_ = ProcessName(holderPid_, HolderNameRoom);
        problem_ = holderPid_ > 0 ? "the card is in use by process " + std::to_string(holderPid_) +
                                        (holderName_.empty() ? std::string() : " (" + holderName_ + ")")
                                  : std::string("the card is in use by another program");
        outcome_ = Outcome::Busy;
      }
      close(fd);
      return;
    }
    if (NamesFile(path, fd)) break;
    close(fd);
    if (attempt >= MaxLockFileChanges) {
      problem_ = "the card's lock file '" + path + "' keeps being replaced while it is locked";
      return;
    }
  }
  // The card is held even when this fails; only a waiting program cannot
  // then tell who holds it.
  AnnounceHolder(fd);
  fd_ = fd;
  outcome_ = Outcome::Held;
}

CardLock::~CardLock() {
  // Closing the file ends both the lock and the holder's record lock.
  if (fd_ >= 0) close(fd_);
}
