// The system calls that put a save's journal on disk, take it away or set it
// aside, under names of their own. On their own so that a test can link
// versions that fail, stop or end the process at any one of them
// (tests/support/faulty_journal_files.cpp) and show that no step of a save
// loses the upper half the card must keep. Each behaves as the call it names.
#pragma once

#include <sys/types.h>

#include <cstddef>

int JournalFileCreate(const char* path, int flags, mode_t mode);
ssize_t JournalFileWrite(int fd, const void* data, size_t size);
int JournalFileSync(int fd);
int JournalFileClose(int fd);
int JournalFileRename(const char* from, const char* to);
int JournalFileLink(const char* from, const char* to);
int JournalFileUnlink(const char* path);
