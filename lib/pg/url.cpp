#include "lib/pg/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "lib/pg/number.h"

namespace veltrane::pg {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and '+' as a space when `form`); nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (form && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first malformed escape of `s`, for a message.
std::string_view BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::string_view escape = s.substr(i, 3);
    if (escape.size() < 3 || HexValue(escape[1]) < 0 || HexValue(escape[2]) < 0) return escape;
  }
  return {};
}

bool IsHostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `text` quoted for a message, or nothing when it may hold a piece of a password.
std::string Shown(std::string_view text, bool may_hold_password) {
  return may_hold_password ? std::string() : " " + QuoteText(text);
}

// Each item of the host list may end in ":port"; the port, when there is one, must be
// digits. Addresses without brackets hold colons of their own and carry no port.
Status CheckHosts(std::string_view hosts, bool may_hold_password) {
  for (unsigned char c : hosts) {
    if (!IsHostChar(c)) {
      return Fail(fmt::format(
          "invalid character{} in host name",
          Shown(std::string_view(reinterpret_cast<const char*>(&c), 1), may_hold_password)));
    }
  }
  std::size_t start = 0;
  while (start <= hosts.size()) {
    std::size_t comma = hosts.find(',', start);
    if (comma == std::string_view::npos) comma = hosts.size();
    std::string_view item = hosts.substr(start, comma - start);
    start = comma + 1;
    std::string_view colon_port;
    if (!item.empty() && item[0] == '[') {
      std::size_t close = item.rfind(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      colon_port = item.substr(close + 1);
      if (!colon_port.empty() && colon_port[0] != ':') {
        return Fail(fmt::format("invalid port{} after host", Shown(colon_port, may_hold_password)));
      }
    } else if (std::size_t colon = item.rfind(':');
               colon != std::string_view::npos && !IsIpAddress(item)) {
      colon_port = item.substr(colon);
    }
    if (!colon_port.empty() && !AllDigits(colon_port.substr(1))) {
      return Fail(fmt::format("invalid port{} after host", Shown(colon_port, may_hold_password)));
    }
  }
  return {};
}

bool IsSecretParameter(std::string_view raw_key) {
  std::optional<std::string> key = PercentDecode(raw_key, true);
  return key && (*key == "password" || *key == "sslpassword");
}

}  // namespace

bool IsUrl(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

Result<Url> ReadUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  Url url;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text.substr(colon + 1, 2) != "//") {
    return Fail("missing scheme");
  }
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);

  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.has_query = true;
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) url.raw_path = std::string(rest.substr(slash));

  // An '@' after the host part may end a password holding '/', '?' or '#' that was not
  // percent-encoded: then the host part and the path may hold pieces of it.
  const bool may_hold_password =
      text.find('@', colon + 3 + authority.size()) != std::string_view::npos;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_user_info = true;
    std::string_view user_info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t sep = user_info.find(':');
    url.raw_user = std::string(user_info.substr(0, sep));
    std::optional<std::string> user = PercentDecode(url.raw_user, false);
    if (!user) return Fail("invalid percent-encoding in user information");
    url.user = std::move(*user);
    if (sep != std::string_view::npos) {
      url.password = PercentDecode(user_info.substr(sep + 1), false);
      if (!url.password) return Fail("invalid percent-encoding in user information");
    }
  }

  if (Status hosts = CheckHosts(authority, may_hold_password); !hosts) {
    return std::unexpected(hosts.error());
  }
  url.hosts = std::string(authority);

  std::optional<std::string> path = PercentDecode(url.raw_path, false);
  if (!path) {
    return Fail(
        fmt::format("invalid URL escape{}", Shown(BadEscape(url.raw_path), may_hold_password)));
  }
  url.path = std::move(*path);

  std::string_view query = url.raw_query;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::optional<std::string> key = PercentDecode(pair.substr(0, eq), true);
    std::optional<std::string> value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // The value may be a password: the message names neither.
    if (!key || !value) return Fail("invalid percent-encoding in query");
    url.query.emplace_back(std::move(*key), std::move(*value));
  }
  return url;
}

std::string RedactedUrl(const Url& url) {
  std::string out = url.scheme + "://";
  if (url.has_user_info) {
    out += url.raw_user;
    if (url.password) out += ":xxxxx";
    out += '@';
  }
  out += url.hosts;
  out += url.raw_path;
  if (url.has_query) {
    out += '?';
    std::string_view query = url.raw_query;
    bool first = true;
    while (true) {
      std::size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (!first) out += '&';
      first = false;
      std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && IsSecretParameter(pair.substr(0, eq))) {
        out.append(pair.substr(0, eq));
        out += "=xxxxx";
      } else {
        out.append(pair);
      }
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  }
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string DecodeLoosely(std::string_view s, bool form) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += form && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

bool IsIpAddress(std::string_view host) {
  std::string h(host);
  in6_addr addr6;
  in_addr addr4;
  return inet_pton(AF_INET, h.c_str(), &addr4) == 1 || inet_pton(AF_INET6, h.c_str(), &addr6) == 1;
}

Result<HostPort> SplitHostPort(std::string_view item) {
  auto fail = [item](std::string_view why) {
    return Fail(fmt::format("address {}: {}", item, why));
  };
  std::size_t last_colon = item.rfind(':');
  if (last_colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  std::size_t no_open_from = 0;
  std::size_t no_close_from = 0;
  if (item[0] == '[') {
    std::size_t close = item.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == item.size()) return fail("missing port in address");
    if (close + 1 != last_colon) {
      if (item[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hp.host = std::string(item.substr(1, close - 1));
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    hp.host = std::string(item.substr(0, last_colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (item.find('[', no_open_from) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (item.find(']', no_close_from) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  hp.port = std::string(item.substr(last_colon + 1));
  return hp;
}

}  // namespace veltrane::pg
