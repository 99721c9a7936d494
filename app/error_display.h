// Errors end the command that raised them and are shown in an error box; the
// window then carries on. Qt cannot carry a C++ exception through its event
// loop, so every handler is entered through RunGuarded.
#pragma once

#include <QString>
#include <functional>

class QWidget;

inline const QString ApplicationTitle = QStringLiteral("Quillfer Flash Utility");

// The message as the box shows it: a full stop is added unless the text
// already ends in one, or in a character that sorts below it.
QString WithFullStop(const QString& message);

// Runs a handler; an exception that escapes it is shown in the error box.
void RunGuarded(QWidget* owner, const std::function<void()>& handler);

// What a command that would write the image in memory says when that image
// was never read from the card nor loaded from a file: it holds nothing of
// the card's, and writing it would put zeros where the card's image was.
inline QString NeverFilledText(const QString& command) {
  return command + QStringLiteral(
                       " failed: the image in memory was never read from the card or loaded from a file; nothing "
                       "was written");
}
