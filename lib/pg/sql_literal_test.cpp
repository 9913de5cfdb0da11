/*
 * Table tests of QuoteLiteral for every Value alternative under standard and escape syntax, and of
 * its refusals for NUL bytes and for backslashes in unsafe encodings. They also test that
 * InterpolateArguments skips placeholders inside literals, identifiers, comments and dollar
 * quotes, replaces the rest, and matches placeholders to arguments.
 */
#include "lib/pg/sql_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrane::pg {
namespace {

// kStandard keeps backslashes literal; kEscapes makes them escape characters in plain literals.
const LiteralSyntax kStandard{true, "UTF8"};
const LiteralSyntax kEscapes{false, "UTF8"};

TEST(QuoteLiteral, EveryValueKind) {
  struct Case {
    Value value;
    LiteralSyntax syntax;
    std::string want;
  };
  // The string cases show the quote doubled in both syntaxes, and the backslash doubled with the E
  // prefix only under kEscapes; "plain" has no backslash and keeps the plain form.
  const Case cases[] = {
      {nullptr, kStandard, "null"},
      {true, kStandard, "true"},
      {false, kStandard, "false"},
      {std::int64_t{42}, kStandard, "42"},
      {std::int64_t{-42}, kStandard, "(-42)"},
      {1.5, kStandard, "1.5"},
      {-0.25, kStandard, "(-0.25)"},
      {std::nan(""), kStandard, "'NaN'::float8"},
      {std::numeric_limits<double>::infinity(), kStandard, "'Infinity'::float8"},
      {-std::numeric_limits<double>::infinity(), kStandard, "'-Infinity'::float8"},
      {std::string("it's"), kStandard, "'it''s'"},
      {std::string("a\\b'"), kStandard, "'a\\b'''"},
      {std::string("a\\b'"), kEscapes, "E'a\\\\b'''"},
      {std::string("plain"), kEscapes, "'plain'"},
      {std::string(""), kStandard, "''"},
  };
  for (const auto& c : cases) {
    auto got = QuoteLiteral(c.value, c.syntax);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(QuoteLiteral, RefusesWhatCannotBeQuotedSafely) {
  // The NUL in the middle is kept only because the string is built with an explicit length.
  EXPECT_EQ(QuoteLiteral(std::string("a\0b", 3), kStandard).error().Message(),
            "cannot send an argument that contains a NUL byte");
  // With escapes on and a backslash present, SJIS is refused.
  EXPECT_EQ(QuoteLiteral(std::string("\x95\\"), LiteralSyntax{false, "SJIS"}).error().Message(),
            "cannot quote an argument with a backslash safely in client_encoding SJIS");
  // With standard strings no escape form is needed, so the same bytes are quoted in SJIS.
  EXPECT_TRUE(QuoteLiteral(std::string("\x95\\"), LiteralSyntax{true, "SJIS"}));
}

TEST(InterpolateArguments, ReplacesOnlyRealPlaceholders) {
  // The negative number exercises the parentheses and the quote in the string exercises doubling.
  const std::vector<Value> args = {std::int64_t{-1}, std::string("x'y")};
  struct Case {
    std::string sql;
    std::string want;
  };
  // Each case uses $1 and $2 outside any quoted part, so every argument counts as used; the copies
  // inside comments, literals, identifiers, dollar quotes and after "a" must come through
  // untouched.
  const Case cases[] = {
      {"select $1, $2", "select (-1), 'x''y'"},
      {"select 1-$1 -- $2\n, $2", "select 1-(-1) -- $2\n, 'x''y'"},
      {"select '$1 it''s', \"$1\"\"\", $1, $2", "select '$1 it''s', \"$1\"\"\", (-1), 'x''y'"},
      {"select /* $1 /* nested $2 */ $1 */ $2, $1",
       "select /* $1 /* nested $2 */ $1 */ 'x''y', (-1)"},
      {"select $tag$ $1 $tag$, $$ $2 $$, $1, $2", "select $tag$ $1 $tag$, $$ $2 $$, (-1), 'x''y'"},
      {"select E'\\' $1', $1, $2", "select E'\\' $1', (-1), 'x''y'"},
      {"select a$1, $1, $2", "select a$1, (-1), 'x''y'"},
      {"select $2::text, $1", "select 'x''y'::text, (-1)"},
  };
  for (const auto& c : cases) {
    auto got = InterpolateArguments(c.sql, args, kStandard);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Without standard_conforming_strings a backslash escapes the quote in a plain literal.
  auto escaped = InterpolateArguments("select '\\' $1', $1, $2", args, kEscapes);
  ASSERT_TRUE(escaped);
  // The backslash hides the first closing quote, so " $1" is still inside the literal.
  EXPECT_EQ(*escaped, "select '\\' $1', (-1), 'x''y'");
}

TEST(InterpolateArguments, ArgumentCountMustMatch) {
  const std::vector<Value> one = {std::int64_t{1}};
  EXPECT_EQ(InterpolateArguments("select $1, $2", one, kStandard).error().Message(),
            "placeholder $2 has no argument (1 given)");
  // $0 is refused with the same message as a placeholder past the argument count.
  EXPECT_EQ(InterpolateArguments("select $0", one, kStandard).error().Message(),
            "placeholder $0 has no argument (1 given)");
  // An unused argument is found only after the whole statement has been scanned.
  EXPECT_EQ(InterpolateArguments("select 1", one, kStandard).error().Message(),
            "argument 1 is not used by the statement");
}

}  // namespace
}  // namespace veltrane::pg
