#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/auth.h"
#include "lib/pg/config.h"
#include "lib/pg/lru_cache.h"
#include "lib/pg/transport.h"
#include "lib/pg/value.h"
#include "lib/pg/wire.h"

namespace veltrane::pg {

// A statement's shape as the server described it.
struct Description {
  std::string name;  // prepared statement name; empty for the unnamed statement
  std::vector<std::uint32_t> param_oids;
  std::vector<std::uint32_t> field_oids;
};

// One session with a server. A connection serves one caller at a time; the pool sees to
// that.
class Conn : private LoginChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // Tries the configured candidates in turn, each within its own time limit, and returns
  // the first that logs in and passes the target_session_attrs test.
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const ConnConfig& config);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs a statement to its end: without arguments as one simple query, with arguments as
  // the configured exec mode sends it.
  Result<CommandTag> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args);
  // Sends a query and waits for its first row or its end; the rows then come from NextRow.
  // An error here leaves nothing to read.
  Status Query(const Context& ctx, std::string_view sql, std::span<const Value> args);
  // Moves to the next row of the running query: true while there is one, false at its end;
  // an error ends the query too.
  Result<bool> NextRow();
  Result<Values> RowValues() const;
  // Reads and drops what is left of the running query.
  void Discard();
  // A round trip proving that the session still answers.
  Status Ping(const Context& ctx);
  // Says goodbye to the server, waiting at most `limit` for the message to leave, and
  // closes the socket.
  void Terminate(std::chrono::nanoseconds limit);

  // The session can no longer be used: I/O failed, a stream was cut or the server ended it.
  bool Broken() const { return broken_; }
  // A query's result has not been read to its end.
  bool Busy() const { return busy_; }
  // The transaction status of the last ReadyForQuery: 'I' idle, 'T' in a transaction,
  // 'E' in a failed transaction.
  char TxStatus() const { return tx_status_; }
  Clock::time_point CreatedAt() const { return created_at_; }
  // A run-time parameter the server reported, if any.
  const std::string* Parameter(std::string_view name) const;

 private:
  using Message = wire::Message;
  enum class Fill { kNone, kStatementCache, kDescriptionCache };

  Conn(std::unique_ptr<Transport> transport, const ConnConfig& config);

  Result<Message> Receive(const IoLimit& limit) override;
  Result<Message> ReadMessage(const IoLimit& limit);
  Status Send(const Context& ctx, std::string_view sql, std::span<const Value> args, bool exec);
  Status Write(std::string_view messages, const IoLimit& limit) override;
  // Sends what writer_ holds and empties it.
  Status Write(const IoLimit& limit);
  // The target_session_attrs test of a new session.
  std::expected<void, StepFailure> TestSession(const Context& ctx, const ConnConfig& config,
                                               std::string_view timeout);
  Result<bool> Step();
  void ResetRound(const Context& ctx, std::string_view timeout);
  Result<std::optional<std::string>> QueryFirstText(const Context& ctx, std::string_view sql,
                                                    std::string_view timeout);
  void Invalidate(const Error& error);

  std::unique_ptr<Transport> transport_;
  std::vector<char> buf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  wire::Writer writer_;
  std::map<std::string, std::string, std::less<>> params_;
  char tx_status_ = 'I';
  bool broken_ = false;
  bool busy_ = false;
  // Until Open hands the session out: the login's messages have a bound of their own.
  bool logging_in_ = true;
  Clock::time_point created_at_;

  QueryExecMode mode_;
  std::int32_t statement_cache_capacity_;
  std::int32_t description_cache_capacity_;
  LruCache<std::shared_ptr<Description>> statements_;
  LruCache<std::shared_ptr<Description>> descriptions_;
  std::uint64_t statement_counter_ = 0;
  std::vector<std::string> pending_closes_;

  // The round trip under way.
  std::optional<Context> ctx_;
  std::string timeout_;
  std::vector<std::uint32_t> fields_;
  std::string row_;
  bool row_pending_ = false;
  std::optional<Error> error_;
  std::string tag_;
  // A description being received that a cache keeps.
  Fill fill_kind_ = Fill::kNone;
  std::string fill_sql_;
  std::shared_ptr<Description> fill_;
  std::string cached_sql_;  // the statement-cache entry the round trip runs, if any
};

}  // namespace veltrane::pg
