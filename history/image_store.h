// Images kept so that a card can be put back to what it held: each stored
// once, named by its SHA-256 (HASH.bin, 32 KiB), in a folder of the state
// folder. A file is written under a temporary name and renamed, so that no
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
// parent's group, when missing), unless a sound image with that hash is
// already kept. Returns an empty string, or what went wrong, naming the file.
std::string KeepImage(const std::string& folder, mode_t mode, const std::string& hash, const uint8_t* data,
                      size_t size);

// The kept image with `hash`, checked against its hash. Returns an empty
// string, or what went wrong.
std::string LoadKeptImage(const std::string& folder, const std::string& hash, std::vector<uint8_t>& bytes);
