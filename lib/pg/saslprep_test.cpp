#include "lib/pg/saslprep.h"

#include <gtest/gtest.h>

namespace veltrane::pg {
namespace {

TEST(SaslPrep, MapsAndNormalisesAsTheServer) {
  struct Case {
    std::string_view password;
    std::string_view prepared;
  };
  const Case cases[] = {
      {"I\u00ADX", "IX"},        // soft hyphen maps to nothing
      {"user", "user"},          // ASCII stays
      {"USER", "USER"},          // no case folding
      {"\u00AA", "a"},           // compatibility mapping
      {"\u2168", "IX"},          // roman numeral nine
      {"ab\u00A0cd", "ab cd"},   // non-ASCII space
      {"\u3000x\u2003", " x "},  // ideographic and em space
      {"x\u00ADy9", "xy9"},
      {"cafe\u0301Pw", "caf\u00E9Pw"},      // composed by NFKC
      {"\uFF21\uFF22\uFF23123", "ABC123"},  // fullwidth letters
      {"\uFB01x", "fix"},                   // ligature
      {"\u200Bz\uFE0F", " z"},              // a space, and a selector that goes
      {"x\u200Cy", "xy"},                   // prohibited, but mapped to nothing first
      // The checks see the text before normalisation, which uses current Unicode data.
      {"\uFB1D", "\u05D9\u05B4"},                    // normalised to a letter and a mark
      {"\u00E9\u2135\u00E9", "\u00E9\u05D0\u00E9"},  // normalised to a right-to-left letter
      {"\U0002F868k", "\u36FCk"},                    // decomposition corrected after Unicode 3.2
      {"\uFB50\u2800\uFB50", "\u0671\u2800\u0671"},  // braille: neutral in Unicode 3.2
      // Normalisation lengthens this one eighteenfold.
      {"\uFDFA\uFDFA",
       "\u0635\u0644\u0649 \u0627\u0644\u0644\u0647 \u0639\u0644\u064A\u0647 "
       "\u0648\u0633\u0644\u0645"
       "\u0635\u0644\u0649 \u0627\u0644\u0644\u0647 \u0639\u0644\u064A\u0647 "
       "\u0648\u0633\u0644\u0645"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prepared);
    auto prepared = SaslPrep(c.password);
    ASSERT_TRUE(prepared) << prepared.error().Message();
    EXPECT_EQ(*prepared, c.prepared);
  }
}

TEST(SaslPrep, KeepsTheBytesWhereTheServerDoes) {
  const std::string_view cases[] = {
      "\u00E9\u0007",        // ASCII control character
      "\uE000x",             // private use
      "\u0221x",             // unassigned in Unicode 3.2
      "\u0340x1",            // prohibited, though normalised to an allowed mark
      "\u00E9\uFE70\u00E9",  // right-to-left among left-to-right, though normalised to a mark
      "\u0627"
      "1",                                // right-to-left letter with a left-to-right digit
      "a\u0627",                          // right-to-left letter after a left-to-right one
      "\u00AD",                           // maps to nothing at all
      "\xff",                             // not UTF-8
      "a\xc3",                            // cut short
      "\xed\xa0\x80",                     // encoded surrogate
      "\xc0\xaf",                         // overlong
      std::string_view("\x01\0\x7f", 3),  // ASCII is never checked
  };
  for (std::string_view password : cases) {
    auto prepared = SaslPrep(password);
    ASSERT_TRUE(prepared) << prepared.error().Message();
    EXPECT_EQ(*prepared, password);
  }
}

}  // namespace
}  // namespace veltrane::pg
