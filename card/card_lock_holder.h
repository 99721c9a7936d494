// Telling who holds a card's lock (card_lock.h) without anyone writing into
// the lock file: the holder sets a shared record lock on a byte of the file
// that belongs to its process, and a program that finds the card held asks
// the kernel whose that record lock is. Only the kernel writes the answer;
// the holder cannot name another process, nor can anyone else.
#pragma once

#include <string>

// Sets the holder's record lock on the lock file open at `fd`, once the card
// is held. Returns false when it could not be set: the card is held all the
// same, only a waiting program cannot tell by whom.
bool AnnounceHolder(int fd);

// The ID of the process that holds the card whose lock file is open at `fd`
// (the file description of the asking program), as seen from this process's
// PID namespace; 0 when there is none or it cannot be told. Any program that
// can open the file can set a record lock on its second byte, so the process
// found there is named only when the kernel also lists, among its own open
// files, the card's lock on the first byte of this very file (/proc/PID/fdinfo);
// a process that cannot be looked at (another user's) is not named.
long FindHolder(int fd);

// The name of process `pid` from /proc/PID/comm (whole where the kernel cut
// it to 15 bytes and /proc tells the rest), made safe to print: bytes
// outside printable ASCII become '?', at most `room` bytes are kept; empty
// when the process is gone or cannot be seen.
std::string ProcessName(long pid, size_t room);

// `raw` made safe to print: printable ASCII kept, every other byte '?', cut
// to `room` bytes, a trailing line break dropped.
std::string PrintableName(const std::string& raw, size_t room);
