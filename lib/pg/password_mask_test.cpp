#include "lib/pg/password_mask.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/pg/conn_string.h"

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

// Passwords for the property below: marker characters, which mean nothing to either reader,
// with at most two other characters between them, so every piece of three or more
// characters holds a marker. The same string with every marker swapped for another parses
// the same way; a message that changes with the swap shows a piece of the password.
struct Password {
  std::string text;
  std::string swapped;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}

  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  template <typename T, std::size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[Below(N)];
  }

  Password MakePassword(bool with_ampersand) {
    static constexpr std::array<std::string_view, 17> kOdd = {"@", ":", "/",  "?",        "#",  "%",
                                                              "=", "'", "\\", " ",        "\t", "&",
                                                              "+", ",", "\"", "\xc3\xa9", "4"};
    Password p;
    auto odd_run = [&] {
      for (std::size_t n = Below(3); n > 0; --n) {
        std::string_view odd = Pick(kOdd);
        if (!with_ampersand && odd == "&") odd = "@";
        p.text += odd;
        p.swapped += odd;
      }
    };
    odd_run();
    for (std::size_t markers = 1 + Below(6); markers > 0; --markers) {
      AddMarker(p);
      odd_run();
    }
    return p;
  }

 private:
  std::uint64_t Next() {  // splitmix64: the same sequence on every platform
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  void AddMarker(Password& p) {
    // Upper case letters past "F" (no hex digit, no keyword) and letters outside ASCII.
    static constexpr std::array<std::string_view, 4> kWide = {"\xd0\xb6", "\xce\xbb", "\xc3\xb8",
                                                              "\xc3\x9f"};
    if (Below(4) == 0) {
      const std::size_t i = Below(kWide.size());
      p.text += kWide[i];
      p.swapped += kWide[(i + 1 + Below(kWide.size() - 1)) % kWide.size()];
    } else {
      const std::size_t i = Below(20);
      p.text += static_cast<char>('G' + i);
      p.swapped += static_cast<char>('G' + (i + 1 + Below(19)) % 20);
    }
  }

  std::uint64_t state_;
};

std::string KeywordValueEscaped(std::string_view password, bool quoted) {
  std::string out;
  for (char c : password) {
    if (c == '\\' || c == '\'' || (!quoted && (c == ' ' || c == '\t'))) out += '\\';
    out += c;
  }
  return quoted ? "'" + out + "'" : out;
}

std::string PercentEncoded(std::string_view password, bool form) {
  std::string out;
  for (unsigned char c : password) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A connection string around a password: where the password is written, and the string
// with the password put in by `write`.
struct Fixture {
  std::function<std::string(std::string_view password)> write;
  // Where the keyword or the "user:" before the password begins, and where the written
  // password ends.
  std::size_t password_begin = 0;
  std::size_t password_end = 0;
  // A password of the user information is one only with its closing "@".
  bool needs_closing_at = false;
};

// Settings that make a later step of the parse fail, or nothing.
constexpr std::array<std::string_view, 15> kBreakers = {
    "",
    "sslmode=bogus",
    "port=abc",
    "port=0",
    "port=99999",
    "connect_timeout=x",
    "connect_timeout=-1",
    "pool_max_conns=0",
    "pool_min_conns=x",
    "pool_max_conn_lifetime=1",
    "target_session_attrs=bogus",
    "service=nope",
    "statement_cache_capacity=x",
    "default_query_exec_mode=x",
    "servicefile=/nonexistent/svc service=x",
};

Fixture MakeKeywordValueFixture(Generator& gen, const Password& password) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "password=", "sslpassword=", "password =", "password= ", "password\t=\t", "password = "};
  const bool quoted = gen.Below(2) == 0;
  std::string before = gen.Below(2) == 0 ? "host=h user=u " : "";
  std::string breaker(gen.Pick(kBreakers));
  std::string after = " dbname=d";
  if (gen.Below(2) == 0) {
    before += breaker.empty() ? "" : breaker + " ";
  } else if (!breaker.empty()) {
    after += " " + breaker;
  }
  Fixture f;
  f.password_begin = before.size();
  before += gen.Pick(kKeys);
  f.write = [=](std::string_view pw) { return before + KeywordValueEscaped(pw, quoted) + after; };
  f.password_end = f.write(password.text).size() - after.size();
  return f;
}

Fixture MakeUrlFixture(Generator& gen, const Password& password) {
  static constexpr std::array<std::string_view, 4> kHosts = {"h", "h:5432", "h1:5432,h2:5433",
                                                             "h:abc"};
  static constexpr std::array<std::string_view, 5> kNames = {
      "password", "sslpassword", "pass%77ord", "%70assword", "ssl%70assword"};
  std::string breaker(gen.Pick(kBreakers));
  for (char& c : breaker) c = c == ' ' ? '&' : c;
  const std::string hosts(gen.Pick(kHosts));
  std::string before = gen.Below(2) == 0 ? "postgres://" : "postgresql://";
  std::string after;
  std::function<std::string(std::string_view)> encode = [](std::string_view pw) {
    return std::string(pw);
  };
  std::size_t begin = 0;
  switch (gen.Below(4)) {
    case 0:  // in the user information, as typed
      begin = before.size();
      before += "u:";
      after = "@" + hosts + "/db" + (breaker.empty() ? "" : "?" + breaker);
      break;
    case 1:  // in the user information, percent-encoded
      begin = before.size();
      before += "u:";
      after = "@" + hosts + "/db" + (breaker.empty() ? "" : "?" + breaker);
      encode = [](std::string_view pw) { return PercentEncoded(pw, false); };
      break;
    default: {  // a query parameter, as typed or form-encoded
      before += (gen.Below(2) == 0 ? "u@" : "") + hosts + "/db?";
      const bool breaker_first = gen.Below(2) == 0;
      if (!breaker.empty() && breaker_first) before += breaker + "&";
      begin = before.size();
      before += std::string(gen.Pick(kNames)) + "=";
      after = breaker.empty() || breaker_first ? "&application_name=a" : "&" + breaker;
      if (gen.Below(2) == 0) encode = [](std::string_view pw) { return PercentEncoded(pw, true); };
      break;
    }
  }
  Fixture f;
  f.write = [=](std::string_view pw) { return before + encode(pw) + after; };
  f.password_begin = begin;
  f.needs_closing_at = before.ends_with("u:");
  f.password_end = f.write(password.text).size() - after.size();
  return f;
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
  Generator gen(20261214);
  std::size_t checked = 0;
  for (int round = 0; round < 600; ++round) {
    const bool url = round % 2 == 1;
    const Password password = gen.MakePassword(/*with_ampersand=*/!url);
    const Fixture fixture =
        url ? MakeUrlFixture(gen, password) : MakeKeywordValueFixture(gen, password);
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
      ASSERT_EQ(outcome, Outcome(b)) << "connection string: " << a;
      ++checked;
    }
  }
  EXPECT_GT(checked, 10000u);
}

}  // namespace
}  // namespace veltrane::pg
