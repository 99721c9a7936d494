/*
 * Fills a CardResult with a card error when a lock is not held or a card does not answer after a
 * read, and leaves it untouched otherwise.
 */
#include "cli/card_access.h"

#include "card/card_identity.h"
#include "card/flash_protocol.h"
#include "platform/system_error.h"

bool CheckHeld(const CardLock& lock, const QString& nothingDone, CardResult& result) {
  if (lock.Held()) return true;
  result.exitCode = ExitCardError;
  result.message = QString::fromLocal8Bit(lock.Problem().c_str()) + QStringLiteral("; ") + nothingDone;
  return false;
}

bool ReadCardImage(int32_t card, TFlashBuf& image, CardResult& result) {
  ReadFlashImage(card, image);
  // Asked after the read, so that a card falling silent partway is noticed too; `image` may
  // already be overwritten then.
  const uint32_t reason = CheckCardAnswers(card);
  if (reason == 0) return true;
  result.exitCode = ExitCardError;
  result.message = QStringLiteral("the card stopped answering during the read (%1)")
                       .arg(QString::fromLocal8Bit(SystemErrorText(static_cast<int>(reason)).c_str()));
  return false;
}
