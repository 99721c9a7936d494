// The one sequence of every transfer between the utility and a card, for the
// window and the command line alike: take the card's lock, make sure the card
// answers, transfer (read the image, save an image, finish or set aside an
// interrupted save), and give back one result. A front end only says what
// to do, answers the questions a transfer asks (AskAboutJournal), and shows
// the result; it holds no rule of its own about a card.
//
// Several cards' transfers run together on the calling thread, and on more
// threads when it cannot keep them all on time (step_driver.h): each card's
// traffic is what it would be alone, and one card that fails or stops
// answering neither stops nor slows the others beyond its own share of its
// thread. With someone to ask (TransferSettings::ask) every card stays on the
// calling thread, so that each question is asked there, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "card/card_lock.h"
#include "card/save_report.h"
#include "card/transfer_types.h"

struct TransferSettings {
  // How long a card that another program holds is waited for.
  std::chrono::milliseconds lockWait = CardLockWait;
  // Questions about a journal an earlier save left (save.h); none when empty.
  AskAboutJournal ask;
};

// Runs the transfers of several cards at once; each fills its own result. An
// exception from one card's transfer ends that one; it reaches the caller
// once every other transfer has run to its end.
void RunTransfers(std::vector<CardTransfer>& transfers, const TransferSettings& settings);

// One card's transfer.
void RunTransfer(CardTransfer& transfer, const TransferSettings& settings);
