// The journal of a save to a card: before the erase, the whole 64 KiB that the
// card must hold afterwards goes to a file, so that a crash, a power cut or a
// killed process between the erase and the end of the save loses nothing. The
// next start finds the file and finishes the save from it.
//
// The file lives in the user's state folder, $XDG_STATE_HOME/quillferflash/
// (~/.local/state/quillferflash/ when XDG_STATE_HOME is unset, empty or not an
// absolute path), shared by the window and the command-line program. There is
// one file per card: a new save to the same card replaces it.
//
// Format (all numbers little-endian):
//   8 bytes   magic "QFJRNL\r\n"
//   u32       format version, 1
//   u32       device ID, all 32 bits as the identity query reported it
//   i64       time of the save, seconds since the epoch
//   u32       length of the card's name, 0-256
//   ...       the name's bytes, as the identity query reported them
//   64 KiB    the flash the card must hold: byte i is flash address i
//   u32       CRC-32 (IEEE 802.3) of everything before it
// A file that is shorter or longer, or fails any check, is never programmed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "hw/card_registers.h"

// The whole flash of a card, address 0x0000 first.
using TWholeFlash = std::array<uint8_t, FlashSize>;

// Longest card name the identity query reports.
inline constexpr uint32_t JournalNameRoom = 256;

struct FlashJournal {
  std::string cardName;  // as GetCardIdentity reported it (bytes, not text)
  uint32_t deviceId = 0;
  int64_t savedAt = 0;  // seconds since the epoch
  TWholeFlash flash{};
};

// Why a journal file cannot be used.
enum class JournalProblem {
  None,
  Unreadable,   // cannot be opened or read (the reason is in the error code)
  Truncated,    // shorter than its header and content say
  NotAJournal,  // wrong magic, unknown version, impossible name length, too long
  BadChecksum,  // the checksum does not match the content
};

// The folder journals go into, without creating it; empty when neither
// XDG_STATE_HOME nor HOME gives an absolute path.
std::string JournalFolder();

// The file name (no folder) of the journal of the card with this identity.
// Any byte of the name may occur: letters, digits, '-' and '_' are kept, the
// rest become '_', the kept part is at most 48 characters, and a checksum of
// the whole name keeps two names that read alike apart. Never a path
// separator, never "." or "..".
std::string JournalFileName(const std::string& cardName, uint32_t deviceId);

// True for a name JournalFileName can give (what a folder listing looks for).
bool IsJournalFileName(const std::string& fileName);

// Writes the journal of the card it names into JournalFolder(), which is
// created (mode 0700) when missing: to a temporary name, flushed to disk with
// the folder, then renamed over any journal of the same card. Returns 0 with
// the journal's path in `path`, or the system error code with `problem`
// saying what failed, naming the folder; then no journal of that name was
// changed and no temporary file is left.
uint32_t WriteFlashJournal(const FlashJournal& journal, std::string& path, std::string& problem);

// Reads and checks the journal at `path`. On JournalProblem::Unreadable,
// `error` holds the system error code.
JournalProblem ReadFlashJournal(const std::string& path, FlashJournal& journal, uint32_t& error);

// Removes the journal at `path` and flushes its folder. Returns 0 or the
// system error code; a journal that is already gone counts as removed.
uint32_t RemoveFlashJournal(const std::string& path);

// CRC-32 as in zlib and Ethernet (reflected, polynomial 0xEDB88320), continued
// from `crc` (0 to start).
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
