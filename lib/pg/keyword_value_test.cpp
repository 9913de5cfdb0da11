/*
 * Checks ScanKeywordValues three ways: texts that must scan cleanly, with their keyword and value
 * lists; malformed texts, with their exact messages; and the byte ranges of values, including one
 * left open at the end of the text.
 */
#include "lib/pg/keyword_value.h"

#include <gtest/gtest.h>

namespace veltrane::pg {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps only the keyword and value strings, so the tables do not spell out positions.
Pairs Flatten(const KeywordValueScan& scan) {
  Pairs out;
  for (const KeywordValuePair& p : scan.pairs) out.emplace_back(p.keyword, p.value);
  return out;
}

TEST(ScanKeywordValuesTest, ReadsPairs) {
  // The cases cover blanks around '=', repeated keywords kept in order, a quoted value followed at
  // once by the next pair, and escapes. In R"(x='a\\\'b')" the doubled backslash is halved before
  // backslash-quote loses its backslash, which gives a\'b, while a backslash before any other byte
  // stays.
  const std::pair<std::string_view, Pairs> cases[] = {
      {"", {}},
      {"host=a", {{"host", "a"}}},
      {"host=a port=5", {{"host", "a"}, {"port", "5"}}},
      {" \t host \n=\v\f a\rport=5", {{"host", "a"}, {"port", "5"}}},
      {"host=", {{"host", ""}}},
      {"host=''", {{"host", ""}}},
      {"a=1 a=2", {{"a", "1"}, {"a", "2"}}},
      // The value begins after the blanks that follow "=", whatever it holds.
      {"host= port=5", {{"host", "port=5"}}},
      {"x='a b' y=c", {{"x", "a b"}, {"y", "c"}}},
      {"x='a b'y=c", {{"x", "a b"}, {"y", "c"}}},
      {R"(x='it\'s')", {{"x", "it's"}}},
      {R"(x='a\\b')", {{"x", R"(a\b)"}}},
      {R"(x='a\\\'b')", {{"x", R"(a\'b)"}}},
      {R"(x='a\b')", {{"x", R"(a\b)"}}},
      {R"(x=a\ b y=1)", {{"x", R"(a\ b)"}, {"y", "1"}}},
      {R"(x=it\'s)", {{"x", "it's"}}},
      {R"(x=a\\b)", {{"x", R"(a\b)"}}},
      {R"(x=a\\)", {{"x", R"(a\)"}}},
      {"x=a=b", {{"x", "a=b"}}},
      {"x=a'b", {{"x", "a'b"}}},
  };
  for (const auto& [text, want] : cases) {
    KeywordValueScan scan = ScanKeywordValues(text);
    EXPECT_FALSE(scan.error) << text << ": " << *scan.error;
    EXPECT_EQ(Flatten(scan), want) << text;
  }
}

TEST(ScanKeywordValuesTest, ReportsMalformedText) {
  // In "x='abc\\'" the escaped quote cannot close the value. In "x='abc\\" the trailing backslash
  // steps past the end, so both are unterminated, whereas the same backslash in a bare value gives
  // "invalid backslash".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"host", "invalid dsn"},
      {"host=a port", "invalid dsn"},
      // Only one blank ends a value; what follows must be another pair.
      {"host=a  ", "invalid dsn"},
      {"=a", "invalid dsn"},
      {"host=a  =b", "invalid dsn"},
      {"x='abc", "unterminated quoted string in connection info string"},
      {"x='abc\\'", "unterminated quoted string in connection info string"},
      {"x='abc\\", "unterminated quoted string in connection info string"},
      {"x=abc\\", "invalid backslash"},
  };
  for (const auto& [text, error] : cases) {
    KeywordValueScan scan = ScanKeywordValues(text);
    // ASSERT ends the test case if no error was recorded, so the dereference below only happens
    // when one is set.
    ASSERT_TRUE(scan.error) << text;
    EXPECT_EQ(*scan.error, error) << text;
  }
}

TEST(ScanKeywordValuesTest, LocatesValuesEvenWhenTheyRunOffTheEnd) {
  // The second value opens a quote that never closes, so the scan fails yet still lists that pair.
  std::string_view text = "a=1 password='se cret";
  KeywordValueScan scan = ScanKeywordValues(text);
  ASSERT_EQ(scan.pairs.size(), 2u);
  EXPECT_EQ(
      text.substr(scan.pairs[0].value_begin, scan.pairs[0].value_end - scan.pairs[0].value_begin),
      "1");
  EXPECT_EQ(scan.pairs[1].keyword, "password");
  // value_begin points at the opening quote, and the range reaches the end of the text.
  EXPECT_EQ(text.substr(scan.pairs[1].value_begin), "'se cret");
  EXPECT_EQ(scan.pairs[1].value_end, text.size());

  // For a closed quoted value the range includes both quotes and starts after the blanks around
  // '='.
  std::string_view quoted = "password = 'a b' x=y";
  scan = ScanKeywordValues(quoted);
  EXPECT_EQ(
      quoted.substr(scan.pairs[0].value_begin, scan.pairs[0].value_end - scan.pairs[0].value_begin),
      "'a b'");
}

}  // namespace
}  // namespace veltrane::pg
