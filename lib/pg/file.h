#pragma once

#include <cstddef>
#include <string>

#include "lib/base/error.h"
#include "lib/pg/input_text.h"

namespace veltrane::pg {

// Far above any password, service or PEM file, large CA bundles included.
inline constexpr std::size_t kMaxFileSize = 16 << 20;

// The whole of a regular file of at most kMaxFileSize bytes; the error names the path and the
// reason. Anything else (a device, a FIFO, a directory) is refused, since it may never end.
// The error shows the path through InputText::Shown.
Result<std::string> ReadFile(const InputText& path);
inline Result<std::string> ReadFile(const std::string& path) { return ReadFile(InputText(path)); }

}  // namespace veltrane::pg
