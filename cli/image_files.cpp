/*
 * Moves flash images between memory and files or the standard streams, and turns the failures it
 * expects into a text in `problem` instead of an exception. Loading checks the size before the
 * caller's image is replaced. Saving several images shares the files out among threads through one
 * atomic counter, and each image has its own slot for its problem.
 */
#include "cli/image_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "cli/report_output.h"
#include "frontend/file_name.h"
#include "frontend/image_file.h"
#include "frontend/user_error.h"
#include "platform/system_error.h"

namespace {

constexpr size_t ImageSize = std::tuple_size_v<TFlashBuf>;

// Files saved at once at most: more threads only queue at the disk.
constexpr size_t MostFilesAtOnce = 8;
const QString StandardStream = QStringLiteral("-");

// Fills a local buffer and copies it out only at the end, so a failed or short read leaves the
// caller's image alone.
bool ReadStandardInput(TFlashBuf& image, QString& problem) {
  TFlashBuf buffer;
  size_t got = 0;
  // A pipe may hand over less than was asked for: at 4096 bytes a time, 32768 bytes take eight
  // rounds.
  while (got < buffer.size()) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = QStringLiteral("cannot read standard input: %1").arg(QString::fromLocal8Bit(SystemErrorText(errno).c_str()));
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The loop stops at a full buffer, so only an attempt at one more byte tells an input of the
  // right length from a longer one.
  char extra = 0;
  ssize_t more = 0;
  do more = ::read(STDIN_FILENO, &extra, 1);
  while (more < 0 && errno == EINTR);
  if (got != buffer.size() || more > 0) {
    problem = QStringLiteral("standard input does not hold exactly %1 bytes").arg(ImageSize);
    return false;
  }
  image = buffer;
  return true;
}

}  // namespace

QString ImageSource(const QString& file) {
  return file == StandardStream ? QStringLiteral("the image on standard input") : ShownFileName(file);
}

QString ShownFile(const QString& file) { return ShownFileName(file); }

// With card 3, "card-{}.bin" becomes "card-3.bin"; a pattern without "{}" comes back unchanged,
// the same for each card.
QString FileForCard(const QString& pattern, int32_t card) {
  QString path = pattern;
  return path.replace(QStringLiteral("{}"), QString::number(card));
}

bool LoadExactImage(const QString& path, TFlashBuf& image, QString& problem) {
  if (path == StandardStream) return ReadStandardInput(image, problem);
  struct stat info {};
  // Only a regular file's size is its content's length, so pipes and devices skip this check. A
  // path that stat cannot examine goes on to LoadImageFile as well.
  if (::stat(FileNameBytes(path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<size_t>(info.st_size) != ImageSize) {
    problem = QStringLiteral("\"%1\" is %2 bytes; an image file is exactly %3 bytes")
                  .arg(ShownFileName(path))
                  .arg(static_cast<qint64>(info.st_size))
                  .arg(ImageSize);
    return false;
  }
  try {
    LoadImageFile(path, image);
    return true;
  } catch (const UserError& error) {
    problem = QString::fromUtf8(error.what());
    return false;
  }
}

bool SaveImage(const QString& path, const TFlashBuf& image, QString& problem) {
  if (path == StandardStream) {
    // The flush belongs to the test: fwrite may only fill the buffer, and a full disk then shows
    // up when it is flushed.
    const bool written = std::fwrite(image.data(), 1, image.size(), stdout) == image.size() && std::fflush(stdout) == 0;
    NoteReport();
    if (!written) {
      problem = QStringLiteral("cannot write standard output: %1").arg(QString::fromLocal8Bit(SystemErrorText(errno).c_str()));
      return false;
    }
    return true;
  }
  try {
    SaveImageFile(path, image);
    return true;
  } catch (const UserError& error) {
    problem = QString::fromUtf8(error.what());
    return false;
  }
}

std::vector<QString> SaveImages(const std::vector<ImageToSave>& images) {
  // Sized before any thread starts and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<QString> problems(images.size());
  std::vector<size_t> files;
  for (size_t i = 0; i < images.size(); ++i) {
    if (images[i].path != StandardStream) files.push_back(i);
  }
  // Each thread takes the next file not yet taken; the calling thread is
  // one of them, and does them all when no other thread can be had.
  std::atomic<size_t> next{0};
  const auto saveFiles = [&] {
    // fetch_add hands each caller a different number, so no file is saved twice; a thread ends
    // once its number is past the last file.
    for (size_t n; (n = next.fetch_add(1)) < files.size();) {
      const ImageToSave& save = images[files[n]];
      SaveImage(save.path, *save.image, problems[files[n]]);
    }
  };
  std::vector<std::thread> helpers;
  try {
    // One less than the threads wanted, as the caller works too: 3 files give 2 helpers and 20
    // give 7. With no files it is 0 - 0, which keeps the unsigned subtraction from wrapping.
    const size_t helpersWanted = std::min(files.size(), MostFilesAtOnce) - std::min<size_t>(files.size(), 1);
    helpers.reserve(helpersWanted);
    for (size_t h = 0; h < helpersWanted; ++h) helpers.emplace_back(saveFiles);
  } catch (const std::exception&) {
    // Fewer threads: those started and the calling thread save every file.
  }
  saveFiles();
  // The helpers use this function's local variables, and destroying a thread that was not joined
  // would end the program.
  for (std::thread& helper : helpers) helper.join();
  for (size_t i = 0; i < images.size(); ++i) {
    if (images[i].path == StandardStream) SaveImage(images[i].path, *images[i].image, problems[i]);
  }
  return problems;
}
