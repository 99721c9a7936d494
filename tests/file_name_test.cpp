// File names as bytes: every byte of a name that is not UTF-8 survives the
// way through a QString and back, and a message shows it as \xFF.
#include <gtest/gtest.h>

#include "frontend/file_name.h"

namespace {

TEST(FileName, EveryByteOfANameComesBack) {
  const struct {
    const char* what;
    QByteArray bytes;
    QString shown;
  } cases[] = {
      {"ASCII", "image.bin", QStringLiteral("image.bin")},
      {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.bin", QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.bin")},
      {"bytes that are no UTF-8", "img\xff\xfe.bin", QStringLiteral("img\\xFF\\xFE.bin")},
      {"a sequence cut short", "a\xc3", QStringLiteral("a\\xC3")},
      {"a lead byte before ASCII", "\xe2\x82z", QStringLiteral("\\xE2\\x82z")},
      {"an overlong slash", "\xc0\xaf", QStringLiteral("\\xC0\\xAF")},
      {"an encoded surrogate", "\xed\xa0\x80", QStringLiteral("\\xED\\xA0\\x80")},
      {"past U+10FFFF", "\xf4\x90\x80\x80", QStringLiteral("\\xF4\\x90\\x80\\x80")},
      {"Latin-1", "R\xe9sum\xe9", QStringLiteral("R\\xE9sum\\xE9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString name = FileNameFromBytes(c.bytes);
    EXPECT_EQ(FileNameBytes(name), c.bytes);
    EXPECT_EQ(ShownFileName(name), c.shown);
  }
}

TEST(FileName, AnOrdinaryNameIsItsUtf8) {
  const QString name = QString::fromUtf8("Bench \xc3\x84/{}.bin");
  EXPECT_EQ(FileNameBytes(name), name.toUtf8());
  EXPECT_EQ(FileNameFromBytes(name.toUtf8()), name);
}

}  // namespace
