// Finishing a card's interrupted save as both front ends do: the transfer that
// takes the card, finds its own journal and finishes the save from it.
#pragma once

#include <cstdint>
#include <utility>

#include "card/transfer.h"

inline CardTransfer FinishOnCard(int32_t card, AskAboutJournal ask = AskAboutJournal()) {
  CardTransfer transfer;
  transfer.card = card;
  transfer.kind = TransferKind::FinishInterrupted;
  TransferSettings settings;
  settings.ask = std::move(ask);
  RunTransfer(transfer, settings);
  return transfer;
}
