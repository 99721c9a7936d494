// A request to stop the transfers under way, as a signal (SIGINT, SIGTERM,
// SIGHUP) makes it: a transfer that has not yet reached the card's erase
// stops before it and writes nothing; one past it finishes, is read back and
// settles its journal, because a card left half programmed is worse than a
// late exit.
#pragma once

#include <csignal>

// The signals that ask a program's transfers to stop, with the names people
// see ("stopped by SIGTERM"): Ctrl-C, a logout, a shutdown or a service
// manager, and a terminal that went away. Both front ends catch these and no
// others.
struct StopSignalKind {
  int signal;
  const char* name;
};
inline constexpr StopSignalKind StopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// Asks every transfer to stop; `signal` is remembered for the exit status.
// Safe to call from a signal handler.
void RequestStop(int signal);

bool StopRequested();

// The signal of the first request, 0 when there was none.
int StopSignal();

// Forgets a request (for a program or test that runs transfers again).
void ClearStopRequest();
