// How GetCardIdentity hands a card's identity to its caller. The library and
// the tests' simulated cards both answer through this, so they cannot drift
// apart on the contract: any pointer may be null, at most 256 name characters
// are written, followed by a zero, and the size is set to the name's length.
#pragma once

#include <cstdint>

#include "nuvrax/card_device.h"

namespace nuvrax {

inline constexpr int32_t MaxNameLength = 256;

// On the way in *nameSize is the buffer's room for characters (a negative room
// counts as none); the name is cut to that room and to MaxNameLength.
void ReportIdentity(const CardIdentity& identity, uint32_t* deviceId, int32_t* nameSize, char* name);

}  // namespace nuvrax
