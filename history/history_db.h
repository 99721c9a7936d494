// The machine's history of its cards in one SQLite database beside the
// journals, shared by every program and user of the machine: WAL, so that
// readers never wait for a writer, and a busy timeout, so that programs
// writing at once take turns. The database is opened as a file others can
// write: defensive, with its schema checked before use. The file (and SQLite's -wal and -shm files,
// which take its mode) is made with the mode the caller gives, so that the
// machine's group can write it. Rows are only added: triggers refuse any
// change or removal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "history/history_event.h"

// How long a program waits for another that is adding a row, and how long
// one statement may run: the history is shared by every member of the
// machine's group, and one of them holding it (or filling it) must not hold
// up a save for long.
inline constexpr int HistoryBusyMilliseconds = 1000;
inline constexpr int HistoryStatementMilliseconds = 1000;
inline constexpr int HistoryReadMilliseconds = 10000;

// Adds `event` as a new row, filling its id (and its time when empty).
// Returns an empty string, or what went wrong, naming the file.
std::string AppendHistoryEvent(const std::string& path, mode_t mode, HistoryEvent& event);

// Every row from `since` on (a UTC time as the history writes them, or a
// prefix of one such as "2026-12-15"; empty for all), oldest first. A missing
// database is an empty history. Returns an empty string, or what went wrong.
std::string ReadHistory(const std::string& path, const std::string& since, std::vector<HistoryEvent>& events);
