/*
 * Turns Values into SQL literal text and splices them into a statement in place of $n
 * placeholders. InterpolateArguments scans the statement once, copying single-quoted strings,
 * quoted identifiers, line and nested block comments and dollar-quoted strings unchanged. Each $n
 * outside them is replaced with QuoteLiteral of argument n. LiteralSyntax decides whether
 * backslashes escape inside a literal and whether a backslash can be quoted at all. A flag per
 * argument records its use, so a statement that skips an argument fails after the scan.
 */
#include "lib/pg/sql_literal.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace veltrane::pg {
namespace {

// Client-only encodings in which a backslash byte can end a multi-byte character: doubling
// it there would leave a lone backslash once the server has converted the text.
constexpr std::array<std::string_view, 6> kBackslashUnsafeEncodings = {
    "SJIS", "SHIFT_JIS_2004", "BIG5", "GBK", "GB18030", "JOHAB"};

// Bytes from 0x80 up count as identifier characters, so multi-byte names stay one identifier.
bool IdentChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || u >= 0x80;
}

// A dollar-quote tag cannot start with a digit, since "$" followed by a digit is read as a
// placeholder.
bool TagStart(char c) { return IdentChar(c) && c != '$' && !(c >= '0' && c <= '9'); }

Result<std::string> QuoteString(std::string_view s, const LiteralSyntax& syntax) {
  // A NUL byte is refused before any other check, in every syntax.
  if (s.find('\0') != std::string_view::npos) {
    return Fail("cannot send an argument that contains a NUL byte");
  }
  // The E'' form is used only when the server treats backslashes as escapes and the value has one;
  // otherwise a backslash is written once.
  bool escape_form = !syntax.standard_conforming_strings && s.find('\\') != std::string_view::npos;
  if (escape_form && std::find(kBackslashUnsafeEncodings.begin(), kBackslashUnsafeEncodings.end(),
                               syntax.client_encoding) != kBackslashUnsafeEncodings.end()) {
    return Fail(
        fmt::format("cannot quote an argument with a backslash safely in client_encoding {}",
                    syntax.client_encoding));
  }
  std::string out = escape_form ? "E'" : "'";
  for (char c : s) {
    // Quotes are always doubled and backslashes only in escape form: it's gives 'it''s', and a\b'
    // under escape syntax gives E'a\\b'''.
    if (c == '\'' || (escape_form && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Wraps negative numbers so that a preceding minus cannot turn into a comment marker.
std::string Signed(std::string text) { return text.starts_with('-') ? "(" + text + ")" : text; }

}  // namespace

Result<std::string> QuoteLiteral(const Value& value, const LiteralSyntax& syntax) {
  struct Visitor {
    const LiteralSyntax& syntax;
    Result<std::string> operator()(std::nullptr_t) const { return "null"; }
    Result<std::string> operator()(bool v) const { return v ? "true" : "false"; }
    // A negative number is parenthesised: -42 gives (-42), so "1-$1" becomes "1-(-42)" and not
    // "1--42".
    Result<std::string> operator()(std::int64_t v) const { return Signed(fmt::format("{}", v)); }
    Result<std::string> operator()(double v) const {
      // NaN and the infinities have no numeric literal, so they go as quoted text cast to float8.
      if (std::isnan(v)) return "'NaN'::float8";
      if (std::isinf(v)) return v > 0 ? "'Infinity'::float8" : "'-Infinity'::float8";
      // fmt writes the shortest text that reads back as the same double, for example 1.5.
      return Signed(fmt::format("{}", v));
    }
    Result<std::string> operator()(const std::string& v) const { return QuoteString(v, syntax); }
  };
  return std::visit(Visitor{syntax}, value);
}

Result<std::string> InterpolateArguments(std::string_view sql, std::span<const Value> args,
                                         const LiteralSyntax& syntax) {
  // One flag per argument, checked once the whole statement has been scanned.
  std::vector<bool> used(args.size(), false);
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  // Appends sql from `i` up to `end` and moves `i` there; each branch moves `i` forward at least
  // one character.
  auto copy_until = [&](std::size_t end) {
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    char c = sql[i];
    // A "$" directly after an identifier character belongs to that identifier, so "a$1" stays as
    // written.
    bool after_ident = i > 0 && IdentChar(sql[i - 1]);
    if (c == '\'') {
      // Backslashes escape everywhere without standard_conforming_strings; otherwise only inside
      // E'...', where the E does not end a longer identifier.
      bool escapes =
          !syntax.standard_conforming_strings ||
          (i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && !(i > 1 && IdentChar(sql[i - 2])));
      std::size_t j = i + 1;
      while (j < sql.size()) {
        if (escapes && sql[j] == '\\') {
          // Skips the backslash and the character after it; `j` can pass the end, hence the min
          // below.
          j += 2;
        } else if (sql[j] == '\'') {
          // A doubled quote stays inside the literal.
          if (j + 1 < sql.size() && sql[j + 1] == '\'') {
            j += 2;
          } else {
            ++j;
            break;
          }
        } else {
          ++j;
        }
      }
      // An unterminated literal is copied to the end of the statement.
      copy_until(std::min(j, sql.size()));
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == '"') {
          if (j + 1 < sql.size() && sql[j + 1] == '"') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copy_until(std::min(j, sql.size()));
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // Copies up to but not including the newline, which the next pass copies as plain text.
      auto nl = sql.find('\n', i);
      copy_until(nl == std::string_view::npos ? sql.size() : nl);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t j = i + 2;
      // Block comments nest, so the depth counts openers against closers.
      int depth = 1;
      while (j < sql.size() && depth > 0) {
        if (sql.compare(j, 2, "/*") == 0) {
          ++depth;
          j += 2;
        } else if (sql.compare(j, 2, "*/") == 0) {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      copy_until(std::min(j, sql.size()));
    } else if (c == '$' && !after_ident && i + 1 < sql.size() && sql[i + 1] >= '0' &&
               sql[i + 1] <= '9') {
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') {
        // The cap keeps `n` from overflowing on a long run of digits.
        n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(sql[j] - '0'), 1u << 20);
        ++j;
      }
      // $0 and numbers past the argument count both fail, naming the number read.
      if (n == 0 || n > args.size()) {
        return Fail(fmt::format("placeholder ${} has no argument ({} given)", n, args.size()));
      }
      auto literal = QuoteLiteral(args[n - 1], syntax);
      if (!literal) return Fail(literal.error());
      used[n - 1] = true;
      out.append(*literal);
      // Only the placeholder is replaced; text after the digits, such as "::text", is copied on
      // the next passes.
      i = j;
    } else if (c == '$' && !after_ident && i + 1 < sql.size() &&
               (sql[i + 1] == '$' || TagStart(sql[i + 1]))) {
      // Reads the tag of "$$" or "$tag$" up to its closing "$".
      std::size_t j = i + 1;
      while (j < sql.size() && sql[j] != '$' && IdentChar(sql[j])) ++j;
      if (j < sql.size() && sql[j] == '$') {
        auto tag = sql.substr(i, j - i + 1);
        // The body runs to the next identical tag; without one the rest of the statement is
        // copied.
        auto close = sql.find(tag, j + 1);
        copy_until(close == std::string_view::npos ? sql.size() : close + tag.size());
      } else {
        // Without a closing "$" the text read is ordinary and is copied as it stands.
        copy_until(j);
      }
    } else {
      copy_until(i + 1);
    }
  }
  // The first unused argument is reported, numbered from 1.
  for (std::size_t k = 0; k < used.size(); ++k) {
    if (!used[k]) return Fail(fmt::format("argument {} is not used by the statement", k + 1));
  }
  return out;
}

}  // namespace veltrane::pg
