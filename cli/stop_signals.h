// SIGINT (Ctrl-C), SIGTERM (a timeout, a service manager) and SIGHUP (a
// closed terminal or ssh session) during a transfer: none of them may leave a
// card half programmed. They only ask the transfers to stop (transfer_stop.h):
// cards before their erase stop there untouched, cards past it finish and are
// read back, and the program then reports every card and exits. A second
// signal changes nothing.
#pragma once

// From now on the three signals ask the transfers to stop.
void CatchStopSignals();
