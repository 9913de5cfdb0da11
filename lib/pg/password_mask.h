#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/pg/input_text.h"

namespace veltrane::pg {

// Whether a setting's value is a password.
inline bool IsPasswordKeyword(std::string_view keyword) {
  return keyword == "password" || keyword == "sslpassword";
}

// Where a text holds passwords, read as a connection string or a piece of one: the value of
// every password or sslpassword setting the readers take, the value after any such keyword
// followed by "=" wherever it stands (blanks around "=" and blanks written as escapes
// included), the password of a URL's user information, and in a URL that the reader refused
// or that may hide a password holding "/", "?" or "#", the text between its first ":" and
// its last "@". The spans may overlap.
std::vector<Span> FindSecretSpans(std::string_view text);

// The connection string as error messages may show it: every password replaced by a
// run of x's.
std::string MaskConnString(std::string_view conn_string);

// A text from the input, such as a command-line word, as a message may show it.
std::string ShowInput(std::string_view text);

}  // namespace veltrane::pg
