/*
 * Keeps a bounded set of database connections that many threads share, with all bookkeeping in
 * State behind one mutex. Acquire hands out the most recently returned idle connection, pinging it
 * first if it sat idle over a second. If none is idle it opens a new one while the count allows,
 * and otherwise it waits. Release either keeps a returned connection or ends it. A background
 * thread fills the pool to min_conns and periodically ends expired or surplus idle connections.
 * Once Stop sets closed, every later Acquire fails and every connection given back is ended.
 */
#include "lib/pg/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include "lib/base/clock.h"
#include "lib/pg/conn.h"

namespace veltrane::pg {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kTerminateLimit{15};
// An idle connection older than this is pinged before it is handed out.
constexpr std::chrono::seconds kPingAfterIdle{1};
// Acquire waits at most this long at a time, so it rechecks closing and its context's cancellation
// at least every 100 ms even when nobody notifies it.
constexpr std::chrono::milliseconds kWaitSlice{100};

// Ends the connections on one thread each, all at once; the jthreads join when the vector leaves
// scope, so this returns only after every Terminate has returned.
void EndAll(std::vector<std::unique_ptr<Conn>> conns) {
  std::vector<std::jthread> enders;
  enders.reserve(conns.size());
  for (auto& c : conns) {
    enders.emplace_back([conn = std::move(c)] { conn->Terminate(kTerminateLimit); });
  }
}

}  // namespace

// Shared by the Pool, its upkeep thread and every PoolRows, so rows that outlive the Pool can
// still give their connection back.
struct Pool::State {
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  explicit State(PoolConfig c) : config(std::move(c)) {
    // Normalises the limits: max_conns 0 with min_conns 5, for example, becomes 1 and 1, and a
    // non-positive period becomes one minute.
    config.max_conns = std::max(config.max_conns, 1);
    config.min_conns = std::clamp(config.min_conns, 0, config.max_conns);
    if (config.health_check_period <= std::chrono::nanoseconds::zero()) {
      config.health_check_period = std::chrono::minutes(1);
    }
  }

  PoolConfig config;
  Context background = Context::Background().WithCancel();
  mutable std::mutex mu;
  std::condition_variable cv;
  // The background task sleeps apart, so that giving back a connection wakes only callers
  // waiting for one.
  std::condition_variable upkeep_cv;
  std::deque<Idle> idle;  // the most recently given back at the end
  // Counts connections that are idle, held or being opened; it is raised before an open starts, so
  // concurrent Acquire calls cannot exceed max_conns.
  int total = 0;
  bool closed = false;
  std::mt19937_64 rng{std::random_device{}()};

  // Needs mu held, since it draws from rng. The jitter is drawn afresh on each call: with a
  // one-hour lifetime and five minutes of jitter, the end falls 60 to 65 minutes after creation,
  // and two checks of one connection may disagree.
  bool PastLifetime(const Conn& conn) {
    auto end = SaturatingAdd(conn.CreatedAt(), config.max_conn_lifetime);
    if (config.max_conn_lifetime_jitter > std::chrono::nanoseconds::zero()) {
      std::uniform_int_distribution<std::int64_t> jitter(0,
                                                         config.max_conn_lifetime_jitter.count());
      end = SaturatingAdd(end, std::chrono::nanoseconds(jitter(rng)));
    }
    return Clock::now() > end;
  }

  // Frees n slots; the notification wakes both Acquire callers waiting for room and Stop waiting
  // for total to reach zero.
  void Ended(int n) {
    std::lock_guard lock(mu);
    total -= n;
    cv.notify_all();
  }

  void Release(std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lock(mu);
      // Only an unbroken, unbusy connection with idle ('I') transaction status and within its
      // lifetime goes back to idle. Anything else, or anything returned after Stop, is ended
      // outside the lock so that a slow end blocks no other caller.
      if (!closed && !conn->Broken() && !conn->Busy() && conn->TxStatus() == 'I' &&
          !PastLifetime(*conn)) {
        idle.push_back({std::move(conn), Clock::now()});
        cv.notify_all();
        return;
      }
    }
    conn->Terminate(kTerminateLimit);
    Ended(1);
  }

  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx) {
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return Fail("closed pool");
      if (ctx.Done()) return Fail(ctx.Err());
      if (!idle.empty()) {
        Idle entry = std::move(idle.back());
        idle.pop_back();
        // A connection returned half a second ago, say, is handed out without a round trip; one
        // idle longer is pinged with the lock dropped.
        if (Clock::now() <= SaturatingAdd(entry.since, kPingAfterIdle)) {
          return std::move(entry.conn);
        }
        lock.unlock();
        if (entry.conn->Ping(ctx)) return std::move(entry.conn);
        entry.conn->Terminate(kTerminateLimit);
        lock.lock();
        --total;
        cv.notify_all();
        continue;
      }
      if (total < config.max_conns) {
        // Reserves the slot before opening with the lock dropped; if the open fails or Stop ran
        // meanwhile, the reservation is given back.
        ++total;
        lock.unlock();
        auto conn = Conn::Open(ctx, config.conn);
        lock.lock();
        if (conn && !closed) return conn;
        --total;
        cv.notify_all();
        if (!conn) return Fail(conn.error());
        lock.unlock();
        (*conn)->Terminate(kTerminateLimit);
        return Fail("closed pool");
      }
      auto until = SaturatingAdd(Clock::now(), kWaitSlice);
      if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
      cv.wait_until(lock, until);
    }
  }

  // Opens connections until min_conns are open, all at once; failures are dropped.
  void FillToMinimum() {
    // All missing slots are reserved at once, so a second call or Acquire does not open them too;
    // the opener threads join when openers leaves scope, so this returns after every open has
    // settled.
    int missing;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      missing = config.min_conns - total;
      if (missing <= 0) return;
      total += missing;
    }
    std::vector<std::jthread> openers;
    for (int i = 0; i < missing; ++i) {
      openers.emplace_back([this] {
        auto conn = Conn::Open(background, config.conn);
        {
          std::lock_guard lock(mu);
          if (conn && !closed) {
            idle.push_back({std::move(*conn), Clock::now()});
            cv.notify_all();
            return;
          }
        }
        if (conn) (*conn)->Terminate(kTerminateLimit);
        Ended(1);
      });
    }
  }

  // Ends idle connections past their lifetime, and those idle too long while more than
  // min_conns are open, then tops the pool up again.
  void Tend() {
    std::vector<std::unique_ptr<Conn>> ending;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      auto now = Clock::now();
      std::deque<Idle> kept;
      // Counts down as surplus connections are chosen, so idle ones are ended only down to
      // min_conns. With total 5, min_conns 3 and four stale idle ones, the first two go and the
      // last two stay; expired ones go regardless.
      int open = total;
      // Oldest first, so the connections used most recently stay.
      for (auto& entry : idle) {
        bool expired = PastLifetime(*entry.conn);
        bool surplus =
            now > SaturatingAdd(entry.since, config.max_conn_idle_time) && open > config.min_conns;
        if (expired || surplus) {
          ending.push_back(std::move(entry.conn));
          --open;
        } else {
          kept.push_back(std::move(entry));
        }
      }
      idle = std::move(kept);
    }
    int n = static_cast<int>(ending.size());
    EndAll(std::move(ending));
    if (n > 0) Ended(n);
    FillToMinimum();
  }

  // Runs on the Pool's jthread: it first fills to min_conns, then tends once per period until Stop
  // closes the pool or requests a stop.
  void Upkeep(std::stop_token stop) {
    FillToMinimum();
    for (;;) {
      {
        std::unique_lock lock(mu);
        auto over = [&] { return closed || stop.stop_requested(); };
        auto next = SaturatingAdd(Clock::now(), config.health_check_period);
        // A period beyond the clock's range never comes round.
        if (next == Clock::time_point::max()) {
          upkeep_cv.wait(lock, over);
          return;
        }
        if (upkeep_cv.wait_until(lock, next, over)) return;
      }
      Tend();
    }
  }
};

namespace {

// A result set that owns its connection. Once Next answers false, a decode fails, Close is called
// or the object is destroyed, the connection goes back through Release, which decides whether to
// keep it.
class PoolRows : public Rows {
 public:
  PoolRows(std::shared_ptr<Pool::State> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~PoolRows() override { Close(); }

  bool Next() override {
    if (!conn_) return false;
    auto more = conn_->NextRow();
    if (more && *more) return true;
    if (!more) err_ = more.error();
    GiveBack();
    return false;
  }

  Result<Values> RowValues() override {
    if (!conn_) return Fail("rows are closed");
    auto values = conn_->RowValues();
    if (!values) {
      err_ = values.error();
      Close();
    }
    return values;
  }

  void Close() override {
    if (!conn_) return;
    conn_->Discard();
    GiveBack();
  }

  const std::optional<Error>& Err() const override { return err_; }

 private:
  // Moving leaves conn_ null, so afterwards Close and Next do nothing and RowValues reports closed
  // rows.
  void GiveBack() { pool_->Release(std::move(conn_)); }

  std::shared_ptr<Pool::State> pool_;
  std::unique_ptr<Conn> conn_;
  std::optional<Error> err_;
};

}  // namespace

Pool::Pool(std::shared_ptr<State> state) : state_(std::move(state)) {
  upkeep_ = std::jthread([s = state_](std::stop_token stop) { s->Upkeep(stop); });
}

Result<std::unique_ptr<Pool>> Pool::New(const Context&, PoolConfig config) {
  return std::unique_ptr<Pool>(new Pool(std::make_shared<State>(std::move(config))));
}

Pool::~Pool() { Stop(false); }

void Pool::Close() { Stop(true); }

// The lock is dropped before joining the upkeep thread, since Upkeep needs mu to see the stop.
// Held connections are not ended here but by Release, which refuses them once closed is set.
void Pool::Stop(bool wait) {
  std::vector<std::unique_ptr<Conn>> ending;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->background.Cancel();
    for (auto& entry : state_->idle) ending.push_back(std::move(entry.conn));
    state_->idle.clear();
    state_->cv.notify_all();
    state_->upkeep_cv.notify_all();
  }
  upkeep_.request_stop();
  if (upkeep_.joinable()) upkeep_.join();
  int n = static_cast<int>(ending.size());
  EndAll(std::move(ending));
  if (n > 0) state_->Ended(n);
  if (!wait) return;
  std::unique_lock lock(state_->mu);
  // total reaches zero only after every held connection is given back and every reserved open has
  // settled.
  state_->cv.wait(lock, [&] { return state_->total == 0; });
}

Result<CommandTag> Pool::Exec(const Context& ctx, std::string_view sql,
                              std::span<const Value> args) {
  auto conn = state_->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto tag = (*conn)->Exec(ctx, sql, args);
  state_->Release(std::move(*conn));
  return tag;
}

Result<std::unique_ptr<Rows>> Pool::Query(const Context& ctx, std::string_view sql,
                                          std::span<const Value> args) {
  auto conn = state_->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // If the query cannot start, the connection is given back at once; if it starts, ownership
  // passes to the rows.
  if (auto started = (*conn)->Query(ctx, sql, args); !started) {
    state_->Release(std::move(*conn));
    return Fail(started.error());
  }
  return std::unique_ptr<Rows>(new PoolRows(state_, std::move(*conn)));
}

Pool::Stats Pool::Stat() const {
  std::lock_guard lock(state_->mu);
  return {state_->total, static_cast<int>(state_->idle.size())};
}

}  // namespace veltrane::pg
