/*
 * Exercises the connection-URL reader, the host:port splitter and the IP-literal check by
 * comparing parsed parts and whole error messages. The ReadUrl cases trace how text is split into
 * user information, host list, path, query and fragment. They also show which parts are decoded
 * and which are kept as written. The failure cases pin down the exact messages, including those
 * that mask text which may be part of a password. Because a changed message breaks an expectation
 * here, any change to error wording has to be made in both places.
 */
#include "lib/pg/url.h"

#include <gtest/gtest.h>

#include "lib/pg/password_mask.h"

namespace veltrane::pg {
namespace {

// Each part gets its own decoding. User information and path are percent-decoded, and the query is
// form-decoded, so '+' becomes a space. The host list is kept byte for byte, brackets included.
TEST(ReadUrlTest, SplitsTheParts) {
  Result<Url> url =
      ReadUrl("postgres://j%40ck:p%2Fss%3Aw@h1:5432,[::1]:5433,h3/my%20db?a=1&b=x+y%26z#frag");
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(url->scheme, "postgres");
  EXPECT_TRUE(url->has_user_info);
  EXPECT_EQ(url->user, "j@ck");
  EXPECT_EQ(url->password, "p/ss:w");
  EXPECT_EQ(url->hosts, "h1:5432,[::1]:5433,h3");
  EXPECT_EQ(url->path, "/my db");
  ASSERT_EQ(url->query.size(), 2u);
  EXPECT_EQ(url->query[0].first, "a");
  EXPECT_EQ(url->query[0].second, "1");
  EXPECT_EQ(url->query[1].first, "b");
  EXPECT_EQ(url->query[1].second, "x y&z");
  EXPECT_EQ(url->fragment, "frag");
}

// The user information runs up to the last '@', so "u:p@ss@host" gives password "p@ss". A missing
// ':' leaves the password absent, while "u:" gives an empty one. Text with no '@' at all clears
// has_user_info.
TEST(ReadUrlTest, UserInfoEndsAtTheLastAtSign) {
  Result<Url> url = ReadUrl("postgresql://u:p@ss@host");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->user, "u");
  EXPECT_EQ(url->password, "p@ss");
  EXPECT_EQ(url->hosts, "host");

  url = ReadUrl("postgresql://u@host");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->user, "u");
  EXPECT_FALSE(url->password.has_value());

  url = ReadUrl("postgresql://u:@host");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->password, "");

  url = ReadUrl("postgresql://host");
  ASSERT_TRUE(url.has_value());
  EXPECT_FALSE(url->has_user_info);
}

// ReadUrl accepts an empty host list, hosts with and without ports, a bare IPv6 address, and an
// empty port. It also accepts port 99999 and "a:b:5432", although SplitHostPort rejects that same
// item below.
TEST(ReadUrlTest, AcceptsHostListsWithAndWithoutPorts) {
  for (std::string_view text : {
           "postgres://",
           "postgres:///db",
           "postgres://h1:5432,h2/db",
           "postgres://h1,h2:5433",
           "postgres://::1/db",
           "postgres://[::1]/db",
           "postgres://[::1]:5432,127.0.0.1:5433/db",
           "postgres://h:/db",
           "postgres://a:b:5432/db",
           "postgres://h:99999/db",
       }) {
    // The streamed message is evaluated only when the expectation fails, so error() is never
    // called on a successful result.
    EXPECT_TRUE(ReadUrl(text).has_value()) << text << ": " << ReadUrl(text).error().Message();
  }
}

// Port errors quote from the colon when one is present (":abc"), or the bytes after ']' otherwise.
// Host names are not percent-decoded, so '%' there is an invalid character. Escape errors in the
// path quote the bad escape. Errors in user information and query quote nothing at all.
TEST(ReadUrlTest, RejectsMalformedUrls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"postgres://u:pw@host:abc/db", R"(invalid port ":abc" after host)"},
      {"postgres://h1:5x,h2/db", R"(invalid port ":5x" after host)"},
      {"postgres://[::1]x/db", R"(invalid port "x" after host)"},
      {"postgres://[::1/db", "missing ']' in host"},
      {"postgres://my host/db", R"(invalid character " " in host name)"},
      {"postgres://h%2F/db", R"(invalid character "%" in host name)"},
      {"postgres://h/d%zzb", R"(invalid URL escape "%zz")"},
      {"postgres://h/db%4", R"(invalid URL escape "%4")"},
      {"postgres://h/db?user=a@b&x=%zz", "invalid percent-encoding in query"},
      // An '@' after the host part: what the reader took for host and path may be pieces
      // of a password, so they are quoted masked.
      {"postgres://u:s3:cr/et@h/db", R"(invalid port "xxxxx" after host)"},
      {"postgres://u:s3:cr?et@h/db", R"(invalid port "xxxxx" after host)"},
      {"postgres://u:s3 c/et@h/db", R"(invalid character "xxxxx" in host name)"},
      {"postgres://u:1/s3%zz@h/db", R"(invalid URL escape "xxxxx")"},
      {"postgres://h:x/db?user=a@b", R"(invalid port ":xxxxx" after host)"},
      {"postgres://u:p@s3 c/et@h/db", R"(invalid character "xxxxx" in host name)"},
      {"postgres://u:p@s3:cr/et@h/db", R"(invalid port "xxxxx" after host)"},
      {"postgres://u:s%zzecret@h/db", "invalid percent-encoding in user information"},
      {"postgres://u%g:s@h/db", "invalid percent-encoding in user information"},
      {"postgres://h/db?password=s%zzecret", "invalid percent-encoding in query"},
      {"postgres://h/db\n", "invalid control character in URL"},
      {"postgres:/h/db", "missing scheme"},
  };
  // Each message is compared whole, so any change in wording or quoting must be reflected here.
  for (const auto& [text, message] : cases) {
    Result<Url> url = ReadUrl(InputText::Scan(text));
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_EQ(url.error().Message(), message);
  }
}

// Brackets are stripped from an IPv6 host, and an empty host or empty port is accepted. Every
// error is prefixed with "address <item>: ". More than one colon outside brackets, brackets
// without a following port, and a stray '[' or ']' are all rejected.
TEST(SplitHostPortTest, SplitsOrExplains) {
  const std::tuple<std::string_view, std::string_view, std::string_view> ok[] = {
      {"h:5432", "h", "5432"},
      {"[::1]:5432", "::1", "5432"},
      {"h:", "h", ""},
      {":5432", "", "5432"},
  };
  for (const auto& [item, host, port] : ok) {
    Result<HostPort> hp = SplitHostPort(item);
    ASSERT_TRUE(hp.has_value()) << item << ": " << hp.error().Message();
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->port, port);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"a:b:5432", "address a:b:5432: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:5", "address [::1]x:5: missing port in address"},
      {"[::1]:5:6", "address [::1]:5:6: too many colons in address"},
      {"[::1:5", "address [::1:5: missing ']' in address"},
      {"h[:5", "address h[:5: unexpected '[' in address"},
      {"h]:5", "address h]:5: unexpected ']' in address"},
  };
  for (const auto& [item, message] : bad) {
    Result<HostPort> hp = SplitHostPort(item);
    ASSERT_FALSE(hp.has_value()) << item;
    EXPECT_EQ(hp.error().Message(), message);
  }
}

TEST(IsIpAddressTest, KnowsLiterals) {
  for (std::string_view ip : {"127.0.0.1", "::1", "fe80::1", "::ffff:10.0.0.1", "2001:db8::"}) {
    EXPECT_TRUE(IsIpAddress(ip)) << ip;
  }
  for (std::string_view name : {"localhost", "db.example", "[::1]", "1.2.3", "01.2.3.4", ""}) {
    EXPECT_FALSE(IsIpAddress(name)) << name;
  }
}

}  // namespace
}  // namespace veltrane::pg
