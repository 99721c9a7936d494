// A save walked through every step under a fault: at each file operation of
// its journal and at register accesses in and between its phases, the process
// ends there (as kill -9), is asked to stop, or the file operation fails.
// Whatever the step, and whatever journal an earlier save of the card left,
// the upper half the card must keep is at every moment on the card or in a
// journal whose checksum holds; a save reported done holds exactly the image
// and that upper half; and a fresh process, finishing as `recover --yes`
// would, leaves the card with its old content or the new image, upper half
// kept.
//
// The card is a simulated one that answers at once; the card code's clock is
// the scripted one, so its pauses take no time. Each save and each finish
// runs in a child process, and each case has a card and folders of its own,
// so that the walk runs whole in one process, in any order or in shards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card/transfer.h"
#include "card/journal.h"
#include "card/save_finish.h"
#include "card/transfer_stop.h"
#include "tests/support/fault_points.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using fault_points::Fault;
using fault_points::Where;

const char* const CardName = "Walk";
constexpr uint32_t DeviceId = 0x2A;

// The folder of the case that runs: its card's flash, its state and its locks.
fs::path root;

// Gives the case that runs a folder of its own for as long as it lives.
class CaseFolder {
 public:
  CaseFolder() { root = temp_.path(); }
  ~CaseFolder() { root.clear(); }
  CaseFolder(const CaseFolder&) = delete;
  CaseFolder& operator=(const CaseFolder&) = delete;

 private:
  const TempFolder temp_{"fault-walk"};
};

// What an earlier save of the card left, and the upper half the card must
// keep because of it.
enum class Earlier { None, HalfRestored, OtherUnit, Unusable, NearMatch, Erased };

const char* Name(Earlier e) {
  switch (e) {
    case Earlier::None: return "NoJournal";
    case Earlier::HalfRestored: return "SameUnitHalfRestored";
    case Earlier::OtherUnit: return "AnotherUnit";
    case Earlier::Unusable: return "UnusableJournal";
    case Earlier::NearMatch: return "NearMatch";
    case Earlier::Erased: return "AllErased";
  }
  return "?";
}

using Flash = std::vector<uint8_t>;

Flash Pattern(uint32_t salt) {
  Flash flash(FlashSize);
  for (uint32_t a = 0; a < FlashSize; ++a) flash[a] = static_cast<uint8_t>((a * (7 + salt) + (a >> 8)) ^ (0x3C + salt));
  return flash;
}

fs::path FlashPath() { return root / "card.flash"; }
fs::path StateDir() { return root / "state"; }

// The case's world for a fault environment.
fault_points::FaultWorld World() {
  return {CardName, DeviceId, FlashPath().string(), StateDir().string(), (root / "locks").string()};
}

// The whole file, or nothing when there is none. Read at once, not byte by
// byte: the walk reads the card's 64 KiB several times a case.
Flash ReadFile(const fs::path& path) {
  std::error_code missing;
  const uintmax_t size = fs::file_size(path, missing);
  std::ifstream file(path, std::ios::binary);
  if (missing || !file) return {};
  Flash bytes(static_cast<size_t>(size));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(file.gcount()));
  return bytes;
}

void WriteFile(const fs::path& path, const Flash& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool SameUpper(const Flash& a, const Flash& b) {
  return a.size() == FlashSize && b.size() == FlashSize &&
         std::memcmp(a.data() + FlashHalfSize, b.data() + FlashHalfSize, FlashHalfSize) == 0;
}

bool SameLower(const Flash& a, const Flash& b) {
  return a.size() == FlashSize && b.size() == FlashSize && std::memcmp(a.data(), b.data(), FlashHalfSize) == 0;
}

// Every file in the state folder that reads as a sound journal: set aside
// ones included (they are on disk and whole), or only the card's own.
std::vector<Flash> SoundJournals(bool cardsOwnOnly = false) {
  std::vector<Flash> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(StateDir(), ignored)) {
    if (cardsOwnOnly && !IsJournalFileName(entry.path().filename())) continue;
    FlashJournal journal;
    uint32_t error = 0;
    if (ReadFlashJournal(entry.path().string(), journal, error) == JournalProblem::None) {
      found.emplace_back(journal.flash.begin(), journal.flash.end());
    }
  }
  return found;
}

struct Before {
  Flash card;     // the card before the save
  Flash journal;  // the earlier journal's flash (empty: none)
  Flash keep;     // whose upper half the card must keep
  bool refused;   // the save must refuse, with nothing written
};

Before Prepare(Earlier earlier) {
  fs::create_directories(StateDir());
  fs::create_directories(root / "locks");
  Before s;
  s.card = Pattern(1);
  if (earlier != Earlier::None) {
    s.journal = Pattern(2);
    Flash onCard = s.journal;
    switch (earlier) {
      case Earlier::HalfRestored:
        std::fill(onCard.begin(), onCard.begin() + FlashHalfSize, 0xFF);           // lower half erased
        std::fill(onCard.begin() + 0xC000, onCard.end(), 0xFF);                     // upper half half written back
        break;
      case Earlier::OtherUnit:
        onCard = s.card;
        break;
      case Earlier::Unusable:
        onCard = s.card;
        break;
      case Earlier::NearMatch:
        for (uint32_t a = 0x9000; a < 0x9004; ++a) onCard[a] = static_cast<uint8_t>(onCard[a] & 0x0F & ~s.journal[a]);
        break;
      case Earlier::Erased:
        std::fill(onCard.begin(), onCard.end(), 0xFF);
        break;
      case Earlier::None:
        break;
    }
    s.card = onCard;
    FlashJournal journal;
    journal.card.name = CardName;
    journal.card.deviceId = DeviceId;
    journal.savedAt = 1700000000;
    std::copy(s.journal.begin(), s.journal.end(), journal.flash.begin());
    std::string path;
    std::string problem;
    {
      fault_points::FaultEnvironment environment(World());  // the case's state folder
      EXPECT_EQ(WriteFlashJournal(journal, path, problem), 0u) << problem;
    }
    if (earlier == Earlier::Unusable) {
      Flash bytes = ReadFile(path);
      bytes[bytes.size() / 2] ^= 0x04;  // one bit of the image part
      WriteFile(path, bytes);
    }
  }
  WriteFile(FlashPath(), s.card);
  s.refused = earlier == Earlier::Unusable || earlier == Earlier::NearMatch || earlier == Earlier::Erased;
  s.keep = earlier == Earlier::HalfRestored ? s.journal : s.card;
  return s;
}

TFlashBuf Image() {
  const Flash image = Pattern(3);
  TFlashBuf buffer;
  std::copy(image.begin(), image.begin() + FlashHalfSize, buffer.begin());
  return buffer;
}

// Exit codes of the children.
enum Child { SaveDone = 0, SaveNotDone = 1, FinishDone = 0, NothingToFinish = 2, FinishNotDone = 3 };

// The image saved to the card, permission granted, as 'write' does.
CardTransfer SaveTheImage() {
  const ErasePermissionsScope permissions(1);
  AllowFlashErase(0);
  CardTransfer save;
  save.card = 0;
  save.kind = TransferKind::Save;
  save.image = Image();
  RunTransfer(save, TransferSettings{.lockWait = std::chrono::milliseconds(0), .ask = {}});
  return save;
}

int SaveInChild(Where where, uint64_t at, Fault fault) {
  fault_points::FaultEnvironment environment(World());
  environment.Arm(where, at, fault);
  return SaveTheImage().outcome == TransferOutcome::Done ? SaveDone : SaveNotDone;
}

// As 'recover --yes' does: the ordinary questions answered yes, the others
// left to a person who is not there.
int FinishInChild() {
  fault_points::FaultEnvironment environment(World());  // nothing armed: the scripted clock only
  CardTransfer finish;
  finish.card = 0;
  finish.kind = TransferKind::FinishInterrupted;
  TransferSettings settings{.lockWait = std::chrono::milliseconds(0), .ask = {}};
  settings.ask = [](const JournalQuestion& question) {
    return question.kind == JournalQuestion::Kind::FinishSave || question.kind == JournalQuestion::Kind::UpperHalfErased
               ? JournalAnswer::Yes
               : JournalAnswer::NobodyToAsk;
  };
  RunTransfer(finish, settings);
  if (finish.outcome == TransferOutcome::NoJournal) return NothingToFinish;
  return finish.outcome == TransferOutcome::Done ? FinishDone : FinishNotDone;
}

template <typename F>
int InChild(F&& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Step {
  Earlier earlier;
  Where where;
  uint64_t at;
  Fault fault;
};

std::string StepName(const Step& step) {
  const char* fault = step.fault == Fault::Crash ? "Crash" : step.fault == Fault::Stop ? "Stop" : "Error";
  return std::string(Name(step.earlier)) + "_" + fault + (step.where == Where::Files ? "AtFileOperation" : "AtAccess") +
         std::to_string(step.at);
}

class FaultWalk : public ::testing::TestWithParam<Step> {
  const CaseFolder folder_;
};

TEST_P(FaultWalk, TheUpperHalfIsNeverLost) {
  const Step& step = GetParam();
  const Before s = Prepare(step.earlier);
  const Flash journalFileBefore = s.journal.empty() ? Flash() : ReadFile(StateDir() / JournalFileName({CardName, DeviceId}));
  const Flash image = Pattern(3);

  const int saved = InChild([&] { return SaveInChild(step.where, step.at, step.fault); });
  ASSERT_TRUE(saved == SaveDone || saved == SaveNotDone || saved == fault_points::CrashExit) << "child " << saved;
  const Flash afterSave = ReadFile(FlashPath());
  ASSERT_EQ(afterSave.size(), FlashSize);

  if (s.refused) {
    EXPECT_NE(saved, SaveDone) << "a save that must refuse reported success";
    EXPECT_EQ(afterSave, s.card) << "a refused save wrote to the card";
    EXPECT_EQ(ReadFile(StateDir() / JournalFileName({CardName, DeviceId})), journalFileBefore)
        << "the earlier journal was touched";
  } else {
    // The invariant: the upper half to keep is on the card or in a sound journal.
    bool kept = SameUpper(afterSave, s.keep);
    for (const Flash& journal : SoundJournals()) kept = kept || SameUpper(journal, s.keep);
    EXPECT_TRUE(kept) << "the upper half the card must keep is neither on the card nor in a journal";
    if (saved == SaveDone) {
      EXPECT_TRUE(SameLower(afterSave, image) && SameUpper(afterSave, s.keep)) << "reported done, but the card differs";
      // A journal left behind (its removal failed) holds exactly what the
      // card holds, so finishing it later changes nothing.
      for (const Flash& journal : SoundJournals(true)) {
        EXPECT_TRUE(SameLower(journal, image) && SameUpper(journal, s.keep)) << "a finished save left another journal";
      }
    }
  }

  const int finished = InChild([] { return FinishInChild(); });
  ASSERT_TRUE(finished == FinishDone || finished == NothingToFinish || finished == FinishNotDone) << "child " << finished;
  const Flash after = ReadFile(FlashPath());
  ASSERT_EQ(after.size(), FlashSize);
  if (s.refused && step.earlier != Earlier::Erased) {
    EXPECT_EQ(after, s.card) << "what cannot be decided without a person was decided";
    return;
  }
  const Flash keep = step.earlier == Earlier::Erased ? s.journal : s.keep;
  EXPECT_TRUE(SameUpper(after, keep)) << "the upper half was lost";
  const bool lowerKnown = SameLower(after, image) || SameLower(after, s.card) ||
                          (!s.journal.empty() && SameLower(after, s.journal));
  EXPECT_TRUE(lowerKnown) << "the card holds neither its old image nor the new one";
  // Another unit's journal is set aside by the finish, which then fails as it should.
  if (step.earlier != Earlier::OtherUnit) {
    EXPECT_NE(finished, FinishNotDone) << "finishing failed";
  }
}

// Register accesses of a save: two reads of the upper half (2 accesses a
// byte), the two guard words, the upper half written back and the image
// programmed (2 a byte), the whole flash read back.
constexpr uint64_t UpperRead = 2 * FlashHalfSize;
constexpr uint64_t Guards = 2 * UpperRead;
constexpr uint64_t UpperWritten = Guards + 2 + 2 * FlashHalfSize;
constexpr uint64_t ImageWritten = UpperWritten + 2 * FlashHalfSize;
constexpr uint64_t ReadBack = ImageWritten + 2 * FlashSize;

// Every phase boundary, and a spread of points inside each phase.
std::vector<uint64_t> Accesses() {
  std::vector<uint64_t> at = {1, Guards + 1, Guards + 2, Guards + 3, ReadBack};
  const uint64_t phases[][2] = {{0, UpperRead},           {UpperRead, Guards},         {Guards + 2, UpperWritten},
                                {UpperWritten, ImageWritten}, {ImageWritten, ReadBack}};
  for (const auto& phase : phases) {
    for (uint64_t k = 1; k <= 4; ++k) at.push_back(phase[0] + (phase[1] - phase[0]) * k / 4);
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

std::vector<Step> Steps() {
  std::vector<Step> steps;
  // More than any save makes; the ones past its last do nothing, harmlessly.
  constexpr uint64_t FileOperations = 12;
  for (const Earlier earlier : {Earlier::None, Earlier::HalfRestored, Earlier::OtherUnit, Earlier::Unusable,
                                Earlier::NearMatch, Earlier::Erased}) {
    for (uint64_t at = 1; at <= FileOperations; ++at) {
      for (const Fault fault : {Fault::Crash, Fault::Stop, Fault::Error}) steps.push_back({earlier, Where::Files, at, fault});
    }
    for (const uint64_t at : Accesses()) {
      for (const Fault fault : {Fault::Crash, Fault::Stop}) steps.push_back({earlier, Where::Registers, at, fault});
    }
  }
  return steps;
}

// The journal's file operations by name, in order: a missing fsync or a
// rename before it would still pass every step above, as the steps are
// counted by position. The journal is written, flushed and closed under a
// temporary name, renamed into place and its folder flushed, all before the
// erase; it is removed, and the folder flushed again, only once the card is
// verified.
class JournalOperations : public ::testing::Test {
  const CaseFolder folder_;
};

TEST_F(JournalOperations, PutTheJournalOnDiskBeforeTheEraseAndTakeItAwayAfterTheReadBack) {
  Prepare(Earlier::None);
  std::vector<fault_points::FileOperation> done;
  {
    fault_points::FaultEnvironment environment(World());
    const CardTransfer save = SaveTheImage();
    ASSERT_EQ(save.outcome, TransferOutcome::Done) << save.problem;
    done = environment.Recorded();
  }
  // Consecutive writes of one file count as one.
  std::vector<fault_points::FileOperation> steps;
  for (const auto& op : done) {
    if (!(op.name == "write" && !steps.empty() && steps.back() == op)) steps.push_back(op);
  }
  const std::string journal = (StateDir() / JournalFileName({CardName, DeviceId})).string();
  const auto create = std::find_if(steps.begin(), steps.end(), [](const auto& op) { return op.name == "create"; });
  ASSERT_NE(create, steps.end());
  const std::string temp = create->path;
  EXPECT_NE(temp, journal);
  const std::vector<fault_points::FileOperation> beforeErase(create, std::find_if(create, steps.end(), [](const auto& op) {
    return op.name == "erase";
  }) + 1);
  EXPECT_EQ(beforeErase, (std::vector<fault_points::FileOperation>{{"create", temp},
                                                                    {"write", temp},
                                                                    {"fsync", temp},
                                                                    {"close", temp},
                                                                    {"rename", temp + " -> " + journal},
                                                                    {"flush folder", StateDir().string()},
                                                                    {"erase", ""}}));
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(std::vector<fault_points::FileOperation>(steps.end() - 2, steps.end()),
            (std::vector<fault_points::FileOperation>{{"unlink", journal}, {"flush folder", StateDir().string()}}));
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultWalk, ::testing::ValuesIn(Steps()),
                         [](const ::testing::TestParamInfo<Step>& step) { return StepName(step.param); });

}  // namespace
