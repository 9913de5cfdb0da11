#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/value.h"

namespace veltrane::pg {

namespace oid {
constexpr std::uint32_t kBool = 16;
constexpr std::uint32_t kInt8 = 20;
constexpr std::uint32_t kInt2 = 21;
constexpr std::uint32_t kInt4 = 23;
constexpr std::uint32_t kFloat4 = 700;
constexpr std::uint32_t kFloat8 = 701;
}  // namespace oid

// Decodes one column sent in text format; nullopt is SQL NULL. Types without a closer C++
// form keep their text.
Result<Value> DecodeText(std::uint32_t type_oid, std::optional<std::string_view> text);

// The text form of a statement argument; nullopt is SQL NULL.
std::optional<std::string> EncodeText(const Value& value);

}  // namespace veltrane::pg
