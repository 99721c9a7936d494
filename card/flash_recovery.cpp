/*
 * Finds the journals that unfinished saves left behind, and finishes such a save on its card. The
 * search checks each journal and pairs the usable ones with a listed card. Finishing trusts none
 * of that: it reads the journal again, compares the card's identity and then its upper half, and
 * may ask the caller, all before the erase. After that it programs and verifies the whole flash,
 * and removes the journal only once the read-back matches.
 */
#include "card/flash_recovery.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card/card_driving.h"
#include "card/card_listing.h"
#include "card/flash_steps.h"
#include "card/journal_unit.h"
#include "card/transfer_stop.h"
#include "platform/system_error.h"


std::vector<InterruptedSave> FindInterruptedSaves() {
  std::vector<InterruptedSave> found;
  const std::string folder = JournalFolder();
  if (folder.empty()) return found;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (IsJournalFileName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // readdir promises no order, so sorting keeps the list stable from one call to the next.
  std::sort(names.begin(), names.end());

  bool anyUsable = false;
  for (const std::string& name : names) {
    InterruptedSave save;
    save.path = folder + "/" + name;
    FlashJournal journal;
    save.problem = ReadFlashJournal(save.path, journal, save.error);
    if (save.problem == JournalProblem::None) {
      save.cardName = journal.cardName;
      save.deviceId = journal.deviceId;
      save.savedAt = journal.savedAt;
      anyUsable = true;
    }
    // Journals that failed their checks are listed too, with the problem set, so that a caller can
    // report them.
    found.push_back(save);
  }
  if (!anyUsable) return found;

  const std::vector<ListedCard> cards = ListCards();
  for (InterruptedSave& save : found) {
    if (save.problem != JournalProblem::None) continue;
    for (const ListedCard& card : cards) {
      // Name and device ID tell the slot and model, not the unit, so this match is only a
      // candidate until the upper halves are compared.
      if (card.Answers() && card.name == save.cardName && card.deviceId == save.deviceId) {
        save.card = card.number;
        break;
      }
    }
  }
  return found;
}

// `path` and `ask` are taken by value so that the coroutine's frame owns them across suspensions;
// `report` is a reference and must outlive the run.
FlashStep<uint32_t> FinishSaveSteps(CardRun& run, std::string path, AskAboutJournal ask, FlashVerifyReport& report) {
  report = FlashVerifyReport{};
  report.finishingInterruptedSave = true;
  // Set before any check, so every early return reports the journal as still in place.
  report.journalKept = true;
  report.journalPath = path;

  // The file may have changed since it was found; only what is checked now is programmed.
  FlashJournal journal;
  uint32_t error = 0;
  const JournalProblem problem = ReadFlashJournal(path, journal, error);
  if (problem != JournalProblem::None) {
    report.stoppedBefore = SaveStop::JournalUnusable;
    InterruptedSave unusable;
    unusable.problem = problem;
    unusable.error = error;
    report.journalProblem = JournalProblemText(unusable);
    // An unreadable file hands on its own system error; content that fails the checks has none, so
    // EBADMSG stands for it.
    co_return problem == JournalProblem::Unreadable ? error : EBADMSG;
  }
  report.earlierJournal = path;
  report.earlierSavedAt = journal.savedAt;
  std::string name;
  uint32_t deviceId = 0;
  if (const uint32_t reason = QueryCardIdentity(run.card, name, deviceId)) co_return reason;
  if (name != journal.cardName || deviceId != journal.deviceId) {
    report.stoppedBefore = SaveStop::JournalOfOtherCard;
    co_return EINVAL;
  }

  // Is the card in the slot the unit the journal was taken from?
  co_await WaitOutAnErase(run);
  TWholeFlash onCard{};
  if (!co_await ReadUpperHalf(run, onCard)) {
    report.stoppedBefore = SaveStop::Stopped;
    co_return EINTR;
  }
  const UnitMatch match = MatchUpperHalf(onCard, journal.flash);
  if (match == UnitMatch::OtherUnit) {
    report.stoppedBefore = SaveStop::JournalOfOtherUnit;
    if (const uint32_t code = SetJournalAside(path, report.journalSetAside)) {
      report.journalProblem = "cannot set aside the journal " + path + ": " + SystemErrorText(static_cast<int>(code));
    } else {
      report.journalKept = false;
      report.journalPath.clear();
    }
    co_return EXDEV;
  }
  // With an empty `ask` the save goes on without a question, even when the upper half is erased.
  if (ask) {
    const auto kind = match == UnitMatch::Erased ? JournalQuestion::Kind::UpperHalfErased
                                                 : JournalQuestion::Kind::FinishSave;
    if (!ask(JournalQuestion{kind, path, journal.cardName, journal.deviceId, journal.savedAt})) {
      report.stoppedBefore = SaveStop::Declined;
      co_return ECANCELED;
    }
  }
  // The last chance to stop: none of the steps below looks for a stop request, as the card is
  // incomplete until they are through.
  if (StopRequested()) {
    report.stoppedBefore = SaveStop::Stopped;
    co_return EINTR;
  }

  report.flashTouched = true;
  co_await EraseWholeFlash(run, deviceId);
  co_await ProgramFlash(run, journal.flash, FlashSize - 1, 0);
  const uint32_t code = co_await VerifyWholeFlash(run, journal.flash, report);
  // The journal stays after a failed verify, so the save can be finished in another attempt.
  if (code != 0) co_return code;
  if (const uint32_t removed = RemoveFlashJournal(path)) {
    report.journalProblem = "cannot remove the journal " + path + ": " + SystemErrorText(static_cast<int>(removed));
    // Still 0, because the card verified; the leftover journal shows only in the report.
    co_return 0;
  }
  report.journalKept = false;
  report.journalPath.clear();
  co_return 0;
}

uint32_t FinishInterruptedSave(int32_t card, const InterruptedSave& save, FlashVerifyReport* report,
                               const AskAboutJournal& ask) {
  FlashVerifyReport found;
  const uint32_t code = DriveCard(card, [&](CardRun& run) { return FinishSaveSteps(run, save.path, ask, found); });
  if (report != nullptr) *report = found;
  return code;
}

std::string JournalProblemText(const InterruptedSave& save) {
  switch (save.problem) {
    case JournalProblem::None:
      return "it can be used";
    case JournalProblem::Unreadable:
      return std::string("it cannot be read: ") + SystemErrorText(static_cast<int>(save.error));
    case JournalProblem::Truncated:
      return "it is truncated";
    case JournalProblem::NotAJournal:
      return "it is not a journal of this utility, or of a version it does not know";
    case JournalProblem::BadChecksum:
      return "its checksum does not match its content";
  }
  return "it cannot be used";
}
