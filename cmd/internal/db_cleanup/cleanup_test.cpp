/*
 * Checks what QuoteIdentifier makes of each name and whether IsSafeQuotedName then admits it, over
 * letter case, punctuation, blanks, a non-ASCII letter, an embedded quote, a NUL byte, a trailing
 * line feed and the empty name.
 */
#include "cmd/internal/db_cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::db_cleanup {
namespace {

using namespace std::string_literals;

TEST(TableNameTest, QuotingAndTheNameCheck) {
  struct Case {
    std::string name;
    std::string quoted;
    bool safe;
  };
  // The s suffix keeps the NUL in "aws\0x"; quoting drops it, so the result passes the check. The
  // doubled quote is refused.
  const Case cases[] = {
      {"aws_ec2_instances", "\"aws_ec2_instances\"", true},
      {"aws_Mixed_CASE_9", "\"aws_Mixed_CASE_9\"", true},
      {"aws-x", "\"aws-x\"", false},
      {"aws x", "\"aws x\"", false},
      {"aws.x", "\"aws.x\"", false},
      {"aws_\u00e9", "\"aws_\u00e9\"", false},
      {"aws\"x", "\"aws\"\"x\"", false},
      {"aws\0x"s, "\"awsx\"", true},
      {"aws_x\n", "\"aws_x\n\"", false},
      {"", "\"\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteIdentifier(c.name), c.quoted);
    EXPECT_EQ(IsSafeQuotedName(c.quoted), c.safe) << c.quoted;
  }
}

}  // namespace
}  // namespace veltrane::db_cleanup
