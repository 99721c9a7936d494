#include "card/save.h"
#include "card/save_finish.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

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

// Whether an ErasePermissionsScope lives now.
bool permissionsScoped = false;

bool HasPermissionElement(int32_t card) {
  return card >= 0 && static_cast<std::size_t>(card) < EraseAllowed.size();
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

// The one save pipeline. Its flash comes either from an image (a save: the
// image below 0x8000, the card's own upper half above, unless an earlier
// journal's decides otherwise) or from a journal (finishing a save that never
// finished: all 64 KiB the journal holds). In order: who the card is; for an
// image, the permission; the journal an earlier save left (for a finish, the
// one to finish), after waiting out an erase it may have been cut short in;
// the upper half read twice; the decision about that journal; for an image,
// its own journal; the gate every card of the batch passes before its erase;
// the last check for a stop; erase, program, read back; and the journal
// removed once the card holds what it says. Nothing is written before the
// erase, and until then the upper half the card must keep is on the card or
// in a journal (journal_decision.h).
//
// A coroutine keeps references past its first suspension, so it takes its
// own copies; the image is copied before the first.
FlashStep<uint32_t> SaveSteps(CardRun& run, const TFlashBuf* image, std::string journalToFinish, AskAboutJournal ask,
                              FlashVerifyReport& report) {
  const bool finishing = image == nullptr;
  // `first` holds the image below 0x8000 for a save (the decision holds the
  // card's whole intended flash against the journal), nothing for a finish.
  TWholeFlash first{};
  if (!finishing) std::memcpy(first.data(), image->data(), FlashHalfSize);
  report = FlashVerifyReport{};
  report.finishingInterruptedSave = finishing;
  if (finishing) {
    report.journalKept = true;
    report.journalPath = journalToFinish;
  }

  if (const uint32_t reason = IdentifyCard(run)) co_return reason;
  const CardId& card = run.identity;
  if (!finishing && (!HasPermissionElement(run.card) || !EraseAllowed[static_cast<std::size_t>(run.card)])) {
    co_return EACCES;
  }

  // An earlier save of this card that left its journal may have been cut
  // short in its erase; the upper half read below decides about that journal.
  // The journal to finish is read afresh: it may have changed since it was
  // found, and only what is checked now is programmed.
  const EarlierJournal earlier =
      LoadEarlierJournal(finishing ? journalToFinish : CardJournalPath(card), card);
  if (finishing && !earlier.Usable()) {
    report.stoppedBefore = earlier.namesOtherCard ? SaveStop::JournalOfOtherCard : SaveStop::JournalUnusable;
    report.journalProblem = JournalProblemText(earlier);
    co_return RefusalCode(earlier, report.stoppedBefore);
  }
  if (earlier.state != EarlierJournal::State::None) {
    report.earlierJournal = earlier.path;
    report.earlierSavedAt = earlier.journal.savedAt;
    co_await WaitOutAnErase(run);
  }

  TWholeFlash second{};
  if (const uint32_t code = co_await ReadUpperHalfTwice(run, first, second, report)) co_return code;

  const JournalDecision decision = SettleEarlierJournal(
      earlier, first, second, finishing ? JournalMoment::Finish : JournalMoment::Save, ask, card);
  if (decision.action == JournalAction::SetAside) {
    // The card's own upper half, read equal twice, is the one to keep: the
    // journal is no longer needed for it, and is kept under another name. A
    // finish has nothing left to do then.
    const uint32_t code = SetJournalAside(earlier.path, report.journalSetAside);
    if (code != 0) {
      report.journalProblem =
          "cannot set aside the journal " + earlier.path + ": " + SystemErrorText(static_cast<int>(code));
    }
    if (finishing) {
      report.stoppedBefore = SaveStop::JournalOfOtherUnit;
      if (code == 0) {
        report.journalKept = false;
        report.journalPath.clear();
      }
      co_return EXDEV;
    }
    if (code != 0) {
      report.stoppedBefore = SaveStop::JournalNotWritten;
      co_return code;
    }
  } else if (decision.action == JournalAction::Refuse ||
             (finishing && decision.action != JournalAction::UseJournal)) {
    report.stoppedBefore = decision.refusal;
    report.readDifferences = decision.contradictions;
    report.firstReadDifference = decision.firstContradiction;
    if (decision.refusal == SaveStop::JournalOfOtherUser) report.earlierJournalOwnerUid = earlier.ownerUid;
    if (earlier.state == EarlierJournal::State::Unusable) report.journalProblem = JournalProblemText(earlier);
    co_return RefusalCode(earlier, decision.refusal);
  }

  // What the card must hold afterwards, and the journal that holds it.
  TWholeFlash intended = finishing ? earlier.journal.flash : first;
  std::string journalPath = journalToFinish;
  if (!finishing) {
    if (decision.action == JournalAction::UseJournal) {
      std::memcpy(intended.data() + FlashHalfSize, earlier.journal.flash.data() + FlashHalfSize, FlashHalfSize);
      report.upperHalfFromJournal = true;
    }
    if (StopRequested()) {
      report.stoppedBefore = SaveStop::Stopped;
      co_return EINTR;
    }
    FlashJournal journal;
    journal.card = card;
    journal.savedAt = static_cast<int64_t>(std::time(nullptr));
    journal.flash = intended;
    if (const uint32_t code = WriteFlashJournal(journal, journalPath, report.journalProblem)) {
      report.stoppedBefore = SaveStop::JournalNotWritten;
      co_return code;
    }
  }

  co_await PassEraseGate(run);
  NoteIntendedFlash(run, intended);
  if (!finishing) {
    // The image the card holds is kept, and the row that says its erase comes
    // next added, before the last check for a stop: a stop that comes while
    // the history is written still leaves the card as it is. The card waits
    // for the row only briefly, and lets the other cards run meanwhile.
    KeepImageBefore(run);
    NoteSaveStarting(run);
    // Pauses long enough that the driver sleeps through them rather than spin.
    constexpr uint32_t Poll = 5;
    for (uint32_t waited = 0; waited < HistoryRowWaitMilliseconds && HistoryRowsWaiting(run) && !StopRequested();
         waited += Poll) {
      co_await PauseStep{run, Poll};
    }
  }
  // The last moment at which a stop leaves the card as it was. A save's new
  // journal goes with it only when the card holds the upper half it keeps;
  // one that took its upper half from an earlier journal (which it replaced)
  // is now the only whole copy and stays, as does a journal to finish.
  if (StopRequested()) {
    report.stoppedBefore = SaveStop::Stopped;
    if (!finishing && (report.upperHalfFromJournal || RemoveFlashJournal(journalPath) != 0)) {
      report.journalKept = true;
      report.journalPath = journalPath;
    }
    co_return EINTR;
  }
  // A save's permission is used up here, before the flash is touched, and
  // never given back; a finish was decided by whoever asked for it.
  if (!finishing) EraseAllowed[static_cast<std::size_t>(run.card)] = false;
  report.flashTouched = true;
  co_await EraseWholeFlash(run, card.deviceId);
  if (finishing) {
    co_await ProgramFlash(run, intended, FlashSize - 1, 0);
  } else {
    co_await ProgramFlash(run, intended, FlashSize - 1, FlashHalfSize);
    co_await ProgramFlash(run, intended, FlashHalfSize - 1, 0);
  }
  const uint32_t code = co_await VerifyWholeFlash(run, intended, report);
  Settle(code, journalPath, report);
  co_return code;
}

}  // namespace

ErasePermissionsScope::ErasePermissionsScope(std::size_t listedCards) {
  if (permissionsScoped) {
    throw std::logic_error("the erase permissions of the listed cards are already given out: one scope at a time");
  }
  EraseAllowed.assign(listedCards, false);
  permissionsScoped = true;
}

ErasePermissionsScope::~ErasePermissionsScope() {
  // Swapped with an empty array rather than cleared, so that its memory goes too.
  ErasePermissions().swap(EraseAllowed);
  permissionsScoped = false;
}

uint32_t AllowFlashErase(int32_t card) {
  if (!HasPermissionElement(card)) return ENODEV;
  EraseAllowed[static_cast<std::size_t>(card)] = true;
  return 0;
}

FlashStep<uint32_t> SaveToCardSteps(CardRun& run, const TFlashBuf& image, AskAboutJournal ask,
                                    FlashVerifyReport& report) {
  return SaveSteps(run, &image, std::string(), std::move(ask), report);
}

FlashStep<uint32_t> FinishSaveSteps(CardRun& run, std::string path, AskAboutJournal ask, FlashVerifyReport& report) {
  return SaveSteps(run, nullptr, std::move(path), std::move(ask), report);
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
