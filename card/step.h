// A transfer to one card, written as plain code from its first access to its
// last, that gives the thread away at every wait the card imposes: after a
// byte command, during the erase, while another program holds the card. One
// thread then serves many cards in turn (step_driver.h): while one card
// waits out its 4 us, the others are served, and no card is ever accessed
// sooner after its own previous access than when it is alone.
//
// A FlashStep is a C++ coroutine. Steps call other steps with co_await; the
// waits are the awaitables of flash_protocol.h (a byte command) and
// PauseStep below (a pause of milliseconds).
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "card/card_identity.h"

struct FlashProgress;
struct TransferHistory;

// Cards of one batch that wait at their erase for each other: none is erased
// before every other has passed its questions (or ended), so that nobody is
// asked about one card while another lies erased.
struct EraseGate {
  std::atomic<int> before{0};  // cards that have not yet reached their erase nor ended
};

// One card's transfer while it runs: which card, when it may go on, and where.
struct CardRun {
  int32_t card = 0;
  // The card may be accessed again at the first clock reading strictly past
  // this one (the rule of SpinDelay).
  int64_t readyAfter = 0;
  // The clock reading its wait was counted from (WaitFrom), taken after its
  // last access: the driver takes it for "now" when it looks at the next
  // card, instead of reading the clock again.
  int64_t waitedFrom = 0;
  // Where the transfer goes on once the card is ready.
  std::coroutine_handle<> resumeAt;
  // Where its progress is reported; null for none.
  FlashProgress* progress = nullptr;
  bool finished = false;
  // Why the card stopped answering (the driver's error with an all-ones
  // read, or with a write that did not reach it); 0 while it answers. Once
  // set it stays for the rest of the transfer: nothing it reads is data.
  uint32_t lost = 0;
  // The batch's gate before the erase; null when the card waits for nobody.
  EraseGate* gate = nullptr;
  bool passedGate = false;
  // Who the card said it is, asked once per transfer (IdentifyCard in
  // card_identity.h); later checks only ask whether it still answers.
  bool identified = false;
  CardId identity;
  // What the history gathers of the transfer while it runs (card_history.h);
  // null when it keeps none.
  std::shared_ptr<TransferHistory> history;
};

// Gives the thread away until `ticks` past the clock's reading now, taken
// after the card's last access so that the whole wait lies after it; the
// transfer goes on at `next`. Every wait of a step starts here.
void WaitFrom(CardRun& run, int64_t ticks, std::coroutine_handle<> next);

namespace flash_step_detail {

// At its end a step hands the thread straight back to the step that awaited
// it, or, for a card's outermost step, to whoever resumed it.
struct ReturnToCaller {
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
    const std::coroutine_handle<> caller = done.promise().caller;
    return caller ? caller : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> caller;
  std::exception_ptr error;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  ReturnToCaller final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  void return_value(T result) { value = std::move(result); }
  T Take() { return std::move(*value); }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() const noexcept {}
  void Take() const noexcept {}
};

}  // namespace flash_step_detail

template <typename T = void>
class [[nodiscard]] FlashStep {
 public:
  struct promise_type : flash_step_detail::Promise<T> {
    FlashStep get_return_object() { return FlashStep(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };

  FlashStep(FlashStep&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  FlashStep& operator=(FlashStep&&) = delete;
  FlashStep(const FlashStep&) = delete;
  ~FlashStep() {
    if (handle_) handle_.destroy();
  }

  // co_await from another step: runs this one, then goes on with its result.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().caller = caller;
    return handle_;
  }
  T await_resume() { return Result(); }

  // For the driver: where the step starts, whether it is over, what it gave.
  std::coroutine_handle<> Start() const { return handle_; }
  bool Done() const { return handle_.done(); }
  T Result() {
    if (handle_.promise().error) std::rethrow_exception(handle_.promise().error);
    return handle_.promise().Take();
  }

 private:
  explicit FlashStep(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

// A pause of at least `milliseconds` before the card's next access: the
// erase, or the interval between two tries of a card's lock. The driver may
// sleep through it when no other card needs the thread.
struct PauseStep {
  CardRun& run;
  uint32_t milliseconds;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> next);
  void await_resume() const noexcept {}
};
