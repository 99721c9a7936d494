#include "frontend/card_entry.h"

#include "card/hex_format.h"

QString CardListEntry(const QString& name, uint32_t deviceId) {
  return name + QLatin1Char('[') + QString::fromStdString(UpperHex(deviceId, 4)) + QLatin1Char(']');
}

QString CardListEntry(const ListedCard& card) {
  return card.Answers() ? CardListEntry(CardNameText(card.name), card.deviceId) : UnidentifiedCardEntry;
}

QString CardNameText(const std::string& name) {
  return QString::fromLocal8Bit(name.data(), static_cast<qsizetype>(name.size()));
}
