#include "cli/card_access.h"

#include <cerrno>
#include <cstring>

#include "card/flash_protocol.h"
#include "nuvrax/nuvrax.h"

bool CheckHeld(const CardLock& lock, const QString& nothingDone, CardResult& result) {
  if (lock.Held()) return true;
  result.exitCode = ExitCardError;
  result.message = QString::fromLocal8Bit(lock.Problem().c_str()) + QStringLiteral("; ") + nothingDone;
  return false;
}

bool ReadCardImage(int32_t card, TFlashBuf& image, CardResult& result) {
  ReadFlashImage(card, image);
  uint32_t deviceId = 0;
  errno = 0;
  if (GetCardIdentity(card, &deviceId, nullptr, nullptr, nullptr) != 0) return true;
  const int reason = errno != 0 ? errno : EIO;
  result.exitCode = ExitCardError;
  result.message = QStringLiteral("the card stopped answering during the read (%1)")
                       .arg(QString::fromLocal8Bit(std::strerror(reason)));
  return false;
}
