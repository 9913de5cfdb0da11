#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace veltrane::pg {

// A dynamically typed value: a statement argument or one column of a result row.
// nullptr_t is SQL NULL; types without a closer C++ form decode as their text form.
using Value = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

using Values = std::vector<Value>;

// The server's completion text for one statement, e.g. "DELETE 3".
struct CommandTag {
  std::string text;
};

}  // namespace veltrane::pg
