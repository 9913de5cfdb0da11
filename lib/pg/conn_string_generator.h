#pragma once

// Generated connection strings around passwords, for the masking properties of the unit tests
// and of the built binary: the same string written once with a password and once with every
// letter of that password swapped for another letter of the same case. The swap changes no
// parse (a letter means nothing to either reader: hex letters stay hex letters, the rest stay
// the rest), so a message that changes with it shows a piece of the password or masks a word
// that is not one.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veltrane::pg::testing {

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}

  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  template <typename T, std::size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[Below(N)];
  }

 private:
  std::uint64_t Next() {  // splitmix64: the same sequence on every platform
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  std::uint64_t state_;
};

struct Password {
  std::string text;
  std::string swapped;  // every letter swapped for another letter of the same case
};

// Characters a password may not hold where it is written as it is typed, for readings that no
// rule can tell from a password: a raw "&" in a URL query, a raw blank in an unquoted value.
inline constexpr std::string_view kNoUrlQueryRaw = "& \t\n";
inline constexpr std::string_view kNoUnquotedRaw = " \t\n";

// A password of letters (of both cases, ASCII and not) with runs of up to two odd characters
// around them; none of the characters of `excluded`.
inline Password MakePassword(Generator& gen, std::string_view excluded = {}) {
  static constexpr std::array<std::string_view, 17> kOdd = {
      "@", ":", "/", "?", "#", "%", "=", "'", "\\", " ", "\t", "\n", "&", "+", ",", "\"", "4"};
  // Letters that swap among themselves: hex letters stay hex letters so that "%4a" stays an
  // escape; letters outside ASCII keep their length in bytes.
  static constexpr std::array<std::string_view, 4> kAscii = {"abcdef", "ghijklmnopqrstuvwxyz",
                                                             "ABCDEF", "GHIJKLMNOPQRSTUVWXYZ"};
  static constexpr std::array<std::string_view, 5> kWideLower = {"\xd0\xb6", "\xce\xbb", "\xc3\xb8",
                                                                 "\xc3\x9f", "\xc3\xa9"};
  static constexpr std::array<std::string_view, 3> kWideUpper = {"\xd0\x96", "\xce\x9b",
                                                                 "\xc3\x98"};
  Password p;
  auto odd_run = [&] {
    for (std::size_t n = gen.Below(3); n > 0; --n) {
      const std::string_view odd = gen.Pick(kOdd);
      if (odd.find_first_of(excluded) != std::string_view::npos) continue;
      p.text += odd;
      p.swapped += odd;
    }
  };
  auto wide = [&](const auto& set) {
    const std::size_t i = gen.Below(set.size());
    p.text += set[i];
    p.swapped += set[(i + 1 + gen.Below(set.size() - 1)) % set.size()];
  };
  odd_run();
  for (std::size_t letters = 1 + gen.Below(6); letters > 0; --letters) {
    switch (gen.Below(6)) {
      case 4:
        wide(kWideLower);
        break;
      case 5:
        wide(kWideUpper);
        break;
      default: {
        const std::string_view set = gen.Pick(kAscii);
        const std::size_t i = gen.Below(set.size());
        p.text += set[i];
        p.swapped += set[(i + 1 + gen.Below(set.size() - 1)) % set.size()];
      }
    }
    odd_run();
  }
  return p;
}

// As an unquoted or a quoted keyword/value value.
inline std::string KeywordValueEscaped(std::string_view password, bool quoted) {
  std::string out;
  for (char c : password) {
    if (c == '\\' || c == '\'' || (!quoted && kNoUnquotedRaw.find(c) != std::string_view::npos)) {
      out += '\\';
    }
    out += c;
  }
  return quoted ? "'" + out + "'" : out;
}

inline std::string PercentEncoded(std::string_view password, bool form) {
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

// A connection string around a password.
struct Fixture {
  std::function<std::string(std::string_view password)> write;
  // Where the keyword or the "user:" before the password begins, and where the written
  // password ends; both 0 when the password stands in a service file.
  std::size_t password_begin = 0;
  std::size_t password_end = 0;
  // A password of the user information is one only with its closing "@".
  bool needs_closing_at = false;
  // Where a URL's host part ends (0 for keyword/value text): a change before it may name a host.
  std::size_t authority_end = 0;
  bool authority_end_from_end = false;  // until Finish
  // The contents of the service file "x" holding the password, when it stands there.
  std::function<std::string(std::string_view password)> service_file;
  // Characters the password may not hold here.
  std::string_view excluded;
  // In a URL's user information as typed, an "@" then "?" and "=" in the password reads as a
  // query value after the host part: there it may not hold both "@" and "=".
  bool raw_user_info = false;
};

// Where the strings point: hosts of a URL's host part, the text that begins a keyword/value
// string, and the user of a URL's user information.
struct Places {
  std::array<std::string_view, 4> url_hosts;  // the last one has a port that does not parse
  std::string_view keyword_value_prefix;
  std::string_view url_user;
};

inline constexpr Places kNamedHosts = {
    {"h", "h:5432", "h1:5432,h2:5433", "h:abc"}, "host=h user=u ", "u"};

// Settings that make a later step of the parse fail, or nothing.
inline constexpr std::array<std::string_view, 17> kBreakers = {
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
    "pool_max_conn_lifetime=1day",
    "target_session_attrs=bogus",
    "service=nope",
    "statement_cache_capacity=x",
    "default_query_exec_mode=x",
    "servicefile=/nonexistent/svc service=x",
    "application_name=job@cron",
};

// Ways to write the keyword before a keyword/value password.
inline constexpr std::array<std::string_view, 8> kPasswordKeys = {
    "password=",     "sslpassword=", "password =",    "password= ",
    "password\t=\t", "password = ",  "password\n=\n", "password\\t=\\t"};

inline Fixture MakeKeywordValueFixture(Generator& gen, const Places& places) {
  const bool quoted = gen.OneIn(2);
  std::string before = gen.OneIn(2) ? std::string(places.keyword_value_prefix) : "";
  std::string breaker(gen.Pick(kBreakers));
  std::string after = " dbname=d";
  if (gen.OneIn(2)) {
    before += breaker.empty() ? "" : breaker + " ";
  } else if (!breaker.empty()) {
    after += " " + breaker;
  }
  Fixture f;
  f.password_begin = before.size();
  before += gen.Pick(kPasswordKeys);
  f.write = [=](std::string_view pw) { return before + KeywordValueEscaped(pw, quoted) + after; };
  f.password_end = after.size();  // counted from the end, see Finish
  return f;
}

inline Fixture MakeUrlFixture(Generator& gen, const Places& places) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "password", "sslpassword", "pass%77ord", "%70assword", "ssl%70assword"};
  std::string breaker(gen.Pick(kBreakers));
  for (char& c : breaker) c = c == ' ' ? '&' : c;
  const std::string hosts(gen.Pick(places.url_hosts));
  std::string before = gen.OneIn(2) ? "postgres://" : "postgresql://";
  std::string after;
  std::function<std::string(std::string_view)> encode = [](std::string_view pw) {
    return std::string(pw);
  };
  Fixture f;
  switch (gen.Below(4)) {
    case 0:  // in the user information, as typed
    case 1:  // in the user information, percent-encoded
      f.password_begin = before.size();
      before += std::string(places.url_user) + ":";
      after = "@" + hosts + "/db" + (breaker.empty() ? "" : "?" + breaker);
      f.needs_closing_at = true;
      f.authority_end = after.size() - 1 - hosts.size();
      f.authority_end_from_end = true;
      if (gen.OneIn(2)) {
        encode = [](std::string_view pw) { return PercentEncoded(pw, false); };
      } else {
        f.raw_user_info = true;
      }
      break;
    default: {  // a query parameter, as typed or form-encoded
      before += (gen.OneIn(2) ? std::string(places.url_user) + "@" : "") + hosts;
      f.authority_end = before.size();
      before += "/db?";
      const bool breaker_first = gen.OneIn(2);
      if (!breaker.empty() && breaker_first) before += breaker + "&";
      f.password_begin = before.size();
      before += std::string(gen.Pick(kNames)) + "=";
      after = breaker.empty() || breaker_first ? "&application_name=a" : "&" + breaker;
      if (gen.OneIn(2)) {
        encode = [](std::string_view pw) { return PercentEncoded(pw, true); };
      } else {
        f.excluded = kNoUrlQueryRaw;
      }
      break;
    }
  }
  f.write = [=](std::string_view pw) { return before + encode(pw) + after; };
  f.password_end = after.size();  // counted from the end, see Finish
  return f;
}

// A password written where another value is expected, inside that value, as typed.
inline Fixture MakeMisplacedFixture(Generator& gen, const Places& places, bool url) {
  static constexpr std::array<std::string_view, 6> kKeywordValue = {
      "port='1 ",
      "dbname='d ",
      "connect_timeout='10 ",
      "x=password=password=y port='1 ",
      "application_name='a ",
      "user='u "};
  static constexpr std::array<std::string_view, 5> kUrl = {
      "/db?connect_timeout=10 ", "/db?connect_timeout=10;", "/db?application_name=a ", "/d ",
      "/db?sslmode=require&user=u "};
  Fixture f;
  std::string before;
  std::string after;
  if (url) {
    before = "postgres://" + std::string(places.url_user) + "@" +
             std::string(places.url_hosts[gen.Below(3)]);
    f.authority_end = before.size();
    before += gen.Pick(kUrl);
    after = gen.OneIn(2) ? "" : "&sslmode=bogus";
  } else {
    before = gen.OneIn(2) ? std::string(places.keyword_value_prefix) : "";
    before += gen.Pick(kKeywordValue);
    after = gen.OneIn(2) ? "'" : "' sslmode=bogus";
  }
  f.password_begin = before.size();
  before += gen.Pick(kPasswordKeys);
  if (url) {
    f.write = [=](std::string_view pw) { return before + std::string(pw) + after; };
    f.excluded = kNoUrlQueryRaw;
  } else {
    f.write = [=](std::string_view pw) { return before + KeywordValueEscaped(pw, false) + after; };
  }
  f.password_end = after.size();
  return f;
}

// A password that the fixture can hold.
inline Password MakePasswordFor(Generator& gen, const Fixture& f) {
  while (true) {
    Password p = MakePassword(gen, f.excluded);
    if (!f.raw_user_info || p.text.find('@') == std::string::npos ||
        p.text.find('=') == std::string::npos) {
      return p;
    }
  }
}

// Completes a fixture made above for the password it will be written with: the positions
// after the password were left counted from the end of the string.
inline void Finish(Fixture& f, const Password& password) {
  const std::size_t size = f.write(password.text).size();
  f.password_end = size - f.password_end;
  if (f.authority_end_from_end) f.authority_end = size - f.authority_end;
  f.authority_end_from_end = false;
}

}  // namespace veltrane::pg::testing
