// Where the library's messages for a person go: to standard error, or to the
// handler a program set through nuvrax_messages.h. Every message of the
// library goes through Say, so none can reach standard error past a handler.
#pragma once

#include <cstdint>
#include <string>

#include "nuvrax/nuvrax_messages.h"

namespace nuvrax {

// The card number of a message that is about no one card.
inline constexpr int32_t NoCard = -1;

// Says `text` (no "nuvrax: ", no line break) about card number `card`, or
// NoCard. Safe from any thread; errno is kept.
void Say(int32_t card, const std::string& text);

// NuvraxSetMessageHandler.
void HandMessagesTo(NuvraxMessageHandler handler, void* context);

}  // namespace nuvrax
