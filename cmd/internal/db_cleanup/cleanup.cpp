#include "cmd/internal/db_cleanup/cleanup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <variant>
#include <vector>

#include "cmd/internal/db_cleanup/sanitize.h"

namespace veltrane::db_cleanup {
namespace {

constexpr std::string_view kSchema = "public";
constexpr std::string_view kListTablesSql =
    "select tablename from pg_tables where tablename like $1 || '_%' and schemaname = 'public' "
    "order by tablename";

// The progress line goes out in one unbuffered write so that it is visible before the
// delete it announces is sent. A failed write is deliberately not acted upon.
void WriteProgress(std::string_view quoted_name, TimeFrame frame) {
  std::string line =
      fmt::format("Cleaning up table {} of content from the last {}\n", quoted_name, frame.value);
  [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
}

// The table names of the catalog query in order, and the failure that cut the list short, if
// any: reported once the tables before it are cleaned.
struct TableList {
  std::vector<std::string> names;
  std::optional<Error> error;
};

// Reads the rows to their end before the first delete: a catalog query whose rows wait unread
// keeps its lock on pg_class, behind which a vacuum of it and then every delete would queue.
// The rows' connection goes back to the pool, so the deletes may use it.
TableList ReadTableList(pg::Rows& rows) {
  TableList list;
  while (rows.Next()) {
    auto values = rows.RowValues();
    if (!values) {
      list.error = values.error();
      break;
    }
    if (values->empty() || !std::holds_alternative<std::string>(values->front())) {
      list.error = Error("unexpected row from the table list: the table name is not text");
      break;
    }
    list.names.push_back(std::get<std::string>(std::move(values->front())));
  }
  // A failure while the rows stream must not pass for the end of the list.
  if (!list.error && rows.Err()) list.error = *rows.Err();
  rows.Close();
  return list;
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '\0') continue;
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

bool IsSafeQuotedName(std::string_view quoted) {
  if (quoted.size() < 3 || quoted.front() != '"' || quoted.back() != '"') return false;
  for (char c : quoted.substr(1, quoted.size() - 2)) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status CleanupCloud(const Context& ctx, application::App& app, std::string_view cloud) {
  auto cloud_name = SanitizeCloudString(cloud);
  if (!cloud_name) return Fail(cloud_name.error());
  if (!app.DB) return Fail("the database pool is not open");

  const pg::Value args[] = {*cloud_name};
  auto rows = app.DB->Query(ctx, kListTablesSql, args);
  if (!rows) return Fail(rows.error());
  const TableList tables = ReadTableList(**rows);

  const std::string policy_results_name = fmt::format("\"{}_policy_results\"", *cloud_name);
  // The session's search_path could resolve a bare table name to another schema's table.
  const std::string quoted_schema = QuoteIdentifier(kSchema);
  for (const std::string& name : tables.names) {
    std::string quoted = QuoteIdentifier(name);
    if (!IsSafeQuotedName(quoted)) return Fail(fmt::format("invalid table name {}", quoted));

    bool policy_results = quoted == policy_results_name;
    TimeRow row = policy_results ? kPolicyResultsTimeRow : kSyncedTimeRow;
    TimeFrame frame = policy_results ? kPolicyResultsTimeFrame : kSyncedTimeFrame;

    WriteProgress(quoted, frame);
    std::string sql = fmt::format("delete from {}.{} where {} < now() - interval '{}'",
                                  quoted_schema, quoted, row.value, frame.value);
    auto tag = app.DB->Exec(ctx, sql, {});
    if (!tag) return Fail(tag.error());
  }
  if (tables.error) return Fail(*tables.error);
  return {};
}

}  // namespace veltrane::db_cleanup
