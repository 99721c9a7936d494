#pragma once

#include <QString>
#include <stdexcept>

// The one error type of the utility. A command throws it where the file or
// number routines fail; the window catches it where Qt calls the handler and
// shows what() (UTF-8) in the error box.
struct UserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a command that would write the image in memory says when that image
// was never read from the card nor loaded from a file: it holds nothing of
// the card's, and writing it would put zeros where the card's image was.
inline QString NeverFilledText(const QString& command) {
  return command + QStringLiteral(
                       " failed: the image in memory was never read from the card or loaded from a file; nothing "
                       "was written");
}
