#include "card/save.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "card/card_history.h"
#include "card/card_identity.h"
#include "card/journal.h"
#include "card/journal_decision.h"
#include "card/save_steps.h"
#include "card/step_driver.h"
#include "card/transfer_stop.h"
#include "hw/card_registers.h"
#include "platform/system_error.h"

ErasePermissions EraseAllowed;

namespace {

bool HasPermissionElement(int32_t card) {
  return card >= 0 && static_cast<std::size_t>(card) < EraseAllowed.size();
}

// Everything before the erase: identity, permission, the two reads of the
// upper half, the earlier journal's decision, the journal. `intended` arrives
// holding the lower half to program and leaves holding the whole flash the
// card must hold. Returns 0 when the erase may go ahead; otherwise nothing was
// written, the permission is as it was, and the upper half the card must keep
// is still on the card or in a journal (see journal_decision.h).
FlashStep<uint32_t> PrepareErase(CardRun& run, TWholeFlash& intended, uint32_t& deviceId, std::string& journalPath,
                                 const AskAboutJournal& ask, FlashVerifyReport& report) {
  const int32_t card = run.card;
  if (const uint32_t reason = IdentifyCard(run)) co_return reason;
  const std::string& name = run.name;
  deviceId = run.deviceId;
  if (!HasPermissionElement(card) || !EraseAllowed[static_cast<std::size_t>(card)]) co_return EACCES;

  // An earlier save of this card that left its journal may have been cut
  // short in its erase; the upper half read below decides about that journal.
  const EarlierJournal earlier = LoadEarlierJournal(CardJournalPath(name, deviceId), name, deviceId);
  if (earlier.state != EarlierJournal::State::None) {
    report.earlierJournal = earlier.path;
    report.earlierSavedAt = earlier.journal.savedAt;
    co_await WaitOutAnErase(run);
  }
  TWholeFlash second;
  if (const uint32_t code = co_await ReadUpperHalfTwice(run, intended, second, report)) co_return code;

  const JournalDecision decision =
      SettleEarlierJournal(earlier, intended, second, JournalMoment::Save, ask, name, deviceId);
  switch (decision.action) {
    case JournalAction::UseCard:
    case JournalAction::Ask:
      break;
    case JournalAction::UseJournal:
      std::memcpy(intended.data() + FlashHalfSize, earlier.journal.flash.data() + FlashHalfSize, FlashHalfSize);
      report.upperHalfFromJournal = true;
      break;
    case JournalAction::SetAside:
      // The card's own upper half, read equal twice, is the one to keep: the
      // journal is no longer needed for it, and is kept under another name.
      if (const uint32_t code = SetJournalAside(earlier.path, report.journalSetAside)) {
        report.journalProblem =
            "cannot set aside the journal " + earlier.path + ": " + SystemErrorText(static_cast<int>(code));
        report.stoppedBefore = SaveStop::JournalNotWritten;
        co_return code;
      }
      break;
    case JournalAction::Refuse:
      report.stoppedBefore = decision.refusal;
      report.readDifferences = decision.contradictions;
      report.firstReadDifference = decision.firstContradiction;
    if (decision.refusal == SaveStop::JournalOfOtherUser) report.earlierJournalOwner = earlier.ownerName;
      if (earlier.state == EarlierJournal::State::Unusable) report.journalProblem = earlier.problem;
      co_return RefusalCode(earlier, decision.refusal);
  }
  if (StopRequested()) {
    report.stoppedBefore = SaveStop::Stopped;
    co_return EINTR;
  }
  FlashJournal journal;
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
  co_await PassEraseGate(run);
  // The image the card holds is kept, and the row that says its erase comes
  // next added, before the last check for a stop: a stop that comes while the
  // history is written still leaves the card as it is. The card waits for the
  // row only briefly, and lets the other cards run meanwhile.
  KeepImageBefore(run.card);
  NoteSaveStarting(run.card, run.name, deviceId, intended);
  // Pauses long enough that the driver sleeps through them rather than spin.
  constexpr uint32_t Poll = 5;
  for (uint32_t waited = 0; waited < HistoryRowWaitMilliseconds && HistoryRowsWaiting(run.card) && !StopRequested();
       waited += Poll) {
    co_await PauseStep{run, Poll};
  }
  // The last moment at which a stop leaves the card as it was. The new
  // journal goes with it only when the card holds the upper half it keeps;
  // one that took its upper half from an earlier journal (which it replaced)
  // is now the only whole copy and stays.
  if (StopRequested()) {
    report.stoppedBefore = SaveStop::Stopped;
    if (report.upperHalfFromJournal || RemoveFlashJournal(journalPath) != 0) {
      report.journalKept = true;
      report.journalPath = journalPath;
    }
    co_return EINTR;
  }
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
