// Which card list the driver library read its cards from, as the library
// itself says through its optional entry point (nuvrax/nuvrax_card_list.h):
// the rules for finding the list are the library's, not the command line's.
#pragma once

#include <QString>
#include <optional>

struct LibraryCardList {
  QString description;  // for a person: the variable, the file, or that there is none
  QString file;         // the file the list was read from; empty when none
};

// Looked up when the program runs, and asked once per call. Nothing when the
// library lacks the entry point. Reads the card list when nothing has yet.
std::optional<LibraryCardList> CardListOfLibrary();
