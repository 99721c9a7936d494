#include "tests/support/recording_bus.h"

#include <unistd.h>

namespace recording_bus {
namespace {

// The accesses of the bus in use: the library's table holds plain functions,
// which reach them here.
std::vector<Access>* recorded = nullptr;

// The window is mapped from the start of a page, so the offset of a register
// is its address within the page.
uint32_t OffsetOf(const volatile uint32_t* at) {
  static const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at) % pageSize);
}

bool Load32(const volatile uint32_t* at, uint32_t& value) {
  value = *at;
  recorded->push_back({Access::Load, OffsetOf(at), value});
  return true;
}

bool Store32(volatile uint32_t* at, uint32_t value) {
  *at = value;
  recorded->push_back({Access::Store, OffsetOf(at), value});
  return true;
}

constexpr nuvrax::BusAccess recordingAccess{[] {}, Load32, Store32};

}  // namespace

RecordingBus::RecordingBus() : use_(recordingAccess) { recorded = &accesses_; }

RecordingBus::~RecordingBus() { recorded = nullptr; }

}  // namespace recording_bus
