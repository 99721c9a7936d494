#pragma once

#include <stdexcept>

// The one error type of the utility. A command throws it where the file or
// number routines fail; the window catches it where Qt calls the handler and
// shows what() (UTF-8) in the error box, the command line prints it.
struct UserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
