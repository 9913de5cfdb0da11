#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::pg {

struct PassfileQuery {
  std::string_view host;  // "localhost" for a Unix-domain socket
  std::string_view port;
  std::string_view database;
  std::string_view user;
};

// The password of the first line of a password file's text that matches; lines are
// host:port:database:user:password, "*" matching anything, "\:" and "\\" escaping.
std::optional<std::string> FindPassword(std::string_view contents, const PassfileQuery& query);

// As FindPassword, on the file at `path`; a file that cannot be read matches nothing.
std::optional<std::string> LookUpPassfile(const std::string& path, const PassfileQuery& query);

}  // namespace veltrane::pg
