#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace veltrane::pg {

// The password as the PostgreSQL server prepares it for SCRAM: SASLprep (RFC 4013) when it is
// valid UTF-8 and its mapped text passes the profile's checks, which the server applies before
// normalising with current Unicode data; otherwise its bytes as they are. Fails only when the
// preparation itself cannot run.
Result<std::string> SaslPrep(std::string_view password);

}  // namespace veltrane::pg
