/*
 * Tests the cloud-name check three ways: every letter-case spelling of the three names is accepted
 * as the lower-case name; near misses are refused with the lower-cased input in the message,
 * untrimmed; and inputs shaped like connection strings have their passwords masked.
 */
#include "cmd/internal/db_cleanup/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace veltrane::db_cleanup {
namespace {

using namespace std::string_literals;

TEST(SanitizeCloudStringTest, AcceptsExactlyTheThreeNamesInAnyLetterCase) {
  int accepted = 0;
  for (std::string name : {"aws", "gcp", "azure"}) {
    // Each bit of mask upper-cases one letter, so a name of n letters has 2^n spellings: 8 each
    // for aws and gcp, 32 for azure, 48 in all.
    for (unsigned mask = 0; mask < (1u << name.size()); ++mask) {
      std::string typed = name;
      for (std::size_t i = 0; i < typed.size(); ++i) {
        // Subtracting 'a' and adding 'A' upper-cases a letter here because the three names are
        // lower-case ASCII.
        if (mask & (1u << i)) typed[i] = static_cast<char>(typed[i] - 'a' + 'A');
      }
      auto result = SanitizeCloudString(typed);
      ASSERT_TRUE(result.has_value()) << typed;
      EXPECT_EQ(*result, name);
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 48);
}

TEST(SanitizeCloudStringTest, RefusesWithTheLowerCasedInputVerbatim) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", " is not a valid cloud"},
      {" aws", " aws is not a valid cloud"},
      {"aws ", "aws  is not a valid cloud"},
      {"aws\t", "aws\t is not a valid cloud"},
      {"aws\n", "aws\n is not a valid cloud"},
      {"aws\0"s, "aws\0 is not a valid cloud"s},
      {"aw", "aw is not a valid cloud"},
      {"awss", "awss is not a valid cloud"},
      {"azur", "azur is not a valid cloud"},
      {"azuree", "azuree is not a valid cloud"},
      {"GCPX", "gcpx is not a valid cloud"},
      {"cloud", "cloud is not a valid cloud"},
      {"az", "az is not a valid cloud"},
      {"\u212AWS", "kws is not a valid cloud"},
      {"\u0130AWS", "iaws is not a valid cloud"},
      {"aw\u017F", "aw\u017F is not a valid cloud"},
      {"\u00C5WS", "\u00E5ws is not a valid cloud"},
      {"AWS\xFF", "aws\uFFFD is not a valid cloud"},
      {"aws\xE2\x84", "aws\uFFFD\uFFFD is not a valid cloud"},
  };
  for (const Case& c : cases) {
    auto result = SanitizeCloudString(c.input);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().Message(), c.message);
    // A refusal carries only its message, with no cause.
    EXPECT_EQ(result.error().Cause(), nullptr);
  }
}

TEST(SanitizeCloudStringTest, RefusesWithThePasswordsOfTheLowerCasedInputMasked) {
  // The keywords and scheme appear lower-cased, and the mask hides the password's length: the six
  // characters of Secr3t show as five x's.
  for (auto [input, message] : {
           std::pair{"POSTGRES://U:Secr3t@H/DB", "postgres://u:xxxxx@h/db is not a valid cloud"},
           std::pair{"HOST=H PASSWORD=Secr3t", "host=h password=xxxxx is not a valid cloud"},
       }) {
    auto result = SanitizeCloudString(input);
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error().Message(), message);
  }
}

}  // namespace
}  // namespace veltrane::db_cleanup
