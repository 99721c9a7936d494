// The lock that gives one program a card for one transfer: who holds it, what
// a waiting program is told, and lock files that someone tampered with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "card/card_lock.h"
#include "tests/support/fake_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CardLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "card-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv(CardLockFolderVariable, folder_.c_str(), 1);
    fake_driver::Reset();
    fake_driver::AddCard("Bench A", 0x2A);
    fake_driver::AddCard("Bench B", 0x2A);
    fake_driver::AddCard("Bench A", 0x2B);
  }
  void TearDown() override {
    unsetenv(CardLockFolderVariable);
    fs::remove_all(folder_);
  }
  fs::path folder_;
};

TEST_F(CardLockTest, ASecondTakerIsToldTheHoldersProcessAndProgram) {
  const CardLock first(0);
  ASSERT_TRUE(first.Held()) << first.Problem();
  const CardLock second(0, 0ms);
  EXPECT_EQ(second.Result(), CardLock::Outcome::Busy);
  EXPECT_EQ(second.HolderPid(), getpid());
  std::ifstream comm("/proc/self/comm");
  std::string program;
  std::getline(comm, program);
  EXPECT_EQ(second.Problem(), "the card is in use by process " + std::to_string(getpid()) + " (" + program + ")");
}

TEST_F(CardLockTest, CardsWithAnotherNameOrDeviceIdAreOtherLocks) {
  const CardLock first(0);
  ASSERT_TRUE(first.Held());
  for (int32_t card : {1, 2}) {
    const CardLock other(card, 0ms);
    EXPECT_TRUE(other.Held()) << card << ": " << other.Problem();
  }
}

TEST_F(CardLockTest, ALockIsFreeAgainOnceItsHolderIsGoneAndWaitersGetIt) {
  { const CardLock first(0); }
  const CardLock again(0, 0ms);
  EXPECT_TRUE(again.Held()) << again.Problem();

  auto holder = std::make_unique<CardLock>(1);
  ASSERT_TRUE(holder->Held());
  std::thread release([&holder] {
    std::this_thread::sleep_for(200ms);
    holder.reset();
  });
  const CardLock waiter(1, 60s);
  release.join();
  EXPECT_TRUE(waiter.Held()) << waiter.Problem();
}

TEST_F(CardLockTest, TheLockFileIsOpenToTheFoldersGroupWhateverTheUmask) {
  umask(077);
  const CardLock lock(0);
  umask(022);
  ASSERT_TRUE(lock.Held());
  struct stat st {};
  ASSERT_EQ(stat(CardLockPath("Bench A", 0x2A).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "every member of the folder's group, and nobody else";
  EXPECT_EQ(fs::path(CardLockPath("Bench A", 0x2A)).parent_path(), folder_);
}

TEST_F(CardLockTest, ALinkOrSpecialFileInPlaceOfTheLockFileIsRefusedAndLeftAlone) {
  const fs::path victim = folder_ / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, CardLockPath("Bench A", 0x2A));
  ASSERT_EQ(mkfifo(CardLockPath("Bench B", 0x2A).c_str(), 0666), 0);
  for (int32_t card : {0, 1}) {
    const CardLock lock(card, 0ms);
    EXPECT_EQ(lock.Result(), CardLock::Outcome::Failed) << card;
    EXPECT_NE(lock.Problem().find(folder_.string()), std::string::npos) << lock.Problem();
  }
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(CardLockTest, ACardThatDoesNotAnswerCannotBeLockedAndSaysWhy) {
  fake_driver::GetCard(2).identityFails = true;
  fake_driver::GetCard(2).identityErrno = ENXIO;
  const CardLock lock(2, 0ms);
  EXPECT_EQ(lock.Result(), CardLock::Outcome::Unidentified);
  EXPECT_EQ(lock.IdentityError(), static_cast<uint32_t>(ENXIO));
  const CardLock absent(7, 0ms);
  EXPECT_EQ(absent.Result(), CardLock::Outcome::Unidentified);
}

TEST_F(CardLockTest, NamesThatLookAlikeInAFileNameStayApart) {
  EXPECT_NE(CardLockPath("a/b", 1), CardLockPath("a_b", 1));
  EXPECT_NE(CardLockPath("x", 1), CardLockPath("x", 0x10001));
  const std::string longName(300, 'n');
  EXPECT_LT(fs::path(CardLockPath(longName, 1)).filename().string().size(), 255u);
}

}  // namespace
