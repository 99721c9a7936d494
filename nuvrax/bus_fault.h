// Loads and stores to a mapped PCI BAR that survive the card going away.
//
// When a card is removed (or a kernel driver takes its BAR) while it is
// mapped, the kernel takes the mapping back and the next access raises
// SIGBUS. These accesses catch that signal and report failure instead. The
// SIGBUS handler is installed once, by InstallBusFaultHandler, and stays for
// the life of the process; a SIGBUS that does not come from one of these
// accesses goes on to whatever handled SIGBUS before, or ends the process as
// it would have without us.
#pragma once

#include <cstdint>

namespace nuvrax {

void InstallBusFaultHandler();

// False when the access faulted; `value` is then left as it was.
bool GuardedLoad32(const volatile uint32_t* at, uint32_t& value);
bool GuardedStore32(volatile uint32_t* at, uint32_t value);

// How the library reaches a mapped card's registers, chosen at run time: the
// guarded accesses above, unless something (a test that records every
// access) has put another table in use for a while.
struct BusAccess {
  void (*prepare)();  // once a card is mapped, before its first access
  bool (*load32)(const volatile uint32_t* at, uint32_t& value);
  bool (*store32)(volatile uint32_t* at, uint32_t value);
};

const BusAccess& CurrentBusAccess();

// Puts `access` in use for its own lifetime, then gives back the one before.
class UseBusAccess {
 public:
  explicit UseBusAccess(const BusAccess& access);
  ~UseBusAccess();
  UseBusAccess(const UseBusAccess&) = delete;
  UseBusAccess& operator=(const UseBusAccess&) = delete;

 private:
  const BusAccess* previous_;
};

}  // namespace nuvrax
