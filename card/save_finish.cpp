#include "card/save_finish.h"

#include <utility>

#include "card/card_listing.h"
#include "platform/system_error.h"

InterruptedSaves FindInterruptedSaves() {
  InterruptedSaves saves;
  saves.folder = JournalFolder();
  if (saves.folder.empty()) return saves;
  std::vector<std::string> names;
  saves.folderError = ListJournalFiles(saves.folder, names);

  std::vector<EarlierJournal> found;
  bool anyUsable = false;
  for (const std::string& name : names) {
    EarlierJournal journal = LoadEarlierJournal(saves.folder + "/" + name, std::nullopt);
    // Gone since the folder was listed: that save finished meanwhile.
    if (journal.state == EarlierJournal::State::None) continue;
    anyUsable = anyUsable || journal.Usable();
    found.push_back(std::move(journal));
  }
  if (anyUsable) {
    const std::vector<ListedCard> cards = ListCards();
    for (EarlierJournal& journal : found) {
      if (journal.Usable()) journal.card = ListedCardNumber(cards, journal.journal.card);
    }
  }
  saves.journals = std::move(found);
  return saves;
}

std::string FolderNotListedText(const InterruptedSaves& saves) {
  if (saves.folderError == 0) return {};
  return "the state folder " + saves.folder + " cannot be read (" +
         SystemErrorText(static_cast<int>(saves.folderError)) +
         "): the journal of a save that did not finish may be waiting there; nothing in it was programmed or removed";
}
