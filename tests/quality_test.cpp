// SPDX-License-Identifier: BSD-3-Clause
#include "QualityInteger.hpp"

#include <gtest/gtest.h>

namespace {

using compressor::Quality;
using compressor::QualityRange;
using imgslim::_parse_int;
using imgslim::QualityInteger;

// Blanks around the number are dropped, one sign may lead, and an underscore counts only singly
// between two digits. A value outside int gives no result instead of wrapping: 2147483647 passes,
// one more does not.
TEST(ParseInt, AcceptsPythonStyleIntegers) {
  // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"80", 80},     {" 80 ", 80},   {"\t+80\n", 80}, {"-5", -5},      {"080", 80},
      {"8_0", 80},    {"1_0_0", 100}, {"", std::nullopt}, {" ", std::nullopt}, {"+", std::nullopt},
      {"8__0", std::nullopt}, {"_80", std::nullopt}, {"80_", std::nullopt}, {"+ 80", std::nullopt},
      {"8o", std::nullopt},   {"++8", std::nullopt}, {"2147483647", 2147483647},
      {"2147483648", std::nullopt}, {"-2147483648", -2147483647 - 1}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(_parse_int(text), expected) << "text: '" << text << "'";
}

// The ends of a range are read as leniently as in ParseInt, with blanks, signs and underscores,
// while a lone number must be bare digits: "+80-+90" passes but "+80" is rejected below. Equal
// ends stay a range.
TEST(QualityText, Accepted) {
  const std::pair<const char*, Quality> cases[] = {
      {"85", 85},
      {"0", 0},
      {"500", 500},
      {"080", 80},
      {"80-90", QualityRange{80, 90}},
      {" 80 - 90 ", QualityRange{80, 90}},
      {"+80-+90", QualityRange{80, 90}},
      {"8_0-9_0", QualityRange{80, 90}},
      {"080-090", QualityRange{80, 90}},
      {"90-90", QualityRange{90, 90}},
      {"80-200", QualityRange{80, 200}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(QualityInteger::convert(text), expected) << text;
}

TEST(QualityText, RejectedWithThePieces) {
  // The text is cut at each dash before any number is read, so "-5" is an empty piece and "5", not
  // a negative number. Zero is accepted alone but not as a range's lower end.
  const std::pair<const char*, const char*> cases[] = {
      {"90-80", "['90', '80']"},
      {"0-90", "['0', '90']"},
      {"-5", "['', '5']"},
      {"80-", "['80', '']"},
      {"8o", "['8o']"},
      {"80-90-95", "['80', '90', '95']"},
      {"", "['']"},
      {" 80", "[' 80']"},
      {"+80", "['+80']"},
      {"8_0", "['8_0']"},
      {"abc", "['abc']"},
      {"99999999999", "['99999999999']"},
  };
  for (const auto& [text, pieces] : cases) {
    try {
      QualityInteger::convert(text);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const QualityInteger::Rejected& e) {
      EXPECT_EQ(std::string(e.what()),
                "\"" + std::string(pieces) + "\": The parameter does not conform to the format like 80-90 or 90");
    }
  }
}

TEST(QualityText, PiecesAreQuotedAndEscaped) {
  const std::pair<std::string, const char*> cases[] = {
      {"80\t", "['80\\t']"},
      {"a\nb\r", "['a\\nb\\r']"},
      {"it's", "[\"it's\"]"},
      {"a'b\"c", "['a\\'b\"c']"},
      {"say \"hi\"", "['say \"hi\"']"},
      {"back\\slash", "['back\\\\slash']"},
      {"\x01", "['\\x01']"},
      {"\x7f", "['\\x7f']"},
      {"\xC2\xA0", "['\\xa0']"},                  // no-break space (Zs)
      {"\xE2\x80\x8B", "['\\u200b']"},            // zero width space (Cf)
      {"\xEE\x80\x80", "['\\ue000']"},            // private use (Co)
      {"\xF3\xA0\x80\x81", "['\\U000e0001']"},    // language tag (Cf)
      {"\xF0\x9F\x98\x80", "['\xF0\x9F\x98\x80']"},  // emoji is printable
      {"caf\xC3\xA9", "['caf\xC3\xA9']"},
      {"\xff", "['\\udcff']"},  // a byte that is not UTF-8
  };
  for (const auto& [piece, expected] : cases) EXPECT_EQ(QualityInteger::format_pieces({piece}), expected);
  EXPECT_EQ(QualityInteger::format_pieces({"80", "90", "95"}), "['80', '90', '95']");
}

}  // namespace
