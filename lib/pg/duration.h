#pragma once

#include <chrono>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/input_text.h"

namespace veltrane::pg {

// Reads a duration such as "1h30m", "-1.5s" or "300ms": an optional sign, then one or more
// decimal numbers, each with an optional fraction and a unit among ns, us (µs, μs), ms, s, m
// and h. A lone "0" needs no unit.
// The message shows the text and its pieces through InputText::Shown.
Result<std::chrono::nanoseconds> ParseDuration(const InputText& text);
inline Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  return ParseDuration(InputText(std::string(text)));
}

}  // namespace veltrane::pg
