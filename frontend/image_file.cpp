#include "frontend/image_file.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/file_name.h"
#include "frontend/user_error.h"
#include "platform/system_error.h"

namespace {

// Reason given for a FIFO, socket or device: no errno says it plainly.
constexpr const char* NotRegularFileText = "Not a regular file";

// The reason a path of this type cannot serve as an image file, or empty.
std::string FileTypeReason(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return SystemErrorText(EISDIR);
  return NotRegularFileText;
}

[[noreturn]] void ThrowCannotOpen(const QString& path, const std::string& reason) {
  throw UserError("Cannot open file \"" + ShownFileName(path).toStdString() + "\". " + reason);
}

[[noreturn]] void ThrowCannotCreate(const QString& path, const std::string& reason) {
  throw UserError("Cannot create file \"" + ShownFileName(path).toStdString() + "\". " + reason);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until the buffer is full; false when a read fails or the file ends first.
bool ReadFully(int fd, TFlashBuf& buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Writes all of `data`; false with errno set when a write fails.
bool WriteFully(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// The file a save replaces: the file a link points to rather than the link,
// so that the link stays.
QByteArray SaveTarget(const QByteArray& native) {
  char* resolved = ::realpath(native.constData(), nullptr);
  if (resolved == nullptr) return native;
  QByteArray target(resolved);
  std::free(resolved);
  return target;
}

// A new file beside `target` that no one else has opened, with the
// permission bits the umask gives a new file; -1 with errno set when the
// folder takes no new file.
int OpenTemporaryBeside(const QByteArray& target, QByteArray& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = target + "." + QByteArray::number(QRandomGenerator::global()->generate(), 36);
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Why a target cannot be created or replaced: a file this user cannot write,
// or a folder that takes no new file.
std::string CreateFailureReason(const QByteArray& target, int openError) {
  if (::access(target.constData(), F_OK) == 0 && ::access(target.constData(), W_OK) != 0)
    return SystemErrorText(errno);
  const qsizetype slash = target.lastIndexOf('/');
  const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : target.left(slash);
  if (::access(folder.constData(), W_OK | X_OK) != 0) return SystemErrorText(errno);
  return SystemErrorText(openError);
}

}  // namespace

void LoadImageFile(const QString& path, TFlashBuf& image) {
  const QByteArray native = FileNameBytes(path);
  // The type is checked before opening: opening a device can have effects of
  // its own, and a FIFO or terminal would wait for data that may never come.
  struct stat info {};
  if (::stat(native.constData(), &info) != 0) ThrowCannotOpen(path, SystemErrorText(errno));
  if (std::string reason = FileTypeReason(info.st_mode); !reason.empty())
    ThrowCannotOpen(path, reason);

  // O_NONBLOCK keeps the open from waiting should the path have been replaced
  // by a FIFO since the check; the type is checked again on what was opened.
  const FileDescriptor file(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) ThrowCannotOpen(path, SystemErrorText(errno));
  if (::fstat(file.get(), &info) != 0) ThrowCannotOpen(path, SystemErrorText(errno));
  if (std::string reason = FileTypeReason(info.st_mode); !reason.empty())
    ThrowCannotOpen(path, reason);

  TFlashBuf buffer;
  if (!ReadFully(file.get(), buffer)) throw UserError("Stream read error");
  image = buffer;
}

void SaveImageFile(const QString& path, const TFlashBuf& image) {
  const QByteArray target = SaveTarget(FileNameBytes(path));
  // A regular file is put in the place of nothing but a regular file: not of
  // a FIFO or device, whose type would be lost.
  struct stat info {};
  const bool exists = ::stat(target.constData(), &info) == 0;
  if (exists) {
    if (std::string reason = FileTypeReason(info.st_mode); !reason.empty())
      ThrowCannotCreate(path, reason);
    // A read-only file is the person's word that it is not to be replaced.
    if (::access(target.constData(), W_OK) != 0) ThrowCannotCreate(path, SystemErrorText(errno));
  }

  QByteArray temporary;
  const FileDescriptor file(OpenTemporaryBeside(target, temporary));
  if (file.get() < 0) ThrowCannotCreate(path, CreateFailureReason(target, errno));
  // The temporary file takes the target's place only once every byte is on
  // the disk; until then the old file stays as it was.
  const bool written = WriteFully(file.get(), image.data(), image.size()) &&
                       (!exists || ::fchmod(file.get(), info.st_mode & 07777) == 0) && ::fsync(file.get()) == 0 &&
                       ::rename(temporary.constData(), target.constData()) == 0;
  if (!written) {
    ::unlink(temporary.constData());
    throw UserError("Stream write error");
  }
}
