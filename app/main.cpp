// The flash utility for Quillfer PCI Express I/O cards.
#include <QApplication>
#include <QScreen>
#include <QStyleFactory>

#include "app/error_display.h"
#include "app/mainform.h"
#include "app/stop_signals.h"

int main(int argc, char** argv) {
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
