/*
 * Builds a card's list text: name Quill and ID 0x2A give Quill[002A].
 */
#include "app/card_entry.h"

#include "app/hex_text.h"

QString CardListEntry(const QString& name, uint32_t deviceId) {
  return name + QLatin1Char('[') + DeviceIdToHex(deviceId) + QLatin1Char(']');
}
