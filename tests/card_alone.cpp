// A program that links the card code and nothing else of the utility: it must
// build and run, the driver library and the clock coming with the card code.
#include <cstdio>

#include "card/card_listing.h"
#include "card/transfer.h"

int main() {
  const std::vector<ListedCard> cards = ListCards();
  std::vector<CardTransfer> reads(cards.size());
  for (const ListedCard& card : cards) reads[static_cast<size_t>(card.number)].card = card.number;
  RunTransfers(reads, TransferSettings{});
  size_t done = 0;
  for (const CardTransfer& read : reads) done += read.outcome == TransferOutcome::Done;
  std::printf("%zu cards, %zu read\n", cards.size(), done);
  return done == cards.size() ? 0 : 1;
}
