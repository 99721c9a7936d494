/*
 * Looks for leftover journals in two passes: the first reads and checks each file with a journal's
 * name, the second pairs the usable ones with listed cards. The result is a snapshot, so the
 * finishing save reads its journal again. A folder that cannot be opened gives an empty list, just
 * like one without journals.
 */
#include "card/save_finish.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "card/card_listing.h"
#include "card/journal.h"
#include "card/journal_decision.h"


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
  // readdir promises no order.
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
    // Unusable journals are listed too, with `card` left at -1.
    found.push_back(save);
  }
  if (!anyUsable) return found;

  const std::vector<ListedCard> cards = ListCards();
  for (InterruptedSave& save : found) {
    if (!save.Usable()) continue;
    for (const ListedCard& card : cards) {
      if (card.Answers() && card.name == save.cardName && card.deviceId == save.deviceId) {
        save.card = card.number;
        // When two cards share name and device ID, the first listed is taken.
        break;
      }
    }
  }
  return found;
}

std::string JournalProblemText(const InterruptedSave& save) {
  // Tested first, because such a journal passed its checks and its `problem` is None.
  if (save.namesOtherCard) return "its content names another card than its file name";
  return JournalProblemWords(save.problem, save.error);
}
