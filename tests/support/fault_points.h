// Faults at a chosen step of a transfer, for tests that walk a save through
// every step: the journal's file operations (card/journal_file_ops.h and
// FlushFolder) and the card's register accesses (the driver library's, found
// behind this binary's own ReadRegister32 and WriteRegister32) are counted,
// and at the chosen one the process ends there (as kill -9 would end it),
// the program is asked to stop, or the file operation fails.
#pragma once

#include <cstdint>

namespace fault_points {

enum class Fault { None, Crash, Stop, Error };
enum class Where { Files, Registers };

// Arms one fault: at the `at`-th operation (counted from 1) of `where`.
// Error fails a file operation with `error` (a write with ENOSPC, the rest
// with `error`); for registers it counts as Crash.
void Arm(Where where, uint64_t at, Fault fault, int error = 5 /* EIO */);

// Operations counted so far.
uint64_t FileOperations();
uint64_t RegisterAccesses();

// The exit status of a process ended by Crash.
inline constexpr int CrashExit = 137;

}  // namespace fault_points
