#include "nuvrax/messages.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace nuvrax {
namespace {

struct Message {
  int32_t card;
  std::string text;
};

struct Messages {
  std::mutex mutex;  // guards everything below, and serialises the handler's calls
  NuvraxMessageHandler handler = nullptr;
  void* context = nullptr;
  // Said while there was no handler, for the next one. Bounded: a program
  // that never sets a handler (the command line) must not grow without end.
  std::vector<Message> kept;
  size_t notKept = 0;
};

// Never destroyed: a card may still say something while the process ends.
Messages& State() {
  static Messages* const state = new Messages;
  return *state;
}

// With the lock held.
void Deliver(Messages& state, int32_t card, const std::string& text) {
  state.handler(state.context, card, text.c_str(), text.size());
}

}  // namespace

void Say(int32_t card, const std::string& text) {
  const int savedErrno = errno;
  Messages& state = State();
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.handler != nullptr) {
      Deliver(state, card, text);
    } else {
      std::fprintf(stderr, "nuvrax: %s\n", text.c_str());
      if (state.kept.size() < NUVRAX_KEPT_MESSAGES) {
        state.kept.push_back(Message{card, text});
      } else {
        ++state.notKept;
      }
    }
  }
  errno = savedErrno;
}

void HandMessagesTo(NuvraxMessageHandler handler, void* context) {
  const int savedErrno = errno;
  Messages& state = State();
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.handler = handler;
    state.context = context;
    if (handler != nullptr) {
      for (const Message& message : state.kept) Deliver(state, message.card, message.text);
      if (state.notKept > 0) {
        const bool one = state.notKept == 1;
        Deliver(state, NoCard,
                std::to_string(state.notKept) + (one ? " further message was" : " further messages were") +
                    " written to standard error only");
      }
      state.kept = {};
      state.notKept = 0;
    }
  }
  errno = savedErrno;
}

}  // namespace nuvrax
