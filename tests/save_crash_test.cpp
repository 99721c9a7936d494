// A save killed with SIGKILL at each of its steps, in real time, through the
// real libnuvrax and a strictly timed simulated card; then a fresh process
// finishes the save from its journal. Whatever the step, the card must end up
// holding the whole flash the save meant it to hold: not one byte lost.
//
// Each save runs in a child process, in a card environment that counts the
// register accesses; at the chosen count the child tells the parent
// through a pipe and, for a kill at an exact step, stops there. The parent
// then kills it with SIGKILL, at once or after a delay.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "card/card_environment.h"
#include "card/journal.h"
#include "card/save.h"
#include "card/save_finish.h"
#include "nuvrax/nuvrax.h"
#include "tests/support/finish_on_card.h"
#include "tests/support/temp_folder.h"
#include "tests/support/temp_state_home.h"

namespace {

namespace fs = std::filesystem;

// Set in the child that saves.
uint64_t accesses = 0;
uint64_t notifyAt = 0;  // 0: never
bool stopThere = false;
int notifyFd = -1;

void Counted() {
  if (notifyAt == 0 || ++accesses != notifyAt) return;
  const char byte = 'k';
  if (write(notifyFd, &byte, 1) != 1) _exit(90);
  while (stopThere) pause();  // the parent's SIGKILL ends it here
}

}  // namespace

// The driver library's register functions, each access counted.
class CountingEnvironment final : public CardEnvironment {
 public:
  uint32_t ReadRegister32(int32_t card, uint32_t bar, uint32_t offset) override {
    const uint32_t value = CardEnvironment::ReadRegister32(card, bar, offset);
    Counted();
    return value;
  }
  int32_t WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value) override {
    const int32_t result = CardEnvironment::WriteRegister32(card, bar, offset, value);
    Counted();
    return result;
  }
};

namespace {

fs::path folder;
const char* const CardName = "Crash bench";
constexpr uint32_t DeviceId = 0x1234A;

fs::path FlashPath() { return folder / "crash.flash"; }

std::vector<uint8_t> ReadFlashFile() {
  std::ifstream file(FlashPath(), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

size_t Differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

size_t JournalFiles() {
  std::error_code ignored;
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(JournalFolder(), ignored))
    n += IsJournalFileName(entry.path().filename());
  return n;
}

// Register accesses of a save: two reads of the upper half, two guard words,
// the upper half written back, the image programmed, the whole flash read back.
constexpr uint64_t UpperRead = 2 * FlashHalfSize;
constexpr uint64_t GuardsSent = 2 * UpperRead + 2;
constexpr uint64_t UpperWritten = GuardsSent + 2 * FlashHalfSize;
constexpr uint64_t ImageWritten = UpperWritten + 2 * FlashHalfSize;

struct CrashPoint {
  const char* name;
  uint64_t afterAccess;  // the child is killed once it has made this many register accesses
  int delayMs;           // ... this long after them, the child going on meanwhile
  bool journalExpected;  // the save had written its journal by then
  bool cardIncomplete;   // the card lacks part of the intended flash when killed
};

const CrashPoint Points[] = {
    {"DuringTheFirstReadOfTheUpperHalf", 20000, 0, false, false},
    {"DuringTheSecondReadOfTheUpperHalf", UpperRead + 20000, 0, false, false},
    {"RightAfterTheGuardWords", GuardsSent, 0, true, true},
    {"DuringThePauseAfterTheErase", GuardsSent, 1000, true, true},
    {"WhileTheUpperHalfIsWrittenBack", GuardsSent + 30000, 0, true, true},
    {"WhileTheImageIsProgrammed", UpperWritten + 40000, 0, true, true},
    {"DuringTheReadBack", ImageWritten + 50000, 0, true, false},
};

// Exit codes of the child that finishes the save.
enum Finish { Finished = 0, NothingToFinish = 1, FinishFailed = 2, WrongJournal = 3, NoLibrary = 4 };

int FinishInChild(bool journalExpected) {
  if (CountCards() != 0) return NoLibrary;
  const std::vector<EarlierJournal> saves = FindInterruptedSaves().journals;
  if (saves.empty()) return NothingToFinish;
  if (!journalExpected || saves.size() != 1 || saves[0].problem != JournalProblem::None || saves[0].card != 0 ||
      saves[0].journal.card != CardId{CardName, DeviceId})
    return WrongJournal;
  // The person at the card agrees to finish, a blank upper half included.
  const AskAboutJournal yes = [](const JournalQuestion&) { return JournalAnswer::Yes; };
  return FinishOnCard(0, yes).outcome == TransferOutcome::Done ? Finished : FinishFailed;
}

class SaveKilled : public ::testing::TestWithParam<CrashPoint> {};

TEST_P(SaveKilled, AFreshProcessFinishesTheSaveAndNoByteIsLost) {
  const CrashPoint& point = GetParam();
  std::error_code ignored;
  fs::remove_all(JournalFolder(), ignored);
  // The card's flash before the save, and the image: every byte of the image
  // differs from what the card holds, and most need bits only an erase sets.
  std::vector<uint8_t> before(FlashSize);
  for (uint32_t a = 0; a < FlashSize; ++a) before[a] = static_cast<uint8_t>((a * 7 + (a >> 8)) ^ 0x3C);
  {
    std::ofstream file(FlashPath(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
  }
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(~before[a]);
  std::vector<uint8_t> intended = before;
  if (point.journalExpected) std::copy(image.begin(), image.end(), intended.begin());

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t saver = fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    close(pipeFds[0]);
    notifyFd = pipeFds[1];
    notifyAt = point.afterAccess;
    stopThere = point.delayMs == 0;
    CountingEnvironment counting;
    const UseCardEnvironment use(counting);
    if (CountCards() != 0) _exit(NoLibrary);
    const ErasePermissionsScope permissions(1);
    AllowFlashErase(0);
    WriteFlashImage(0, image);
    _exit(80);  // the save ran to its end: the kill came too late
  }
  close(pipeFds[1]);
  pollfd wait{pipeFds[0], POLLIN, 0};
  const bool reached = poll(&wait, 1, 60'000) == 1;
  if (reached && point.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(point.delayMs));
  kill(saver, SIGKILL);
  int status = 0;
  waitpid(saver, &status, 0);
  close(pipeFds[0]);
  ASSERT_TRUE(reached) << "the save never reached the point";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  const std::vector<uint8_t> atKill = ReadFlashFile();
  ASSERT_EQ(atKill.size(), FlashSize);
  EXPECT_EQ(Differing(atKill, intended) > 0, point.cardIncomplete)
      << "the kill left " << Differing(atKill, intended) << " bytes of the card not what the save meant";
  EXPECT_EQ(JournalFiles(), point.journalExpected ? 1u : 0u);

  const pid_t finisher = fork();
  ASSERT_GE(finisher, 0);
  if (finisher == 0) _exit(FinishInChild(point.journalExpected));
  waitpid(finisher, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), point.journalExpected ? Finished : NothingToFinish);

  const std::vector<uint8_t> after = ReadFlashFile();
  ASSERT_EQ(after.size(), FlashSize);
  EXPECT_EQ(Differing(after, intended), 0u) << "bytes lost";
  EXPECT_EQ(JournalFiles(), 0u) << "the journal is gone once the card holds its flash";
}

INSTANTIATE_TEST_SUITE_P(Points, SaveKilled, ::testing::ValuesIn(Points),
                         [](const ::testing::TestParamInfo<CrashPoint>& point) { return point.param.name; });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const TempStateHome home;
  const TempFolder temp("crash-test");
  folder = temp.path();
  const std::string cards = std::string("sim,") + CardName + ",0x1234A," + FlashPath().string();
  setenv("NUVRAX_CARDS", cards.c_str(), 1);
  return RUN_ALL_TESTS();
}
