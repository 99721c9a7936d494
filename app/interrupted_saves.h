// Saves to a card that did not finish (the program was killed, the machine
// lost power): at start-up, before any card is read, each journal left in the
// state folder is offered to the user, who decides whether the card is erased
// and programmed from it now. That decision is the permission; Enable Erase
// is not needed. A card that another program holds is passed over: its save
// may still be running. Whatever happens is logged in the card's log.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

// Adds a line to a card's log in the window.
using CardLog = std::function<void(int card, const QString& line)>;

// Offers each journal in the state folder. `cardEntries` are the listed
// cards' texts, by card number; the questions and error boxes belong to
// `window`. A journal that names no listed card, or cannot be used, is
// reported in the first card's log, as is a state folder that cannot be
// listed (it may hide a journal).
void OfferToFinishInterruptedSaves(QWidget* window, const QStringList& cardEntries, const CardLog& log);
