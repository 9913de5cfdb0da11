/*
 * Decodes and encodes UTF-8, lowercases text, and quotes strings with escapes for display. It also
 * measures edit distance. DecodeRune is the shared step: an ill-formed byte comes back as a
 * one-byte replacement so callers always advance. Quoting escapes the quote character and
 * backslash, passes printable runes through, and escapes the rest with named or hex escapes.
 * Backquoting is used only when the raw text needs no escapes. Printability and lowercasing look
 * runes up in sorted range tables by binary search.
 */
#include "lib/text/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "lib/text/unicode_tables.h"

namespace veltrane::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool IsValidRune(char32_t rune) { return rune <= 0x10FFFF && (rune < 0xD800 || rune > 0xDFFF); }

// The ranges must be sorted and non-overlapping for partition_point to find the right one.
template <typename T, std::size_t N>
bool InRanges(const unicode_tables::Range<T> (&ranges)[N], char32_t rune) {
  // First range whose end is not below the rune; it holds the rune if it starts at or before it.
  const auto* it = std::partition_point(std::begin(ranges), std::end(ranges),
                                        [rune](const auto& range) { return range.hi < rune; });
  return it != std::end(ranges) && it->lo <= rune;
}

// Control characters (general category Cc): C0, DEL and C1.
bool IsControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

// Writes exactly `digits` lowercase hex digits, high digit first, so 0x7 with 2 digits gives "07".
void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void AppendEscapedRune(std::string& out, char32_t rune, char quote) {
  if (rune == static_cast<char32_t>(quote) || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (IsPrint(rune)) {
    AppendUtf8(out, rune);
    return;
  }
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < 0x80) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    s.remove_prefix(d.size);
    // Backquoted text is shown raw, so it must be valid UTF-8 free of backquotes, byte order marks
    // and control characters. Tab is the one exception.
    if (!d.valid || d.rune == '`' || d.rune == 0xFEFF || (IsControl(d.rune) && d.rune != '\t')) {
      return false;
    }
  }
  return true;
}

std::vector<char32_t> DecodeAll(std::string_view s) {
  std::vector<char32_t> runes;
  // Each rune takes at least one byte, so the byte count bounds the rune count. Each ill-formed
  // byte decodes separately to the replacement rune.
  runes.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    runes.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return runes;
}

}  // namespace

// Reads s[0] unconditionally, so s must not be empty.
Decoded DecodeRune(std::string_view s) {
  constexpr Decoded kIllFormed{kReplacementChar, 1, false};
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  // Second-byte bounds exclude overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4); lead bytes C0, C1 and F5-FF never start a well-formed sequence.
  std::size_t size = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t rune = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kIllFormed;
  }
  // A truncated sequence or an out-of-range second byte counts as ill-formed with size 1. The
  // caller then resumes at the next byte.
  if (s.size() < size || byte(1) < lo || byte(1) > hi) return kIllFormed;
  // For E2 82 AC: the lead gives 2, then (2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
  rune = (rune << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if (!IsContinuation(byte(i))) return kIllFormed;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, size, true};
}

void AppendUtf8(std::string& out, char32_t rune) {
  // Surrogates and values above U+10FFFF cannot be encoded and become the replacement character.
  if (!IsValidRune(rune)) rune = kReplacementChar;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

char32_t SimpleLower(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + ('a' - 'A') : rune;
  const auto& table = unicode_tables::kLower;
  const auto* it = std::partition_point(std::begin(table), std::end(table),
                                        [rune](const auto& range) { return range.hi < rune; });
  // A rune is lowered only if some range holds it and its offset from the range start is a
  // multiple of the stride. The delta is added in 64-bit because it may be negative.
  if (it == std::end(table) || it->lo > rune || (rune - it->lo) % it->stride != 0) return rune;
  return static_cast<char32_t>(static_cast<std::int64_t>(rune) + it->delta);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.front());
    // ASCII skips decoding. Ill-formed bytes elsewhere become the three-byte replacement
    // character, so the output can be longer than the input.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = DecodeRune(s);
    AppendUtf8(out, SimpleLower(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

bool IsPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune <= 0xFFFF) return InRanges(unicode_tables::kPrint16, rune);
  return InRanges(unicode_tables::kPrint32, rune);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    // An invalid byte is shown by its raw value, so 0xFF appears as "\xff" rather than as a
    // replacement character.
    if (d.valid) {
      AppendEscapedRune(out, d.rune, '"');
    } else {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s.front()), 2);
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t rune) {
  std::string out = "'";
  // QuoteRune takes a rune rather than bytes, so an invalid rune is shown as the replacement
  // character instead of as hex.
  AppendEscapedRune(out, IsValidRune(rune) ? rune : kReplacementChar, '\'');
  out.push_back('\'');
  return out;
}

std::string BackquoteOrQuote(std::string_view s) {
  if (!CanBackquote(s)) return Quote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('`');
  out += s;
  out.push_back('`');
  return out;
}

// Each word is backquoted when possible and quoted otherwise, so {"a", "x`y"} gives [`a` "x`y"].
std::string BackquoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += BackquoteOrQuote(words[i]);
  }
  out.push_back(']');
  return out;
}

// Counts edits in runes, not bytes, keeping only one row of the matrix. "kitten" to "sitting"
// gives 3.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = DecodeAll(a);
  const std::vector<char32_t> y = DecodeAll(b);
  // One row of the distance matrix: row[j] is the distance between the prefix of x read so far
  // and the first j runes of y.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // diagonal holds the previous row's entry at j-1 before row[j-1] is overwritten. For "ab"
    // against "b" the final row is [2, 1], giving 1.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

}  // namespace veltrane::text
