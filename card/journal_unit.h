// Setting a journal aside: kept on disk under another name, never programmed.
// Which journal is set aside, and when, is decided in earlier_journal.h.
#pragma once

#include <string>

#include "card/flash_journal.h"

// Moves the journal at `path` to a name beside it that is never taken for a
// journal ("....journal.set-aside-20261215T154000"), flushed to disk, so that
// it is kept for a person to look at but never programmed. Returns 0 with the
// new path in `asidePath`, or the system error code.
uint32_t SetJournalAside(const std::string& path, std::string& asidePath);
