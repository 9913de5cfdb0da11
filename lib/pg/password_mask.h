#pragma once

#include <string>
#include <string_view>

namespace veltrane::pg {

// The connection string as error messages may show it: every password replaced by a
// run of x's.
std::string MaskConnString(std::string_view conn_string);

}  // namespace veltrane::pg
