#include "lib/pg/number.h"

#include <gtest/gtest.h>

namespace veltrane::pg {
namespace {

struct DecimalCase {
  std::string_view text;
  int bits;
  std::int64_t value;
  std::string_view error;
};

TEST(ParseDecimalTest, ReadsSignedDecimals) {
  const DecimalCase cases[] = {
      {"0", 32, 0, ""},
      {"+17", 32, 17, ""},
      {"-17", 32, -17, ""},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"2147483648", 32, 0, R"(value out of range: "2147483648")"},
      {"-2147483649", 32, 0, R"(value out of range: "-2147483649")"},
      {"99999999999999999999999", 64, 0, R"(value out of range: "99999999999999999999999")"},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"", 32, 0, R"(invalid syntax: "")"},
      {"-", 32, 0, R"(invalid syntax: "-")"},
      {"1.5", 32, 0, R"(invalid syntax: "1.5")"},
      {" 1", 32, 0, R"(invalid syntax: " 1")"},
      {"0x10", 32, 0, R"(invalid syntax: "0x10")"},
      {"1_000", 32, 0, R"(invalid syntax: "1_000")"},
      {"a\"b\n", 32, 0, R"(invalid syntax: "a\"b\n")"},
  };
  for (const DecimalCase& c : cases) {
    Result<std::int64_t> got = ParseDecimal(c.text, c.bits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ParseUnsignedDecimalTest, ReadsDigitsOnly) {
  EXPECT_EQ(ParseUnsignedDecimal("65535", 16).value(), 65535u);
  EXPECT_EQ(ParseUnsignedDecimal("00080", 16).value(), 80u);
  EXPECT_EQ(ParseUnsignedDecimal("65536", 16).error().Message(), R"(value out of range: "65536")");
  EXPECT_EQ(ParseUnsignedDecimal("+80", 16).error().Message(), R"(invalid syntax: "+80")");
  EXPECT_EQ(ParseUnsignedDecimal("-1", 16).error().Message(), R"(invalid syntax: "-1")");
  EXPECT_EQ(ParseUnsignedDecimal("", 16).error().Message(), R"(invalid syntax: "")");
}

TEST(QuoteTextTest, EscapesWhatAMessageCouldNotShow) {
  EXPECT_EQ(QuoteText("plain"), R"("plain")");
  EXPECT_EQ(QuoteText("a\\b\"c\td\re\x01\x7f"), R"("a\\b\"c\td\re\x01\x7f")");
  EXPECT_EQ(QuoteText("h\xC3\xA9"), "\"h\xC3\xA9\"");
}

}  // namespace
}  // namespace veltrane::pg
