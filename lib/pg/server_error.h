#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace veltrane::pg {

// The error for an ErrorResponse body: "SEVERITY: message (SQLSTATE code)", with the
// SQLSTATE kept as the error's code. `fatal` tells whether the server ends the session.
Error ServerError(std::string_view body, bool& fatal);

}  // namespace veltrane::pg
