#include "cli/stop_signals.h"

#include <csignal>
#include <initializer_list>

#include "card/transfer_stop.h"

namespace {

void AskToStop(int signal) { RequestStop(signal); }

}  // namespace

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = AskToStop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a question waiting on the terminal gives up (as a no).
  action.sa_flags = 0;
  for (const StopSignalKind& stop : StopSignals) sigaction(stop.signal, &action, nullptr);
}
