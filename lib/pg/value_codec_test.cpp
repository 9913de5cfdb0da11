/*
 * Checks DecodeText against each listed type OID, including NULL and empty input, and checks that
 * malformed numbers and booleans fail with their exact messages. It also checks EncodeText for
 * each alternative of Value, including the special float values.
 */
#include "lib/pg/value_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrane::pg {
namespace {

TEST(DecodeText, ByTypeOid) {
  struct Case {
    std::uint32_t oid;
    std::optional<std::string_view> text;
    Value want;
  };
  // OIDs 25, 19 and 1700 have no case in DecodeText, so they fall through to the string branch. An
  // empty text there stays an empty string rather than NULL.
  const Case cases[] = {
      {oid::kBool, "t", true},
      {oid::kBool, "f", false},
      {oid::kInt2, "-32768", std::int64_t{-32768}},
      {oid::kInt4, "7", std::int64_t{7}},
      {oid::kInt8, "9223372036854775807", std::int64_t{9223372036854775807}},
      {oid::kFloat4, "1.5", 1.5},
      {oid::kFloat8, "-1e+300", -1e300},
      {oid::kFloat8, "Infinity", std::numeric_limits<double>::infinity()},
      {25, "text", std::string("text")},
      {19, "name", std::string("name")},
      {1700, "12.50", std::string("12.50")},
      {oid::kInt8, std::nullopt, nullptr},
      {25, "", std::string("")},
  };
  for (const auto& c : cases) {
    auto got = DecodeText(c.oid, c.text);
    ASSERT_TRUE(got);
    // The case text is streamed with "NULL" in place of nullopt, so a failing NULL case still
    // prints readably.
    EXPECT_EQ(*got, c.want) << c.oid << " " << c.text.value_or("NULL");
  }
  // NaN is checked separately because it never compares equal to itself, so EXPECT_EQ would fail.
  auto nan = DecodeText(oid::kFloat8, "NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(std::get<double>(*nan)));
}

// An empty integer text fails rather than decoding to zero. A second '.' leaves bytes unconsumed,
// so "1.5.2" fails too.
TEST(DecodeText, MalformedNumbersAndBooleansFail) {
  EXPECT_EQ(DecodeText(oid::kInt4, "12x").error().Message(), "invalid integer value \"12x\"");
  EXPECT_EQ(DecodeText(oid::kInt8, "").error().Message(), "invalid integer value \"\"");
  EXPECT_EQ(DecodeText(oid::kFloat8, "1.5.2").error().Message(), "invalid float value \"1.5.2\"");
  EXPECT_EQ(DecodeText(oid::kBool, "yes").error().Message(), "invalid bool value \"yes\"");
}

TEST(EncodeText, EveryValueKind) {
  EXPECT_EQ(EncodeText(nullptr), std::nullopt);
  EXPECT_EQ(EncodeText(true), "true");
  EXPECT_EQ(EncodeText(std::int64_t{-3}), "-3");
  EXPECT_EQ(EncodeText(0.1), "0.1");
  EXPECT_EQ(EncodeText(-std::numeric_limits<double>::infinity()), "-Infinity");
  EXPECT_EQ(EncodeText(std::nan("")), "NaN");
  EXPECT_EQ(EncodeText(std::string("s")), "s");
}

}  // namespace
}  // namespace veltrane::pg
