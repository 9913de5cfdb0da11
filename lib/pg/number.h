#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/input_text.h"

namespace veltrane::pg {

// Decimal integer of at most `bits` bits (two's complement), with an optional sign. The
// message shows the text through InputText::Shown.
Result<std::int64_t> ParseDecimal(const InputText& text, int bits);
inline Result<std::int64_t> ParseDecimal(std::string_view text, int bits) {
  return ParseDecimal(InputText(std::string(text)), bits);
}

// Decimal integer of at most `bits` bits, digits only.
Result<std::uint64_t> ParseUnsignedDecimal(const InputText& text, int bits);
inline Result<std::uint64_t> ParseUnsignedDecimal(std::string_view text, int bits) {
  return ParseUnsignedDecimal(InputText(std::string(text)), bits);
}

// The text in double quotes, with quotes, backslashes and control bytes escaped, so that a
// message shows exactly what was read.
std::string QuoteText(std::string_view text);

}  // namespace veltrane::pg
