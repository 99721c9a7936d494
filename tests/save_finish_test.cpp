// The journal around a save, against the recording driver: the checks before
// the erase that stop a save with nothing written, the journal a failed save
// keeps, and finishing a save from its journal.
#include "card/transfer.h"
#include "card/save_finish.h"
#include "frontend/transfer_text.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "card/card_history.h"
#include "card/save.h"
#include "card/journal.h"
#include "card/flash_protocol.h"
#include "card/hex_format.h"
#include "history/sha256.h"
#include "nuvrax/nuvrax.h"
#include "tests/support/sim_environment.h"
#include "tests/support/finish_on_card.h"

namespace {

namespace fs = std::filesystem;
using Call = SimEnvironment::Call;

TWholeFlash Flash(SimEnvironment& world, int32_t card) {
  TWholeFlash flash;
  std::copy_n(world.GetCard(card).sim->Flash(), FlashSize, flash.begin());
  return flash;
}

TFlashBuf Scrambled() {
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(a * 37 + (a >> 8) + 1);
  return image;
}

// What the card must hold after saving `image`: the image, then its upper half as it is now.
TWholeFlash Intended(SimEnvironment& world, int32_t card, const TFlashBuf& image) {
  TWholeFlash flash = Flash(world, card);
  std::copy(image.begin(), image.end(), flash.begin());
  return flash;
}

size_t GuardWords(SimEnvironment& world) {
  return static_cast<size_t>(std::count_if(world.Calls().begin(), world.Calls().end(),
                                           [](const Call& call) { return call.offset == FlashEraseRegister; }));
}

// The journals in the journal folder, set-aside and unfinished ones included;
// the cards' lock files and the history may share the folder.
std::vector<std::string> JournalFiles() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(JournalFolder(), ignored)) {
    const std::string name = entry.path().filename();
    if (name.find(".journal") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SaveJournal : public ::testing::Test {
 protected:
  SimEnvironment world_;
  std::optional<ErasePermissionsScope> permissions_;
  void SetUp() override {
    // A test that runs its cases one by one starts each afresh: the cards,
    // the clock, the permissions and the journals a case before left.
    world_.ForgetCards();
    world_.clock.Reset();
    world_.StepPastEveryByteWait();  // every byte wait is two counter readings: the tests stay quick
    std::error_code ignored;
    fs::remove_all(JournalFolder(), ignored);
    world_.AddCard("A", 0x2A);
    world_.AddCard("B/../x", 0x12345);  // a name that is no file name
    permissions_.reset();  // before the new one: one lives at a time
    permissions_.emplace(2);
  }
};

// The reads before the erase must agree and the card must still answer:
// otherwise nothing is erased and the card stays armed.
TEST_F(SaveJournal, AnUpperHalfThatCannotBeTrustedStopsTheSaveBeforeTheErase) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    uint32_t code;
    SaveStop stop;
    uint32_t differences;
    uint32_t first;
  };
  const std::vector<Case> cases = {
      // The second read of 0xC000 and 0x8001 gives another byte than the first.
      {"two bytes read differently the second time",
       [this] {
         world_.ReadOverride = [this, reads = 0u](int32_t card, uint32_t offset) mutable {
           nuvrax::SimCard& sim = *world_.GetCard(card).sim;
           const uint32_t address = sim.Read32(FlashAddressRegister);
           const uint32_t value = sim.Read32(offset);
           return ++reads > 0x8000 && (address == 0xC000 || address == 0x8001) ? value ^ 0x10 : value;
         };
       },
       EIO, SaveStop::ReadsDiffer, 2, 0x8001},
      {"one byte read differently",
       [this] {
         world_.ReadOverride = [this, reads = 0u](int32_t card, uint32_t offset) mutable {
           const uint32_t value = world_.GetCard(card).sim->Read32(offset);
           return ++reads == 0x8000 + 5 ? value ^ 0x01 : value;
         };
       },
       EIO, SaveStop::ReadsDiffer, 1, 0xFFFB},
      {"identity query fails after the reads",
       [this] {
         nuvrax::SimCardOptions flaky;
         flaky.flakyIdentityEvery = 2;
         world_.ForgetCards();
         world_.AddCard("A", 0x2A, flaky);
       },
       EIO, SaveStop::CardQuiet, 0, 0},
      {"card goes silent during the first read",
       [this] {
         nuvrax::SimCardOptions dying;
         dying.diesAfter = 5000;
         world_.ForgetCards();
         world_.AddCard("A", 0x2A, dying);
       },
       ENODEV, SaveStop::CardLost, 0, 0},
      {"card reads all ones for a while during the second read, then answers again",
       [this] {
         nuvrax::SimCardOptions silent;
         silent.silentAt = 0x8000 * 2 + 3000;
         silent.silentUntil = 0x8000 * 2 + 3100;
         world_.ForgetCards();
         world_.AddCard("A", 0x2A, silent);
       },
       ENODEV, SaveStop::CardLost, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.fault();
    const TWholeFlash before = Flash(world_, 0);
    AllowFlashErase(0);
    FlashVerifyReport report;
    EXPECT_EQ(WriteFlashImage(0, Scrambled(), &report), c.code);
    EXPECT_EQ(report.stoppedBefore, c.stop);
    EXPECT_EQ(report.readDifferences, c.differences);
    EXPECT_EQ(report.firstReadDifference, c.first);
    EXPECT_FALSE(report.flashTouched);
    EXPECT_EQ(GuardWords(world_), 0u);
    EXPECT_TRUE(world_.Sleeps().empty());
    EXPECT_TRUE(Flash(world_, 0) == before) << "nothing erased";
    EXPECT_TRUE(EraseAllowed[0]) << "the card stays armed";
    EXPECT_TRUE(JournalFiles().empty());
    const std::string text = SaveFailureText(c.code, report);
    EXPECT_NE(text.find("nothing was written to the card"), std::string::npos) << text;
  }
  // The wording of the count.
  FlashVerifyReport one;
  one.stoppedBefore = SaveStop::ReadsDiffer;
  one.readDifferences = 1;
  one.firstReadDifference = 0x9ABC;
  EXPECT_EQ(SaveFailureText(EIO, one),
            "Saving flash to card failed: two reads of the card's upper half do not agree, 1 byte differs, the first "
            "at address 9ABC; nothing was written to the card");
}

// Ignores SIGXFSZ and lowers the largest file this process may write, the way
// a full disk stops a write part-way.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old);
    handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old;
    low.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, handler);
  }
  rlimit old{};
  void (*handler)(int) = SIG_DFL;
};

TEST_F(SaveJournal, AJournalThatCannotBeWrittenStopsTheSaveBeforeTheErase) {
  struct Case {
    const char* what;
    std::function<void()> breakFolder;
    uint32_t code;
    const char* reason;
  };
  const std::string folder = JournalFolder();
  const std::vector<Case> cases = {
      {"a file where the folder should be",
       [&] {
         fs::create_directories(fs::path(folder).parent_path());
         std::ofstream(folder) << "in the way";
       },
       ENOTDIR, "Not a directory"},
      {"the disk fills up", [] {}, EFBIG, "File too large"},
      {"a folder the user cannot write",
       [&] {
         fs::create_directories(folder);
         chmod(folder.c_str(), 0500);
       },
       EACCES, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.code == EACCES && geteuid() == 0) continue;  // root writes anywhere
    c.breakFolder();
    const TWholeFlash before = Flash(world_, 1);
    AllowFlashErase(1);
    FlashVerifyReport report;
    uint32_t code = 0;
    {
      std::unique_ptr<FileSizeLimit> limit;
      if (c.code == EFBIG) limit = std::make_unique<FileSizeLimit>(1000);
      code = WriteFlashImage(1, Scrambled(), &report);
    }
    chmod(folder.c_str(), 0700);
    std::error_code ignored;
    fs::remove(folder, ignored);  // the file in the way
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(report.stoppedBefore, SaveStop::JournalNotWritten);
    EXPECT_FALSE(report.flashTouched);
    EXPECT_EQ(GuardWords(world_), 0u);
    EXPECT_TRUE(Flash(world_, 1) == before) << "nothing erased";
    EXPECT_TRUE(EraseAllowed[1]) << "the card stays armed";
    const std::string text = SaveFailureText(code, report);
    EXPECT_NE(text.find(folder), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find("nothing was written to the card"), std::string::npos) << text;
  }
}

TEST_F(SaveJournal, ASaveThatFailsAfterTheEraseKeepsAJournalOfWhatTheCardMustHold) {
  const TFlashBuf image = Scrambled();
  const TWholeFlash intended = Intended(world_, 1, image);
  world_.GetCard(1).deviceId = 0x2B;  // the card's guard expects another ID: the erase is ignored
  AllowFlashErase(1);
  FlashVerifyReport report;
  const int64_t start = std::time(nullptr);
  ASSERT_EQ(WriteFlashImage(1, image, &report), static_cast<uint32_t>(EIO));
  const int64_t end = std::time(nullptr);
  ASSERT_TRUE(report.journalKept);
  EXPECT_EQ(JournalFiles(), std::vector<std::string>{JournalFileName({"B/../x", 0x2B})});
  EXPECT_EQ(report.journalPath, JournalFolder() + "/" + JournalFileName({"B/../x", 0x2B}));

  FlashJournal journal;
  uint32_t error = 0;
  ASSERT_EQ(ReadFlashJournal(report.journalPath, journal, error), JournalProblem::None);
  EXPECT_EQ(journal.card.name, "B/../x");
  EXPECT_EQ(journal.card.deviceId, 0x2Bu);
  EXPECT_GE(journal.savedAt, start);
  EXPECT_LE(journal.savedAt, end);
  EXPECT_TRUE(journal.flash == intended) << "the image, then the upper half as read";

  const TWholeFlash after = Flash(world_, 1);
  uint32_t lowest = 0;
  while (lowest < FlashSize && after[lowest] == intended[lowest]) ++lowest;
  EXPECT_EQ(report.firstAddress, lowest) << "the lowest differing address";
  const std::string text = SaveFailureText(EIO, report);
  EXPECT_NE(text.find("bytes differ, the first at address " + UpperHex(lowest, 4) + "; address " +
                      UpperHex(lowest, 4) + ": bits 0x"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(". The flash the card must hold is kept in " + report.journalPath + " until the card holds it"),
            std::string::npos)
      << text;
}

TEST_F(SaveJournal, AVerifiedSaveLeavesNoJournal) {
  AllowFlashErase(0);
  FlashVerifyReport report;
  ASSERT_EQ(WriteFlashImage(0, Scrambled(), &report), 0u);
  EXPECT_FALSE(report.journalKept);
  EXPECT_TRUE(JournalFiles().empty());
  EXPECT_EQ(report.journalProblem, "");
}

// A save after one that never finished keeps the upper half of the journal,
// not the half-restored one on the card.
TEST_F(SaveJournal, ASaveAfterAnUnfinishedOneTakesTheUpperHalfFromItsJournal) {
  const TWholeFlash good = Flash(world_, 0);
  FlashJournal earlier;
  earlier.card.name = "A";
  earlier.card.deviceId = 0x2A;
  earlier.flash = good;
  std::string path, problem;
  ASSERT_EQ(WriteFlashJournal(earlier, path, problem), 0u);
  // What the card holds after a crash in the middle of writing its upper half back.
  world_.WriteRegister32(0, AuxBar, FlashEraseRegister, EraseGuardFirstWord(0x2A));
  world_.WriteRegister32(0, AuxBar, FlashEraseRegister, EraseGuardConfirm);
  for (uint32_t a = 0xFFFF; a >= 0xC000; --a) FlashWriteByte(0, a, good[a]);

  const TFlashBuf image = Scrambled();
  AllowFlashErase(0);
  FlashVerifyReport report;
  ASSERT_EQ(WriteFlashImage(0, image, &report), 0u);
  EXPECT_TRUE(report.upperHalfFromJournal);
  const TWholeFlash after = Flash(world_, 0);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
  EXPECT_TRUE(std::equal(good.begin() + FlashHalfSize, good.end(), after.begin() + FlashHalfSize));
  EXPECT_TRUE(JournalFiles().empty());
}

// A card that drops out of D0 (a driver leaves it in D3hot, the kernel
// powers it down) is lost as a card gone silent is, whenever it happens. What
// it reads as then, all ones, is never taken for what it holds: no read is
// reported, no save verified, no history row names a blank image before and
// none is kept for a restore; after the erase, its journal keeps the upper
// half it really held.
TEST_F(SaveJournal, ACardThatFallsAsleepIsNeverTakenForABlankOne) {
  // Register accesses of a save that keeps the image before: that image (2
  // per byte), the upper half read twice (2 per byte each time), the two
  // guard words; the erase follows the last.
  constexpr uint32_t ImageBefore = 2 * FlashHalfSize;
  constexpr uint32_t Erase = ImageBefore + 2 * 2 * FlashHalfSize + 2;
  struct Case {
    const char* what;
    TransferKind kind;
    std::optional<uint32_t> sleepsAt;  // none: asleep before the transfer
    bool erased;
  };
  const Case cases[] = {
      {"a save, asleep before its identity query", TransferKind::Save, std::nullopt, false},
      {"a save, asleep while the image before is read", TransferKind::Save, 1000, false},
      {"a save, asleep while the upper half is read", TransferKind::Save, ImageBefore + 1000, false},
      {"a save, asleep right after the erase", TransferKind::Save, Erase, true},
      {"a read, asleep before its identity query", TransferKind::Read, std::nullopt, false},
      {"a read, asleep during the read", TransferKind::Read, 1000, false},
  };
  const std::vector<uint8_t> blankHalf(FlashHalfSize, 0xFF);
  const std::string blank = Sha256Hex(blankHalf.data(), blankHalf.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    world_.ForgetCards();
    nuvrax::SimCardOptions faults;
    faults.sleepsAt = c.sleepsAt;
    world_.AddCard("A", 0x2A, faults);
    if (!c.sleepsAt) world_.GetCard(0).sim->SetAsleep(true);
    const TWholeFlash before = Flash(world_, 0);

    CardTransfer transfer;
    transfer.card = 0;
    transfer.kind = c.kind;
    transfer.image = Scrambled();
    transfer.keepImageBefore = true;
    transfer.skipUnchanged = true;
    AllowFlashErase(0);
    RunTransfer(transfer, {});
    EXPECT_NE(transfer.outcome, TransferOutcome::Done);
    EXPECT_NE(transfer.outcome, TransferOutcome::Unchanged);
    EXPECT_EQ(transfer.report.flashTouched, c.erased);
    if (c.erased) {
      EXPECT_TRUE(transfer.report.cardSilent || transfer.code == ENODEV) << transfer.code;
      ASSERT_TRUE(transfer.report.journalKept);
      FlashJournal journal;
      uint32_t error = 0;
      ASSERT_EQ(ReadFlashJournal(transfer.report.journalPath, journal, error), JournalProblem::None);
      EXPECT_TRUE(std::equal(before.begin() + FlashHalfSize, before.end(), journal.flash.begin() + FlashHalfSize))
          << "the upper half it held, not what it read as asleep";
      EXPECT_TRUE(std::equal(transfer.image.begin(), transfer.image.end(), journal.flash.begin()));
    } else {
      EXPECT_TRUE(Flash(world_, 0) == before) << "nothing written";
      EXPECT_TRUE(JournalFiles().empty());
    }

    std::vector<HistoryEvent> rows;
    ASSERT_EQ(ReadCardHistory({}, rows), "");
    for (const HistoryEvent& row : rows) {
      EXPECT_NE(row.imageBefore, blank) << HistoryKindName(row.kind);
      EXPECT_NE(row.result, "verified");
    }
    if (c.erased) {
      const std::string held = Sha256Hex(before.data(), FlashHalfSize);
      EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const HistoryEvent& row) {
        return row.kind == HistoryKind::SaveStarted && row.imageBefore == held;
      })) << "what it held, read while it answered";
    }
    TFlashBuf kept;
    uid_t keptBy = 0;
    EXPECT_FALSE(LoadPreviousImage(blank, kept, keptBy).empty()) << "no blank image kept";
  }
}

class Recovery : public SaveJournal {
 protected:
  // Leaves the journal of a save of `image` to `card` that never finished.
  std::string LeaveJournal(const std::string& name, uint32_t deviceId, const TWholeFlash& flash) {
    FlashJournal journal;
    journal.card.name = name;
    journal.card.deviceId = deviceId;
    journal.savedAt = 1'765'800'000;
    journal.flash = flash;
    std::string path, problem;
    EXPECT_EQ(WriteFlashJournal(journal, path, problem), 0u) << problem;
    return path;
  }
};

// A card that already holds the image is passed over, unless an earlier save
// left a journal for it: its upper half may be the half-restored one, and the
// save must decide about the journal.
TEST_F(Recovery, ACardThatHoldsTheImageIsPassedOverOnlyWithoutAWaitingJournal) {
  const TFlashBuf image = Scrambled();
  CardTransfer first;
  first.card = 0;
  first.kind = TransferKind::Save;
  first.image = image;
  AllowFlashErase(0);
  RunTransfer(first, {});
  ASSERT_EQ(first.outcome, TransferOutcome::Done) << first.problem;
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with a journal" : "without a journal");
    if (journal) LeaveJournal("A", 0x2A, Flash(world_, 0));
    world_.Calls().clear();
    CardTransfer again;
    again.card = 0;
    again.kind = TransferKind::Save;
    again.image = image;
    again.skipUnchanged = true;
    again.keepImageBefore = true;
    AllowFlashErase(0);
    TransferSettings settings;
    settings.ask = [](const JournalQuestion&) { return JournalAnswer::Yes; };
    RunTransfer(again, settings);
    EXPECT_EQ(again.outcome, journal ? TransferOutcome::Done : TransferOutcome::Unchanged) << again.problem;
    EXPECT_EQ(GuardWords(world_), journal ? 2u : 0u);
    EXPECT_TRUE(JournalFiles().empty());
  }
}

TEST_F(Recovery, FindsEachJournalWithItsCardAndFinishesTheSave) {
  const TWholeFlash intended = Intended(world_, 1, Scrambled());
  const std::string path = LeaveJournal("B/../x", 0x12345, intended);
  world_.Calls().clear();
  const std::vector<EarlierJournal> saves = FindInterruptedSaves().journals;
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].path, path);
  EXPECT_EQ(saves[0].problem, JournalProblem::None);
  EXPECT_EQ(saves[0].card, 1);
  EXPECT_EQ(saves[0].journal.card, (CardId{"B/../x", 0x12345}));
  EXPECT_EQ(saves[0].journal.savedAt, 1'765'800'000);
  EXPECT_EQ(GuardWords(world_), 0u) << "finding programs nothing";

  const CardTransfer finished = FinishOnCard(1);
  const FlashVerifyReport& report = finished.report;
  EXPECT_EQ(finished.outcome, TransferOutcome::Done);
  EXPECT_EQ(finished.code, 0u);
  EXPECT_EQ(finished.journal, path);
  EXPECT_TRUE(Flash(world_, 1) == intended);
  EXPECT_FALSE(report.journalKept);
  EXPECT_TRUE(JournalFiles().empty());
  EXPECT_FALSE(EraseAllowed[1]) << "no permission needed, none given";

  // The traffic: identity, the guard words (device ID's low 16 bits), the pause,
  // all 64 KiB programmed from the top down, the whole flash read back.
  std::vector<Call> calls = world_.Calls();
  ASSERT_GE(calls.size(), 4u + 2 * 0x10000 * 2);
  size_t at = 0;
  while (calls[at].kind == Call::Identity || calls[at].offset != FlashEraseRegister) ++at;
  EXPECT_EQ(calls[at].value, uint32_t{EraseGuardTag} << 16 | 0x2345);
  EXPECT_EQ(calls[at + 1].value, EraseGuardConfirm);
  EXPECT_EQ(calls[at + 3].value, 0xFFFFu | FlashWriteStrobe);
  EXPECT_EQ(calls[at + 1 + 2 * 0x10000].value, 0u | FlashWriteStrobe);
  // The first pause waits out an erase that the cut-short save may have left
  // running, before the card's upper half is held against the journal.
  EXPECT_EQ(world_.Sleeps(), (std::vector<uint32_t>{2000, 2000}));
}

TEST_F(Recovery, AJournalThatIsCorruptOrOfAnotherCardIsNeverProgrammed) {
  struct Case {
    const char* what;
    std::function<std::string()> leave;  // returns the journal's path
    JournalProblem problem;
    int32_t found;  // the card FindInterruptedSaves matches it with
    uint32_t code;  // finishing card 0's interrupted save
    SaveStop stop;
  };
  const TWholeFlash some = Intended(world_, 0, Scrambled());
  auto damaged = [&](std::function<void(std::vector<uint8_t>&)> damage) {
    const std::string path = LeaveJournal("A", 0x2A, some);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    in.close();
    damage(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  const std::vector<Case> cases = {
      {"other device ID", [&] { return LeaveJournal("A", 0x2B, some); }, JournalProblem::None, -1, EINVAL,
       SaveStop::JournalOfOtherCard},
      {"other name", [&] { return LeaveJournal("a", 0x2A, some); }, JournalProblem::None, -1, EINVAL,
       SaveStop::JournalOfOtherCard},
      {"same low 16 bits, other ID", [&] { return LeaveJournal("A", 0x1002A, some); }, JournalProblem::None, -1, EINVAL,
       SaveStop::JournalOfOtherCard},
      {"the other listed card's", [&] { return LeaveJournal("B/../x", 0x12345, some); }, JournalProblem::None, 1,
       EINVAL, SaveStop::JournalOfOtherCard},
      {"truncated", [&] { return damaged([](std::vector<uint8_t>& b) { b.erase(b.end() - 100, b.end()); }); },
       JournalProblem::Truncated, -1, EBADMSG, SaveStop::JournalUnusable},
      {"one flash byte changed", [&] { return damaged([](std::vector<uint8_t>& b) { b[30 + 0x4000] ^= 0xFF; }); },
       JournalProblem::BadChecksum, -1, EBADMSG, SaveStop::JournalUnusable},
      {"not a journal", [&] { return damaged([](std::vector<uint8_t>& b) { b.assign(100, 'x'); }); },
       JournalProblem::NotAJournal, -1, EBADMSG, SaveStop::JournalUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const std::string path = c.leave();
    const TWholeFlash before0 = Flash(world_, 0);
    const TWholeFlash before1 = Flash(world_, 1);
    const std::vector<EarlierJournal> saves = FindInterruptedSaves().journals;
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].path, path);
    EXPECT_EQ(saves[0].problem, c.problem);
    EXPECT_EQ(saves[0].card, c.found);

    // A journal under another card's name is not card 0's to finish; under
    // card 0's name, its content still names the other card.
    const std::string own = CardJournalPath({"A", 0x2A});
    if (path != own) {
      EXPECT_EQ(FinishOnCard(0).outcome, TransferOutcome::NoJournal);
      fs::rename(path, own);
    }
    const CardTransfer finished = FinishOnCard(0);
    const FlashVerifyReport& report = finished.report;
    EXPECT_EQ(finished.outcome, TransferOutcome::Failed);
    EXPECT_EQ(finished.code, c.code);
    EXPECT_EQ(report.stoppedBefore, c.stop);
    EXPECT_FALSE(report.flashTouched);
    EXPECT_EQ(GuardWords(world_), 0u) << "never programmed";
    EXPECT_TRUE(Flash(world_, 0) == before0);
    EXPECT_TRUE(Flash(world_, 1) == before1);
    EXPECT_EQ(JournalFiles().size(), 1u) << "kept";
    // The start-up search words the journal as the refusal does.
    const std::vector<EarlierJournal> found = FindInterruptedSaves().journals;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].Usable());
    EXPECT_EQ(JournalProblemText(found[0]), report.journalProblem);
    const std::string text = SaveFailureText(c.code, report);
    EXPECT_EQ(text.rfind("Finishing the interrupted save to card failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("nothing was written to the card"), std::string::npos) << text;
  }
}

// The history names the card as its transfer's identity query gave it, and
// the flash a finish writes as the save decided it: a journal that cannot be
// read is still set aside on request under the card's own name.
TEST_F(Recovery, TheHistoryNamesTheCardOfAJournalFinishedOrSetAside) {
  struct Case {
    const char* what;
    TransferKind kind;
    bool corrupt;
    HistoryKind row;
    const char* result;
  };
  const Case cases[] = {
      {"finished", TransferKind::FinishInterrupted, false, HistoryKind::JournalFinished, "verified"},
      {"set aside", TransferKind::SetAsideJournal, false, HistoryKind::JournalDiscarded, "set-aside"},
      {"corrupt, set aside", TransferKind::SetAsideJournal, true, HistoryKind::JournalDiscarded, "set-aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const TWholeFlash intended = Intended(world_, 0, Scrambled());
    const std::string path = LeaveJournal("A", 0x2A, intended);
    if (c.corrupt) std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a journal";
    CardTransfer transfer;
    transfer.card = 0;
    transfer.kind = c.kind;
    RunTransfer(transfer, {});
    ASSERT_EQ(transfer.outcome, TransferOutcome::Done) << transfer.problem;
    EXPECT_EQ(transfer.historyProblem, "");
    std::vector<HistoryEvent> rows;
    ASSERT_EQ(ReadCardHistory({}, rows), "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, c.row);
    EXPECT_EQ(rows[0].result, c.result);
    EXPECT_EQ(rows[0].cardName, "A");
    EXPECT_EQ(rows[0].deviceId, 0x2Au);
    if (c.kind == TransferKind::FinishInterrupted) {
      EXPECT_EQ(rows[0].journal, path);
      EXPECT_EQ(rows[0].imageAfter, Sha256Hex(intended.data(), FlashHalfSize));
      EXPECT_EQ(rows[0].upperAfter, Sha256Hex(intended.data() + FlashHalfSize, FlashHalfSize));
      EXPECT_EQ(rows[0].upperBefore, "");
    } else {
      EXPECT_EQ(rows[0].journal, transfer.report.journalSetAside);
      EXPECT_EQ(rows[0].detail, "the journal " + path + " was moved aside as " + transfer.report.journalSetAside);
    }
  }
}

TEST_F(Recovery, NoJournalMeansNoCardIsAsked) {
  world_.Calls().clear();
  EXPECT_TRUE(FindInterruptedSaves().journals.empty());
  EXPECT_TRUE(world_.Calls().empty());
  std::ofstream(JournalFolder() + ".unrelated") << "x";
  fs::create_directories(JournalFolder());
  std::ofstream(JournalFolder() + "/notes.txt") << "not a journal name";
  std::ofstream(JournalFolder() + "/card_A_0000002A_00000000.journal.tmp") << "a write that never finished";
  EXPECT_TRUE(FindInterruptedSaves().journals.empty());
  EXPECT_TRUE(world_.Calls().empty());
}

// The lowest free file descriptor becomes the process's limit for its
// lifetime, so that the next open fails with EMFILE.
struct NoFileDescriptorLeft {
  NoFileDescriptorLeft() {
    getrlimit(RLIMIT_NOFILE, &old);
    const int lowest = dup(0);
    close(lowest);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoFileDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &old); }
  rlimit old{};
};

// Only a state folder that is not there (ENOENT, or ENOTDIR: a part of its
// path is no folder) holds no saves, as for a card's journal. A listing that
// fails otherwise may hide a save that waits: its folder and reason are told,
// and nothing is asked of a card, programmed or removed.
TEST_F(Recovery, AFolderThatCannotBeListedIsNotTakenForOneWithoutSaves) {
  struct Case {
    const char* what;
    std::function<void()> fail;  // makes the listing fail
    int error;                   // what it is told with; 0: no saves, nothing told
  };
  const Case cases[] = {
      {"ENOENT", [this] { world_.FailListingWith(ENOENT); }, 0},
      {"ENOTDIR", [this] { world_.FailListingWith(ENOTDIR); }, 0},
      {"EACCES", [this] { world_.FailListingWith(EACCES); }, EACCES},
      {"EIO", [this] { world_.FailListingWith(EIO); }, EIO},
      // The system's listing, as a program meets it.
      {"a file where the folder should be",
       [] {
         fs::remove_all(JournalFolder());
         std::ofstream(JournalFolder()) << "not a folder";
       },
       0},
      {"no file descriptor left", [] {}, EMFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const std::string path = LeaveJournal("A", 0x2A, Intended(world_, 0, Scrambled()));
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> journal{std::istreambuf_iterator<char>(in), {}};
    in.close();
    const TWholeFlash before = Flash(world_, 0);
    world_.Calls().clear();
    c.fail();
    InterruptedSaves saves;
    if (c.error == EMFILE) {
      const NoFileDescriptorLeft limit;
      saves = FindInterruptedSaves();
    } else {
      saves = FindInterruptedSaves();
    }
    world_.FailListingWith(0);
    EXPECT_TRUE(saves.journals.empty());
    EXPECT_EQ(saves.folder, JournalFolder());
    EXPECT_EQ(saves.folderError, static_cast<uint32_t>(c.error));
    EXPECT_EQ(FolderNotListedText(saves),
              c.error == 0 ? std::string()
                           : "the state folder " + JournalFolder() + " cannot be read (" + strerror(c.error) +
                                 "): the journal of a save that did not finish may be waiting there; nothing in it "
                                 "was programmed or removed");
    EXPECT_TRUE(world_.Calls().empty()) << "no card is asked";
    EXPECT_TRUE(Flash(world_, 0) == before);
    if (fs::is_directory(JournalFolder())) {
      std::ifstream again(path, std::ios::binary);
      EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(again), {}), journal) << "kept as it was";
    }
  }
  // Listed again, the journal is found as before.
  SetUp();
  LeaveJournal("A", 0x2A, Intended(world_, 0, Scrambled()));
  const InterruptedSaves listed = FindInterruptedSaves();
  EXPECT_EQ(listed.folderError, 0u);
  ASSERT_EQ(listed.journals.size(), 1u);
  EXPECT_EQ(listed.journals[0].card, 0);
}

// A journal is finished only while the card holds what it says after the
// read-back; otherwise it is kept for another try.
TEST_F(Recovery, AFinishThatDoesNotVerifyKeepsTheJournal) {
  const TWholeFlash intended = Intended(world_, 0, Scrambled());
  const std::string path = LeaveJournal("A", 0x2A, intended);
  const std::vector<EarlierJournal> saves = FindInterruptedSaves().journals;
  ASSERT_EQ(saves.size(), 1u);
  world_.ReadOverride = [this](int32_t card, uint32_t offset) {
    nuvrax::SimCard& sim = *world_.GetCard(card).sim;
    return sim.Read32(FlashAddressRegister) == 0x0042 ? 0u : sim.Read32(offset);
  };
  const CardTransfer failed = FinishOnCard(0);
  const FlashVerifyReport& report = failed.report;
  EXPECT_EQ(failed.outcome, TransferOutcome::Failed);
  EXPECT_EQ(failed.code, static_cast<uint32_t>(EIO));
  EXPECT_EQ(report.mismatches, 1u);
  EXPECT_TRUE(report.journalKept);
  EXPECT_EQ(report.journalPath, path);
  EXPECT_EQ(JournalFiles().size(), 1u);
  EXPECT_EQ(SaveFailureText(EIO, report),
            "Finishing the interrupted save to card failed: the card does not take every byte: 1 byte differs, the "
            "first at address 0042; address 0042: bits 0x" +
                UpperHex(intended[0x42], 2) + " cannot be erased (they stay 0). The flash the card must hold is kept in " +
                path + " until the card holds it");

  world_.ReadOverride = nullptr;
  EXPECT_EQ(FinishOnCard(0).outcome, TransferOutcome::Done) << "a second try";
  EXPECT_TRUE(Flash(world_, 0) == intended);
  EXPECT_TRUE(JournalFiles().empty());
}

// Finishing the saves of several cards at once, with someone to ask: every
// question comes before any card is erased, so that nobody answers about one
// card while another lies erased, and a no leaves its card untouched.
TEST_F(SaveJournal, WithSeveralCardsEveryQuestionComesBeforeAnyErase) {
  for (int32_t card : {0, 1}) {
    FlashJournal journal;
    journal.card.name = world_.GetCard(card).name;
    journal.card.deviceId = world_.GetCard(card).deviceId;
    journal.savedAt = 1700000000;
    journal.flash = Intended(world_, card, Scrambled());
    std::string path;
    std::string problem;
    ASSERT_EQ(WriteFlashJournal(journal, path, problem), 0u) << problem;
  }
  const TWholeFlash untouched = Flash(world_, 1);
  std::vector<size_t> guardWordsWhenAsked;
  TransferSettings settings;
  settings.ask = [&](const JournalQuestion& question) {
    guardWordsWhenAsked.push_back(GuardWords(world_));
    return question.card.name == "A" ? JournalAnswer::Yes : JournalAnswer::No;
  };
  std::vector<CardTransfer> transfers(2);
  for (int32_t card : {0, 1}) {
    transfers[static_cast<size_t>(card)].card = card;
    transfers[static_cast<size_t>(card)].kind = TransferKind::FinishInterrupted;
  }
  RunTransfers(transfers, settings);
  ASSERT_EQ(guardWordsWhenAsked.size(), 2u);
  EXPECT_EQ(guardWordsWhenAsked[0], 0u);
  EXPECT_EQ(guardWordsWhenAsked[1], 0u) << "a card was erased before the second question";
  EXPECT_EQ(transfers[0].outcome, TransferOutcome::Done);
  EXPECT_EQ(transfers[1].outcome, TransferOutcome::Declined);
  EXPECT_TRUE(Flash(world_, 0) == Intended(world_, 0, Scrambled()));
  EXPECT_TRUE(Flash(world_, 1) == untouched) << "the card whose question got a no was written";
}

// A card that stops answering reads all ones, as a blank card does; the
// driver tells them apart. Whatever the phase, and even when the card answers
// again a moment later, nothing counts as data from then on: before the
// erase nothing is written, after it the journal stays, and the save is
// never reported done. A read of a silent card is never done either.
TEST_F(SaveJournal, ACardSilentInAnyPhaseIsNeverReportedDone) {
  constexpr uint32_t UpperRead = 2 * FlashHalfSize;
  constexpr uint32_t Erase = 2 * UpperRead;
  constexpr uint32_t Programmed = Erase + 2 + 2 * FlashSize;
  struct Case {
    const char* what;
    uint32_t silentAt;
    uint32_t accesses;  // how long it stays silent
    bool erased;        // the silence came after the guard words
  };
  const Case cases[] = {
      {"the first read of the upper half", 100, 50, false},
      {"the second read of the upper half", UpperRead + 100, 50, false},
      {"one byte of the second read", UpperRead + 1001, 1, false},
      {"right after the erase", Erase + 2, 40, true},
      {"while the image is programmed", Erase + 2 + 2 * FlashHalfSize + 500, 10, true},
      {"the read-back", Programmed + 3000, 100, true},
      {"one byte of the read-back", Programmed + 4001, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    nuvrax::SimCardOptions silent;
    silent.silentAt = c.silentAt;
    silent.silentUntil = c.silentAt + c.accesses;
    world_.ForgetCards();
    world_.AddCard("A", 0x2A, silent);
    const TWholeFlash before = Flash(world_, 0);
    AllowFlashErase(0);
    CardTransfer save;
    save.card = 0;
    save.kind = TransferKind::Save;
    save.image = Scrambled();
    RunTransfer(save, TransferSettings{});
    EXPECT_NE(save.outcome, TransferOutcome::Done);
    EXPECT_EQ(save.code, static_cast<uint32_t>(ENODEV));
    EXPECT_EQ(save.report.flashTouched, c.erased);
    if (c.erased) {
      EXPECT_TRUE(save.report.cardSilent);
      const auto journals = JournalFiles();
      EXPECT_EQ(std::count_if(journals.begin(), journals.end(), [](const std::string& name) { return IsJournalFileName(name); }),
                1) << "the journal stays";
    } else {
      EXPECT_EQ(save.report.stoppedBefore, SaveStop::CardLost);
      EXPECT_EQ(GuardWords(world_), 0u);
      EXPECT_TRUE(Flash(world_, 0) == before) << "nothing was written";
      const auto journals = JournalFiles();
      EXPECT_EQ(std::count_if(journals.begin(), journals.end(), [](const std::string& name) { return IsJournalFileName(name); }),
                0);
    }
  }

  SetUp();
  nuvrax::SimCardOptions silent;
  silent.silentAt = 5000;
  silent.silentUntil = 5001;
  world_.ForgetCards();
  world_.AddCard("A", 0x2A, silent);
  CardTransfer read;
  read.card = 0;
  read.kind = TransferKind::Read;
  RunTransfer(read, TransferSettings{});
  EXPECT_EQ(read.outcome, TransferOutcome::CardQuiet) << "a read with a byte that did not answer";
}

}  // namespace
