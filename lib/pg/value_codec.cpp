/*
 * Converts between the server's text format and the dynamically typed Value by type OID. Decoding
 * maps booleans, the three integer widths and the two float widths to bool, int64 and double, and
 * passes every other type through as a string. Encoding picks the text form from whichever
 * alternative the Value holds, and turns NULL into nullopt in both directions.
 */
#include "lib/pg/value_codec.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace veltrane::pg {
namespace {

// Succeeds only when from_chars consumes all of a non-empty text. A trailing byte, as in "12x",
// therefore fails, and an out-of-range integer fails through the returned error code.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// NaN and the infinities get explicit spellings rather than fmt's. fmt's "{}" gives the shortest
// text that reads back the same double, so 0.1 becomes "0.1".
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

}  // namespace

Result<Value> DecodeText(std::uint32_t type_oid, std::optional<std::string_view> text) {
  if (!text) return Value(nullptr);
  // Int2 and Int4 are parsed into int64 like Int8. Float parsing through from_chars also accepts
  // "Infinity" and "NaN", which the tests rely on.
  switch (type_oid) {
    case oid::kBool:
      if (*text == "t") return Value(true);
      if (*text == "f") return Value(false);
      return Fail(fmt::format("invalid bool value \"{}\"", *text));
    case oid::kInt2:
    case oid::kInt4:
    case oid::kInt8: {
      std::int64_t v = 0;
      if (!ParseNumber(*text, v)) return Fail(fmt::format("invalid integer value \"{}\"", *text));
      return Value(v);
    }
    case oid::kFloat4:
    case oid::kFloat8: {
      double v = 0;
      if (!ParseNumber(*text, v)) return Fail(fmt::format("invalid float value \"{}\"", *text));
      return Value(v);
    }
    // Any other OID, text and numeric included, keeps its bytes as a string, so "12.50" stays
    // exact.
    default:
      return Value(std::string(*text));
  }
}

std::optional<std::string> EncodeText(const Value& value) {
  struct Visitor {
    std::optional<std::string> operator()(std::nullptr_t) const { return std::nullopt; }
    // Booleans are written as "true"/"false", whereas DecodeText accepts only "t"/"f".
    std::optional<std::string> operator()(bool v) const { return v ? "true" : "false"; }
    std::optional<std::string> operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::optional<std::string> operator()(double v) const { return FloatText(v); }
    std::optional<std::string> operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace veltrane::pg
