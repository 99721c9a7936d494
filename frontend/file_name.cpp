/*
 * Converts file names between bytes and QString, and to a form for messages. FileNameFromBytes
 * asks Utf8Length at each position, then either decodes a whole sequence or turns one byte into a
 * code unit by adding KeptByteBase. FileNameBytes and ShownFileName subtract the same base, so the
 * three must agree on it.
 */
#include "frontend/file_name.h"

namespace {

// Byte 0x80 becomes 0xDC80 and byte 0xFF becomes 0xDCFF.
constexpr char16_t KeptByteBase = 0xDC00;

bool IsKeptByte(QChar c) { return c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF; }

// The length of the valid UTF-8 sequence at `i`, or 0 when there is none.
qsizetype Utf8Length(const QByteArray& bytes, qsizetype i) {
  const auto at = [&](qsizetype k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  qsizetype length = 0;
  char32_t code = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and 0x80-0xBF are continuation bytes, so none
  // of them is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the name is refused here, before the loop reads past the last
  // byte.
  if (i + length > bytes.size()) return 0;
  for (qsizetype k = 1; k < length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (at(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // least is indexed by the sequence length: E0 80 80 decodes to 0, below the 0x800 that three
  // bytes need, and is refused.
  if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

}  // namespace

QString FileNameFromBytes(const QByteArray& bytes) {
  QString name;
  name.reserve(bytes.size());
  qsizetype i = 0;
  while (i < bytes.size()) {
    const qsizetype length = Utf8Length(bytes, i);
    if (length == 0) {
      // Below 0x80 every byte is UTF-8, so only 0x80-0xFF can land here.
      name += QChar(static_cast<char16_t>(KeptByteBase + static_cast<unsigned char>(bytes[i])));
      // Moves on by a single byte, since the next one may start a valid sequence: in E2 41 the E2
      // is kept and the 41 is decoded as "A".
      ++i;
      continue;
    }
    name += QString::fromUtf8(bytes.constData() + i, length);
    i += length;
  }
  return name;
}

QByteArray FileNameBytes(const QString& name) {
  QByteArray bytes;
  bytes.reserve(name.size());
  qsizetype start = 0;
  // The extra round at i == size() converts the text after the last kept byte; the size tests keep
  // that round from reading name[i].
  for (qsizetype i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !IsKeptByte(name[i])) continue;
    bytes += QStringView(name).mid(start, i - start).toUtf8();
    if (i < name.size()) bytes += static_cast<char>(name[i].unicode() - KeptByteBase);
    start = i + 1;
  }
  return bytes;
}

QString ShownFileName(const QString& name) {
  QString shown;
  shown.reserve(name.size());
  for (const QChar c : name) {
    if (IsKeptByte(c)) {
      shown += QStringLiteral("\\x") +
               QString::number(c.unicode() - KeptByteBase, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    } else {
      shown += c;
    }
  }
  return shown;
}
