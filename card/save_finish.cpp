#include "card/save_finish.h"

#include <dirent.h>

#include <algorithm>
#include <utility>

#include "card/card_listing.h"

std::vector<EarlierJournal> FindInterruptedSaves() {
  const std::string folder = JournalFolder();
  if (folder.empty()) return {};
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (IsJournalFileName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());

  std::vector<EarlierJournal> found;
  bool anyUsable = false;
  for (const std::string& name : names) {
    EarlierJournal journal = LoadEarlierJournal(folder + "/" + name, std::nullopt);
    // Gone since the folder was listed: that save finished meanwhile.
    if (journal.state == EarlierJournal::State::None) continue;
    anyUsable = anyUsable || journal.Usable();
    found.push_back(std::move(journal));
  }
  if (!anyUsable) return found;

  const std::vector<ListedCard> cards = ListCards();
  for (EarlierJournal& journal : found) {
    if (journal.Usable()) journal.card = ListedCardNumber(cards, journal.journal.card);
  }
  return found;
}
