// The journal file of a save: where it goes, its name, what it holds, and
// that a file which fails any check is never taken for a journal.
#include "card/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "card/state_folders.h"
#include "tests/support/env_value.h"
#include "tests/support/file_size_limit.h"

namespace {

namespace fs = std::filesystem;

// The default name is 7 bytes long, and the check-by-check test below relies on that when it
// computes offsets past the name.
FlashJournal Sample(const std::string& name = "Bench A", uint32_t deviceId = 0x1234ABCD) {
  FlashJournal journal;
  journal.card.name = name;
  journal.card.deviceId = deviceId;
  journal.savedAt = 1'765'800'000;
  // The a >> 8 term makes neighbouring 256-byte blocks differ: byte 0 is 0, but byte 256 is 0 + 1
  // = 1. With a * 31 alone every block would be the same, and data shifted by 256 bytes would
  // still compare equal.
  for (uint32_t a = 0; a < FlashSize; ++a) journal.flash[a] = static_cast<uint8_t>(a * 31 + (a >> 8));
  return journal;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Truncating matters because the cases below reuse one path: a short case must not keep the tail
// of a longer one before it.
void Put(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    // Each test starts with no folder, so its first write has to create it. The error is ignored
    // because the folder may not exist yet.
    fs::remove_all(JournalFolder(), ignored);
  }
  static std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code passed, a missing folder yields an end iterator and so an empty list
    // instead of an exception.
    for (const auto& entry : fs::directory_iterator(JournalFolder(), ignored)) names.push_back(entry.path().filename());
    return names;
  }
};

TEST(JournalFolder, FollowsXdgStateHomeAndFallsBackToHome) {
  struct Case {
    const char* xdg;
    const char* home;
    // Empty when neither variable gives an absolute path.
    std::string folder;
  };
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state/quillferflash"},
      {nullptr, "/home/u", "/home/u/.local/state/quillferflash"},
      {"", "/home/u", "/home/u/.local/state/quillferflash"},                // empty: ignored
      {"relative/state", "/home/u", "/home/u/.local/state/quillferflash"},  // relative: ignored
      {nullptr, nullptr, ""},
      {"relative", "also-relative", ""},
  };
  // Only where the package is not installed: there the machine's folder wins.
  struct stat machine {};
  // lstat does not follow links, so a marker that is a dangling link still counts as present.
  if (lstat(MachineFolderMarker, &machine) == 0)
    GTEST_SKIP() << MachineFolderMarker << " exists: the package is installed on this machine";
  // Held at null through the whole loop, so that a value from the caller's environment cannot
  // decide the cases.
  const EnvValue named(StateFolderVariable, nullptr);
  for (const Case& c : cases) {
    const EnvValue xdg("XDG_STATE_HOME", c.xdg);
    const EnvValue home("HOME", c.home);
    EXPECT_EQ(JournalFolder(), c.folder) << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

TEST(JournalFileName, IsASafeNameThatKeepsEveryCardApart) {
  // Several of these collide under simple clean-up: "Bench A" and "Bench_A" if a space becomes an
  // underscore, the two "caf" names if bytes beyond ASCII are replaced by one character. The
  // explicit length 8 keeps the zero byte and what follows it; without it the string would end at
  // "nul".
  const std::string names[] = {
      "Bench A", "Bench_A",   "../../etc/passwd",    "..",          ".",           "",
      "a/b",     "a\\b",      std::string(300, 'x'), "caf\xc3\xa9", "caf\xc3\xa8", std::string("nul\0byte", 8),
      "-rf",     "name\nline"};
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // The device ID is the same for every name, so the difference between files must come from the
    // name alone.
    const std::string file = JournalFileName({name, 0x2A});
    SCOPED_TRACE(file);
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_EQ(file.find('\\'), std::string::npos);
    EXPECT_EQ(file.find(".."), std::string::npos);
    EXPECT_EQ(file.find('\0'), std::string::npos);
    EXPECT_LE(file.size(), 100u);
    // Command-line tools would take a leading dash for an option.
    EXPECT_NE(file[0], '-');
    for (const char c : file)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
    EXPECT_TRUE(IsJournalFileName(file));
    EXPECT_TRUE(seen.insert(file).second) << "two cards share a journal name";
  }
  // 0x2A and 0x12A share their low byte, so a file name built from the low 8 bits alone would fail
  // here.
  EXPECT_NE(JournalFileName({"A", 0x2A}), JournalFileName({"A", 0x12A})) << "all 32 bits of the ID count";
  EXPECT_EQ(JournalFileName({"A", 0x2A}), JournalFileName({"A", 0x2A})) << "the same card always has the same journal";
}

TEST(Crc32, MatchesTheStandardCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

TEST_F(Journal, WrittenJournalReadsBackWholeInAPrivateFolder) {
  const FlashJournal written = Sample();
  std::string path, problem;
  ASSERT_EQ(WriteFlashJournal(written, path, problem), 0u) << problem;
  EXPECT_EQ(path, JournalFolder() + "/" + JournalFileName({written.card.name, written.card.deviceId}));
  struct stat st {};
  ASSERT_EQ(stat(JournalFolder().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is the user's alone";
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{JournalFileName({written.card.name, written.card.deviceId})})
      << "no temporary file is left";

  FlashJournal read;
  uint32_t error = 0;
  ASSERT_EQ(ReadFlashJournal(path, read, error), JournalProblem::None);
  EXPECT_EQ(read.card.name, written.card.name);
  EXPECT_EQ(read.card.deviceId, written.card.deviceId);
  EXPECT_EQ(read.savedAt, written.savedAt);
  EXPECT_EQ(read.flash, written.flash);

  // A second save to the same card replaces the journal.
  FlashJournal next = Sample();
  // The read below reuses the same struct, which still holds the first flash, so a read that left
  // it unchanged would fail the comparison.
  next.flash.fill(0x11);
  std::string again;
  ASSERT_EQ(WriteFlashJournal(next, again, problem), 0u);
  EXPECT_EQ(again, path);
  ASSERT_EQ(ReadFlashJournal(path, read, error), JournalProblem::None);
  EXPECT_EQ(read.flash, next.flash);
  EXPECT_EQ(FolderEntries().size(), 1u);

  EXPECT_EQ(RemoveFlashJournal(path), 0u);
  EXPECT_TRUE(FolderEntries().empty());
  EXPECT_EQ(RemoveFlashJournal(path), 0u) << "a journal already gone counts as removed";
}

TEST_F(Journal, AFileThatFailsAnyCheckIsNotAJournal) {
  std::string path, problem;
  ASSERT_EQ(WriteFlashJournal(Sample(), path, problem), 0u);
  const std::vector<uint8_t> good = Bytes(path);
  // The name follows a 28-byte header; the cases below touch the magic at 0, version at 8, device
  // ID at 12, time at 16 and name length at 24. After the name come the flash and a 4-byte
  // checksum.
  const size_t nameAt = 28;
  ASSERT_EQ(good.size(), nameAt + 7 + FlashSize + 4);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    JournalProblem problem;
  };
  // Works on a copy, so each case differs from the good journal by a single bit.
  auto flipped = [&](size_t at) {
    std::vector<uint8_t> bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto cut = [&](size_t size) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(size)); };
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // The length becomes 0x0101 = 257, one past the limit. It would also make the file look 250
  // bytes short, so expecting NotAJournal pins that the limit is checked before the size.
  std::vector<uint8_t> hugeName = good;
  hugeName[24] = 0x01;  // name length 257
  hugeName[25] = 0x01;
  // The expected results also fix which problem wins. A changed magic or version is NotAJournal,
  // not a bad checksum, while a changed ID, time, name or flash byte still looks plausible and is
  // caught by the checksum.
  const std::vector<Case> cases = {
      {"empty", {}, JournalProblem::Truncated},
      {"cut in the header", cut(20), JournalProblem::Truncated},
      {"cut in the flash", cut(nameAt + 7 + 1000), JournalProblem::Truncated},
      {"checksum missing", cut(good.size() - 4), JournalProblem::Truncated},
      {"one byte too many", longer, JournalProblem::NotAJournal},
      {"other magic", flipped(0), JournalProblem::NotAJournal},
      {"other version", flipped(8), JournalProblem::NotAJournal},
      {"name length beyond 256", hugeName, JournalProblem::NotAJournal},
      {"device ID changed", flipped(12), JournalProblem::BadChecksum},
      {"time changed", flipped(16), JournalProblem::BadChecksum},
      {"name changed", flipped(nameAt), JournalProblem::BadChecksum},
      {"one flash bit changed", flipped(nameAt + 7 + 0x9000), JournalProblem::BadChecksum},
      {"checksum changed", flipped(good.size() - 1), JournalProblem::BadChecksum},
  };
  for (const Case& c : cases) {
    Put(path, c.bytes);
    FlashJournal read;
    uint32_t error = 0;
    EXPECT_EQ(ReadFlashJournal(path, read, error), c.problem) << c.what;
    // Decoding from memory must agree with reading the file. The empty case passes size 0,
    // possibly with a null pointer.
    EXPECT_EQ(DecodeFlashJournal(c.bytes.data(), c.bytes.size(), read), c.problem) << c.what << ", from memory";
  }
  FlashJournal read;
  uint32_t error = 0;
  EXPECT_EQ(ReadFlashJournal(path + ".missing", read, error), JournalProblem::Unreadable);
  EXPECT_EQ(error, static_cast<uint32_t>(ENOENT));
}


TEST_F(Journal, AJournalThatCannotBeWrittenSaysWhereAndWhyAndLeavesTheOldOne) {
  std::string path, problem;
  ASSERT_EQ(WriteFlashJournal(Sample(), path, problem), 0u);
  const std::vector<uint8_t> old = Bytes(path);
  FlashJournal next = Sample();
  // Differs from the first flash, so the byte comparison at the end can tell the old journal from
  // a replaced one.
  next.flash.fill(0);
  {
    // A journal is far longer than 1000 bytes, so the write must fail partway. The block ends the
    // limit's lifetime before the results are examined.
    const FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok());
    // Kept apart from path, which must go on naming the old journal for the checks below.
    std::string failedPath;
    EXPECT_EQ(WriteFlashJournal(next, failedPath, problem), static_cast<uint32_t>(EFBIG));
    EXPECT_EQ(failedPath, "");
  }
  EXPECT_NE(problem.find(JournalFolder()), std::string::npos) << problem;
  EXPECT_NE(problem.find("File too large"), std::string::npos) << problem;
  EXPECT_EQ(Bytes(path), old) << "the journal there before is untouched";
  EXPECT_EQ(FolderEntries().size(), 1u) << "no temporary file is left";
}

}  // namespace
