#include "lib/pg/number.h"

#include <fmt/format.h>

namespace veltrane::pg {

namespace {

Error SyntaxError(const InputText& text) {
  return Error(fmt::format("invalid syntax: {}", QuoteText(text.Shown())));
}

Error RangeError(const InputText& text) {
  return Error(fmt::format("value out of range: {}", QuoteText(text.Shown())));
}

// Reads the digits of `digits`; nullopt when there are none or a byte is not a digit,
// saturating above `limit` so that the caller can tell overflow apart.
struct Digits {
  bool valid = false;
  bool overflow = false;
  std::uint64_t value = 0;
};

Digits ReadDigits(std::string_view digits, std::uint64_t limit) {
  Digits d;
  if (digits.empty()) return d;
  for (char c : digits) {
    if (c < '0' || c > '9') return d;
    auto v = static_cast<std::uint64_t>(c - '0');
    if (d.overflow || d.value > (limit - v) / 10) {
      d.overflow = true;
      continue;
    }
    d.value = d.value * 10 + v;
  }
  d.valid = true;
  return d;
}

}  // namespace

Result<std::uint64_t> ParseUnsignedDecimal(const InputText& text, int bits) {
  const std::uint64_t limit = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  Digits d = ReadDigits(text.Text(), limit);
  if (!d.valid) return Fail(SyntaxError(text));
  if (d.overflow) return Fail(RangeError(text));
  return d.value;
}

Result<std::int64_t> ParseDecimal(const InputText& text, int bits) {
  std::string_view digits = text.Text();
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::uint64_t max_positive = (std::uint64_t{1} << (bits - 1)) - 1;
  Digits d = ReadDigits(digits, max_positive + 1);
  if (!d.valid) return Fail(SyntaxError(text));
  if (d.overflow || (!negative && d.value > max_positive)) return Fail(RangeError(text));
  if (negative) return static_cast<std::int64_t>(0 - d.value);
  return static_cast<std::int64_t>(d.value);
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace veltrane::pg
