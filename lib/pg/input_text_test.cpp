/*
 * Tests InputText's masking: how runs of secret bytes appear in Shown and in pieces of the text,
 * how the flags survive Sub, Trimmed, Decoded, Unescaped and Append, and what Scan marks in
 * keyword/value and URL texts.
 */
#include "lib/pg/input_text.h"

#include <gtest/gtest.h>

namespace veltrane::pg {
namespace {

// "ab<SECRET>cd" with the middle marked secret.
InputText Marked(std::string before, std::string secret, std::string after) {
  InputText text(before + secret + after);
  text.MarkSecret({before.size(), before.size() + secret.size()});
  return text;
}

TEST(InputTextTest, ShowsEachSecretRunAsOneMask) {
  InputText text = Marked("a ", "s3", " b");
  // Marks the final "b", so two separate runs give two masks instead of one.
  text.MarkSecret({5, 6});
  EXPECT_EQ(text.Shown(), "a xxxxx xxxxx");
  // A piece shows its own overlap with the secret only.
  const std::string_view whole = text.Text();
  EXPECT_EQ(text.Shown(whole.substr(0, 3)), "a xxxxx");
  EXPECT_EQ(text.Shown(whole.substr(4, 1)), " ");
  EXPECT_EQ(InputText("plain").Shown(), "plain");
}

// Cutting, joining, trimming and decoding keep each byte's secrecy with the byte it became.
TEST(InputTextTest, DerivedTextsKeepTheirSecrets) {
  const InputText text = Marked("host ", "p%41w", " x");
  // The cut "t p%" overlaps the secret at "p%", so its secret part shows as one mask.
  EXPECT_EQ(text.Sub(3, 4).Shown(), "t xxxxx");
  EXPECT_FALSE(text.Sub(0, 4).HasSecret());
  EXPECT_EQ(text.Decoded(false).Text(), "host pAw x");
  EXPECT_EQ(text.Decoded(false).Shown(), "host xxxxx x");
  // A '+' inside the secret becomes a secret space, so "b c" shows as a single mask.
  EXPECT_EQ(Marked("a+", "b+c", "").Decoded(true).Shown(), "a xxxxx");
  EXPECT_EQ(Marked(" ", "s", " ").Trimmed().Shown(), "xxxxx");

  // The plain doubled backslash before the secret becomes one plain backslash, while the secret
  // backslash-quote pair becomes a secret quote.
  const InputText escaped = Marked("x\\\\", "\\'s", "\\'");
  EXPECT_EQ(escaped.Unescaped().Text(), "x\\'s'");
  EXPECT_EQ(escaped.Unescaped().Shown(), "x\\xxxxx'");

  InputText joined("a");
  joined.Append(',', false);
  joined.Append(Marked("", "pw", ""));
  joined.Append(InputText("z"));
  // The plain "z" after the secret gets plain flags, so the mask does not swallow it.
  EXPECT_EQ(joined.Shown(), "a,xxxxxz");
}

TEST(InputTextTest, ScanMarksWhatTheFinderSees) {
  EXPECT_EQ(InputText::Scan("port='1 password=W' x=1").Shown(), "port='1 password=xxxxx x=1");
  EXPECT_EQ(InputText::Scan("postgres://u:pw@h/db").Shown(), "postgres://u:xxxxx@h/db");
  EXPECT_FALSE(InputText::Scan("host=h dbname=d").HasSecret());
}

}  // namespace
}  // namespace veltrane::pg
