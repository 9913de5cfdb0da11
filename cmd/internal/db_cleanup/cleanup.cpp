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

// Yields the table names of the catalog query in order. With a pool of a single
// connection the names are read ahead, since each delete needs a connection of its own
// while the list would otherwise still hold the only one.
class TableList {
 public:
  TableList(std::unique_ptr<pg::Rows> rows, bool read_ahead) : rows_(std::move(rows)) {
    if (read_ahead) {
      buffered_.emplace();
      while (true) {
        auto name = ReadRow();
        if (!name || !*name) {
          if (!name) error_ = name.error();
          break;
        }
        buffered_->push_back(std::move(**name));
      }
    }
  }
  ~TableList() { rows_->Close(); }
  TableList(const TableList&) = delete;
  TableList& operator=(const TableList&) = delete;

  // The next name, nothing at the end, or the failure that ended the list.
  Result<std::optional<std::string>> Next() {
    if (!buffered_) return ReadRow();
    if (next_ < buffered_->size()) return std::optional<std::string>((*buffered_)[next_++]);
    if (error_) return Fail(*error_);
    return std::optional<std::string>();
  }

 private:
  Result<std::optional<std::string>> ReadRow() {
    if (!rows_->Next()) {
      // A failure while the rows stream must not pass for the end of the list.
      if (rows_->Err()) return Fail(*rows_->Err());
      return std::optional<std::string>();
    }
    auto values = rows_->RowValues();
    if (!values) return Fail(values.error());
    if (values->empty() || !std::holds_alternative<std::string>(values->front())) {
      return Fail("unexpected row from the table list: the table name is not text");
    }
    return std::optional<std::string>(std::get<std::string>(std::move(values->front())));
  }

  std::unique_ptr<pg::Rows> rows_;
  std::optional<std::vector<std::string>> buffered_;
  std::size_t next_ = 0;
  std::optional<Error> error_;
};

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
  TableList tables(std::move(*rows), app.DB->MaxConns() < 2);

  const std::string policy_results_name = fmt::format("\"{}_policy_results\"", *cloud_name);
  // The session's search_path could resolve a bare table name to another schema's table.
  const std::string quoted_schema = QuoteIdentifier(kSchema);
  while (true) {
    auto name = tables.Next();
    if (!name) return Fail(name.error());
    if (!*name) return {};

    std::string quoted = QuoteIdentifier(**name);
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
}

}  // namespace veltrane::db_cleanup
