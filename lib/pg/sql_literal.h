#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/value.h"

namespace veltrane::pg {

// What the server's lexer needs known to read a literal the way it was written.
struct LiteralSyntax {
  bool standard_conforming_strings = true;
  std::string client_encoding = "UTF8";
};

// The value as an SQL literal that the server reads back as exactly that value.
Result<std::string> QuoteLiteral(const Value& value, const LiteralSyntax& syntax);

// Replaces each placeholder $n outside string literals, quoted identifiers and comments
// with the n-th argument as a literal. Every argument must be used and every placeholder
// must have one.
Result<std::string> InterpolateArguments(std::string_view sql, std::span<const Value> args,
                                         const LiteralSyntax& syntax);

}  // namespace veltrane::pg
