// Each history row also goes to the systemd journal, with structured fields
// and a MESSAGE_ID per kind of event (the package's message catalog explains
// each), so that `journalctl MESSAGE_ID=...` and a fleet's journal forwarding
// see every card write. Where no journal runs the message is simply lost.
#pragma once

#include "history/history_event.h"

// The MESSAGE_ID of a kind of event, 32 hexadecimal digits.
const char* HistoryMessageId(HistoryKind kind);

// The journal's priority of the event: LOG_ERR when the caller says the
// event tells of an error (which results do is the card code's to say), otherwise
// LOG_NOTICE for a save or a finish that ran to its read-back, LOG_INFO for
// the rest.
int SystemJournalPriority(const HistoryEvent& event, bool error);

// Sends the event at that priority. Returns 0, or the error sd_journal_sendv
// gave (as a positive errno value), which callers may ignore.
int SendToSystemJournal(const HistoryEvent& event, bool error);
