#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace veltrane::db_cleanup {

// The lower-case cloud name ("aws", "gcp" or "azure") for a name typed in any letter
// case, or "<lower-cased input> is not a valid cloud", any password in the input masked.
Result<std::string> SanitizeCloudString(std::string_view cloud);

}  // namespace veltrane::db_cleanup
