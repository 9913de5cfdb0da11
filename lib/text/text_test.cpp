#include "lib/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::text {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

struct Conversion {
  std::string input;
  std::string expected;
};

TEST(ToLowerTest, FollowsSimpleLowercaseMappingAndReplacementRule) {
  const std::vector<Conversion> cases = {
      {"", ""},
      {"aws", "aws"},
      {"AzUrE", "azure"},
      {"@[`{", "@[`{"},
      {"A\0B"s, "a\0b"s},
      {"\u212AWS", "kws"},       // Kelvin sign
      {"\u0130AWS", "iaws"},     // capital I with dot: simple mapping only
      {"aw\u017F", "aw\u017F"},  // long s has no lower-case mapping
      {"\u00C5WS", "\u00E5ws"},
      {"\u0178", "\u00FF"},                          // lowers to a code point below U+0100
      {"\u0100\u0101\u012E", "\u0101\u0101\u012F"},  // alternating upper/lower run
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},  // sigma: no final form
      {"\U00010400", "\U00010428"},                  // four-byte mapping
      {"\uA7C2", "\uA7C3"},                          // added in 13.0
      {"\u2C2F\uA7C0", "\u2C2F\uA7C0"},              // assigned after 13.0: unchanged
      {"\uFFFD", kFffd},                             // well-formed U+FFFD is kept
      {"AWS\xFF", "aws" + kFffd},
      {"aws\xE2\x84", "aws" + kFffd + kFffd},  // three-byte sequence cut short
      {"\xE2\x84z", kFffd + kFffd + "z"},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // encoded surrogate
      {"\xC0\xAF", kFffd + kFffd},              // overlong '/'
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},  // overlong '/' in three bytes
      {"\xF8\xFB\xFC\xFF", kFffd + kFffd + kFffd + kFffd},
      {"\x80", kFffd},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},             // U+10FFFF
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.input), c.expected) << Quote(c.input);
  }
}

TEST(DecodeRuneTest, ReportsSizeAndValidity) {
  struct Case {
    std::string input;
    Decoded expected;
  };
  const std::vector<Case> cases = {
      {"a", {'a', 1, true}},
      {"\xC3\xA9x", {0xE9, 2, true}},
      {"\xE2\x84\xAA", {0x212A, 3, true}},
      {"\xF0\x9F\x98\x80", {0x1F600, 4, true}},
      {"\xEF\xBF\xBD", {kReplacementChar, 3, true}},
      {"\xC3", {kReplacementChar, 1, false}},
      {"\xC1\xBF", {kReplacementChar, 1, false}},
      {"\xF0\x8F\xBF\xBF", {kReplacementChar, 1, false}},
      {"\xE2\x84\x41", {kReplacementChar, 1, false}},
      {"\xF5\x80\x80\x80", {kReplacementChar, 1, false}},
  };
  for (const auto& c : cases) {
    const Decoded d = DecodeRune(c.input);
    EXPECT_EQ(d.rune, c.expected.rune) << Quote(c.input);
    EXPECT_EQ(d.size, c.expected.size) << Quote(c.input);
    EXPECT_EQ(d.valid, c.expected.valid) << Quote(c.input);
  }
}

TEST(DecodeRuneTest, RoundTripsEveryScalarValue) {
  for (char32_t rune = 0; rune <= 0x10FFFF; ++rune) {
    if (rune >= 0xD800 && rune <= 0xDFFF) continue;
    std::string encoded;
    AppendUtf8(encoded, rune);
    const Decoded d = DecodeRune(encoded);
    ASSERT_TRUE(d.valid && d.rune == rune && d.size == encoded.size())
        << std::hex << static_cast<unsigned>(rune);
  }
}

TEST(IsPrintTest, GraphicCharactersAndSpaceOnly) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {0x20, true},      {'A', true},      {'~', true},     {0x1F, false},    {0x7F, false},
      {0x85, false},     {0xA0, false},    {0xAD, false},   {0x300, true},    {0x378, false},
      {0x2028, false},   {0x3000, false},  {0xD800, false}, {0xE000, false},  {0xFEFF, false},
      {0xFFFD, true},    {0xFFFE, false},  {0x10000, true}, {0x1000C, false}, {0x1F600, true},
      {0x1FAD6, true},   {0x1FAD7, false}, {0x2C2F, false}, {0xE0001, false}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& [rune, expected] : cases) {
    EXPECT_EQ(IsPrint(rune), expected) << std::hex << static_cast<unsigned>(rune);
  }
}

TEST(QuoteTest, EscapesLikeGoStrconvQuote) {
  const std::vector<Conversion> cases = {
      {"", R"("")"},
      {"db-cleanup", R"("db-cleanup")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x1f\x7f"s, R"("\x00\x1f\x7f")"},
      {"h\u00E9llo \u263A \U0001F600 \uFFFD", "\"h\u00E9llo \u263A \U0001F600 \uFFFD\""},
      {"\u00A0\u00AD\u0085\u2028\uFEFF", R"("\u00a0\u00ad\u0085\u2028\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"aws\xFF", R"("aws\xff")"},
      {"aws\xE2\x84", R"("aws\xe2\x84")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.input), c.expected);
  }
}

TEST(QuoteRuneTest, SingleQuotesWithSameEscapes) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {'d', "'d'"},         {'\'', R"('\'')"},      {'"', R"('"')"},
      {'\\', R"('\\')"},    {'\n', R"('\n')"},      {0, R"('\x00')"},
      {0xE9, "'\u00E9'"},   {0xA0, R"('\u00a0')"},  {0xE0001, R"('\U000e0001')"},
      {0xD800, "'\uFFFD'"}, {0x110000, "'\uFFFD'"},
  };
  for (const auto& [rune, expected] : cases) {
    EXPECT_EQ(QuoteRune(rune), expected);
  }
}

TEST(BackquoteOrQuoteTest, BackquotesUnlessTheWordCannotStandThere) {
  const std::vector<Conversion> cases = {
      {"foo", "`foo`"},
      {"", "``"},
      {"a\tb", "`a\tb`"},
      {"say \"hi\"\\", "`say \"hi\"\\`"},
      {"h\u00E9llo\u00A0", "`h\u00E9llo\u00A0`"},
      {"a`b", R"("a`b")"},
      {"a\nb", R"("a\nb")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085", R"("\u0085")"},
      {"\uFEFFx", R"("\ufeffx")"},
      {"x\xFF", R"("x\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackquoteOrQuote(c.input), c.expected) << Quote(c.input);
  }
}

TEST(BackquoteListTest, WordsInSquareBrackets) {
  EXPECT_EQ(BackquoteList({}), "[]");
  EXPECT_EQ(BackquoteList({""}), "[``]");
  EXPECT_EQ(BackquoteList({"foo", "bar"}), "[`foo` `bar`]");
  EXPECT_EQ(BackquoteList({"a`", "b\n", "c"}), R"(["a`" "b\n" `c`])");
}

TEST(LevenshteinTest, CountsCodePoints) {
  struct Case {
    std::string a;
    std::string b;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"db-clean", "db-cleanup", 2},
      {"completion", "completion", 0},
      {"h\u00E9llo", "hello", 1},
      {"\u03C3", "\u03C2", 1},
      {"\U0001F600x", "x", 1},
      {"\xE2\x84", "", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Levenshtein(c.a, c.b), c.expected) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(Levenshtein(c.b, c.a), c.expected) << Quote(c.b) << " " << Quote(c.a);
  }
}

}  // namespace
}  // namespace veltrane::text
