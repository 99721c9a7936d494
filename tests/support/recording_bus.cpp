#include "tests/support/recording_bus.h"

#include <unistd.h>

#include "nuvrax/bus_fault.h"

namespace recording_bus {
namespace {
std::vector<Access> accesses;

// The window is mapped from the start of a page, so the offset of a register
// is its address within the page.
uint32_t OffsetOf(const volatile uint32_t* at) {
  static const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at) % pageSize);
}
}  // namespace

std::vector<Access>& Accesses() { return accesses; }

}  // namespace recording_bus

namespace nuvrax {

void InstallBusFaultHandler() {}

bool GuardedLoad32(const volatile uint32_t* at, uint32_t& value) {
  value = *at;
  recording_bus::accesses.push_back({recording_bus::Access::Load, recording_bus::OffsetOf(at), value});
  return true;
}

bool GuardedStore32(volatile uint32_t* at, uint32_t value) {
  *at = value;
  recording_bus::accesses.push_back({recording_bus::Access::Store, recording_bus::OffsetOf(at), value});
  return true;
}

}  // namespace nuvrax
