// The questions a transfer asks about a journal that an earlier save of a card
// left behind, worded once for the window and the command line.
#pragma once

#include <QString>

#include "card/journal_decision.h"
#include "card/save.h"

// The question about the card whose list entry is `cardEntry`, met by a save
// (whose upper half goes back to the card?) or by finishing the save.
QString JournalQuestionText(const JournalQuestion& question, const QString& cardEntry, JournalMoment moment);
