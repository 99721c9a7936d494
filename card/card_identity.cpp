/*
 * Turns the driver's identity call, where 0 means failure, into functions where 0 means success;
 * `IdentifyCard` remembers the answer in the run, while `CheckCardAnswers` asks the card again
 * each time.
 */
#include "card/card_identity.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "card/platform.h"
#include "card/step.h"
#include "card/card_environment.h"

namespace {

uint32_t FailureReason() {
  const uint32_t reason = LastErrorCode();
  return reason != 0 ? reason : EIO;
}

}  // namespace

uint32_t QueryCardIdentity(int32_t card, std::string& name, uint32_t& deviceId) {
  std::array<char, CardNameRoom + 1> buffer{};
  int32_t size = CardNameRoom;
  deviceId = 0;
  errno = 0;
  if (CurrentCardEnvironment().GetCardIdentity(card, &deviceId, nullptr, &size, buffer.data()) == 0) return FailureReason();
  // The reported size is clamped to 0..256, so that a negative one gives an empty name and 300
  // reads 256 bytes, never past the buffer.
  name.assign(buffer.data(), static_cast<size_t>(std::clamp<int32_t>(size, 0, CardNameRoom)));
  return 0;
}

uint32_t IdentifyCard(CardRun& run) {
  if (run.identified) return 0;
  if (const uint32_t reason = QueryCardIdentity(run.card, run.name, run.deviceId)) return reason;
  run.identified = true;
  return 0;
}

uint32_t CheckCardAnswers(int32_t card) {
  uint32_t deviceId = 0;
  errno = 0;
  if (CurrentCardEnvironment().GetCardIdentity(card, &deviceId, nullptr, nullptr, nullptr) != 0) return 0;
  return FailureReason();
}
