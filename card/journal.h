// The journal of a save to a card: before the erase, the whole 64 KiB that the
// card must hold afterwards goes to a file, so that a crash, a power cut or a
// killed process between the erase and the end of the save loses nothing. The
// next start finds the file and finishes the save from it.
//
// The file lives in the state folder (state_folders.h): the machine's,
// /var/lib/quillferflash, where the package is installed, so that root and
// every member of the group quillfer find every interrupted save; else the
// user's own. The window and the command-line program share it. There is one
// file per card, named after the card (card_file_stem.h): a new save to the
// same card replaces it.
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

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "card/card_identity.h"
#include "card/crc32.h"
#include "hw/card_registers.h"

// The whole flash of a card, address 0x0000 first.
using TWholeFlash = std::array<uint8_t, FlashSize>;

// Longest card name the identity query reports.
inline constexpr uint32_t JournalNameRoom = 256;

struct FlashJournal {
  CardId card;  // as the identity query reported it
  int64_t savedAt = 0;  // seconds since the epoch
  TWholeFlash flash{};
};

// Why a journal file cannot be used.
enum class JournalProblem {
  None,
  Unreadable,   // cannot be opened or read (the reason is in the error code)
  Truncated,    // shorter than its header and content say
  NotAJournal,  // wrong magic, unknown version, impossible name length, too long,
                // or not a regular file (a folder, a FIFO)
  BadChecksum,  // the checksum does not match the content
  NotLookedAt,  // whether it is there cannot be told (the reason is in the error code)
};

// Whether a journal is at a path.
enum class JournalPresence {
  Absent,     // nothing is there: no save of the card is waiting
  Present,    // something is there, journal or not
  Unknown,    // the lookup failed otherwise: a save may be waiting
};

// Looks for the journal at `path` without following a link. Only a path that
// does not exist (ENOENT, or ENOTDIR: a part of it is no folder) means no
// journal; any other failure, such as a state folder this user cannot search
// (EACCES), is Unknown with the system error code in `error`, and a card is
// never passed over as having no journal on it. An empty path (no state
// folder) is Absent.
JournalPresence LookForJournal(const std::string& path, uint32_t& error);

// The names in `folder` that IsJournalFileName takes, sorted. A folder that
// does not exist (ENOENT, or ENOTDIR: a part of its path is no folder) holds
// none, as LookForJournal takes those for no journal: 0 with no names.
// Any other failure to list it (a folder this user may search but not read,
// EACCES; EIO; EMFILE) returns the system error code with no names: a save
// that did not finish may then be waiting there unseen.
uint32_t ListJournalFiles(const std::string& folder, std::vector<std::string>& names);

// The folder journals go into now (CurrentStateFolders().journals), without
// creating it; empty when no variable gives an absolute path.
std::string JournalFolder();

// The file name (no folder) of the journal of the card with this identity:
// its file stem + ".journal".
std::string JournalFileName(const CardId& card);

// True for a name JournalFileName can give (what a folder listing looks for).
bool IsJournalFileName(const std::string& fileName);

// Where the journal of the card with this identity is kept: the folder and
// JournalFileName; empty when there is no state folder.
std::string CardJournalPath(const CardId& card);

// Writes the journal of the card it names into JournalFolder(). A folder of
// the user's own is created when missing (PrepareStateFolder); the machine's
// must be there. The journal goes to a temporary name (a file left there by an
// earlier program is removed first, never written through), is flushed to
// disk, renamed over any journal of the same card, and the folder is flushed.
// Its mode is 0660 in a shared folder and 0600 in the user's own, whatever
// the umask.
// Returns 0 once the rename is done, with the journal's path in `path`: the
// journal is in place. `problem` is then empty, or a warning that a flush of
// the folder failed (the journal may not survive a power cut, though the
// save may go on). Otherwise returns the system error code, with `problem`
// saying what failed and naming the folder (for a shared folder this user may
// not write, which group to join); then no journal of that name was changed
// and no temporary file is left.
uint32_t WriteFlashJournal(const FlashJournal& journal, std::string& path, std::string& problem);

// Reads and checks the journal at `path`. Only a regular file is read: the
// file is opened without following a symbolic link and without waiting (a
// FIFO planted in the folder never blocks), and a file that is not regular
// or larger than any journal is NotAJournal without a byte read. On
// JournalProblem::Unreadable, `error` holds the system error code. `owner`,
// when given, receives the user ID that owns the file: who wrote it.
JournalProblem ReadFlashJournal(const std::string& path, FlashJournal& journal, uint32_t& error,
                                uid_t* owner = nullptr);

// Checks the `size` bytes of a journal file at `bytes` and, when they pass
// every check, fills `journal` from them (it is left alone otherwise).
// ReadFlashJournal gives the same answer for a file holding these bytes.
JournalProblem DecodeFlashJournal(const uint8_t* bytes, size_t size, FlashJournal& journal);

// Removes the journal at `path` and flushes its folder. Returns 0 or the
// system error code; a journal that is already gone counts as removed.
uint32_t RemoveFlashJournal(const std::string& path);

// Moves the journal at `path` to a name beside it that is never taken for a
// journal ("....journal.set-aside-20261215T154000"), flushed to disk, so that
// it is kept for a person to look at but never programmed. Returns 0 with the
// new path in `asidePath`, or the system error code.
uint32_t SetJournalAside(const std::string& path, std::string& asidePath);
