#include "card/flash_recovery.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card/flash_steps.h"
#include "nuvrax/nuvrax.h"
#include "platform/system_error.h"

namespace {

struct ListedCard {
  bool answered = false;
  std::string name;
  uint32_t deviceId = 0;
};

std::vector<ListedCard> ListedCards() {
  std::vector<ListedCard> cards;
  const int32_t highest = CountCards();
  for (int32_t card = 0; card <= highest; ++card) {
    ListedCard listed;
    listed.answered = QueryCardIdentity(card, listed.name, listed.deviceId) == 0;
    cards.push_back(listed);
  }
  return cards;
}

}  // namespace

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
      anyUsable = true;
    }
    found.push_back(save);
  }
  if (!anyUsable) return found;

  const std::vector<ListedCard> cards = ListedCards();
  for (InterruptedSave& save : found) {
    if (save.problem != JournalProblem::None) continue;
    for (size_t card = 0; card < cards.size(); ++card) {
      if (cards[card].answered && cards[card].name == save.cardName && cards[card].deviceId == save.deviceId) {
        save.card = static_cast<int32_t>(card);
        break;
      }
    }
  }
  return found;
}

uint32_t FinishInterruptedSave(int32_t card, const InterruptedSave& save, FlashVerifyReport* report) {
  FlashVerifyReport found;
  found.finishingInterruptedSave = true;
  found.journalKept = true;
  found.journalPath = save.path;
  auto done = [&](uint32_t code) {
    if (report != nullptr) *report = found;
    return code;
  };

  // The file may have changed since it was found; only what is checked now is programmed.
  FlashJournal journal;
  uint32_t error = 0;
  const JournalProblem problem = ReadFlashJournal(save.path, journal, error);
  if (problem != JournalProblem::None) {
    found.stoppedBefore = SaveStop::JournalUnusable;
    return done(problem == JournalProblem::Unreadable ? error : EBADMSG);
  }
  std::string name;
  uint32_t deviceId = 0;
  if (const uint32_t reason = QueryCardIdentity(card, name, deviceId)) return done(reason);
  if (name != journal.cardName || deviceId != journal.deviceId) {
    found.stoppedBefore = SaveStop::JournalOfOtherCard;
    return done(EINVAL);
  }

  found.flashTouched = true;
  EraseWholeFlash(card, deviceId);
  ProgramFlash(card, journal.flash, FlashSize - 1, 0);
  const uint32_t code = VerifyWholeFlash(card, journal.flash, found);
  if (code != 0) return done(code);
  if (const uint32_t removed = RemoveFlashJournal(save.path)) {
    found.journalProblem = "cannot remove the journal " + save.path + ": " + SystemErrorText(static_cast<int>(removed));
    return done(0);
  }
  found.journalKept = false;
  found.journalPath.clear();
  return done(0);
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
