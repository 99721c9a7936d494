// One thread serving the transfers of many cards (flash_step.h). Each card
// sees its register accesses in the order its transfer makes them, and never
// sooner after its own previous access than its wait allows: the same
// traffic as when it is alone. The waits themselves are shared: while one
// card waits out a byte command or its erase, the others are served.
#pragma once

#include <vector>

#include "card/flash_progress.h"
#include "card/flash_step.h"

// Runs every card's transfer to its end. Each run starts at its resumeAt and
// is ready at once. The thread spins while some card's wait ends within a
// millisecond, and sleeps through longer pauses when no card needs it.
void DriveCards(const std::vector<CardRun*>& runs);

// One card's transfer on its own: `make(run)` gives the step; its result is returned.
template <typename Make>
auto DriveCard(int32_t card, Make&& make) {
  CardRun run;
  run.card = card;
  run.progress = FlashProgressTarget();
  auto step = make(run);
  run.resumeAt = step.Start();
  DriveCards({&run});
  return step.Result();
}
