#include "lib/pg/password_mask.h"

#include <algorithm>
#include <bitset>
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

struct Span {
  std::size_t begin;
  std::size_t end;
  std::string_view mask = "xxxxx";
};

// The value after a "password" keyword that ends at `at`, read as the keyword/value reader
// reads one (blanks around "=", quotes, backslash escapes), wherever the keyword stands.
std::optional<Span> ValueAfterKeyword(std::string_view s, std::size_t at) {
  while (at < s.size() && IsBlank(s[at])) ++at;
  if (at == s.size() || s[at] != '=') return std::nullopt;
  ++at;
  while (at < s.size() && IsBlank(s[at])) ++at;
  std::size_t end = at;
  if (end < s.size() && s[end] == '\'') {
    ++end;
    while (end < s.size() && s[end] != '\'') end += s[end] == '\\' ? 2 : 1;
    ++end;
  } else {
    while (end < s.size() && !IsBlank(s[end])) end += s[end] == '\\' ? 2 : 1;
  }
  end = std::min(end, s.size());
  if (end == at) return std::nullopt;
  return Span{at, end};
}

// Every span of `s` replaced by its mask, overlapping or touching spans as one.
std::string BlankSpans(std::string_view s, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.begin < b.begin; });
  std::string out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < spans.size();) {
    Span merged = spans[i];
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
// reader stopped before it or took it for part of another value.
std::vector<Span> LoosePasswordSpans(std::string_view s) {
  std::vector<Span> spans;
  constexpr std::string_view kKeyword = "password";
  for (std::size_t hit = s.find(kKeyword); hit != std::string_view::npos;
       hit = s.find(kKeyword, hit + 1)) {
    if (std::optional<Span> value = ValueAfterKeyword(s, hit + kKeyword.size())) {
      spans.push_back(*value);
    }
  }
  return spans;
}

// The patterns above miss passwords written in ways the keyword/value reader still
// accepts ("password = x", escaped quotes or blanks): every value it would take as a
// password is blanked out first, and every value that follows a password keyword anywhere.
std::vector<Span> KeywordPasswordSpans(std::string_view s) {
  std::vector<Span> spans = LoosePasswordSpans(s);
  for (const KeywordValuePair& pair : ScanKeywordValues(s).pairs) {
    if (pair.keyword != "password" && pair.keyword != "sslpassword") continue;
    if (pair.value_begin == pair.value_end) continue;
    spans.push_back({pair.value_begin, pair.value_end});
  }
  return spans;
}

// The value of every URL query parameter whose decoded name is "password" or "sslpassword",
// wherever a "?" or "&" begins one; it runs to the next "&", so a "#" in it hides nothing.
std::vector<Span> QueryPasswordSpans(std::string_view s) {
  std::vector<Span> spans;
  for (std::size_t start = s.find_first_of("?&"); start != std::string_view::npos;
       start = s.find_first_of("?&", start + 1)) {
    std::size_t eq = s.find('=', start + 1);
    if (eq == std::string_view::npos) break;
    std::string_view name = s.substr(start + 1, eq - start - 1);
    if (name.find_first_of("?&") != std::string_view::npos) continue;
    std::string decoded = DecodeLoosely(name, true);
    if (decoded != "password" && decoded != "sslpassword") continue;
    spans.push_back({eq + 1, std::min(s.find('&', eq + 1), s.size())});
  }
  return spans;
}

// For a URL the reader refused or may have misread: the text between the first ':' of the
// user information and the last '@' may hold ':' of its own, which the last pattern would
// leave visible. A password that was not percent-encoded may also hold '/', '?' or '#', so
// the '@' is looked for in the whole text; at worst more than the password is hidden.
std::optional<Span> UrlUserInfoPassword(std::string_view s) {
  std::size_t start = s.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  start += 3;
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  std::size_t colon = s.substr(start, at - start).find(':');
  if (colon == std::string_view::npos || start + colon + 1 == at) return std::nullopt;
  return Span{start + colon + 1, at, "xxxxxx"};
}

// The text between the first ':' and the last '@' of a URL whose reader took a password
// holding '/', '?' or '#' for host, port, path or query, when there may be one: the ':' stands
// in the host part and the '@' after it.
std::optional<Span> HiddenUserInfo(std::string_view s) {
  const std::optional<Span> span = UrlUserInfoPassword(s);
  if (!span) return std::nullopt;
  const std::size_t authority_end = s.find_first_of("/?#", s.find("://") + 3);
  if (authority_end == std::string_view::npos || span->begin > authority_end ||
      span->end < authority_end) {
    return std::nullopt;
  }
  return span;
}

bool IsWordByte(unsigned char c) {
  return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Every run of two or more bytes of `text` that stands in one of `sources`, holds a letter or
// digit and neither begins nor ends inside a word, as a value quoted in a message does,
// replaced by "xxxxxx".
std::string BlankPiecesOf(std::string_view text, const std::vector<std::string>& sources) {
  auto pair_key = [](char a, char b) {
    return static_cast<std::size_t>(static_cast<unsigned char>(a)) << 8 |
           static_cast<unsigned char>(b);
  };
  std::bitset<65536> pairs;
  for (const std::string& source : sources) {
    for (std::size_t i = 0; i + 1 < source.size(); ++i)
      pairs.set(pair_key(source[i], source[i + 1]));
  }
  auto held = [&sources](std::string_view piece) {
    return std::any_of(sources.begin(), sources.end(), [piece](const std::string& source) {
      return source.find(piece) != std::string::npos;
    });
  };
  std::string out;
  bool may_begin = true;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if ((may_begin || !IsWordByte(text[i - 1])) && i + 1 < text.size() &&
        pairs.test(pair_key(text[i], text[i + 1]))) {
      length = 2;
      while (i + length < text.size() && held(text.substr(i, length + 1))) ++length;
      // A word that only begins like a piece ("sslmode", "parse") is the message's own.
      while (length >= 2 && i + length < text.size() && IsWordByte(text[i + length]) &&
             IsWordByte(text[i + length - 1])) {
        --length;
      }
      // Runs of punctuation alone ("\\ ", "://") are the message's own far more often.
      const std::string_view run = text.substr(i, length);
      if (length < 2 ||
          std::none_of(run.begin(), run.end(), [](char c) { return IsWordByte(c); })) {
        length = 0;
      }
    }
    may_begin = length > 0;
    if (length > 0) {
      out += "xxxxxx";
      i += length;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// What the masking hides and a message might still show a piece of, in the forms the readers
// and the messages give it: in a URL whose reader took the password for other parts, the
// hidden user information; in keyword/value text, every value after a password keyword that
// the reader took for part of another value.
std::vector<std::string> HiddenTexts(std::string_view conn_string) {
  std::vector<std::string> forms;
  if (IsUrl(conn_string)) {
    if (const std::optional<Span> zone = HiddenUserInfo(conn_string)) {
      const std::string_view hidden = conn_string.substr(zone->begin, zone->end - zone->begin);
      forms = {std::string(hidden), DecodeLoosely(hidden, false), DecodeLoosely(hidden, true)};
    }
  } else {
    const std::vector<KeywordValuePair> pairs = ScanKeywordValues(conn_string).pairs;
    for (const Span& span : LoosePasswordSpans(conn_string)) {
      if (std::any_of(pairs.begin(), pairs.end(), [&span](const KeywordValuePair& pair) {
            return pair.value_begin == span.begin;
          })) {
        continue;
      }
      const std::string_view hidden = conn_string.substr(span.begin, span.end - span.begin);
      forms.emplace_back(hidden);
      forms.push_back(UnescapeValue(hidden));
    }
  }
  std::vector<std::string> texts;
  for (const std::string& form : forms) {
    const std::string quoted = QuoteText(form);
    texts.push_back(form);
    texts.push_back(quoted.substr(1, quoted.size() - 2));
  }
  return texts;
}

std::string MaskDerivedPart(std::string_view conn_string, std::string_view part) {
  std::string out = BlankPiecesOf(part, HiddenTexts(conn_string));
  if (IsUrl(conn_string)) return out;
  return BlankSpans(out, LoosePasswordSpans(out));
}

}  // namespace

std::string MaskConnString(std::string_view conn_string) {
  std::string s;
  if (IsUrl(conn_string)) {
    if (!HiddenUserInfo(conn_string)) {
      if (Result<Url> url = ReadUrl(conn_string)) {
        const std::string redacted = RedactedUrl(*url);
        return BlankSpans(redacted, QueryPasswordSpans(redacted));
      }
    }
    std::vector<Span> spans = QueryPasswordSpans(conn_string);
    if (std::optional<Span> user_info = UrlUserInfoPassword(conn_string)) {
      spans.push_back(*user_info);
    }
    s = BlankSpans(conn_string, std::move(spans));
  } else {
    std::vector<Span> spans = KeywordPasswordSpans(conn_string);
    // A URL behind a stray character is read as keyword/value text.
    if (conn_string.find("://") != std::string_view::npos) {
      std::vector<Span> query = QueryPasswordSpans(conn_string);
      spans.insert(spans.end(), query.begin(), query.end());
      if (std::optional<Span> user_info = UrlUserInfoPassword(conn_string)) {
        spans.push_back(*user_info);
      }
    }
    s = BlankSpans(conn_string, std::move(spans));
  }
  return MaskUserInfoPasswords(MaskPlainPasswords(MaskQuotedPasswords(s)));
}

std::string MaskDerivedText(std::string_view conn_string, std::string_view text) {
  // The masked string, as written or quoted, is shown as it is.
  const std::string masked = MaskConnString(conn_string);
  const std::string quoted = QuoteText(masked);
  std::string out;
  std::size_t pos = 0;
  while (!masked.empty()) {
    std::string_view found = masked;
    std::size_t hit = text.find(masked, pos);
    if (std::size_t q = text.find(quoted, pos); q != std::string_view::npos && q <= hit) {
      hit = q;
      found = quoted;
    }
    if (hit == std::string_view::npos) break;
    out += MaskDerivedPart(conn_string, text.substr(pos, hit - pos));
    out += found;
    pos = hit + found.size();
  }
  out += MaskDerivedPart(conn_string, text.substr(pos));
  return out;
}

Error MaskDerivedError(std::string_view conn_string, const Error& error) {
  std::string message = MaskDerivedText(conn_string, error.Message());
  if (error.Cause() == nullptr) return Error::WithCode(std::move(message), error.Code());
  return Error(std::move(message), MaskDerivedError(conn_string, *error.Cause()));
}

}  // namespace veltrane::pg
