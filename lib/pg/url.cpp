/*
 * Parses postgres-scheme connection URLs and single host:port items. ReadUrl takes the scheme up
 * to the first "://", then cuts off the fragment, the query, the path and the authority. It checks
 * the percent escapes of each piece before decoding it, and validates the host list with
 * CheckHosts. Pieces stay InputText slices of the input, so messages show them through Shown with
 * secret bytes masked. SplitHostPort splits one address on its last colon, with IPv6 in brackets.
 */
#include "lib/pg/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "lib/pg/number.h"

namespace veltrane::pg {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// The first malformed escape of `s`, for a message.
std::string_view BadEscape(std::string_view s) {
  // Each '%' needs two hex digits after it. For "a%4" the result is "%4"; for "%zz1" it is "%zz".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::string_view escape = s.substr(i, 3);
    if (escape.size() < 3 || HexValue(escape[1]) < 0 || HexValue(escape[2]) < 0) return escape;
  }
  return {};
}

bool WellEscaped(std::string_view s) { return BadEscape(s).empty(); }

bool IsHostChar(unsigned char c) {
  // Bytes of 0x80 and above pass, so UTF-8 names are not refused here. Brackets and ':' are
  // allowed for IPv6 and ports.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool AllDigits(std::string_view s) {
  // An empty string counts as all digits, so "db:" with an empty port passes CheckHosts.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A piece of the text quoted for a message, its secret bytes masked.
std::string Shown(const InputText& text, std::string_view piece) {
  return " " + QuoteText(text.Shown(piece));
}

// Each item of the host list may end in ":port"; the port, when there is one, must be
// digits. Addresses without brackets hold colons of their own and carry no port.
Status CheckHosts(const InputText& input) {
  const std::string_view hosts = input.Text();
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!IsHostChar(static_cast<unsigned char>(hosts[i]))) {
      return Fail(
          fmt::format("invalid character{} in host name", Shown(input, hosts.substr(i, 1))));
    }
  }
  std::size_t start = 0;
  // The loop runs while start <= size, so a trailing comma adds one empty item and an empty list
  // is one empty item; both pass.
  while (start <= hosts.size()) {
    std::size_t comma = hosts.find(',', start);
    if (comma == std::string_view::npos) comma = hosts.size();
    std::string_view item = hosts.substr(start, comma - start);
    start = comma + 1;
    std::string_view colon_port;
    // In bracketed form, the text after the last ']' must be empty or start a port.
    if (!item.empty() && item[0] == '[') {
      std::size_t close = item.rfind(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      colon_port = item.substr(close + 1);
      if (!colon_port.empty() && colon_port[0] != ':') {
        return Fail(fmt::format("invalid port{} after host", Shown(input, colon_port)));
      }
    } else if (std::size_t colon = item.rfind(':');
               colon != std::string_view::npos && !IsIpAddress(item)) {
      colon_port = item.substr(colon);
    }
    if (!colon_port.empty() && !AllDigits(colon_port.substr(1))) {
      return Fail(fmt::format("invalid port{} after host", Shown(input, colon_port)));
    }
  }
  return {};
}

}  // namespace

bool IsUrl(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

Result<Url> ReadUrl(const InputText& input) {
  const std::string_view text = input.Text();
  for (unsigned char c : text) {
    // Control bytes are refused before any splitting. The scheme itself is not checked here; IsUrl
    // does that.
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  Url url;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text.substr(colon + 1, 2) != "//") {
    return Fail("missing scheme");
  }
  url.scheme = std::string(text.substr(0, colon));
  const std::size_t begin = colon + 3;
  std::size_t end = text.size();

  // The fragment starts at the first '#' after "://" and the query at the first '?' before it.
  // When no '/' is found, find returns npos and min picks query_begin.
  if (std::size_t hash = text.find('#', begin); hash != std::string_view::npos) {
    url.fragment = std::string(text.substr(hash + 1));
    end = hash;
  }
  std::size_t query_begin = end;
  if (std::size_t question = text.substr(0, end).find('?', begin);
      question != std::string_view::npos) {
    query_begin = question;
  }
  std::size_t authority_end = std::min(text.substr(0, query_begin).find('/', begin), query_begin);
  std::size_t authority_begin = begin;

  // The last '@' of the authority ends the user info, so "u:p@ss@h" gives user "u", password
  // "p@ss" and host "h". An '@' before begin is ignored.
  if (std::size_t at = text.substr(0, authority_end).rfind('@');
      at != std::string_view::npos && at >= begin) {
    url.has_user_info = true;
    const InputText user_info = input.Sub(begin, at - begin);
    const std::size_t sep = user_info.Text().find(':');
    const InputText raw_user = user_info.Sub(0, sep);
    if (!WellEscaped(raw_user.Text())) {
      return Fail("invalid percent-encoding in user information");
    }
    url.user = raw_user.Decoded(false);
    // Without ':' the whole user info is the user, and the password stays unset.
    if (sep != std::string_view::npos) {
      const InputText raw_password = user_info.Sub(sep + 1);
      if (!WellEscaped(raw_password.Text())) {
        return Fail("invalid percent-encoding in user information");
      }
      url.password = raw_password.Decoded(false);
    }
    authority_begin = at + 1;
  }

  url.hosts = input.Sub(authority_begin, authority_end - authority_begin);
  if (Status hosts = CheckHosts(url.hosts); !hosts) return std::unexpected(hosts.error());

  const InputText raw_path = input.Sub(authority_end, query_begin - authority_end);
  if (std::string_view bad = BadEscape(raw_path.Text()); !bad.empty()) {
    return Fail(fmt::format("invalid URL escape{}", Shown(raw_path, bad)));
  }
  url.path = raw_path.Decoded(false);

  // Without a query, query_begin equals end, so pos starts past end and no pair is read.
  std::size_t pos = query_begin + 1;
  while (pos < end) {
    std::size_t amp = std::min(text.substr(0, end).find('&', pos), end);
    const InputText pair = input.Sub(pos, amp - pos);
    pos = amp + 1;
    // Empty pairs, as in "a=1&&b=2", are skipped. A key without '=' gets an empty value, and
    // repeated keys are all kept in order.
    if (pair.Empty()) continue;
    const std::size_t eq = pair.Text().find('=');
    const InputText key = pair.Sub(0, eq);
    const InputText value = eq == std::string_view::npos ? InputText() : pair.Sub(eq + 1);
    // The value may be a password: the message names neither.
    if (!WellEscaped(key.Text()) || !WellEscaped(value.Text())) {
      return Fail("invalid percent-encoding in query");
    }
    url.query.emplace_back(key.Decoded(true), value.Decoded(true));
  }
  return url;
}

std::string DecodeLoosely(std::string_view s, bool form) {
  // Unlike ReadUrl, no escape check runs first; malformed escapes are left to InputText::Decoded.
  return InputText(std::string(s)).Decoded(form).Text();
}

bool IsIpAddress(std::string_view host) {
  // Copied into a std::string for a NUL-terminated c_str.
  std::string h(host);
  in6_addr addr6;
  in_addr addr4;
  return inet_pton(AF_INET, h.c_str(), &addr4) == 1 || inet_pton(AF_INET6, h.c_str(), &addr6) == 1;
}

Result<HostPort> SplitHostPort(const InputText& input) {
  const std::string_view item = input.Text();
  auto fail = [&input](std::string_view why) {
    return Fail(fmt::format("address {}: {}", input.Shown(), why));
  };
  // The port always follows the last colon. An empty item has no colon, so item[0] is never read
  // for one.
  std::size_t last_colon = item.rfind(':');
  if (last_colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  std::size_t no_open_from = 0;
  std::size_t no_close_from = 0;
  // The ']' must sit right before that colon. "[::1]:5432" gives "::1" and "5432"; "[::1]" and
  // "[::1]5432" lack a port; "[a]:1:2" has too many colons.
  if (item[0] == '[') {
    std::size_t close = item.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == item.size()) return fail("missing port in address");
    if (close + 1 != last_colon) {
      if (item[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hp.host = input.Sub(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    hp.host = input.Sub(0, last_colon);
    // "::1:5432" fails here, because an unbracketed host may not hold a colon.
    if (hp.host.Text().find(':') != std::string::npos) return fail("too many colons in address");
  }
  // Brackets are allowed only at the ends of a bracketed host; any other '[' or ']' fails.
  if (item.find('[', no_open_from) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (item.find(']', no_close_from) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  // The port is not checked for digits and may be empty, as in "db:".
  hp.port = input.Sub(last_colon + 1);
  return hp;
}

}  // namespace veltrane::pg
