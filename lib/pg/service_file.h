#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/input_text.h"
#include "lib/pg/password_mask.h"

namespace veltrane::pg {

// A setting as a source gave it: its keyword as written and its value, each knowing its
// secret bytes.
struct Setting {
  InputText keyword;
  InputText value;
};

// Settings by keyword ("dbname" read as "database").
using Settings = std::map<std::string, Setting, std::less<>>;

// A setting a source read for `keyword`, written as `written`: a password is secret as a whole.
inline Setting ReadSetting(std::string_view keyword, InputText written, InputText value) {
  if (IsPasswordKeyword(keyword)) value.MarkAllSecret();
  return Setting{std::move(written), std::move(value)};
}
inline Setting ReadSetting(std::string_view keyword, InputText value) {
  return ReadSetting(keyword, InputText(std::string(keyword)), std::move(value));
}

// The settings of the section `service` of the service file at `path`: "[name]" opens a
// section, "keyword=value" lines fill it, "#" starts a comment; "dbname" is read as
// "database". The message names the path or the service; the reason a file could not be
// read or parsed is the error's cause. The values hold the secrets FindSecretSpans sees in
// their lines, and a password is secret as a whole; messages show the path and the service
// through InputText::Shown.
Result<Settings> ReadServiceSection(const InputText& path, const InputText& service);

}  // namespace veltrane::pg
