// The window's questions about a journal that a save to a card left behind.
#pragma once

#include <QString>

#include "card/flash_erase.h"

enum class JournalMoment {
  StartUp,  // offered at start-up: finish the interrupted save now?
  Save,     // met by Save To Card: whose upper half goes back to the card?
};

// The question for the card whose list entry is `cardEntry`.
QString JournalQuestionText(const JournalQuestion& question, const QString& cardEntry, JournalMoment moment);
