/*
 * Parses an ErrorResponse body of field-type bytes, each followed by a NUL-terminated value, until
 * a zero byte or the end. It keeps the last value seen for severity, nonlocalized severity,
 * SQLSTATE and message, ignoring other fields.
 */
#include "lib/pg/server_error.h"

#include <fmt/format.h>

#include <string>

#include "lib/pg/wire.h"

namespace veltrane::pg {

Error ServerError(std::string_view body, bool& fatal) {
  wire::BodyReader r(body);
  std::string severity;
  std::string severity_nonlocalized;
  std::string code;
  std::string message;
  while (r.Ok() && r.Remaining() > 0) {
    char field = static_cast<char>(r.Byte());
    // A zero field-type byte ends the field list.
    if (field == '\0') break;
    std::string_view value = r.CString();
    switch (field) {
      case 'S':
        severity = value;
        break;
      case 'V':
        severity_nonlocalized = value;
        break;
      case 'C':
        code = value;
        break;
      case 'M':
        message = value;
        break;
      default:
        break;
    }
  }
  // The shown severity is the localized S field, or V when S is absent.
  if (severity.empty()) severity = severity_nonlocalized;
  const std::string& level = severity_nonlocalized.empty() ? severity : severity_nonlocalized;
  // The session-ending test prefers the nonlocalized V field, since S can be translated by the
  // server.
  fatal = level == "FATAL" || level == "PANIC";
  return Error::WithCode(fmt::format("{}: {} (SQLSTATE {})", severity, message, code), code);
}

}  // namespace veltrane::pg
