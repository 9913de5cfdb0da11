/*
 * Integration tests of the connection pool against the fixture's cluster: each test builds a pool
 * with its own settings, drives it through Query, Exec, Close and Stat, and checks the result.
 * NamedPool gives each pool a unique application_name, so the server's count in pg_stat_activity
 * sees only that pool's connections. Eventually polls for conditions that background upkeep or
 * server-side teardown make true only after a delay. Open rows keep their connection checked out
 * until they are closed, which lets tests fill a pool and then free a connection at a chosen
 * moment.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/cpu_time.h"
#include "tests/pg/pg_test_util.h"

namespace veltrane::pg::testing {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::CpuSeconds;
using veltrane::testing::RunSql;
using veltrane::testing::UniqueName;

// A pool whose connections carry a unique application_name, so the server can count them.
struct NamedPool {
  // name is set in the member list before the body builds the DSN from it, and extra comes after
  // application_name so a test can add pool settings.
  explicit NamedPool(std::string_view extra) : name(UniqueName("pool")) {
    pool = MakePool(
        Dsn("trust_user", fmt::format("sslmode=disable application_name={} {}", name, extra)));
  }
  // This is the server's count, which can lag behind the pool's own Stat after a Close, so tests
  // wait for it with Eventually.
  int Backends() const {
    return std::stoi(RunSql(
        fmt::format("select count(*) from pg_stat_activity where application_name = '{}'", name)));
  }
  std::string name;
  std::unique_ptr<Pool> pool;
};

// Polls `done` for up to ten seconds.
template <typename F>
bool Eventually(F done) {
  // 200 tries at 50ms apart gives the ten seconds, and one last check runs after the final sleep.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(Pool, CreatingItOpensNoConnection) {
  NamedPool p("");
  // The pause gives any background opening time to happen before both counts are checked at zero.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.pool->Stat().total, 0);
  EXPECT_EQ(p.Backends(), 0);
  p.pool->Close();
}

TEST(Pool, StreamedRowsAndExecAtTheSameTimeWithTwoConnections) {
  NamedPool p("pool_max_conns=2");
  const Context bg = Context::Background();
  auto rows = p.pool->Query(bg, "select i from generate_series(1, 3) as i", {});
  ASSERT_TRUE(rows);
  std::int64_t n = 0;
  // The open rows hold one connection for the whole loop, so each Exec must use the second; once
  // the rows are done, both connections are idle.
  while ((*rows)->Next()) {
    ++n;
    EXPECT_EQ(*(*rows)->RowValues(), Values{n});
    auto tag = p.pool->Exec(bg, "select $1::int8", std::vector<Value>{n});
    ASSERT_TRUE(tag) << tag.error().Message();
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(p.pool->Stat().total, 2);
  EXPECT_EQ(p.pool->Stat().idle, 2);
  p.pool->Close();
}

TEST(Pool, WaitsForAGiveBackUnderTheContext) {
  NamedPool p("pool_max_conns=1");
  const Context bg = Context::Background();
  auto held = p.pool->Query(bg, "select 1", {});
  ASSERT_TRUE(held);
  // The open rows hold the only connection, so this Exec waits until its 200ms deadline runs out.
  auto timed_out = p.pool->Exec(Context::Background().WithTimeout(200ms), "select 1", {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "context deadline exceeded");

  // The waiter stays blocked until the held rows are closed, then reuses that same connection, so
  // total stays 1.
  auto waiter = std::async(std::launch::async, [&] { return p.pool->Exec(bg, "select 2", {}); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  (*held)->Close();
  auto tag = waiter.get();
  ASSERT_TRUE(tag) << tag.error().Message();
  EXPECT_EQ(p.pool->Stat().total, 1);
  p.pool->Close();
}

TEST(Pool, CloseEndsIdleConnectionsAndWaitsForHeldOnes) {
  NamedPool p("pool_max_conns=3");
  const Context bg = Context::Background();
  auto first = p.pool->Query(bg, "select 1", {});
  auto second = p.pool->Query(bg, "select 2", {});
  ASSERT_TRUE(first && second);
  // first and second hold two connections and this Exec opens a third, which is idle afterwards;
  // closing second makes two idle.
  ASSERT_TRUE(p.pool->Exec(bg, "select 3", {}));
  EXPECT_EQ(p.Backends(), 3);
  (*second)->Close();

  // Close runs on its own thread because it blocks while first is still held; the idle connections
  // end first, leaving one backend.
  auto closing = std::async(std::launch::async, [&] { p.pool->Close(); });
  EXPECT_TRUE(Eventually([&] { return p.Backends() == 1; }));
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout);
  (*first)->Close();
  closing.get();
  EXPECT_EQ(p.pool->Stat().total, 0);
  EXPECT_TRUE(Eventually([&] { return p.Backends() == 0; }));

  // A second Close on a closed pool must return at once, and any later call fails with "closed
  // pool".
  auto again = std::chrono::steady_clock::now();
  p.pool->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
  auto tag = p.pool->Exec(bg, "select 1", {});
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().Message(), "closed pool");
  auto rows = p.pool->Query(bg, "select 1", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "closed pool");
}

TEST(Pool, MinConnsAreOpenedInTheBackground) {
  NamedPool p("pool_min_conns=2 pool_max_conns=4");
  EXPECT_TRUE(Eventually([&] { return p.pool->Stat().idle == 2; }));
  EXPECT_EQ(p.Backends(), 2);
  p.pool->Close();
  EXPECT_TRUE(Eventually([&] { return p.Backends() == 0; }));
}

TEST(Pool, MinConnsWithoutServerFailsAtTheFirstStatement) {
  int port = ClosedPort();
  // Creating the pool succeeds even with min conns set and nothing listening; the refused dial
  // only shows at the first statement, with an empty database because no dbname is given.
  auto pool = MakePool(
      fmt::format("host=127.0.0.1 port={} user=trust_user sslmode=disable pool_min_conns=2", port));
  ASSERT_TRUE(pool);
  auto tag = pool->Exec(Context::Background(), "select 1", {});
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().Message(),
            fmt::format("failed to connect to `host=127.0.0.1 user=trust_user database=`: dial "
                        "error (connect 127.0.0.1:{}: Connection refused)",
                        port));
  pool->Close();
}

TEST(Pool, ConnectionsPastTheirLifetimeOrInATransactionAreNotReused) {
  const Context bg = Context::Background();
  // A zero lifetime means the connection is past its lifetime when it comes back, so it is closed,
  // not kept.
  NamedPool expiring("pool_max_conn_lifetime=0s");
  ASSERT_TRUE(expiring.pool->Exec(bg, "select 1", {}));
  EXPECT_EQ(expiring.pool->Stat().total, 0);
  expiring.pool->Close();

  NamedPool p("pool_max_conns=1");
  // After "begin" the connection is not taken back (total 0), so with one allowed the next Exec
  // opens a fresh one, which is then idle.
  ASSERT_TRUE(p.pool->Exec(bg, "begin", {}));
  EXPECT_EQ(p.pool->Stat().total, 0);
  ASSERT_TRUE(p.pool->Exec(bg, "select 1", {}));
  EXPECT_EQ(p.pool->Stat().idle, 1);
  p.pool->Close();
}

TEST(Pool, UpkeepClosesExpiredAndLongIdleConnections) {
  const Context bg = Context::Background();
  // Upkeep runs every 100ms and ends the idle connection once its 300ms lifetime has passed.
  NamedPool expiring("pool_max_conn_lifetime=300ms pool_health_check_period=100ms");
  ASSERT_TRUE(expiring.pool->Exec(bg, "select 1", {}));
  EXPECT_EQ(expiring.pool->Stat().idle, 1);
  EXPECT_TRUE(Eventually([&] { return expiring.pool->Stat().total == 0; }));
  expiring.pool->Close();

  NamedPool idle(
      "pool_max_conn_idle_time=200ms pool_health_check_period=100ms pool_min_conns=1 "
      "pool_max_conns=3");
  auto a = idle.pool->Query(bg, "select 1", {});
  auto b = idle.pool->Query(bg, "select 2", {});
  ASSERT_TRUE(a && b);
  (*a)->Close();
  (*b)->Close();
  // Both connections sit idle past 200ms and upkeep ends them down to min conns; the 400ms wait
  // checks it never goes below 1.
  EXPECT_TRUE(Eventually([&] { return idle.pool->Stat().total == 1; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(idle.pool->Stat().total, 1);
  idle.pool->Close();
}

// Durations at the top of their range never come round: the one connection is reused, and the
// upkeep sleeps rather than spinning on a wake-up time that wrapped.
TEST(Pool, DurationsBeyondTheClockNeverExpire) {
  // 2562047h is the largest whole number of hours within the int64 nanosecond limit written out in
  // the other three settings.
  NamedPool p(
      "pool_max_conn_lifetime=2562047h pool_max_conn_lifetime_jitter=9223372036854775807ns "
      "pool_max_conn_idle_time=9223372036854775807ns "
      "pool_health_check_period=9223372036854775807ns");
  const double cpu = CpuSeconds(RUSAGE_SELF);
  std::optional<Values> first;
  for (int i = 0; i < 5; ++i) {
    // The same pg_backend_pid each time shows that one server session served every query.
    auto rows = QueryAll(*p.pool, "select pg_backend_pid()");
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    if (!first) first = rows->front();
    EXPECT_EQ(rows->front(), *first);
  }
  std::this_thread::sleep_for(2s);
  // Under 0.5s of CPU over a 2s sleep shows that upkeep slept instead of looping.
  EXPECT_LT(CpuSeconds(RUSAGE_SELF) - cpu, 0.5);
  EXPECT_EQ(p.pool->Stat().total, 1);
  EXPECT_EQ(p.pool->Stat().idle, 1);
  p.pool->Close();
}

TEST(Pool, DeadIdleConnectionIsReplaced) {
  NamedPool p("pool_max_conns=1");
  const Context bg = Context::Background();
  ASSERT_TRUE(p.pool->Exec(bg, "select 1", {}));
  // The server ends the pool's idle backend from outside; the next Exec must still succeed on one
  // connection.
  RunSql(fmt::format(
      "select pg_terminate_backend(pid) from pg_stat_activity where application_name = '{}'",
      p.name));
  std::this_thread::sleep_for(1100ms);
  auto tag = p.pool->Exec(bg, "select 2", {});
  ASSERT_TRUE(tag) << tag.error().Message();
  EXPECT_EQ(p.pool->Stat().total, 1);
  p.pool->Close();
}

TEST(Pool, CloseWakesAWaitingCallerWithClosedPool) {
  NamedPool p("pool_max_conns=1");
  const Context bg = Context::Background();
  auto held = p.pool->Query(bg, "select 1", {});
  ASSERT_TRUE(held);
  // The waiter is blocked with the only connection held; Close wakes it with "closed pool" but
  // itself waits until held is closed.
  auto waiter = std::async(std::launch::async, [&] { return p.pool->Exec(bg, "select 2", {}); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  auto closing = std::async(std::launch::async, [&] { p.pool->Close(); });
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto tag = waiter.get();
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().Message(), "closed pool");
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  (*held)->Close();
  closing.get();
  EXPECT_EQ(p.pool->Stat().total, 0);
}

// Counts the entries in /proc/self/fd, so this works only where procfs is available.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(Pool, NoDescriptorOutlivesItsConnection) {
  const auto& f = GetFixture();
  const std::size_t before = OpenDescriptors();
  // Each DSN ends its connection differently, judging by its settings: refused dial,
  // sslmode=require on the nossl port, verify-full to the alternate host, a wrong password, and a
  // working pool with min conns.
  const std::string dsns[] = {
      fmt::format("host=127.0.0.1 port={} user=trust_user sslmode=disable", ClosedPort()),
      fmt::format("host={} port={} dbname={} user=trust_user sslmode=require", f.host, f.nossl_port,
                  f.database),
      fmt::format("host={} port={} dbname={} user=trust_user sslmode=verify-full sslrootcert={}",
                  f.alt_host, f.port, f.database, f.ca),
      Dsn("scram_user", "sslmode=prefer password=wrong"),
      Dsn("trust_user", "sslmode=require pool_min_conns=2"),
  };
  for (const std::string& dsn : dsns) {
    SCOPED_TRACE(dsn);
    auto pool = MakePool(dsn);
    (void)QueryAll(*pool, "select 1");
    pool->Close();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Pool, ManyThreadsShareFewConnections) {
  NamedPool p("pool_max_conns=3");
  std::atomic<int> failures{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each value t*100+i is unique across the eight threads, so a row mixed up between callers
        // would not match.
        auto rows = QueryAll(*p.pool, "select $1::int8", {std::int64_t{t * 100 + i}});
        if (!rows || *rows != std::vector<Values>{{std::int64_t{t * 100 + i}}}) ++failures;
      }
    });
  }
  // Clearing the jthreads joins them, so all 200 queries are done before the checks run.
  workers.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(p.pool->Stat().total, 3);
  p.pool->Close();
}

}  // namespace
}  // namespace veltrane::pg::testing
