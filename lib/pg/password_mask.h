#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace veltrane::pg {

// The connection string as error messages may show it: every password replaced by a
// run of x's.
std::string MaskConnString(std::string_view conn_string);

// Text made from pieces of the connection string (a cause's message, a value read from it)
// as error messages may show it: the connection string masked where it is quoted, and no
// piece of what the masking hides elsewhere.
std::string MaskDerivedText(std::string_view conn_string, std::string_view text);

// The error and its causes, each message masked as MaskDerivedText does.
Error MaskDerivedError(std::string_view conn_string, const Error& error);

}  // namespace veltrane::pg
