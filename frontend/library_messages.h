// The driver library's messages for a person (an entry of the card list it
// skipped and why, a card it cannot use and how to fix that, a card that
// stopped answering). The window shows them in its logs
// (TMainForm::ShowLibraryMessages): started from the desktop menu, it has no
// standard error anyone reads, and "No cards found." or a card fewer would
// come without its reason. The command line puts a refused card's reason in
// that card's result (cli/library_reasons.h).
//
// The library hands them over through an optional entry point
// (nuvrax/nuvrax_messages.h) that an older library lacks. It is looked up when
// the program runs; without it the messages stay on standard error and the
// window shows none.
#pragma once

#include <QString>
#include <vector>

struct LibraryMessage {
  int card = -1;  // the card it is about; -1 when it is about no one card
  QString text;   // one line of plain text, as the library worded it
};

// Whether a message is also written to standard error as it comes, as the
// library writes it without a handler.
enum class LibraryMessageEcho { ToStandardError, None };

// Asks the library for its messages, once per process: later calls only say
// whether it does. False when the library has no such entry point. Called
// before the first call into the library, so that the messages of reading the
// card list come here too (the library keeps those made earlier). The first
// call's `echo` holds for the process.
bool CollectLibraryMessages(LibraryMessageEcho echo = LibraryMessageEcho::ToStandardError);

// The messages that came since the last call, oldest first.
std::vector<LibraryMessage> TakeLibraryMessages();

// The log line of a message: "nuvrax: " and its text, with anything that would
// break the line or act on the log (control characters, line and paragraph
// separators) shown as U+FFFD instead.
QString LibraryMessageLine(const QString& text);
