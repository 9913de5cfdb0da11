#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace veltrane::pg {

using Settings = std::map<std::string, std::string, std::less<>>;

// The settings of the section `service` of the service file at `path`: "[name]" opens a
// section, "keyword=value" lines fill it, "#" starts a comment; "dbname" is read as
// "database". The message names the path or the service; the reason a file could not be
// read or parsed is the error's cause.
Result<Settings> ReadServiceSection(const std::string& path, std::string_view service);

}  // namespace veltrane::pg
