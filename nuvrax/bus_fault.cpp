#include "nuvrax/bus_fault.h"

#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <mutex>

namespace nuvrax {
namespace {

struct sigaction previousAction;
uintptr_t pageSize = 4096;  // read once at installation: sysconf() is not for signal handlers

// The access in progress on this thread, if any. The handler runs on the
// faulting thread, which has just written these, so reading them there is safe.
thread_local sigjmp_buf* volatile activeJump = nullptr;
thread_local const volatile void* volatile activeAddress = nullptr;

bool SamePage(const volatile void* a, const void* b) {
  return reinterpret_cast<uintptr_t>(a) / pageSize == reinterpret_cast<uintptr_t>(b) / pageSize;
}

// Gives a SIGBUS that is not ours the treatment it would have had without us.
void PassOn(int signal, siginfo_t* info, void* context) {
  if ((previousAction.sa_flags & SA_SIGINFO) != 0) {
    previousAction.sa_sigaction(signal, info, context);
    return;
  }
  if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(signal);
    return;
  }
  const bool sent = info->si_code <= 0;  // by kill() or raise(), not by a faulting access
  if (sent && previousAction.sa_handler == SIG_IGN) return;
  // The default action: put it back; a fault then happens again on return
  // and ends the process (the kernel does not let a fault be ignored), a
  // sent signal is sent again.
  sigaction(SIGBUS, &previousAction, nullptr);
  if (sent) raise(signal);
}

void OnBusFault(int signal, siginfo_t* info, void* context) {
  sigjmp_buf* const jump = activeJump;
  if (jump != nullptr && info->si_code > 0 && SamePage(activeAddress, info->si_addr)) {
    activeJump = nullptr;
    siglongjmp(*jump, 1);
  }
  PassOn(signal, info, context);
}

void Arm(sigjmp_buf* jump, const volatile void* at) {
  activeAddress = at;
  activeJump = jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void Disarm() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  activeJump = nullptr;
}

}  // namespace

void InstallBusFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusFault;
    // SA_NODEFER keeps SIGBUS unblocked in the handler, so leaving it by
    // siglongjmp needs no saved signal mask (and no system call per access).
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousAction);
  });
}

bool GuardedLoad32(const volatile uint32_t* at, uint32_t& value) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  Arm(&jump, at);
  value = *at;
  Disarm();
  return true;
}

bool GuardedStore32(volatile uint32_t* at, uint32_t value) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  Arm(&jump, at);
  *at = value;
  Disarm();
  return true;
}

namespace {
constexpr BusAccess guardedAccess{InstallBusFaultHandler, GuardedLoad32, GuardedStore32};
std::atomic<const BusAccess*> accessInUse{&guardedAccess};
}  // namespace

const BusAccess& CurrentBusAccess() { return *accessInUse.load(std::memory_order_relaxed); }

UseBusAccess::UseBusAccess(const BusAccess& access) : previous_(accessInUse.exchange(&access)) {}
UseBusAccess::~UseBusAccess() { accessInUse.store(previous_); }

}  // namespace nuvrax
