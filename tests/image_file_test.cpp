// Loading and saving the raw image file: sizes, refused paths, and that a
// failed command leaves both the image and the file on disk as they were.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/image_file.h"
#include "frontend/user_error.h"
#include "tests/support/file_size_limit.h"

namespace {

// Runs LoadImageFile and SaveImageFile on real files in a temporary folder and compares the image
// in memory, the bytes on disk and the exact error text. Patterns with different seeds stand for
// old and new content, so a check can tell which of the two survived. ErrorOf turns a thrown
// UserError into a string, so success and failure are checked by the same comparison. The refusal
// tests set up real obstacles first (a FIFO, a folder, removed permissions, a file size limit) and
// then check that the image or the folder is as it was.
constexpr int ImageSize = 0x8000;

// The i >> 8 term makes neighbouring 256-byte blocks differ; i * 7 alone would repeat in each
// block. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 1792 + 1 + 1, which is 2 after the
// mask. Data taken from a wrong offset therefore shows up in a comparison.
QByteArray Pattern(int size, int seed) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 8) + seed) & 0xFF);
  return bytes;
}

// Copies image.size() bytes without looking at the length of `bytes`, so callers must pass at
// least a whole image. Longer input is cut off.
TFlashBuf ImageOf(const QByteArray& bytes) {
  TFlashBuf image{};
  std::copy_n(bytes.constData(), image.size(), reinterpret_cast<char*>(image.data()));
  return image;
}

// The error's text, or "" when none was thrown.
std::string ErrorOf(const std::function<void()>& command) {
  // Only UserError is caught; another exception leaves the helper and fails the test.
  try {
    command();
  } catch (const UserError& e) {
    return e.what();
  }
  return {};
}

// Root passes the permission checks of the file system, so the tests that expect "Permission
// denied" skip themselves when this is true.
bool RunningAsRoot() { return ::geteuid() == 0; }

class ImageFile : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to build paths
  // in a folder that was not created.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QString PathOf(const QString& name) const { return dir_.filePath(name); }

  // Uses EXPECT because the ASSERT macros need a function that returns void. The QFile is closed
  // on return, so the content is on disk before the caller uses the path.
  QString Write(const QString& name, const QByteArray& bytes) const {
    QFile file(PathOf(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return file.fileName();
  }

  static QByteArray Read(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
  }

  // System makes the listing include FIFOs, and Hidden includes names that start with a dot, so a
  // leftover temporary file cannot escape the comparison. QDir sorts by name, which fixes the
  // order the tests expect.
  QStringList Entries() const {
    return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
  }

  QTemporaryDir dir_;
  // Seed 99 is used nowhere else here, so an image that still equals before_ was not touched by
  // the load.
  const TFlashBuf before_ = ImageOf(Pattern(ImageSize, 99));
};

TEST_F(ImageFile, LoadTakesTheFirst32768BytesAndRefusesShorterFiles) {
  // The sizes sit at the limit: 32768 bytes load, 32767 do not, an empty file does not, and of
  // 65536 bytes only the first half is taken.
  const struct {
    int size;
    bool loads;
  } cases[] = {{ImageSize, true}, {ImageSize - 1, false}, {0, false}, {2 * ImageSize, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const QByteArray content = Pattern(c.size, 1);
    const QString path = Write(QString("size%1.bin").arg(c.size), content);
    TFlashBuf image = before_;
    const std::string error = ErrorOf([&] { LoadImageFile(path, image); });
    if (c.loads) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(image, ImageOf(content.left(ImageSize)));
    } else {
      // A short file opens normally, so it gives the read error and not the open error. Bytes that
      // were read before the end must not reach the image.
      EXPECT_EQ(error, "Stream read error");
      EXPECT_EQ(image, before_);
    }
  }
}

TEST_F(ImageFile, LoadRefusesWhatCannotBeOpenedAsAFile) {
  // Mode 0600 lets the owner open the FIFO, so a refusal comes from its type and not from its
  // permissions.
  ASSERT_EQ(::mkfifo(QFile::encodeName(PathOf("fifo")).constData(), 0600), 0);
  ASSERT_TRUE(QDir(dir_.path()).mkdir("folder.bin"));
  const struct {
    QString path;
    const char* reason;
  } cases[] = {
      {PathOf("missing.bin"), "No such file or directory"},
      {PathOf("folder.bin"), "Is a directory"},
      // a FIFO without a writer would block an ordinary open for ever
      {PathOf("fifo"), "Not a regular file"},
      // /dev/zero would hand out a whole image of zeros
      {"/dev/zero", "Not a regular file"},
  };
  ::alarm(20);  // a hang ends the test binary instead of the whole run
  for (const auto& c : cases) {
    TFlashBuf image = before_;
    EXPECT_EQ(ErrorOf([&] { LoadImageFile(c.path, image); }),
              "Cannot open file \"" + c.path.toStdString() + "\". " + c.reason);
    EXPECT_EQ(image, before_);
  }
  ::alarm(0);
}

TEST_F(ImageFile, LoadOfAnUnreadableFileNamesTheReason) {
  if (RunningAsRoot()) GTEST_SKIP() << "root reads any file";
  const QString path = Write("locked.bin", Pattern(ImageSize, 2));
  // Leaves only write permission, so the file exists with a full image in it and just opening it
  // for reading fails.
  ASSERT_TRUE(QFile::setPermissions(path, QFile::WriteOwner));
  TFlashBuf image = before_;
  EXPECT_EQ(ErrorOf([&] { LoadImageFile(path, image); }),
            "Cannot open file \"" + path.toStdString() + "\". Permission denied");
  EXPECT_EQ(image, before_);
}

TEST_F(ImageFile, SaveThenLoadGivesTheSameImage) {
  const TFlashBuf saved = ImageOf(Pattern(ImageSize, 3));
  const QString path = PathOf("round.bin");
  SaveImageFile(path, saved);
  // Starts from different content, so a load that did nothing could not pass for a successful
  // round trip.
  TFlashBuf loaded = before_;
  LoadImageFile(path, loaded);
  EXPECT_EQ(loaded, saved);
  EXPECT_EQ(Entries(), QStringList{"round.bin"});
}

TEST_F(ImageFile, SaveOverALongerFileLeavesExactly32768BytesAndKeepsPermissions) {
  const QString path = Write("long.bin", Pattern(3 * ImageSize, 4));
  // 0640 differs from the 0600 that temporary files usually get, so a new file put in place of the
  // old one without copying its mode would be noticed.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
  const QByteArray content = Pattern(ImageSize, 5);
  SaveImageFile(path, ImageOf(content));
  EXPECT_EQ(Read(path), content);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(ImageFile, SaveThroughALinkReplacesTheLinkedFile) {
  const QString target = Write("target.bin", Pattern(ImageSize, 6));
  ASSERT_TRUE(QFile::link(target, PathOf("link.bin")));
  const QByteArray content = Pattern(ImageSize, 7);
  SaveImageFile(PathOf("link.bin"), ImageOf(content));
  // Renaming a new file onto the link's own path would turn the link into a regular file and leave
  // the target with its old bytes; this check and the next rule out both.
  EXPECT_TRUE(QFileInfo(PathOf("link.bin")).isSymLink());
  EXPECT_EQ(Read(target), content);
}


TEST_F(ImageFile, SaveThatFailsPartWayKeepsTheOldFile) {
  // 33768 bytes, longer than an image, so truncation as well as overwriting would show. It is
  // written before the limit starts, which it would exceed.
  const QByteArray old = Pattern(ImageSize + 1000, 8);
  const QString path = Write("old.bin", old);
  std::string error;
  {
    // 16384 + 100 = 16484 bytes, about half an image, so the save begins to write and then fails.
    // The limit object lives only in this block, so the checks below run after it is gone.
    const FileSizeLimit limit(ImageSize / 2 + 100);
    ASSERT_TRUE(limit.ok());
    error = ErrorOf([&] { SaveImageFile(path, ImageOf(Pattern(ImageSize, 9))); });
  }
  EXPECT_EQ(error, "Stream write error");
  EXPECT_EQ(Read(path), old);
  EXPECT_EQ(Entries(), QStringList{"old.bin"}) << "no temporary file is left behind";
}

TEST_F(ImageFile, SaveRefusesTargetsItCannotCreateOrReplace) {
  ASSERT_EQ(::mkfifo(QFile::encodeName(PathOf("fifo")).constData(), 0600), 0);
  ASSERT_TRUE(QDir(dir_.path()).mkdir("folder.bin"));
  const struct {
    QString path;
    const char* reason;
  } cases[] = {
      {PathOf("nowhere/a.bin"), "No such file or directory"},
      {PathOf("folder.bin"), "Is a directory"},
      {PathOf("fifo"), "Not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { SaveImageFile(c.path, before_); }),
              "Cannot create file \"" + c.path.toStdString() + "\". " + c.reason);
  }
  EXPECT_TRUE(QFileInfo(PathOf("folder.bin")).isDir());
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(PathOf("fifo")).constData(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
  // The refused saves left no temporary file next to the two targets.
  EXPECT_EQ(Entries(), (QStringList{"fifo", "folder.bin"}));
}

TEST_F(ImageFile, SaveRefusesAReadOnlyFileAndAWriteProtectedFolder) {
  if (RunningAsRoot()) GTEST_SKIP() << "root writes anywhere";
  const QByteArray old = Pattern(ImageSize, 10);
  const QString readOnly = Write("ro.bin", old);
  // The folder around ro.bin stays writable, so a rename over the file would succeed although the
  // file is read-only. The refusal has to come from the file's own permission.
  ASSERT_TRUE(QFile::setPermissions(readOnly, QFile::ReadOwner));
  ASSERT_TRUE(QDir(dir_.path()).mkdir("shut"));
  const QString inShut = PathOf("shut/a.bin");
  // Read and execute stay, so the folder can still be entered and a.bin looked up; only creating
  // an entry in it fails.
  ASSERT_TRUE(QFile::setPermissions(PathOf("shut"), QFile::ReadOwner | QFile::ExeOwner));

  for (const QString& path : {readOnly, inShut}) {
    EXPECT_EQ(ErrorOf([&] { SaveImageFile(path, before_); }),
              "Cannot create file \"" + path.toStdString() + "\". Permission denied");
  }
  EXPECT_EQ(Read(readOnly), old);
  EXPECT_FALSE(QFileInfo::exists(inShut));
  // Gives write permission back so that whatever the folder holds can be removed together with
  // dir_.
  QFile::setPermissions(PathOf("shut"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

}  // namespace
