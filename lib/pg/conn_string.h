#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/config.h"

namespace veltrane::pg {

// What the connection string reader takes from the process, injectable so that tests do
// not depend on the machine. Files named by the settings (password file, service file,
// certificates) are read from the file system as named.
struct Environment {
  struct User {
    std::string name;
    std::string home;
  };

  // A variable's value, nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> get_env;
  // The current user; nullopt when the operating system cannot name it.
  std::optional<User> user;
  std::function<bool(const std::string& path)> path_exists;
  // Processors available to the process.
  int processors = 1;

  static Environment FromProcess();
};

// Reads a connection string, a postgres:// or postgresql:// URL or keyword=value pairs,
// over the defaults, the PG* environment variables and the service file, and reads the
// password file. Messages show the connection string with its passwords masked.
Result<PoolConfig> ParseConfig(std::string_view conn_string, const Environment& env);

}  // namespace veltrane::pg
