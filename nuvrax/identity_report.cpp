/*
 * Cuts a card's name to the caller's room and reports the cut length, even when there is no name
 * buffer.
 */
#include "nuvrax/identity_report.h"

#include <algorithm>
#include <cstring>

namespace nuvrax {

void ReportIdentity(const CardIdentity& identity, uint32_t* deviceId, int32_t* nameSize, char* name) {
  if (deviceId != nullptr) *deviceId = identity.deviceId;
  if (nameSize == nullptr) return;
  const int32_t room = std::clamp(*nameSize, 0, MaxNameLength);
  const int32_t length = static_cast<int32_t>(std::min(identity.name.size(), static_cast<size_t>(room)));
  if (name != nullptr) {
    std::memcpy(name, identity.name.data(), static_cast<size_t>(length));
    // The zero lies outside the room: with *nameSize 4, bytes 0 to 4 may be written, so the buffer
    // needs 5.
    name[length] = '\0';
  }
  *nameSize = length;
}

}  // namespace nuvrax
