// nuvrax: an optional entry point beside the four of nuvrax.h, for a program
// that tells a person which card list the library read its cards from (the
// environment variable, the user's file or the machine's file; see
// card_list_source.h for the order), so that the program need not know the
// library's rules for finding it.
//
// An older library lacks this entry point: a program that wants to run with
// one looks it up when it runs (dlsym(RTLD_DEFAULT, NUVRAX_CARD_LIST_SOURCE))
// and does without when it is missing.
#pragma once

#include "nuvrax/nuvrax.h"

#ifdef __cplusplus
extern "C" {
#endif

// The name to look the entry point up by.
#define NUVRAX_CARD_LIST_SOURCE "NuvraxCardListSource"

// Sets *description to where the card list came from, for a person:
// "environment variable NUVRAX_CARDS", the file's path, or a sentence saying
// that there was no list. Sets *file to the path of the file the list was
// read from, or to an empty text when it came from no file. Both are texts
// ending in a zero byte, in the bytes the file system uses for paths, that
// the library keeps until the process ends. Either pointer may be null.
// Reads the card list first when no call has read it yet, as any call into the
// library does. errno is kept.
NUVRAX_API void NuvraxCardListSource(const char** description, const char** file);

typedef void (*NuvraxCardListSourceFunction)(const char** description, const char** file);

// The name to look the entry point below up by; an older library lacks it.
#define NUVRAX_CARD_SLOT "NuvraxCardSlot"

// Sets *slot to where card `card` sits, for a person: a real card's PCI
// address (as 0000:03:00.0), whether or not the card answers its identity
// query, so that a card the library refuses can still be told by where it
// is. An empty text for a simulated card or a number that names no card. The
// text is the library's until the process ends. Reads the card list first
// when no call has read it yet. errno is kept.
NUVRAX_API void NuvraxCardSlot(int32_t card, const char** slot);

typedef void (*NuvraxCardSlotFunction)(int32_t card, const char** slot);

#ifdef __cplusplus
}
#endif
