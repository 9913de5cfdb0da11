/*
 * Opens the tool's PostgreSQL pool from a connection string and hands it out only through the
 * DatabasePool interface. Start reads the string together with the process environment, builds the
 * pool, and stores it in DB only when both steps succeed, so a failure leaves DB as it was.
 * Shutdown closes whatever Start stored and does nothing when DB is empty.
 */
#include "cmd/internal/application/app.h"

#include <utility>

#include "lib/pg/conn_string.h"
#include "lib/pg/pool.h"

namespace veltrane::application {
namespace {

// Puts the PostgreSQL client's pool behind the interface the tool works with.
class PgDatabasePool : public DatabasePool {
 public:
  explicit PgDatabasePool(std::unique_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  void Close() override { pool_->Close(); }

  Result<pg::CommandTag> Exec(const Context& ctx, std::string_view sql,
                              std::span<const pg::Value> args) override {
    return pool_->Exec(ctx, sql, args);
  }

  Result<std::unique_ptr<pg::Rows>> Query(const Context& ctx, std::string_view sql,
                                          std::span<const pg::Value> args) override {
    return pool_->Query(ctx, sql, args);
  }

 private:
  std::unique_ptr<pg::Pool> pool_;
};

}  // namespace

Status App::Start(const Context& ctx, std::string_view conn_string) {
  auto config = pg::ParseConfig(conn_string, pg::Environment::FromProcess());
  // A connection string that does not parse returns here, before any connection is attempted.
  if (!config) return Fail(std::move(config.error()));
  auto pool = pg::Pool::New(ctx, std::move(*config));
  if (!pool) return Fail(std::move(pool.error()));
  DB = std::make_unique<PgDatabasePool>(std::move(*pool));
  return {};
}

void App::Shutdown() {
  if (DB) DB->Close();
}

App NewApp() { return App{}; }

}  // namespace veltrane::application
