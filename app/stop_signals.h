// SIGTERM (a logout, a shutdown), SIGHUP (the terminal went away) and SIGINT
// end the window as they end the command line: a card not yet erased is left
// untouched, a card past its erase is finished and read back, and the window
// closes once no transfer is under way.
#pragma once

#include <QString>
#include <functional>

class QWidget;

// Catches the three signals: each asks every transfer to stop
// (card/transfer_stop.h) and wakes the window (CloseOnStopSignal),
// from a handler that does only what is safe there. SIGPIPE is ignored: a
// closed pipe on standard error never ends a save. Call before the window is made.
void CatchStopSignals();

// The descriptor that becomes readable when a signal came; -1 before
// CatchStopSignals.
int StopSignalWakeDescriptor();

// Once a signal came: calls `noticed` (the window logs StopSignalNotice), then
// waits until no transfer is under way, closes whatever box is still open and
// closes `window`. Nothing happens before CatchStopSignals.
void CloseOnStopSignal(QWidget* window, std::function<void()> noticed);

// The log line that says what a stop signal does to the cards.
QString StopSignalNotice();
