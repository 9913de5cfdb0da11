/*
 * Table-driven tests for ParseDuration. One table lists accepted texts with their nanosecond
 * counts, and the other lists rejected texts with the exact error message each must produce.
 */
#include "lib/pg/duration.h"

#include <gtest/gtest.h>

namespace veltrane::pg {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDurationTest, ReadsValidDurations) {
  // The last two cases sit on the int64 bounds, 2^63-1 and -2^63 nanoseconds; the same digits as
  // the last case but positive appear among the rejected texts.
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"1.s", 1'000'000'000},
      {".5s", 500'000'000},
      {"100ms", 100'000'000},
      {"7us", 7'000},
      {"7\xC2\xB5s", 7'000},
      {"7\xCE\xBCs", 7'000},
      {"9ns", 9},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"0.000000001s", 1},
      {"0.1234567890123456789s", 123'456'789},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
  };
  for (const auto& [text, ns] : cases) {
    Result<nanoseconds> got = ParseDuration(text);
    // ASSERT ends the test at the first failure, so the count below is read only from a value that
    // exists.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), ns) << text;
  }
}

TEST(ParseDurationTest, RejectsMalformedDurations) {
  // The four cases from 9223372036854775808ns down to 9223372036854775807ns1ns check overflow in a
  // whole part, in the digit loop, in whole*unit and in the running total.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"1", R"(missing unit in duration "1")"},
      {"10", R"(missing unit in duration "10")"},
      {"1h2", R"(missing unit in duration "1h2")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"1S", R"(unknown unit "S" in duration "1S")"},
      {"1h-1m", R"(unknown unit "h-" in duration "1h-1m")"},
      {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"99999999999999999999h", R"(invalid duration "99999999999999999999h")"},
      {"5124095h", R"(invalid duration "5124095h")"},
      {"9223372036854775807ns1ns", R"(invalid duration "9223372036854775807ns1ns")"},
  };
  for (const auto& [text, message] : cases) {
    Result<nanoseconds> got = ParseDuration(text);
    ASSERT_FALSE(got.has_value()) << text << " gave " << got->count();
    EXPECT_EQ(got.error().Message(), message);
  }
}

}  // namespace
}  // namespace veltrane::pg
