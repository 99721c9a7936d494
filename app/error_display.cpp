/*
 * Runs window commands so that an exception ends in an error box instead of reaching Qt.
 */
#include "app/error_display.h"

#include <exception>

#include "app/prompts.h"

QString WithFullStop(const QString& message) {
  // Compares character codes: "Failed" gains a stop, "(5)" does not.
  if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
  return message;
}

void RunGuarded(QWidget* owner, const std::function<void()>& handler) {
  QString message;
  try {
    handler();
    return;
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
    message = QStringLiteral("Unexpected error");
  }
  ShowErrorBox(owner, WithFullStop(message));
}
