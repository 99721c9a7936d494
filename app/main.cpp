// The flash utility for Quillfer PCI Express I/O cards.
#include <QApplication>
#include <QScreen>
#include <QStyleFactory>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/error_display.h"
#include "app/mainform.h"
#include "app/stop_signals.h"
#include "app/window_arguments.h"

namespace {

// Prints the help or the version; 1 when standard output cannot take it.
int Print(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "quillferflash: cannot write to standard output (%s)\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before QApplication, which needs a display and aborts without one.
  const WindowArguments arguments = ReadWindowArguments(std::vector<std::string>(argv + 1, argv + argc));
  switch (arguments.answer) {
    case WindowArguments::Answer::Help:
      return Print(WindowHelpText());
    case WindowArguments::Answer::Version:
      return Print(WindowVersionText());
    case WindowArguments::Answer::Refused:
      std::fprintf(stderr, "quillferflash: %s\n%sTry 'quillferflash --help' for more.\n", arguments.problem.c_str(),
                   WindowUsageLine().c_str());
      return 2;
    case WindowArguments::Answer::OpenWindow:
      break;
  }
  // The counter frequency was read while the program loaded (card/flash_protocol.cpp).
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QString());
  QApplication::setApplicationName(ApplicationTitle);
  // The layout places the group boxes' contents below a caption drawn into the
  // frame line, which is how the "Windows" style draws it.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) QApplication::setStyle(style);

  // From here on SIGTERM, SIGHUP and SIGINT let a transfer end where it is
  // safe and then close the window.
  CatchStopSignals();
  // The card list is built and the first card read while the window is still hidden.
  TMainForm MainForm;
  const QRect screen = MainForm.screen()->availableGeometry();
  MainForm.move(screen.center() - QPoint(MainForm.width() / 2, MainForm.height() / 2));
  MainForm.show();
  return application.exec();
}
