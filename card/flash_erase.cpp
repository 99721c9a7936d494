#include "card/flash_erase.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "card/card_identity.h"
#include "card/flash_journal.h"
#include "card/hex_format.h"
#include "hw/card_registers.h"
#include "card/flash_progress.h"
#include "card/flash_protocol.h"
#include "card/flash_steps.h"
#include "card/platform.h"
#include "nuvrax/nuvrax.h"
#include "platform/system_error.h"

ErasePermissions EraseAllowed;

namespace {

// The card gives no sign when an erase is done; this pause is the only wait.
constexpr uint32_t EraseMilliseconds = 2000;

constexpr uint32_t UpperHalfStart = FlashHalfSize;

bool HasPermissionElement(int32_t card) {
  return card >= 0 && static_cast<std::size_t>(card) < EraseAllowed.size();
}

void ReadUpperHalf(int32_t card, TWholeFlash& flash) {
  FlashPhaseBegins(FlashPhase::ReadingUpperHalf, FlashHalfSize);
  for (uint32_t a = FlashSize; a-- > UpperHalfStart;) {
    flash[a] = FlashReadByte(card, a);
    if ((a & ProgressStep) == 0) FlashBytesDone(FlashSize - a);
  }
}

// This card's journal of an earlier save that never finished, if there is a
// sound one: its upper half is the one the card held before that save.
bool EarlierJournal(const std::string& name, uint32_t deviceId, FlashJournal& journal) {
  const std::string folder = JournalFolder();
  if (folder.empty()) return false;
  uint32_t error = 0;
  return ReadFlashJournal(folder + "/" + JournalFileName(name, deviceId), journal, error) == JournalProblem::None &&
         journal.cardName == name && journal.deviceId == deviceId;
}

// Everything before the erase: identity, permission, the two reads of the
// upper half, the journal. `intended` arrives holding the lower half to
// program and leaves holding the whole flash the card must hold. Returns 0
// when the erase may go ahead; otherwise nothing was written and the
// permission is as it was.
uint32_t PrepareErase(int32_t card, TWholeFlash& intended, uint32_t& deviceId, std::string& journalPath,
                      FlashVerifyReport& report) {
  std::string name;
  if (const uint32_t reason = QueryCardIdentity(card, name, deviceId)) return reason;
  if (!HasPermissionElement(card) || !EraseAllowed[static_cast<std::size_t>(card)]) return EACCES;

  // Two passes: a card whose answers change from one read to the next cannot
  // be trusted with the only copy of its upper half.
  ReadUpperHalf(card, intended);
  TWholeFlash second;
  ReadUpperHalf(card, second);
  uint32_t again = 0;
  std::string nameAgain;
  if (const uint32_t reason = QueryCardIdentity(card, nameAgain, again)) {
    report.stoppedBefore = SaveStop::CardQuiet;
    return reason;
  }
  for (uint32_t a = FlashSize; a-- > UpperHalfStart;) {
    if (intended[a] == second[a]) continue;
    if (report.readDifferences++ == 0) report.firstReadDifference = a;
  }
  if (report.readDifferences != 0) {
    report.stoppedBefore = SaveStop::ReadsDiffer;
    return EIO;
  }

  FlashJournal journal;
  if (EarlierJournal(name, deviceId, journal)) {
    std::memcpy(intended.data() + UpperHalfStart, journal.flash.data() + UpperHalfStart, FlashHalfSize);
    report.upperHalfFromJournal = true;
  }
  journal.cardName = name;
  journal.deviceId = deviceId;
  journal.savedAt = static_cast<int64_t>(std::time(nullptr));
  journal.flash = intended;
  if (const uint32_t code = WriteFlashJournal(journal, journalPath, report.journalProblem)) {
    report.stoppedBefore = SaveStop::JournalNotWritten;
    return code;
  }
  return 0;
}

// The save's end: a card that holds what it must loses its journal.
void Settle(uint32_t code, const std::string& journalPath, FlashVerifyReport& report) {
  report.journalPath = journalPath;
  report.journalKept = true;
  if (code != 0) return;
  const uint32_t removed = RemoveFlashJournal(journalPath);
  if (removed == 0) {
    report.journalKept = false;
    report.journalPath.clear();
    return;
  }
  report.journalProblem = "cannot remove the journal " + journalPath + ": " + SystemErrorText(static_cast<int>(removed));
}

std::string SystemText(uint32_t code) { return SystemErrorText(static_cast<int>(code)); }

// "1 byte differs" / "N bytes differ", then where the first one is.
std::string Differences(uint32_t count, uint32_t first) {
  return std::to_string(count) + (count == 1 ? " byte differs" : " bytes differ") + ", the first at address " +
         UpperHex(first, 4);
}

}  // namespace

void EraseWholeFlash(int32_t card, uint32_t deviceId) {
  // The two guard words must reach the card back to back: any access in
  // between cancels the erase.
  WriteRegister32(card, AuxBar, FlashEraseRegister, EraseGuardFirstWord(deviceId));
  WriteRegister32(card, AuxBar, FlashEraseRegister, EraseGuardConfirm);
  FlashPhaseBegins(FlashPhase::Erasing, EraseMilliseconds);
  SleepMilliseconds(EraseMilliseconds);
}

void ProgramFlash(int32_t card, const TWholeFlash& flash, uint32_t top, uint32_t bottom) {
  FlashPhaseBegins(bottom >= UpperHalfStart ? FlashPhase::RestoringUpperHalf : FlashPhase::Programming,
                   top + 1 - bottom);
  for (uint32_t a = top + 1; a-- > bottom;) {
    FlashWriteByte(card, a, flash[a]);
    if ((a & ProgressStep) == 0) FlashBytesDone(top + 1 - a);
  }
}

uint32_t VerifyWholeFlash(int32_t card, const TWholeFlash& intended, FlashVerifyReport& report) {
  uint8_t together = 0xFF;
  FlashPhaseBegins(FlashPhase::Verifying, FlashSize);
  for (uint32_t a = FlashSize; a-- > 0;) {
    const uint8_t got = FlashReadByte(card, a);
    if ((a & ProgressStep) == 0) FlashBytesDone(FlashSize - a);
    together &= got;
    if (got == intended[a]) continue;
    if (report.mismatches++ == 0) report.firstAddress = a;
  }
  if (report.mismatches != 0) return EIO;
  // Empty flash and a card that no longer answers read alike, so a read-back
  // of nothing but 0xFF proves nothing until the card shows it is still there.
  if (together != 0xFF) return 0;
  uint32_t deviceId = 0;
  std::string name;
  const uint32_t code = QueryCardIdentity(card, name, deviceId);
  report.cardSilent = code != 0;
  return code;
}

uint32_t AllowFlashErase(int32_t card) {
  if (!HasPermissionElement(card)) return ENODEV;
  EraseAllowed[static_cast<std::size_t>(card)] = true;
  return 0;
}

uint32_t EraseFlash(int32_t card) {
  TWholeFlash intended;
  std::memset(intended.data(), 0xFF, FlashHalfSize);
  uint32_t deviceId = 0;
  std::string journalPath;
  FlashVerifyReport report;
  if (const uint32_t code = PrepareErase(card, intended, deviceId, journalPath, report)) return code;
  // Used up here, before the flash is touched, and never given back.
  EraseAllowed[static_cast<std::size_t>(card)] = false;
  EraseWholeFlash(card, deviceId);
  ProgramFlash(card, intended, FlashSize - 1, UpperHalfStart);
  RemoveFlashJournal(journalPath);
  return 0;
}

uint32_t WriteFlashImage(int32_t card, const TFlashBuf& image, FlashVerifyReport* report) {
  FlashVerifyReport found;
  if (report != nullptr) *report = found;
  TWholeFlash intended;
  std::memcpy(intended.data(), image.data(), FlashHalfSize);
  uint32_t deviceId = 0;
  std::string journalPath;
  const uint32_t refused = PrepareErase(card, intended, deviceId, journalPath, found);
  if (refused != 0) {
    if (report != nullptr) *report = found;
    return refused;
  }
  EraseAllowed[static_cast<std::size_t>(card)] = false;
  found.flashTouched = true;
  EraseWholeFlash(card, deviceId);
  ProgramFlash(card, intended, FlashSize - 1, UpperHalfStart);
  ProgramFlash(card, intended, UpperHalfStart - 1, 0);
  const uint32_t code = VerifyWholeFlash(card, intended, found);
  Settle(code, journalPath, found);
  if (report != nullptr) *report = found;
  return code;
}

std::string SaveFailureText(uint32_t code, const FlashVerifyReport& report) {
  const std::string journal =
      report.journalKept && !report.journalPath.empty()
          ? ". The flash the card must hold is kept in " + report.journalPath +
                "; the next start of the utility offers to finish the save from it"
          : std::string();
  const std::string failed = report.finishingInterruptedSave ? "Finishing the interrupted save to card failed"
                                                              : "Saving flash to card failed";
  switch (report.stoppedBefore) {
    case SaveStop::CardQuiet:
      return failed + std::string(": the card stopped answering after its upper half was read; "
                         "nothing was written to the card (") +
             SystemText(code) + ")";
    case SaveStop::ReadsDiffer:
      return failed + ": two reads of the card's upper half do not agree, " +
             Differences(report.readDifferences, report.firstReadDifference) + "; nothing was written to the card";
    case SaveStop::JournalNotWritten:
      return failed + ": the journal of the save could not be written (" + report.journalProblem +
             "); nothing was written to the card";
    case SaveStop::JournalUnusable:
      return failed + ": its journal cannot be used (" + SystemText(code) +
             "); nothing was written to the card";
    case SaveStop::JournalOfOtherCard:
      return failed + ": its journal belongs to another card; nothing was written to the "
             "card";
    case SaveStop::None:
      break;
  }
  if (report.mismatches > 0) {
    return failed + ": the card does not hold the image (" + SystemText(code) + "). " +
           Differences(report.mismatches, report.firstAddress) + journal;
  }
  if (report.cardSilent) {
    return failed + ": the card stopped answering during the save and may have lost its content (" +
           SystemText(code) + ")" + journal;
  }
  if (report.flashTouched) {
    return failed + " (" + SystemText(code) + ")" + journal;
  }
  return failed + ": nothing was written to the card (" + SystemText(code) + ")";
}
