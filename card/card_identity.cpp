#include "card/card_identity.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "card/platform.h"
#include "card/step.h"
#include "card/card_environment.h"
#include "card/hex_format.h"

namespace {

uint32_t FailureReason() {
  const uint32_t reason = LastErrorCode();
  return reason != 0 ? reason : EIO;
}

}  // namespace

std::string CardId::Shown() const { return name + "[" + UpperHex(deviceId, 4) + "]"; }

uint32_t QueryCardIdentity(int32_t card, CardId& identity) {
  std::array<char, CardNameRoom + 1> buffer{};
  int32_t size = CardNameRoom;
  identity.deviceId = 0;
  errno = 0;
  if (CurrentCardEnvironment().GetCardIdentity(card, &identity.deviceId, nullptr, &size, buffer.data()) == 0) {
    identity.deviceId = 0;
    return FailureReason();
  }
  identity.name.assign(buffer.data(), static_cast<size_t>(std::clamp<int32_t>(size, 0, CardNameRoom)));
  return 0;
}

uint32_t IdentifyCard(CardRun& run) {
  if (run.identified) return 0;
  if (const uint32_t reason = QueryCardIdentity(run.card, run.identity)) return reason;
  run.identified = true;
  return 0;
}

uint32_t CheckCardAnswers(int32_t card) {
  uint32_t deviceId = 0;
  errno = 0;
  if (CurrentCardEnvironment().GetCardIdentity(card, &deviceId, nullptr, nullptr, nullptr) != 0) return 0;
  return FailureReason();
}
