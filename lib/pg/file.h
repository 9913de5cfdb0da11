#pragma once

#include <string>

#include "lib/base/error.h"

namespace veltrane::pg {

// The whole file; the error names the path and the operating system's reason.
Result<std::string> ReadFile(const std::string& path);

}  // namespace veltrane::pg
