#include "lib/pg/password_mask.h"

#include "lib/pg/keyword_value.h"
#include "lib/pg/url.h"

namespace veltrane::pg {

namespace {

constexpr std::string_view kPasswordKey = "password=";

bool IsUrl(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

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

// The patterns above miss passwords written in ways the keyword/value reader still
// accepts ("password = x", escaped quotes or blanks): blank out every value it would take
// as a password first.
std::string BlankKeywordPasswords(std::string_view s) {
  KeywordValueScan scan = ScanKeywordValues(s);
  std::string out;
  std::size_t pos = 0;
  for (const KeywordValuePair& pair : scan.pairs) {
    if (pair.keyword != "password" && pair.keyword != "sslpassword") continue;
    if (pair.value_begin == pair.value_end) continue;
    out.append(s.substr(pos, pair.value_begin - pos));
    out += "xxxxx";
    pos = pair.value_end;
  }
  out.append(s.substr(pos));
  return out;
}

// For a URL the reader refused: the text between the first ':' of the user information
// and the last '@' may hold ':' of its own, which the last pattern would leave visible. A
// password that was not percent-encoded may also hold '/', '?' or '#', so the '@' is looked
// for in the whole text; at worst more than the password is hidden.
std::string BlankUrlUserInfoPassword(std::string_view s) {
  std::size_t start = s.find("://") + 3;
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(s);
  std::size_t colon = s.substr(start, at - start).find(':');
  if (colon == std::string_view::npos || start + colon + 1 == at) return std::string(s);
  std::string out(s.substr(0, start + colon + 1));
  out += "xxxxxx";
  out.append(s.substr(at));
  return out;
}

}  // namespace

std::string MaskConnString(std::string_view conn_string) {
  std::string s;
  if (IsUrl(conn_string)) {
    if (Result<Url> url = ReadUrl(conn_string)) return RedactedUrl(*url);
    s = BlankUrlUserInfoPassword(conn_string);
  } else {
    s = BlankKeywordPasswords(conn_string);
  }
  return MaskUserInfoPasswords(MaskPlainPasswords(MaskQuotedPasswords(s)));
}

}  // namespace veltrane::pg
