#include "card/flash_erase.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "card/card_driving.h"
#include "card/card_history.h"
#include "card/card_identity.h"
#include "card/flash_journal.h"
#include "card/flash_steps.h"
#include "card/journal_unit.h"
#include "card/transfer_stop.h"
#include "hw/card_registers.h"
#include "platform/system_error.h"

ErasePermissions EraseAllowed;

namespace {

bool HasPermissionElement(int32_t card) {
  return card >= 0 && static_cast<std::size_t>(card) < EraseAllowed.size();
}

// This card's journal of an earlier save that never finished, if there is a
// sound one.
bool EarlierJournal(const std::string& path, const std::string& name, uint32_t deviceId, FlashJournal& journal) {
  if (path.empty()) return false;
  uint32_t error = 0;
  return ReadFlashJournal(path, journal, error) == JournalProblem::None && journal.cardName == name &&
         journal.deviceId == deviceId;
}

// Decides whose upper half the card gets back when an earlier save of this
// card left a journal: `intended` holds the card's own upper half on the way
// in, and the one to write back on the way out. 0 to go on; otherwise the
// save stops with nothing written.
uint32_t SettleEarlierJournal(const std::string& path, const FlashJournal& earlier, const AskAboutJournal& ask,
                              TWholeFlash& intended, FlashVerifyReport& report) {
  report.earlierJournal = path;
  report.earlierSavedAt = earlier.savedAt;
  bool useJournal = false;
  switch (MatchUpperHalf(intended, earlier.flash)) {
    case UnitMatch::SameUnit:
      // The half-restored upper half of that save: the journal has it whole.
      useJournal = true;
      break;
    case UnitMatch::OtherUnit:
      useJournal = false;
      break;
    case UnitMatch::Erased:
      if (!ask) {
        report.stoppedBefore = SaveStop::UpperHalfErased;
        return ECANCELED;
      }
      useJournal = ask(JournalQuestion{JournalQuestion::Kind::UpperHalfErased, path, earlier.cardName,
                                       earlier.deviceId, earlier.savedAt});
      break;
  }
  if (useJournal) {
    std::memcpy(intended.data() + FlashHalfSize, earlier.flash.data() + FlashHalfSize, FlashHalfSize);
    report.upperHalfFromJournal = true;
    return 0;
  }
  // Never to be written to this unit: kept under another name.
  if (const uint32_t code = SetJournalAside(path, report.journalSetAside)) {
    report.journalProblem = "cannot set aside the journal " + path + ": " + SystemErrorText(static_cast<int>(code));
    report.stoppedBefore = SaveStop::JournalNotWritten;
    return code;
  }
  return 0;
}

// Everything before the erase: identity, permission, the two reads of the
// upper half, the journal. `intended` arrives holding the lower half to
// program and leaves holding the whole flash the card must hold. Returns 0
// when the erase may go ahead; otherwise nothing was written, no new journal
// is left, and the permission is as it was.
FlashStep<uint32_t> PrepareErase(CardRun& run, TWholeFlash& intended, uint32_t& deviceId, std::string& journalPath,
                                 const AskAboutJournal& ask, FlashVerifyReport& report) {
  const int32_t card = run.card;
  std::string name;
  if (const uint32_t reason = QueryCardIdentity(card, name, deviceId)) co_return reason;
  if (!HasPermissionElement(card) || !EraseAllowed[static_cast<std::size_t>(card)]) co_return EACCES;

  // An earlier save of this card that left its journal may have been cut
  // short in its erase; the upper half read below decides about that journal.
  const std::string earlierPath = CardJournalPath(name, deviceId);
  struct stat earlierFile {};
  if (!earlierPath.empty() && lstat(earlierPath.c_str(), &earlierFile) == 0) co_await WaitOutAnErase(run);

  // Two passes: a card whose answers change from one read to the next cannot
  // be trusted with the only copy of its upper half.
  TWholeFlash second;
  if (!co_await ReadUpperHalf(run, intended) || !co_await ReadUpperHalf(run, second)) {
    report.stoppedBefore = SaveStop::Stopped;
    co_return EINTR;
  }
  uint32_t again = 0;
  std::string nameAgain;
  if (const uint32_t reason = QueryCardIdentity(card, nameAgain, again)) {
    report.stoppedBefore = SaveStop::CardQuiet;
    co_return reason;
  }
  for (uint32_t a = FlashSize; a-- > FlashHalfSize;) {
    if (intended[a] == second[a]) continue;
    ++report.readDifferences;
    report.firstReadDifference = a;
  }
  if (report.readDifferences != 0) {
    report.stoppedBefore = SaveStop::ReadsDiffer;
    co_return EIO;
  }

  FlashJournal journal;
  if (EarlierJournal(earlierPath, name, deviceId, journal)) {
    if (const uint32_t code = SettleEarlierJournal(earlierPath, journal, ask, intended, report)) co_return code;
  }
  if (StopRequested()) {
    report.stoppedBefore = SaveStop::Stopped;
    co_return EINTR;
  }
  journal.cardName = name;
  journal.deviceId = deviceId;
  journal.savedAt = static_cast<int64_t>(std::time(nullptr));
  journal.flash = intended;
  if (const uint32_t code = WriteFlashJournal(journal, journalPath, report.journalProblem)) {
    report.stoppedBefore = SaveStop::JournalNotWritten;
    co_return code;
  }
  co_return 0;
}

// The save's end: a card that holds what it must loses its journal.
void Settle(uint32_t code, const std::string& journalPath, FlashVerifyReport& report) {
  report.journalPath = journalPath;
  report.journalKept = true;
  if (code != 0) return;
  const uint32_t removed = RemoveFlashJournal(journalPath);
  if (removed == 0) {
    report.journalKept = false;
    report.journalPath.clear();
    return;
  }
  report.journalProblem = "cannot remove the journal " + journalPath + ": " + SystemErrorText(static_cast<int>(removed));
}

}  // namespace

uint32_t AllowFlashErase(int32_t card) {
  if (!HasPermissionElement(card)) return ENODEV;
  EraseAllowed[static_cast<std::size_t>(card)] = true;
  return 0;
}

FlashStep<uint32_t> SaveToCardSteps(CardRun& run, const TFlashBuf& image, AskAboutJournal ask,
                                    FlashVerifyReport& report) {
  report = FlashVerifyReport{};
  TWholeFlash intended;
  std::memcpy(intended.data(), image.data(), FlashHalfSize);
  uint32_t deviceId = 0;
  std::string journalPath;
  if (const uint32_t refused = co_await PrepareErase(run, intended, deviceId, journalPath, ask, report)) {
    co_return refused;
  }
  // The last moment at which a stop leaves the card as it was.
  if (StopRequested()) {
    RemoveFlashJournal(journalPath);
    report.stoppedBefore = SaveStop::Stopped;
    co_return EINTR;
  }
  NoteSaveStarting(run.card, journalPath, intended);
  // Used up here, before the flash is touched, and never given back.
  EraseAllowed[static_cast<std::size_t>(run.card)] = false;
  report.flashTouched = true;
  co_await EraseWholeFlash(run, deviceId);
  co_await ProgramFlash(run, intended, FlashSize - 1, FlashHalfSize);
  co_await ProgramFlash(run, intended, FlashHalfSize - 1, 0);
  const uint32_t code = co_await VerifyWholeFlash(run, intended, report);
  Settle(code, journalPath, report);
  co_return code;
}

uint32_t WriteFlashImage(int32_t card, const TFlashBuf& image, FlashVerifyReport* report) {
  FlashVerifyReport found;
  const uint32_t code =
      DriveCard(card, [&](CardRun& run) { return SaveToCardSteps(run, image, AskAboutJournal(), found); });
  if (report != nullptr) *report = found;
  return code;
}

uint32_t EraseFlash(int32_t card) {
  TFlashBuf blank;
  blank.fill(0xFF);
  return WriteFlashImage(card, blank);
}
