#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/input_text.h"

namespace veltrane::pg {

// A setting as a source gave it: its keyword as written and its value, each knowing its
// secret bytes.
struct Setting {
  InputText keyword;
  InputText value;
};

// Settings by keyword ("dbname" read as "database").
using Settings = std::map<std::string, Setting, std::less<>>;

// Whether a keyword's value is a password.
inline bool IsPasswordKeyword(std::string_view keyword) {
  return keyword == "password" || keyword == "sslpassword";
}

// The settings of the section `service` of the service file at `path`: "[name]" opens a
// section, "keyword=value" lines fill it, "#" starts a comment; "dbname" is read as
// "database". The message names the path or the service; the reason a file could not be
// read or parsed is the error's cause. The values hold the secrets FindSecretSpans sees in
// their lines, and a password is secret as a whole; messages show the path and the service
// through InputText::Shown.
Result<Settings> ReadServiceSection(const InputText& path, const InputText& service);

}  // namespace veltrane::pg
