#include "lib/pg/password_mask.h"

#include <gtest/gtest.h>

namespace veltrane::pg {
namespace {

TEST(MaskConnStringTest, MasksAsDocumented) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"host=a port=5", "host=a port=5"},
      {"host=a password=secret sslmode=x", "host=a password=xxxxx sslmode=x"},
      {"host=a password='se cret' sslmode=x", "host=a password=xxxxx sslmode=x"},
      {"password=", "password=xxxxx"},
      {"host=a sslpassword=phrase", "host=a sslpassword=xxxxx"},
      // A tab does not end the run that the plain pattern masks.
      {"password=abc\tport=5 x=1", "password=xxxxx x=1"},
      {"password='abc'def x=1", "password=xxxxx x=1"},
      // A URL the reader accepts is written out again.
      {"postgres://jack:secret@localhost:5432/db?sslmode=bad",
       "postgres://jack:xxxxx@localhost:5432/db?sslmode=bad"},
      {"postgres://h/db?password=secret", "postgres://h/db?password=xxxxx"},
      // A URL the reader refuses gets the patterns.
      {"postgres://jack:secret@localhost:abc/db", "postgres://jack:xxxxxx@localhost:abc/db"},
      {"postgres://h:abc/db?password=secret&x=1", "postgres://h:abc/db?password=xxxxx"},
      // The last pattern reaches back to the scheme when the user has no password.
      {"postgres://jack@localhost:abc/db", "postgres:xxxxxx@localhost:abc/db"},
      {"user=a:b@c host=x", "user=a:xxxxxx@c host=x"},
      {"a:b:c@d", "a:b:xxxxxx@d"},
      {":@", ":@"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(MaskConnString(text), masked) << text;
}

// Ways of writing a password that the patterns alone would leave partly visible.
TEST(MaskConnStringTest, LeavesNoPartOfAPasswordVisible) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"password = s3cret sslmode=x", "password = xxxxx sslmode=x"},
      {"password='it\\'s s3cret' sslmode=x", "password=xxxxx sslmode=x"},
      {"password=a\\ s3cret sslmode=x", "password=xxxxx sslmode=x"},
      {"password= s3cret sslmode=x", "password=xxxxx xxxxx sslmode=x"},
      {"host=a password='ab s3cret", "host=a password=xxxxx"},
      {"host=a password=ab\\ s3cret\\", "host=a password=xxxxx"},
      {"postgres://u:a:s3cret@h:abc/db", "postgres://u:xxxxxx@h:abc/db"},
      {"postgres://u:a@s3cret@h:abc/db", "postgres://u:xxxxxx@h:abc/db"},
      // Delimiters that were not percent-encoded split the reader's host part inside the
      // password.
      {"postgres://u:a:s3/cret@h/db", "postgres://u:xxxxxx@h/db"},
      {"postgres://u:s3:c?ret@h:5432/db", "postgres://u:xxxxxx@h:5432/db"},
      {"postgres://u:s3:c#ret@h:5432/db", "postgres://u:xxxxxx@h:5432/db"},
  };
  for (const auto& [text, masked] : cases) {
    std::string got = MaskConnString(text);
    EXPECT_EQ(got, masked) << text;
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace veltrane::pg
