// Hexadecimal text as the offset and data fields read it, and the way bytes
// and device IDs are shown.
#include <gtest/gtest.h>

#include <optional>

#include "app/hex_text.h"
#include "frontend/user_error.h"

namespace {

// A text and what it converts to; no value means that the conversion is refused. validOffset is
// kept apart from it, because a text can be a sound number and still lie past the last offset,
// 7FFF.
struct HexCase {
  QString text;
  std::optional<uint32_t> value;
  bool validOffset;
};

// The quotes make an empty text and blanks at either end visible in a failure.
void PrintTo(const HexCase& c, std::ostream* os) { *os << '"' << c.text.toStdString() << '"'; }

class HexText : public ::testing::TestWithParam<HexCase> {};

// Holds the three functions to one reading of a text: where TryHexToUInt gives no value, HexToUInt
// must throw, and no such text is a valid offset.
TEST_P(HexText, ConvertsOrFailsAndChecksTheOffset) {
  const HexCase& c = GetParam();
  EXPECT_EQ(TryHexToUInt(c.text), c.value);
  EXPECT_EQ(IsValidOffset(c.text), c.validOffset);
  if (c.value) {
    EXPECT_EQ(HexToUInt(c.text), *c.value);
  } else {
    EXPECT_THROW(HexToUInt(c.text), UserError);
  }
}

// The offset check must look at the whole value: 17FFF is refused although its low 16 bits are
// 7FFF. Length alone decides nothing: 0FFFFFFFF has nine digits but fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Accepted, HexText,
    ::testing::Values(HexCase{"0", 0, true}, HexCase{"7FFF", 0x7FFF, true}, HexCase{"7fff", 0x7FFF, true},
                      HexCase{"00007FFF", 0x7FFF, true}, HexCase{"aBcD", 0xABCD, false},
                      HexCase{"8000", 0x8000, false}, HexCase{"10000", 0x10000, false},
                      HexCase{"17FFF", 0x17FFF, false}, HexCase{"FFFFFFFF", 0xFFFFFFFF, false},
                      HexCase{"12345678", 0x12345678, false},
                      // leading zeros are not significant, however many
                      HexCase{"000000000FF", 0xFF, true}, HexCase{"0000000000", 0, true},
                      HexCase{"0FFFFFFFF", 0xFFFFFFFF, false}));

// Signs, blanks and prefixes are refused rather than skipped. 100000000 is the first value that no
// longer fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Refused, HexText,
    ::testing::Values(HexCase{"", std::nullopt, false}, HexCase{" 1", std::nullopt, false},
                      HexCase{"1 ", std::nullopt, false}, HexCase{"1 2", std::nullopt, false},
                      HexCase{"\t1", std::nullopt, false}, HexCase{"-1", std::nullopt, false},
                      HexCase{"+1", std::nullopt, false}, HexCase{"0x10", std::nullopt, false},
                      HexCase{"$10", std::nullopt, false}, HexCase{"1G", std::nullopt, false},
                      HexCase{"123456789", std::nullopt, false}, HexCase{"100000000", std::nullopt, false},
                      // fullwidth and Arabic-Indic digits are digits, but not ASCII ones
                      HexCase{QString::fromUtf8("\xEF\xBC\x91\xEF\xBC\x92"), std::nullopt, false},
                      HexCase{QString::fromUtf8("\xD9\xA3"), std::nullopt, false},
                      HexCase{QString::fromUtf8("\xEF\xBC\xA1"), std::nullopt, false}));

TEST(HexTextError, NamesTheTextExactlyAsTyped) {
  // The "1" is a literal of its own because a hex escape takes in every hex digit that follows it.
  const struct {
    QString text;
    std::string message;
  } cases[] = {
      {"", "'$' is not a valid integer value"},
      {" 1", "'$ 1' is not a valid integer value"},
      {"-1", "'$-1' is not a valid integer value"},
      {"123456789", "'$123456789' is not a valid integer value"},
      {QString::fromUtf8("\xC3\xA9" "1"), "'$\xC3\xA9" "1' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    try {
      HexToUInt(c.text);
      // Without this a conversion that does not throw would skip the catch block and pass.
      ADD_FAILURE() << "no error for \"" << c.text.toStdString() << '"';
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(HexTextShow, ByteIsTwoUppercaseDigits) {
  EXPECT_EQ(ByteToHex(0x00), "00");
  EXPECT_EQ(ByteToHex(0x05), "05");
  EXPECT_EQ(ByteToHex(0xAB), "AB");
  EXPECT_EQ(ByteToHex(0xFF), "FF");
}

// Four is a minimum and not a width: 0x2A is padded to 002A, while 0x12345 keeps its five digits.
TEST(HexTextShow, DeviceIdIsUppercaseWithAtLeastFourDigits) {
  EXPECT_EQ(DeviceIdToHex(0), "0000");
  EXPECT_EQ(DeviceIdToHex(0x2A), "002A");
  EXPECT_EQ(DeviceIdToHex(0xabcd), "ABCD");
  EXPECT_EQ(DeviceIdToHex(0x12345), "12345");
  EXPECT_EQ(DeviceIdToHex(0xFFFFFFFF), "FFFFFFFF");
}

}  // namespace
