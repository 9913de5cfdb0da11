#pragma once

// Texts of the built tool that several end-to-end suites expect byte for byte.

#include <string>

namespace veltrane::testing {

inline const std::string kCleanupUsage =
    "Usage:\n"
    "  veltrane-tools db-cleanup [CLOUD] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for db-cleanup\n"
    "\n"
    "Global Flags:\n"
    "      --dsn string   Database connection string\n";

// The line printed before a table's delete.
inline std::string Progress(const std::string& table, bool policy_results = false) {
  return "Cleaning up table \"" + table + "\" of content from the last " +
         (policy_results ? "12 hours" : "90 days") + "\n";
}

}  // namespace veltrane::testing
