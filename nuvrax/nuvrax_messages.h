// nuvrax: an optional entry point beside the four of nuvrax.h, for a program
// that shows the library's messages to a person itself, in a window, rather
// than leaving them on a standard error that nobody reads when the program is
// started from a desktop menu.
//
// The messages are those the library writes for a person: an entry of the
// card list that it skipped and why, a card it cannot use and how to fix that,
// a card that stopped answering. Without a handler the library writes each to
// standard error as "nuvrax: TEXT" and also keeps it (the first
// NUVRAX_KEPT_MESSAGES of them) for a handler that comes later, so that the
// messages of the first call, which reads the card list, reach a handler set
// after it.
//
// An older library lacks this entry point: a program that wants to run with
// one looks it up when it runs (dlsym(RTLD_DEFAULT, NUVRAX_SET_MESSAGE_HANDLER))
// and does without when it is missing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nuvrax/nuvrax.h"

#ifdef __cplusplus
extern "C" {
#endif

// The name to look the entry point up by.
#define NUVRAX_SET_MESSAGE_HANDLER "NuvraxSetMessageHandler"

// How many messages said without a handler are kept for the next one.
#define NUVRAX_KEPT_MESSAGES 1000

// One message. `card` is the number of the card it is about, or -1 when it is
// about no one card (the card list). `text` holds `length` bytes followed by a
// zero byte: the message without the "nuvrax: " of standard error and without
// a line break. It comes from the card list as written, so it may hold any
// byte. The handler is called on the thread that made the message, with the
// library's message lock held: calls never overlap, come in the order the
// messages were made, and none comes after the handler has been replaced. It
// must return without calling into the library.
typedef void (*NuvraxMessageHandler)(void* context, int32_t card, const char* text, size_t length);

// From now on the library hands its messages to `handler`, with `context`,
// instead of writing them to standard error. The kept messages are handed to
// it first, within this call, followed by one that says how many were not
// kept, if any. A null handler goes back to standard error. errno is kept.
NUVRAX_API void NuvraxSetMessageHandler(NuvraxMessageHandler handler, void* context);

typedef void (*NuvraxSetMessageHandlerFunction)(NuvraxMessageHandler handler, void* context);

#ifdef __cplusplus
}
#endif
