#include "lib/pg/password_mask.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "lib/pg/keyword_value.h"
#include "lib/pg/number.h"
#include "lib/pg/url.h"

namespace veltrane::pg {

namespace {

constexpr std::string_view kPasswordKey = "password=";

// password='...' -> password=xxxxx
std::string MaskQuotedPasswords(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t hit = s.find("password='", pos);
    if (hit == std::string_view::npos) break;
    std::size_t close = s.find('\'', hit + kPasswordKey.size() + 1);
    if (close == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out += "password=xxxxx";
    pos = close + 1;
  }
  out.append(s.substr(pos));
  return out;
}

// password=<anything up to a space> -> password=xxxxx
std::string MaskPlainPasswords(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t hit = s.find(kPasswordKey, pos);
    if (hit == std::string_view::npos) break;
    std::size_t end = s.find(' ', hit + kPasswordKey.size());
    if (end == std::string_view::npos) end = s.size();
    out.append(s.substr(pos, hit - pos));
    out += "password=xxxxx";
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

// :<no ':' or '@'>@ -> :xxxxxx@, the password of a URL the reader refused.
std::string MaskUserInfoPasswords(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ':') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && s[j] != ':' && s[j] != '@') ++j;
    if (j > i + 1 && j < s.size() && s[j] == '@') {
      out.append(s.substr(pos, i - pos));
      out += ":xxxxxx@";
      pos = i = j + 1;
    } else {
      ++i;
    }
  }
  out.append(s.substr(pos));
  return out;
}

// A span and what replaces it when the connection string is shown.
struct MaskSpan {
  std::size_t begin;
  std::size_t end;
  std::string_view mask = InputText::kMask;
};

// A blank at `at`, or a blank as a message writes it (a backslash and t, n, r, v or f);
// its length, or 0.
std::size_t BlankAt(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  if (IsBlank(s[at])) return 1;
  if (s[at] == '\\' && at + 1 < s.size() &&
      std::string_view("tnrvf").find(s[at + 1]) != std::string_view::npos) {
    return 2;
  }
  return 0;
}

// Where a value that begins at each position of a text ends, as the keyword/value reader
// reads one (a backslash takes the next character in), computed once for the whole text so
// that finding every value costs time linear in its length.
class ValueEnds {
 public:
  ValueEnds(std::string_view s, bool url) : plain_(s.size() + 2, s.size()), quoted_(plain_) {
    for (std::size_t i = s.size(); i-- > 0;) {
      const bool escape = s[i] == '\\';
      // In a URL an unquoted value also ends at the "&" that begins the next query parameter.
      plain_[i] = IsBlank(s[i]) || (url && s[i] == '&') ? i : plain_[i + (escape ? 2 : 1)];
      quoted_[i] = s[i] == '\'' ? i : quoted_[i + (escape ? 2 : 1)];
    }
  }
  // The end of an unquoted value that begins at `at`.
  std::size_t Plain(std::size_t at) const { return plain_[at]; }
  // The position of the quote that closes a quoted value whose text begins at `at`.
  std::size_t Quoted(std::size_t at) const { return quoted_[at]; }

 private:
  std::vector<std::size_t> plain_;
  std::vector<std::size_t> quoted_;
};

// The value after a "password" keyword that ends at `at`, read as the keyword/value reader
// reads one (blanks around "=", quotes, backslash escapes), wherever the keyword stands.
std::optional<Span> ValueAfterKeyword(std::string_view s, std::size_t at, const ValueEnds& ends) {
  while (std::size_t n = BlankAt(s, at)) at += n;
  if (at == s.size() || s[at] != '=') return std::nullopt;
  ++at;
  auto value_end = [&](std::size_t begin) {
    if (begin >= s.size()) return begin;
    if (s[begin] != '\'') return ends.Plain(begin);
    const std::size_t end = ends.Quoted(begin + 1) + 1;
    // Where quotes mean nothing (a URL, a service file's line) the value runs on after them.
    return end < s.size() ? ends.Plain(end) : end;
  };
  // A backslash and a letter after "=" may be a blank as a message writes it or the first
  // two characters of the password: the span covers both readings.
  while (at < s.size() && IsBlank(s[at])) ++at;
  std::size_t after_escapes = at;
  while (std::size_t n = BlankAt(s, after_escapes)) after_escapes += n;
  const std::size_t end = std::min(std::max(value_end(at), value_end(after_escapes)), s.size());
  if (end == at) return std::nullopt;
  return Span{at, end};
}

// Every span of `s` replaced by its mask, overlapping or touching spans as one.
std::string BlankSpans(std::string_view s, std::vector<MaskSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](MaskSpan a, MaskSpan b) { return a.begin < b.begin; });
  std::string out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < spans.size();) {
    MaskSpan merged = spans[i];
    for (++i; i < spans.size() && spans[i].begin <= merged.end; ++i) {
      merged.end = std::max(merged.end, spans[i].end);
      if (spans[i].mask.size() > merged.mask.size()) merged.mask = spans[i].mask;
    }
    out.append(s.substr(pos, merged.begin - pos));
    out += merged.mask;
    pos = merged.end;
  }
  out.append(s.substr(pos));
  return out;
}

// The value after every "password" (so also "sslpassword") in the text, also where the
// reader stopped before it or took it for part of another value; none that begins inside
// `skip`, the password of a URL's user information, which may itself read "password=".
void AddLoosePasswordSpans(std::string_view s, bool url, std::optional<Span> skip,
                           std::vector<MaskSpan>& spans) {
  constexpr std::string_view kKeyword = "password";
  const ValueEnds ends(s, url);
  for (std::size_t hit = s.find(kKeyword); hit != std::string_view::npos;
       hit = s.find(kKeyword, hit + 1)) {
    if (skip && hit >= skip->begin && hit < skip->end) continue;
    if (std::optional<Span> value = ValueAfterKeyword(s, hit + kKeyword.size(), ends)) {
      spans.push_back({value->begin, value->end});
    }
  }
}

// The value of every URL query parameter whose decoded name is "password" or "sslpassword",
// wherever a "?" or "&" begins one; it runs to the next "&", so a "#" in it hides nothing.
void AddQueryPasswordSpans(std::string_view s, std::vector<MaskSpan>& spans) {
  for (std::size_t start = s.find_first_of("?&"); start != std::string_view::npos;) {
    const std::size_t eq = s.find_first_of("=?&", start + 1);
    if (eq == std::string_view::npos) break;
    if (s[eq] == '=') {
      if (IsPasswordKeyword(DecodeLoosely(s.substr(start + 1, eq - start - 1), true))) {
        spans.push_back({eq + 1, std::min(s.find('&', eq + 1), s.size())});
      }
    }
    start = s.find_first_of("?&", eq);
  }
}

// For a URL the reader refused or may have misread: the text between the first ':' of the
// user information and the last '@' may hold ':' of its own, which the last pattern would
// leave visible. A password that was not percent-encoded may also hold '/', '?' or '#', so
// the '@' is looked for in the whole text; at worst more than the password is hidden.
std::optional<MaskSpan> UrlUserInfoPassword(std::string_view s) {
  std::size_t start = s.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  start += 3;
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  std::size_t colon = s.substr(start, at - start).find(':');
  if (colon == std::string_view::npos || start + colon + 1 == at) return std::nullopt;
  return MaskSpan{start + colon + 1, at, "xxxxxx"};
}

// What the URL form of a connection string hides, and whether the reader's reading of it
// stands: then it is written out as read, its user-information password masked.
struct UrlSecrets {
  bool read_as_written = false;
  std::optional<Span> password;  // of the user information, when read as written
  std::vector<MaskSpan> spans;   // every other span to hide
};

// Whether an '@' after the host part may end a password holding '/', '?' or '#' that was not
// percent-encoded: one in the path or the fragment may; one in the query only where it
// stands before the "=" of its parameter, since "application_name=job@cron" is common.
bool MayEndAPassword(std::string_view s, std::size_t authority_end) {
  const std::size_t fragment = std::min(s.find('#', authority_end), s.size());
  const std::size_t query = std::min(s.substr(0, fragment).find('?', authority_end), fragment);
  if (s.find('@', authority_end) < query) return true;
  if (s.find('@', fragment) != std::string_view::npos) return true;
  bool in_value = false;
  for (std::size_t i = query; i < fragment; ++i) {
    if (s[i] == '?' || s[i] == '&') in_value = false;
    if (s[i] == '=') in_value = true;
    if (s[i] == '@' && !in_value) return true;
  }
  return false;
}

// A URL that the reader accepts is taken as it reads it when its authority holds user
// information and no '@' after it may end a password. Without user information, a ':' in the
// authority and an '@' after it may be a password holding '/', '?' or '#' that the reader took for
// host, port, path or query: then, as for a URL the reader refuses, the user-information span is
// hidden.
UrlSecrets FindUrlSecrets(std::string_view s) {
  UrlSecrets found;
  AddQueryPasswordSpans(s, found.spans);
  const std::optional<MaskSpan> user_info = UrlUserInfoPassword(s);
  if (IsUrl(s)) {
    if (Result<Url> url = ReadUrl(s)) {
      const std::size_t start = s.find("://") + 3;
      const std::size_t authority_end = std::min(s.find_first_of("/?#", start), s.size());
      if (url->has_user_info && !MayEndAPassword(s, authority_end)) {
        found.read_as_written = true;
        const std::size_t at = s.substr(0, authority_end).rfind('@');
        const std::size_t colon = s.substr(start, at - start).find(':');
        if (colon != std::string_view::npos) found.password = Span{start + colon + 1, at};
        return found;
      }
      if (!url->has_user_info && (!user_info || user_info->begin > authority_end)) {
        found.read_as_written = true;
        return found;
      }
    }
  }
  if (user_info) found.spans.push_back(*user_info);
  return found;
}

// Every span to hide, the user-information password of a URL read as written included.
std::vector<MaskSpan> AllSpans(std::string_view s, UrlSecrets& url) {
  const bool url_form = IsUrl(s);
  std::vector<MaskSpan> spans;
  // A URL behind a stray character is keyword/value text that still holds one.
  if (s.find("://") != std::string_view::npos) {
    url = FindUrlSecrets(s);
    spans = url.spans;
  }
  AddLoosePasswordSpans(s, url_form, url.password, spans);
  if (url.password) spans.push_back({url.password->begin, url.password->end});
  if (!url_form) {
    for (const KeywordValuePair& pair : ScanKeywordValues(s).pairs) {
      if (!IsPasswordKeyword(pair.keyword)) continue;
      if (pair.value_begin == pair.value_end) continue;
      spans.push_back({pair.value_begin, pair.value_end});
    }
  }
  return spans;
}

}  // namespace

std::vector<Span> FindSecretSpans(std::string_view text) {
  UrlSecrets url;
  std::vector<Span> spans;
  for (const MaskSpan& span : AllSpans(text, url)) spans.push_back({span.begin, span.end});
  return spans;
}

std::string MaskConnString(std::string_view conn_string) {
  UrlSecrets url;
  const std::string s = BlankSpans(conn_string, AllSpans(conn_string, url));
  if (url.read_as_written) return s;
  return MaskUserInfoPasswords(MaskPlainPasswords(MaskQuotedPasswords(s)));
}

std::string ShowInput(std::string_view text) { return InputText::Scan(text).Shown(); }

}  // namespace veltrane::pg
