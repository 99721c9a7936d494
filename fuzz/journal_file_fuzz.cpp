// Reading a journal file: the fuzz input is the whole file, as it might be
// found in the state folder after a crash, a full disk or someone's meddling.
// The file and the same bytes in memory get the same answer; a journal is
// accepted exactly when its size, header and checksum all hold, and then
// holds exactly the file's name and flash bytes; a refused file leaves the
// journal as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "card/journal.h"
#include "fuzz/require.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// magic, version, device ID, time, name length
constexpr size_t HeaderSize = 8 + 4 + 4 + 8 + 4;
constexpr size_t NameLengthAt = 24;
constexpr size_t ChecksumSize = 4;

uint32_t U32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// A journal no file can give, to see whether a refused read changed it.
FlashJournal Sentinel() {
  FlashJournal journal;
  journal.card = CardId{"sentinel", 0xDEADBEEF};
  journal.savedAt = -1;
  journal.flash.fill(0xA5);
  return journal;
}

bool Same(const FlashJournal& a, const FlashJournal& b) {
  return a.card == b.card && a.savedAt == b.savedAt && a.flash == b.flash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One folder per run, removed at exit.
  static const TempFolder scratch("journal-file-fuzz");
  const fs::path file = scratch.path() / "card_fuzz_0000002A_00000000.journal";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Require(out.good(), "cannot write the scratch file");
  }

  FlashJournal fromFile = Sentinel();
  uint32_t error = 0;
  const JournalProblem fileProblem = ReadFlashJournal(file.string(), fromFile, error);
  FlashJournal fromMemory = Sentinel();
  const JournalProblem memoryProblem = DecodeFlashJournal(data, size, fromMemory);
  Require(fileProblem == memoryProblem, "the file and its bytes in memory get different answers");
  Require(fileProblem != JournalProblem::Unreadable && error == 0, "a plain file could not be read");
  Require(Same(fromFile, fromMemory), "the file and its bytes in memory give different journals");

  // What the format says, worked out here on its own.
  const bool headerFits = size >= HeaderSize;
  const uint32_t nameLength = headerFits ? U32(data + NameLengthAt) : 0;
  const bool whole = headerFits && nameLength <= JournalNameRoom &&
                     size == HeaderSize + nameLength + FlashSize + ChecksumSize;
  const bool sound = whole && std::memcmp(data, "QFJRNL\r\n", 8) == 0 && U32(data + 8) == 1 &&
                     Crc32(data, size - ChecksumSize) == U32(data + size - ChecksumSize);
  if (fileProblem != JournalProblem::None) {
    Require(!sound, "a sound journal was refused");
    Require(Same(fromFile, Sentinel()), "a refused journal changed the journal");
    if (size > HeaderSize + JournalNameRoom + FlashSize + ChecksumSize)
      Require(fileProblem == JournalProblem::NotAJournal, "a file larger than any journal is not refused as such");
    return 0;
  }
  Require(sound, "a file that breaks the format was accepted");
  Require(fromFile.card.deviceId == U32(data + 12), "the device ID is not the file's");
  Require(static_cast<uint64_t>(fromFile.savedAt) == (uint64_t{U32(data + 16)} | uint64_t{U32(data + 20)} << 32),
          "the time is not the file's");
  Require(fromFile.card.name == std::string(reinterpret_cast<const char*>(data + HeaderSize), nameLength),
          "the card's name is not the file's");
  Require(std::memcmp(fromFile.flash.data(), data + HeaderSize + nameLength, FlashSize) == 0,
          "the flash is not the file's");
  return 0;
}
