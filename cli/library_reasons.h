// The driver library's reasons for refusing a card, where the command line
// reports them: in the refused card's result, whose message says why and what
// to do, once. Left to itself the library writes a "nuvrax:" line on standard
// error at each failed identity query: twice for a card that is listed and
// then worked on, and never in the JSON a script reads. Every other message
// of the library still goes to standard error as "nuvrax: TEXT", each text
// once.
#pragma once

#include <QString>
#include <cstdint>

// Takes the library's messages from now on (frontend/library_messages.h);
// called before the first call into the library. A library without the entry
// point keeps writing them to standard error itself.
void HoldLibraryMessages();

// The library's words for why card `card` refused its identity query: its
// last message about the card, without the "card SLOT: " it begins with.
// Those words then count as told. Empty when it said nothing of the card.
QString LibraryReason(int32_t card);

// Why card `card` did not say who it is, as the middle of a sentence: "the
// card's identity query fails: the kernel driver 'vfio-pci' owns it; ...",
// with the library's words, or "the card does not answer its identity query
// (Device or resource busy)" from `error` alone.
QString RefusalText(int32_t card, uint32_t error);

// Writes each message that no result told to standard error, each text once
// in the run.
void SayLibraryMessages();

// Forgets what a run held and said, for the next run of the command line in
// the same process (command_line_in_process.h).
void ForgetLibraryMessages();
