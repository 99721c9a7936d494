// Images kept so that a card can be put back to what it held: each stored
// once per user, named by its SHA-256 (HASH.bin, 32 KiB), in a folder of the
// state folder. Every member of the machine's group can write there, so
// everything found there is untrusted: the folder is entered and its files
// opened without following links or waiting on a FIFO, a file is used only
// when it is a regular file of the right size whose SHA-256 is its name, and
// its owner is told to the caller. A file is written under a temporary name and renamed, so that no
// program ever sees half of one. It is not flushed to disk first: a save is
// not kept waiting for that, and an image that a power cut left short or
// damaged no longer matches its name, so it is never programmed (LoadKeptImage
// checks) and the next save of that content writes it again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The file of the image with `hash` in `folder`.
std::string KeptImagePath(const std::string& folder, const std::string& hash);

// Keeps `size` bytes whose SHA-256 is `hash` in `folder` (made, with the
// parent's group, when missing), unless a sound image with that hash, owned
// by this user, is already kept. Returns an empty string, or what went wrong,
// naming the file.
std::string KeepImage(const std::string& folder, mode_t mode, const std::string& hash, const uint8_t* data,
                      size_t size);

// The kept image with `hash`, `size` bytes, checked against its hash, and
// the user who owns its file (who kept it). Returns an empty string, or what
// went wrong.
std::string LoadKeptImage(const std::string& folder, const std::string& hash, size_t size,
                          std::vector<uint8_t>& bytes, uid_t& owner);
