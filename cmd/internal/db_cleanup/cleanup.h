#pragma once

#include <string>
#include <string_view>

#include "cmd/internal/application/app.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace veltrane::db_cleanup {

// PostgreSQL interval literal of a retention window.
struct TimeFrame {
  std::string_view value;
};
// Timestamp column the retention window is measured on.
struct TimeRow {
  std::string_view value;
};

inline constexpr TimeFrame kSyncedTimeFrame{"90 days"};
inline constexpr TimeRow kSyncedTimeRow{"_vl_sync_time"};
inline constexpr TimeFrame kPolicyResultsTimeFrame{"12 hours"};
inline constexpr TimeRow kPolicyResultsTimeRow{"execution_time"};

// Identifier quoting: NUL bytes removed, inner double quotes doubled, wrapped in double quotes.
std::string QuoteIdentifier(std::string_view name);

// Whether a quoted identifier is a double quote, one or more ASCII letters, digits or
// underscores, and a double quote: the only table names the cleanup will put into SQL.
bool IsSafeQuotedName(std::string_view quoted);

// Deletes, table by table in name order, the expired rows of every table of the cloud in
// the schema public, announcing each table on standard output before its delete.
Status CleanupCloud(const Context& ctx, application::App& app, std::string_view cloud);

}  // namespace veltrane::db_cleanup
