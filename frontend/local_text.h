// Text from the card code, the driver library and the system (card names,
// paths, messages) is bytes in the local encoding; this is the one way both
// front ends turn it into a QString. Every byte is kept, a NUL included.
#pragma once

#include <QString>
#include <string>

inline QString LocalText(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}
