#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::pg {

struct KeywordValuePair {
  std::string keyword;  // trimmed, as written (no aliases resolved)
  std::string value;    // unquoted and unescaped
  // Where the keyword and the value are written in the scanned text, quotes included.
  std::size_t keyword_begin = 0;
  std::size_t keyword_end = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

struct KeywordValueScan {
  std::vector<KeywordValuePair> pairs;
  // Why the scan stopped early. A pair whose value ran off the end of the text is still
  // listed, its value reaching the end, so that a password in it can be masked.
  std::optional<std::string> error;
};

// A blank that separates connection settings: " \t\n\r\v\f".
bool IsBlank(char c);

// `s` without the blanks that separate connection settings (" \t\n\r\v\f") at either end.
std::string_view TrimBlanks(std::string_view s);

// A value as written (without its quotes) as the reader takes it: doubled backslashes
// halved, then backslashes before "'" dropped.
std::string UnescapeValue(std::string_view raw);

// Reads `keyword=value` pairs separated by blanks; values may be single-quoted, and a
// backslash escapes the next character.
KeywordValueScan ScanKeywordValues(std::string_view text);

}  // namespace veltrane::pg
