/*
 * Passes each call straight to the system and returns its result unchanged: a failure is -1 with
 * the reason in errno.
 */
#include "card/journal_file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int JournalFileCreate(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
// May write fewer than `size` bytes; the count returned says how many.
ssize_t JournalFileWrite(int fd, const void* data, size_t size) { return write(fd, data, size); }
int JournalFileSync(int fd) { return fsync(fd); }
int JournalFileClose(int fd) { return close(fd); }
int JournalFileRename(const char* from, const char* to) { return rename(from, to); }
int JournalFileLink(const char* from, const char* to) { return link(from, to); }
int JournalFileUnlink(const char* path) { return unlink(path); }
