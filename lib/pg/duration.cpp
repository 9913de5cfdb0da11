/*
 * Parses a signed duration text into nanoseconds by reading it as a series of number-and-unit
 * terms and adding each term's nanoseconds to an unsigned 64-bit total. The total may reach 2^63,
 * which is the magnitude of INT64_MIN, and a positive result of that size is rejected only at the
 * end. Every error quotes the input through InputText::Shown, so secret bytes stay masked in
 * messages.
 */
#include "lib/pg/duration.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "lib/pg/number.h"

namespace veltrane::pg {

namespace {

// The largest magnitude any term or the running total may reach; only a negative result may equal
// it.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Unit names are matched exactly and case-sensitively, so "S" or " s" is an unknown unit, and
// three spellings share the microsecond value.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(const InputText& text) {
  return Error(fmt::format("invalid duration {}", QuoteText(text.Shown())));
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(const InputText& input) {
  const InputText& text = input;
  std::string_view s = input.Text();
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0", with or without a sign, is the only form that needs no unit; "00" and "0.0" still
  // need one.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(text));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return Fail(Invalid(text));

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checks before multiplying so whole*10 cannot wrap; a last digit that still lands past 2^63
      // is caught on the next line.
      if (whole > (kMaxMagnitude - 1) / 10) return Fail(Invalid(text));
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return Fail(Invalid(text));
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // Digits beyond what 63 bits hold cannot change the result by a nanosecond.
    std::uint64_t fraction = 0;
    // 10 raised to the number of fraction digits kept, so fraction/scale is the fraction's value.
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        has_fraction = true;
        // Once another digit could overflow, the remaining digits still count as present but are
        // ignored. For example, "0.1234567890123456789s" keeps all 19 digits, since
        // 1234567890123456789 still fits, and truncates to 123456789ns.
        if (saturated || fraction > (kMaxMagnitude - 1) / 10) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      s.remove_prefix(i);
    }
    // A lone "." has neither part, so ".s" is rejected even though its unit is valid.
    if (!has_whole && !has_fraction) return Fail(Invalid(text));

    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    if (unit_name.empty()) {
      return Fail(fmt::format("missing unit in duration {}", QuoteText(input.Shown())));
    }
    std::uint64_t unit = 0;
    for (const auto& [name, ns] : kUnits) {
      if (name == unit_name) unit = ns;
    }
    if (unit == 0) {
      return Fail(fmt::format("unknown unit {} in duration {}", QuoteText(input.Shown(unit_name)),
                              QuoteText(input.Shown())));
    }

    // Rejects a product past 2^63 before computing it, so the multiplication cannot wrap.
    if (whole > kMaxMagnitude / unit) return Fail(Invalid(text));
    std::uint64_t value = whole * unit;
    if (fraction > 0) {
      // The fraction goes through a double and is truncated toward zero. For example, "1.5h" has
      // fraction 5 and scale 10, which adds 5*(3.6e12/10) = 1.8e12 to a whole of 3.6e12.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return Fail(Invalid(text));
    }
    // Written as a subtraction so the check cannot itself overflow; the total stays at most 2^63.
    if (value > kMaxMagnitude - total) return Fail(Invalid(text));
    total += value;
  }
  if (!negative && total == kMaxMagnitude) return Fail(Invalid(text));
  // Unsigned negation wraps to the two's-complement bit pattern, so a total of 2^63 becomes
  // INT64_MIN after the cast.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace veltrane::pg
