// A card lock that never locks, linked in place of card/card_lock.cpp into a
// test-only build of the command line, to show what two programs do to one
// card without the lock. It is never built into anything installed.
#include "card/card_lock.h"

CardLock::CardLock(const std::string&, uint32_t) {
  outcome_ = Outcome::Held;
  fd_ = -1;  // no lock file is opened
}

CardLock::~CardLock() = default;

std::string CardLockPath(const std::string& name, uint32_t) { return "/nonexistent/" + name; }
