#include "frontend/image_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/user_error.h"
#include "platform/system_error.h"

namespace {

constexpr qint64 ImageSize = std::tuple_size_v<TFlashBuf>;

// Reason given for a FIFO, socket or device: no errno says it plainly.
constexpr const char* NotRegularFileText = "Not a regular file";

std::string TrimReason(std::string text) {
  while (!text.empty() && std::strchr(". \r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

// The reason a path of this type cannot serve as an image file, or empty.
std::string FileTypeReason(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return SystemErrorText(EISDIR);
  return NotRegularFileText;
}

[[noreturn]] void ThrowCannotOpen(const QString& path, const std::string& reason) {
  throw UserError("Cannot open file \"" + path.toStdString() + "\". " + reason);
}

[[noreturn]] void ThrowCannotCreate(const QString& path, const std::string& reason) {
  throw UserError("Cannot create file \"" + path.toStdString() + "\". " + reason);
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

// Why QSaveFile could not be opened for the target. Its own text is not the
// system's for a read-only target, so look at the target and its folder.
std::string CreateFailureReason(const QString& path, const QSaveFile& file) {
  const QByteArray native = QFile::encodeName(path);
  if (::access(native.constData(), F_OK) == 0 && ::access(native.constData(), W_OK) != 0)
    return SystemErrorText(errno);
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  if (::access(folder.constData(), W_OK | X_OK) != 0) return SystemErrorText(errno);
  return TrimReason(file.errorString().toStdString());
}

}  // namespace

void LoadImageFile(const QString& path, TFlashBuf& image) {
  const QByteArray native = QFile::encodeName(path);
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
  // QSaveFile would put a regular file in the place of a FIFO or device.
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
    if (std::string reason = FileTypeReason(info.st_mode); !reason.empty())
      ThrowCannotCreate(path, reason);
  }

  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) ThrowCannotCreate(path, CreateFailureReason(path, file));
  // Without commit() the temporary file is removed and the target untouched.
  const auto* data = reinterpret_cast<const char*>(image.data());
  if (file.write(data, ImageSize) != ImageSize || !file.flush() || !file.commit())
    throw UserError("Stream write error");
}
