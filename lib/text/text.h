#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of UTF-8 decoding. An ill-formed sequence (stray or missing continuation
// byte, overlong form, surrogate, value above U+10FFFF, bytes 0xF8-0xFF) consumes
// only its first byte and decodes as U+FFFD with valid == false.
struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes consumed, at least 1 for non-empty input
  bool valid;
};
Decoded DecodeRune(std::string_view s);  // precondition: !s.empty()

void AppendUtf8(std::string& out, char32_t rune);

// Unicode 13.0 Simple_Lowercase_Mapping; code points without one come back unchanged.
char32_t SimpleLower(char32_t rune);

// Decodes, lower-cases code point by code point and re-encodes; every ill-formed
// byte becomes U+FFFD.
std::string ToLower(std::string_view s);

// Unicode 13.0 graphic characters: letters, marks, numbers, punctuation, symbols and
// U+0020.
bool IsPrint(char32_t rune);

// Double-quoted form with backslash escapes for '"', '\\', non-printable characters
// and bytes that are not valid UTF-8 (printable non-ASCII stays as it is).
std::string Quote(std::string_view s);

// A single character in single quotes, escaped as Quote does.
std::string QuoteRune(char32_t rune);

// The word between backquotes when it can stand there (no backquote, no control
// character other than tab, no byte-order mark, valid UTF-8); otherwise Quote(s).
std::string BackquoteOrQuote(std::string_view s);

// "[`a` `b`]": each word as BackquoteOrQuote gives it, in square brackets.
std::string BackquoteList(const std::vector<std::string>& words);

// Edit distance counted in code points.
std::size_t Levenshtein(std::string_view a, std::string_view b);

}  // namespace veltrane::text
