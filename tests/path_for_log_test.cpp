// The file name the log shows: relative inside the working directory, in full
// outside it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/path_for_log.h"
#include "app/working_folder.h"

namespace {

TEST(PathForLog, ShortensOnlyPathsInsideTheDirectory) {
  // A path is shortened only when the directory and a slash come before the rest, so the directory
  // itself is shown in full, not as an empty name. "/" already ends in its slash. The shortened
  // part keeps the path's own case. Without case, only ASCII letters are folded: the two accented
  // letters stay different, and the sharp s does not match "SS", which is also one character
  // longer.
  const struct {
    const char* cwd;
    const char* path;
    bool caseSensitive;
    const char* shown;
  } cases[] = {
      {"/home/u/work", "/home/u/work/img/a.bin", true, "img/a.bin"},
      {"/home/u/work", "/home/u/work/a.bin", true, "a.bin"},
      {"/home/u/work", "/srv/a.bin", true, "/srv/a.bin"},
      {"/", "/a.bin", true, "a.bin"},
      {"/", "/img/a.bin", true, "img/a.bin"},
      // the prefix ends at a folder boundary
      {"/tmp/ab", "/tmp/abc/x.bin", true, "/tmp/abc/x.bin"},
      {"/tmp/ab", "/tmp/ab", true, "/tmp/ab"},
      {"/tmp/ab", "/tmp", true, "/tmp"},
      // case: exact here, ASCII letters only where the file system ignores it
      {"/Home/U", "/home/u/a.bin", true, "/home/u/a.bin"},
      {"/Home/U", "/home/u/a.bin", false, "a.bin"},
      {"/home/u", "/HOME/U/Img/A.bin", false, "Img/A.bin"},
      {"/\xC3\x89lan", "/\xC3\xA9lan/a.bin", false, "/\xC3\xA9lan/a.bin"},
      {"/\xC3\x89lan", "/\xC3\x89LAN/a.bin", false, "a.bin"},
      {"/stra\xC3\x9F" "e", "/STRASSE/a.bin", false, "/STRASSE/a.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathForLog(QString::fromUtf8(c.path), QString::fromUtf8(c.cwd), c.caseSensitive),
              QString::fromUtf8(c.shown))
        << "cwd " << c.cwd << ", path " << c.path << (c.caseSensitive ? "" : ", ignoring case");
  }
}

TEST(PathForLog, UsesTheWorkingDirectoryOfTheMomentExactly) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir().mkdir(dir.filePath("Sub")));
  const QString before = QDir::currentPath();
  // The system reports the current directory with links resolved, so the expected paths must start
  // from the resolved name too, in case the temporary folder is reached through a link.
  const QString root = QDir(dir.path()).canonicalPath();

  ASSERT_TRUE(QDir::setCurrent(root));
  EXPECT_EQ(PathForLog(root + "/Sub/a.bin"), "Sub/a.bin");
  ASSERT_TRUE(QDir::setCurrent(root + "/Sub"));
  // The same path as before the change, now shorter: the directory is looked up at each call.
  EXPECT_EQ(PathForLog(root + "/Sub/a.bin"), "a.bin");
  EXPECT_EQ(PathForLog(root + "/sub/a.bin"), root + "/sub/a.bin");
  EXPECT_EQ(PathForLog(root + "/a.bin"), root + "/a.bin");

  QDir::setCurrent(before);
}

TEST(WorkingFolder, KeepsTheNameAFolderWasChosenBy) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString before = QDir::currentPath();
  const QString root = QDir(dir.path()).canonicalPath();
  ASSERT_TRUE(QDir().mkdir(root + "/real"));
  ASSERT_TRUE(QFile::link(root + "/real", root + "/link"));

  // The slash at the end is not part of the name that is kept.
  ASSERT_TRUE(SetWorkingFolder(root + "/link/"));
  EXPECT_EQ(QDir::currentPath(), root + "/real") << "the system keeps the resolved form";
  EXPECT_EQ(WorkingFolder(), root + "/link");
  EXPECT_EQ(PathForLog(root + "/link/a.bin"), "a.bin");
  EXPECT_EQ(PathForLog(root + "/link/sub/a.bin"), "sub/a.bin");
  EXPECT_EQ(PathForLog(root + "/a.bin"), root + "/a.bin");

  EXPECT_FALSE(SetWorkingFolder(root + "/missing"));
  EXPECT_EQ(WorkingFolder(), root + "/link") << "a folder that cannot be entered changes nothing";

  // Once the working directory is changed by other means, the name is forgotten.
  ASSERT_TRUE(QDir::setCurrent(root));
  // SetWorkingFolder was not told of this change, so the kept name must give way to the system's;
  // otherwise the next path would still be shortened against the link.
  EXPECT_EQ(WorkingFolder(), root);
  EXPECT_EQ(PathForLog(root + "/link/a.bin"), "link/a.bin");

  QDir::setCurrent(before);
}

}  // namespace
