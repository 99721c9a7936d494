// The threads serving the transfers of many cards (step.h). Each card
// sees its register accesses in the order its transfer makes them, and never
// sooner after its own previous access than its wait allows: the same
// traffic as when it is alone. The waits themselves are shared: while one
// card waits out a byte command or its erase, the others are served.
//
// The calling thread starts with every card. While it keeps them on time it
// stays alone; when its cards are served late, again and again, after their
// waits end (a bus whose register reads make the thread wait for each card's
// answer), it hands half of its cards to a new thread, and so on up to one
// thread for each processor core the program may use. A card moves at most
// between two of its accesses, never within one step of its transfer; runs of
// the same card number always stay on one thread.
#pragma once

#include <vector>

#include "card/flash_progress.h"
#include "card/step.h"

// Where the cards may be driven from.
enum class DrivingThreads {
  // The calling thread alone: everything the steps call (a question for the
  // person at the card above all) happens on it, one thing at a time.
  CallingOnly,
  // More threads when the calling thread cannot keep every card on time.
  AsNeeded,
};

// Runs every card's transfer to its end. Each run starts at its resumeAt and
// is ready at once. A thread spins while one of its cards' waits ends within
// a millisecond, and sleeps through longer pauses when none of its cards needs
// it. Whichever thread ran a card last, its CardRun and its step are the
// caller's again once this returns. One card alone is always driven by the
// calling thread.
void DriveCards(const std::vector<CardRun*>& runs, DrivingThreads threads);

// How many processor cores this process may run on (at least one).
unsigned UsableCores();

// Moves the calling thread off processor core `startersCore` when it runs
// there and may run elsewhere, then lets it run on every core it could
// before. A thread that starts driving cards calls it with the core of the
// thread that started it: the system often puts a new thread on its starter's
// core, and two threads that never sleep can then share that core in turns of
// a few milliseconds for tens of milliseconds while another core stands idle
// (a spinning thread is one the scheduler is loath to move). Nothing happens
// when the thread is elsewhere already or has nowhere else to go. Returns the
// core the thread moved to, or -1 when it stayed where it was.
int LeaveStartersCore(int startersCore);

// One card's transfer on its own: `make(run)` gives the step; its result is returned.
template <typename Make>
auto DriveCard(int32_t card, Make&& make) {
  CardRun run;
  run.card = card;
  auto step = make(run);
  run.resumeAt = step.Start();
  DriveCards({&run}, DrivingThreads::CallingOnly);
  return step.Result();
}
