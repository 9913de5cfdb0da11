/*
 * Splits keyword=value connection text into pairs, keeping for each pair the cleaned keyword and
 * value and the byte ranges where they are written. Scanning stops at the first malformed spot and
 * records a message. A value is either single-quoted, running to the next unescaped quote, or
 * bare, running to the next blank. Both kinds step over backslash pairs while scanning and resolve
 * them afterwards through UnescapeValue.
 */
#include "lib/pg/keyword_value.h"

namespace veltrane::pg {

namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

// Replaces left to right without overlap and resumes after each hit, so replaced text is never
// scanned again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// Escapes are resolved in two passes, doubled backslashes first, so "\\'" keeps one
// backslash and its quote.
std::string UnescapeValue(std::string_view raw) {
  return ReplaceAll(ReplaceAll(raw, "\\\\", "\\"), "\\'", "'");
}

std::string_view TrimBlanks(std::string_view s) {
  std::size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  // This search cannot fail here, because begin has already found a byte that is not a blank.
  return s.substr(begin, s.find_last_not_of(kBlanks) - begin + 1);
}

KeywordValueScan ScanKeywordValues(std::string_view text) {
  KeywordValueScan scan;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eq = text.find('=', pos);
    if (eq == std::string_view::npos) {
      scan.error = "invalid dsn";
      return scan;
    }
    KeywordValuePair pair;
    const std::string_view keyword = TrimBlanks(text.substr(pos, eq - pos));
    pair.keyword = std::string(keyword);
    // An empty keyword is given the position of '=', so its range still lies inside the text; the
    // pair is rejected once its value has been read.
    pair.keyword_begin =
        keyword.empty() ? eq : static_cast<std::size_t>(keyword.data() - text.data());
    pair.keyword_end = pair.keyword_begin + keyword.size();
    pos = eq + 1;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    pair.value_begin = pos;

    if (pos < text.size() && text[pos] == '\'') {
      std::size_t end = pos + 1;
      while (end < text.size() && text[end] != '\'') {
        // A backslash skips the byte after it, so an escaped quote does not close the value; a
        // backslash at the very end steps past the text and counts as unterminated.
        end += text[end] == '\\' ? 2 : 1;
      }
      // The open pair is still listed, with its value range reaching the end and its value left
      // empty, so a caller can mask it.
      if (end >= text.size()) {
        pair.value_end = text.size();
        scan.pairs.push_back(std::move(pair));
        scan.error = "unterminated quoted string in connection info string";
        return scan;
      }
      pair.value = UnescapeValue(text.substr(pos + 1, end - pos - 1));
      pair.value_end = end + 1;
      pos = end + 1;
    } else {
      std::size_t end = pos;
      while (end < text.size() && !IsBlank(text[end])) {
        if (text[end] == '\\') {
          if (end + 1 == text.size()) {
            pair.value_end = text.size();
            scan.pairs.push_back(std::move(pair));
            scan.error = "invalid backslash";
            return scan;
          }
          ++end;
        }
        ++end;
      }
      pair.value = UnescapeValue(text.substr(pos, end - pos));
      pair.value_end = end;
      // Exactly one byte after a bare value is consumed, so a second blank starts the next
      // keyword. In "host=a  " that keyword has no '=' and gives "invalid dsn".
      pos = end < text.size() ? end + 1 : end;
    }

    // The value has already been scanned past, but a pair without a keyword is not listed.
    if (pair.keyword.empty()) {
      scan.error = "invalid dsn";
      return scan;
    }
    scan.pairs.push_back(std::move(pair));
  }
  return scan;
}

}  // namespace veltrane::pg
