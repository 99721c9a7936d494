/*
 * Carries a stop signal from its handler into the Qt event loop through a socket pair. The handler
 * records the request and writes one byte; a notifier on the other end then runs the closing steps
 * on the window's thread, where Qt calls are allowed. CatchStopSignals has to come before
 * CloseOnStopSignal, which does nothing while the descriptor is still -1.
 */
#include "app/stop_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <initializer_list>
#include <utility>

#include "app/busy_cursor.h"
#include "card/transfer_stop.h"
#include "frontend/local_text.h"
#include "frontend/transfer_text.h"

namespace {

int wake[2] = {-1, -1};

void AskToStop(int signal) {
  // The handler can interrupt code about to read errno, which write may change.
  const int saved = errno;
  RequestStop(signal);
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(wake[1], &byte, 1);
  errno = saved;
}

// How often a window whose transfer is still under way looks again.
constexpr int RetryMilliseconds = 100;

void CloseWhenIdle(QWidget* window) {
  // A transfer blocks this thread but for its questions: the window waits for
  // it (the transfer itself stops where that is safe), then closes whatever
  // box is still open and itself.
  if (BusyCursor::Active()) {
    // With the window as context, the timer's call is dropped if the window is destroyed first.
    QTimer::singleShot(RetryMilliseconds, window, [window] { CloseWhenIdle(window); });
    return;
  }
  while (QWidget* box = QApplication::activeModalWidget()) {
    // A box that refuses to close ends the loop, which would otherwise spin on it forever.
    if (box == window || !box->close()) break;
  }
  window->close();
}

}  // namespace

void CatchStopSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  // A second call keeps the existing pair. On failure the three signals keep their previous
  // actions.
  if (wake[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wake) != 0) {
    wake[0] = wake[1] = -1;
    return;
  }
  struct sigaction action {};
  action.sa_handler = AskToStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const StopSignalKind& stop : StopSignals) sigaction(stop.signal, &action, nullptr);
}

int StopSignalWakeDescriptor() { return wake[0]; }

QString StopSignalNotice() {
  return QStringLiteral("The program was asked to stop (%1): a card not yet erased is left as it is, a card past its "
                        "erase is finished and read back, and then the window closes.")
      .arg(LocalText(SignalName(StopSignal())));
}

void CloseOnStopSignal(QWidget* window, std::function<void()> noticed) {
  const int fd = StopSignalWakeDescriptor();
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window,
                   [window, fd, noticed = std::move(noticed), closing = false]() mutable {
                     char drained[16];
                     // Non-blocking reads empty the socket, since leftover bytes would fire the
                     // notifier again.
                     while (read(fd, drained, sizeof drained) > 0) {
                     }
                     if (closing) return;
                     closing = true;
                     noticed();
                     CloseWhenIdle(window);
                   });
}
