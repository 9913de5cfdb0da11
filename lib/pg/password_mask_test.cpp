#include "lib/pg/password_mask.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/pg/conn_string.h"
#include "lib/pg/conn_string_generator.h"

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
      {"postgres://jack@h/db", "postgres://jack@h/db"},
      {"postgres://jack:@h/db", "postgres://jack:xxxxx@h/db"},
      {"postgres://:p%40ss@h", "postgres://:xxxxx@h"},
      {"postgresql://h/db?password=secret&sslpassword=phrase&pass%77ord=other&x=password",
       "postgresql://h/db?password=xxxxx&sslpassword=xxxxx&pass%77ord=xxxxx&x=password"},
      {"postgres://h/db?a=1&&b=2", "postgres://h/db?a=1&&b=2"},
      // A "#" typed where "&" was meant leaves a password in the fragment.
      {"postgres://h/db?a=1#password=frag", "postgres://h/db?a=1#password=xxxxx"},
      {"postgres://h/db?", "postgres://h/db?"},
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
      // Keywords the reader never reached, or read with blanks around "=".
      {"host=db user=app =oops password = s3cret", "host=db user=app =oops password = xxxxx"},
      {"=x password='a\\' s3cret'", "=x password=xxxxx"},
      {"=x sslpassword\t=\t's3\\\\' cret", "=x sslpassword\t=\txxxxx cret"},
      {"=x password='s3\\\\\\' cret' port=5", "=x password=xxxxx port=5"},
      // Query names and values as the reader decodes them, wherever the reader stopped.
      {"postgres://h:x/db?pass%77ord=s3cret", "postgres://h:x/db?pass%77ord=xxxxx"},
      {"postgres://h:x/db?a=1&ssl%70assword=s3cret&b=2",
       "postgres://h:x/db?a=1&ssl%70assword=xxxxx&b=2"},
      {"postgres://h:x/db?password=a+s3cret", "postgres://h:x/db?password=xxxxx"},
      {"postgres://h/db?password=s3#cret", "postgres://h/db?password=xxxxx"},
      {"postgres://h/db?pass%77ord=s3#cret&x=1", "postgres://h/db?pass%77ord=xxxxx&x=1"},
      // A user:password@ part that the reader took for host, port, path, query or fragment.
      {"postgres://u:12/s3cret@h/db?sslmode=x", "postgres://u:xxxxxx@h/db?sslmode=x"},
      {"postgres://u:p@s3cret@h/", "postgres://u:xxxxx@h/"},
      {"postgres://u:p@s3/cret@h/", "postgres://u:xxxxxx@h/"},
      {"postgres://u:p#s3cret@h", "postgres://u:xxxxxx@h"},
      {"postgres://u:p?s3cret@h", "postgres://u:xxxxxx@h"},
      {"postgres://u:p?password=s3cret@h", "postgres://u:xxxxxx"},
      // A URL behind a stray character is keyword/value text.
      {" postgres://u:a:s3cret@h/db", " postgres://u:xxxxxx@h/db"},
  };
  for (const auto& [text, masked] : cases) {
    std::string got = MaskConnString(text);
    EXPECT_EQ(got, masked) << text;
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << text;
  }
}

// Every message of the outcome, causes included.
std::string Outcome(std::string_view conn_string) {
  Environment env;
  env.get_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  env.user = Environment::User{"osuser", "/nonexistent/home"};
  env.path_exists = [](const std::string&) { return false; };
  env.processors = 2;
  Result<PoolConfig> config = ParseConfig(conn_string, env);
  if (config) return "<parsed>";
  std::string out;
  for (const Error* e = &config.error(); e != nullptr; e = e->Cause()) out += e->Message() + "\n";
  return out;
}

TEST(MaskConnStringTest, NoPieceOfAPasswordReachesAParseMessage) {
  using namespace testing;
  Generator gen(20261214);
  std::size_t checked = 0;
  std::size_t failures = 0;
  for (int round = 0; round < 1200; ++round) {
    const bool url = round % 2 == 1;
    Fixture fixture = round % 4 < 2 ? (url ? MakeUrlFixture(gen, kNamedHosts)
                                           : MakeKeywordValueFixture(gen, kNamedHosts))
                                    : MakeMisplacedFixture(gen, kNamedHosts, url);
    const Password password = MakePasswordFor(gen, fixture);
    Finish(fixture, password);
    const std::string text = fixture.write(password.text);
    const std::string other = fixture.write(password.swapped);
    ASSERT_EQ(text.size(), other.size());
    // The unbroken string, cut after every byte, and with a stray character outside the
    // password and the URL scheme.
    std::vector<std::pair<std::string, std::string>> variants = {{text, other}};
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      if (fixture.needs_closing_at && cut > fixture.password_begin && cut <= fixture.password_end) {
        continue;
      }
      variants.emplace_back(text.substr(0, cut), other.substr(0, cut));
    }
    static constexpr std::array<std::string_view, 10> kStray = {"=", "'", "\\", " ", "\"",
                                                                "@", "?", "#",  "&", "%"};
    for (std::size_t at = 0; at <= text.size(); ++at) {
      if (at >= fixture.password_begin && at <= fixture.password_end) continue;
      if (url && at > 0 && at < text.find("//") + 2) continue;  // no longer a URL at all
      const std::string_view stray = gen.Pick(kStray);
      variants.emplace_back(std::string(text).insert(at, stray),
                            std::string(other).insert(at, stray));
    }
    for (const auto& [a, b] : variants) {
      const std::string outcome = Outcome(a);
      const std::string swapped = Outcome(b);
      if (outcome != swapped && ++failures <= 30) {
        ADD_FAILURE() << "connection string: " << a << "\n"
                      << outcome << "---- swapped: " << b << "\n"
                      << swapped;
      }
      ++checked;
    }
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(checked, 10000u);
}

}  // namespace
}  // namespace veltrane::pg
