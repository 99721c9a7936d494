#include "card/save_finish.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card/card_listing.h"
#include "card/journal.h"
#include "card/journal_decision.h"
#include "card/save_steps.h"
#include "card/step_driver.h"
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
      // Under another card's name it is found by neither card: reported as
      // what it is, never programmed.
      save.namesOtherCard = JournalFileName(journal.cardName, journal.deviceId) != name;
      anyUsable = anyUsable || !save.namesOtherCard;
    }
    found.push_back(save);
  }
  if (!anyUsable) return found;

  const std::vector<ListedCard> cards = ListCards();
  for (InterruptedSave& save : found) {
    if (!save.Usable()) continue;
    for (const ListedCard& card : cards) {
      if (card.Answers() && card.name == save.cardName && card.deviceId == save.deviceId) {
        save.card = card.number;
        break;
      }
    }
  }
  return found;
}

FlashStep<uint32_t> FinishSaveSteps(CardRun& run, std::string path, AskAboutJournal ask, FlashVerifyReport& report) {
  report = FlashVerifyReport{};
  report.finishingInterruptedSave = true;
  report.journalKept = true;
  report.journalPath = path;

  if (const uint32_t reason = IdentifyCard(run)) co_return reason;
  const std::string& name = run.name;
  const uint32_t deviceId = run.deviceId;
  // The file may have changed since it was found; only what is checked now is programmed.
  const EarlierJournal earlier = LoadEarlierJournal(path, name, deviceId);
  if (earlier.state != EarlierJournal::State::Usable) {
    report.stoppedBefore = earlier.namesOtherCard ? SaveStop::JournalOfOtherCard : SaveStop::JournalUnusable;
    report.journalProblem = earlier.state == EarlierJournal::State::None ? "it is gone" : earlier.problem;
    co_return RefusalCode(earlier, report.stoppedBefore);
  }
  report.earlierJournal = path;
  report.earlierSavedAt = earlier.journal.savedAt;

  // Is the card in the slot the unit the journal was taken from?
  co_await WaitOutAnErase(run);
  TWholeFlash first{};
  TWholeFlash second{};
  if (const uint32_t code = co_await ReadUpperHalfTwice(run, first, second, report)) co_return code;
  const JournalDecision decision =
      SettleEarlierJournal(earlier, first, second, JournalMoment::Finish, ask, name, deviceId);
  if (decision.action == JournalAction::SetAside) {
    report.stoppedBefore = SaveStop::JournalOfOtherUnit;
    if (const uint32_t code = SetJournalAside(path, report.journalSetAside)) {
      report.journalProblem = "cannot set aside the journal " + path + ": " + SystemErrorText(static_cast<int>(code));
    } else {
      report.journalKept = false;
      report.journalPath.clear();
    }
    co_return EXDEV;
  }
  if (decision.action != JournalAction::UseJournal) {
    report.stoppedBefore = decision.refusal;
    report.readDifferences = decision.contradictions;
    report.firstReadDifference = decision.firstContradiction;
    if (decision.refusal == SaveStop::JournalOfOtherUser) report.earlierJournalOwner = earlier.ownerName;
    co_return RefusalCode(earlier, decision.refusal);
  }
  co_await PassEraseGate(run);
  if (StopRequested()) {
    report.stoppedBefore = SaveStop::Stopped;
    co_return EINTR;
  }

  report.flashTouched = true;
  co_await EraseWholeFlash(run, deviceId);
  co_await ProgramFlash(run, earlier.journal.flash, FlashSize - 1, 0);
  const uint32_t code = co_await VerifyWholeFlash(run, earlier.journal.flash, report);
  if (code != 0) co_return code;
  if (const uint32_t removed = RemoveFlashJournal(path)) {
    report.journalProblem = "cannot remove the journal " + path + ": " + SystemErrorText(static_cast<int>(removed));
    co_return 0;
  }
  report.journalKept = false;
  report.journalPath.clear();
  co_return 0;
}

std::string JournalProblemText(const InterruptedSave& save) {
  if (save.namesOtherCard) return "its content names another card than its file name";
  return JournalProblemWords(save.problem, save.error);
}
