#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/config.h"
#include "lib/pg/rows.h"
#include "lib/pg/value.h"

namespace veltrane::pg {

// A pool of at most max_conns connections, safe for use from any number of threads.
// Connections are opened on demand (and min_conns of them in the background), reused while
// idle and healthy, and tended by a background task every health_check_period.
class Pool {
 public:
  // Opens no connection unless min_conns is above zero; those are opened in the
  // background and their failures dropped.
  static Result<std::unique_ptr<Pool>> New(const Context& ctx, PoolConfig config);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the idle connections without waiting for those still held.
  ~Pool();

  // Refuses every later call with "closed pool", ends each idle connection and waits until
  // every connection has ended; a held one ends when it is given back. Later calls return
  // at once.
  void Close();

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args);
  // The rows hold their connection until closed or read to the end.
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args);

  struct Stats {
    int total;  // open, held or being opened
    int idle;
  };
  Stats Stat() const;

  struct State;

 private:
  explicit Pool(std::shared_ptr<State> state);
  void Stop(bool wait);

  std::shared_ptr<State> state_;
  std::jthread upkeep_;
};

}  // namespace veltrane::pg
