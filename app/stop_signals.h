// SIGTERM (a logout, a shutdown), SIGHUP (the terminal went away) and SIGINT
// end the window as they end the command line: a card not yet erased is left
// untouched, a card past its erase is finished and read back, and the window
// closes once no transfer is under way.
#pragma once

// Catches the three signals: each asks every transfer to stop
// (card/transfer_stop.h) and wakes the window (TMainForm::CloseOnStopSignal),
// from a handler that does only what is safe there. SIGPIPE is ignored: a
// closed pipe on standard error never ends a save. Call before the window is made.
void CatchStopSignals();

// The descriptor that becomes readable when a signal came; -1 before
// CatchStopSignals.
int StopSignalWakeDescriptor();
