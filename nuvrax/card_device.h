// One card as the library serves it. Each way of reaching a card (a simulated
// card backed by a file, a real card through the PCI bus) implements
// this; the exported functions have already checked the card number, the BAR
// and that the offset is one of the card's registers.
#pragma once

#include <cstdint>
#include <string>

namespace nuvrax {

struct CardIdentity {
  uint32_t deviceId = 0;
  std::string name;
};

class CardDevice {
 public:
  virtual ~CardDevice() = default;
  // On failure returns false and sets errno to the reason.
  virtual bool Identify(CardIdentity& identity) = 0;
  virtual uint32_t Read32(uint32_t offset) = 0;
  // False, with errno set, when the write did not reach the card.
  virtual bool Write32(uint32_t offset, uint32_t value) = 0;
  // Where the card sits, for a person: a real card's PCI address, known
  // whether or not it answers; empty for a card that sits nowhere (a
  // simulated one).
  virtual std::string Slot() const { return {}; }
};

}  // namespace nuvrax
