// db-cleanup when things go wrong under it: the server stopped or the connection cut in the
// middle of a run, a TLS handshake refused, a server that stops answering, and a delete that
// waits on another session's lock. The built binary runs against real servers (and one fake
// server for the silence a real one never produces); every wait is bounded.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpu_time.h"
#include "tests/fault/child.h"
#include "tests/fault/fake_server.h"
#include "tests/pg/fake_server.h"
#include "tests/pgfixture/fixture.h"
#include "tests/tool_texts.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;

// A run that ended in an error: status 1, what it printed before, then the message once on
// standard output and reported with the usage on standard error. Returns the message.
std::string ExpectFailureReport(const Child& tool, const std::optional<int>& status,
                                const std::string& printed) {
  EXPECT_TRUE(status.has_value()) << "still running after " << kLimit.count() << " s";
  if (!status) return "";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_TRUE(tool.Out().starts_with(printed)) << tool.Out();
  std::string message = tool.Out().substr(std::min(printed.size(), tool.Out().size()));
  EXPECT_TRUE(message.size() > 1 && message.back() == '\n') << message;
  if (!message.empty()) message.pop_back();
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(tool.Err(), "Error: " + message + "\n" + kCleanupUsage + "\n");
  return message;
}

// A run ended by a signal's default action: nothing reported after what it had printed.
void ExpectKilledBy(const Child& tool, const std::optional<int>& status, int signal,
                    const std::string& printed) {
  ASSERT_TRUE(status.has_value()) << "still running after " << kLimit.count() << " s";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << "wait status " << *status;
  EXPECT_EQ(tool.Out(), printed);
  EXPECT_EQ(tool.Err(), "");
}

// Polls until `sql` answers `expected`; false after the limit.
template <typename SqlFn>
bool PollSql(SqlFn&& run_sql, const std::string& sql, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (run_sql(sql) == expected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Three tables of aws, each with one row past the 90-day window and one inside it.
const char kTables[] =
    "create table aws_a (label text, _vl_sync_time timestamptz);"
    "create table aws_b (label text, _vl_sync_time timestamptz);"
    "create table aws_c (label text, _vl_sync_time timestamptz);"
    "insert into aws_a values ('old', now() - interval '200 days'), ('new', now());"
    "insert into aws_b values ('old', now() - interval '200 days'), ('new', now());"
    "insert into aws_c values ('old', now() - interval '200 days'), ('new', now());";

// The row counts of the tables, joined by ",". A table locked by another session must not be
// named: counting its rows would wait for the lock.
std::string CountsSql(std::initializer_list<const char*> tables = {"aws_a", "aws_b", "aws_c"}) {
  std::string sql = "select concat_ws(','";
  for (const char* table : tables) sql += std::string(", (select count(*) from ") + table + ")";
  return sql + ")";
}

// On the shared cluster: a database of the test's own holding kTables.
class FaultSharedClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = UniqueName("fault");
    app_ = UniqueName("tool");
    RunSql("create database " + db_);
    Sql(kTables);
  }
  void TearDown() override { RunSql("drop database if exists " + db_ + " with (force)"); }

  std::string Sql(const std::string& sql) { return RunSql(sql, db_); }
  std::string Dsn() const {
    const Fixture& f = GetFixture();
    return "host=" + f.host + " port=" + f.port + " user=postgres dbname=" + db_ +
           " application_name=" + app_;
  }
  std::unique_ptr<Child> StartTool(const std::string& dsn) {
    auto tool = std::make_unique<Child>(
        std::vector<std::string>{VELTRANE_TOOLS_BIN, "db-cleanup", "aws", "--dsn", dsn});
    EXPECT_EQ(tool->StartError(), "");
    return tool;
  }
  auto SqlFn() {
    return [this](const std::string& sql) { return Sql(sql); };
  }

  // A second session that holds an exclusive lock on aws_b until its standard input closes.
  std::unique_ptr<Child> LockTableB() {
    const Fixture& f = GetFixture();
    const std::string holder = UniqueName("holder");
    auto psql = std::make_unique<Child>(
        std::vector<std::string>{f.psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", f.sockdir, "-p",
                                 f.port, "-U", "postgres", "-d", db_},
        std::vector<std::string>{"PGAPPNAME=" + holder});
    psql->WriteStdin("begin;\nlock table aws_b in access exclusive mode;\n");
    EXPECT_TRUE(PollSql(SqlFn(),
                        "select count(*) from pg_locks l join pg_stat_activity a using (pid)"
                        " where a.application_name = '" +
                            holder + "' and l.mode = 'AccessExclusiveLock' and l.granted",
                        "1"))
        << "the lock was not taken: " << psql->Err();
    return psql;
  }

  // Waits until the tool has announced aws_b and its delete waits on the lock.
  void AwaitToolBlockedOnB(Child& tool) {
    EXPECT_TRUE(PollSql(SqlFn(),
                        "select count(*) from pg_stat_activity where application_name = '" + app_ +
                            "' and wait_event_type = 'Lock'",
                        "1"))
        << "the tool's delete never waited on the lock; stdout: " << tool.Out()
        << " stderr: " << tool.Err();
    const std::string printed = Progress("aws_a") + Progress("aws_b");
    EXPECT_TRUE(tool.WaitForOutput([&](const std::string& out) { return out == printed; }, kLimit))
        << tool.Out();
  }

  void TerminateToolBackends() {
    Sql("select count(pg_terminate_backend(pid)) from pg_stat_activity where application_name = '" +
        app_ + "'");
    EXPECT_TRUE(PollSql(
        SqlFn(), "select count(*) from pg_stat_activity where application_name = '" + app_ + "'",
        "0"));
  }

  std::string db_;
  std::string app_;
};

class FaultLockWaitTest : public FaultSharedClusterTest,
                          public ::testing::WithParamInterface<int> {};

// A DBA's lock on a table makes the tool wait on it, neither failing nor moving on, until an
// interrupt or termination signal ends it by the signal's default action.
TEST_P(FaultLockWaitTest, ToolWaitsOnTheLockUntilASignalEndsIt) {
  const int signal = GetParam();
  auto holder = LockTableB();
  auto tool = StartTool(Dsn());
  AwaitToolBlockedOnB(*tool);

  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(tool->Running()) << "the tool gave up waiting: " << tool->Err();
  EXPECT_EQ(Sql(CountsSql({"aws_a", "aws_c"})), "1,2");

  tool->Signal(signal);
  ExpectKilledBy(*tool, tool->Wait(kLimit), signal, Progress("aws_a") + Progress("aws_b"));

  // The server keeps the dead client's delete queued behind the lock until it notices the
  // client is gone; ending that backend keeps aws_b as the run left it.
  TerminateToolBackends();
  holder->CloseStdin();
  EXPECT_TRUE(holder->Wait(kLimit).has_value());
  EXPECT_EQ(Sql(CountsSql()), "1,2,2");
}

INSTANTIATE_TEST_SUITE_P(Signals, FaultLockWaitTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

// The tool's sessions ended from the server side while a delete waits: the run stops with the
// server's message, and no later table is touched.
TEST_F(FaultSharedClusterTest, ConnectionTerminatedDuringARunStopsIt) {
  auto holder = LockTableB();
  auto tool = StartTool(Dsn());
  AwaitToolBlockedOnB(*tool);

  TerminateToolBackends();
  const std::string message =
      ExpectFailureReport(*tool, tool->Wait(kLimit), Progress("aws_a") + Progress("aws_b"));
  EXPECT_EQ(message, "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");

  holder->CloseStdin();
  EXPECT_TRUE(holder->Wait(kLimit).has_value());
  EXPECT_EQ(Sql(CountsSql()), "1,2,2");
}

// Files that never end (a device, a FIFO without a writer) are refused at once: a password
// file is then passed over as unreadable, a service file or a CA file fails the parse.
TEST_F(FaultSharedClusterTest, FilesThatNeverEndAreRefusedAtOnce) {
  char dir[] = "/tmp/veltrane-files.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string dsn;
    std::vector<std::string> env;
    std::string failure;  // empty: the run succeeds
  };
  const Case cases[] = {
      {Dsn() + " passfile=/dev/zero", {}, ""},
      {Dsn(), {"PGPASSFILE=" + fifo}, ""},
      {Dsn() + " service=x",
       {"PGSERVICEFILE=/dev/zero"},
       "failed to read service (failed to read service file: /dev/zero)"},
      {Dsn() + " sslrootcert=/dev/zero",
       {},
       "failed to configure TLS (unable to read CA file: open /dev/zero: not a regular file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    Child tool({VELTRANE_TOOLS_BIN, "db-cleanup", "aws", "--dsn", c.dsn}, c.env);
    ASSERT_EQ(tool.StartError(), "");
    const std::optional<int> status = tool.Wait(kLimit);
    if (c.failure.empty()) {
      ASSERT_TRUE(status.has_value()) << "still running after " << kLimit.count() << " s";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << tool.Err();
      EXPECT_EQ(tool.Out(), Progress("aws_a") + Progress("aws_b") + Progress("aws_c"));
      EXPECT_EQ(tool.Err(), "");
    } else {
      EXPECT_EQ(ExpectFailureReport(tool, status, ""),
                "cannot parse `" + c.dsn + "`: " + c.failure);
    }
  }
  EXPECT_EQ(Sql(CountsSql()), "1,1,1");
  std::filesystem::remove_all(dir);
}

// A server certificate that does not pass the check ends the run before anything is printed
// or deleted.
TEST_F(FaultSharedClusterTest, RefusedTlsHandshakeStopsTheRunBeforeAnyTable) {
  const Fixture& f = GetFixture();
  struct Case {
    const char* name;
    std::string host;
    std::string tls;
  };
  const Case cases[] = {
      {"host not named in the certificate", f.alt_host, "sslmode=verify-full sslrootcert=" + f.ca},
      {"certificate of another CA", f.host, "sslmode=verify-ca sslrootcert=" + f.other_ca},
      {"require with a root certificate of another CA", f.host,
       "sslmode=require sslrootcert=" + f.other_ca},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = StartTool("host=" + c.host + " port=" + f.port + " user=postgres dbname=" + db_ +
                          " " + c.tls);
    const std::string message = ExpectFailureReport(*tool, tool->Wait(kLimit), "");
    const std::string prefix = "failed to connect to `host=" + c.host +
                               " user=postgres database=" + db_ + "`: tls error (";
    EXPECT_TRUE(message.starts_with(prefix) && message.ends_with(")")) << message;
    EXPECT_EQ(Sql(CountsSql()), "2,2,2");
  }
}

// A health-check period at the top of the duration range never comes round: while a delete
// waits four seconds on a lock the upkeep sleeps, where a wake-up time that wrapped made it spin.
TEST_F(FaultSharedClusterTest, HugeHealthCheckPeriodSleepsThroughALockWait) {
  auto holder = LockTableB();
  // The lock is held for four seconds after the tool's delete queues behind it.
  holder->WriteStdin(
      "do $$ begin"
      " while not exists (select from pg_locks where relation = 'aws_b'::regclass and not granted)"
      " and clock_timestamp() < now() + interval '30 s' loop perform pg_sleep(0.01); end loop;"
      " end $$;\n"
      "select exists (select from pg_locks where relation = 'aws_b'::regclass and not granted)"
      " as waited \\gset\n"
      "\\echo waited :waited\n"
      "select pg_sleep(4);\n"
      "commit;\n");
  holder->CloseStdin();
  // The tool is the only child reaped in between.
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  auto tool = StartTool(Dsn() + " pool_health_check_period=9223372036854775807ns");
  const std::optional<int> status = tool->Wait(kLimit);
  const double used = CpuSeconds(RUSAGE_CHILDREN) - cpu;
  ASSERT_TRUE(status.has_value()) << "still running after " << kLimit.count() << " s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_EQ(tool->Out(), Progress("aws_a") + Progress("aws_b") + Progress("aws_c"));
  EXPECT_EQ(tool->Err(), "");
  // Half the wait: a run that sleeps takes under a second even in the sanitizer build, one that
  // spins nearly the whole wait.
  EXPECT_LT(used, 2.0) << "CPU seconds";
  EXPECT_TRUE(holder->Wait(kLimit).has_value());
  EXPECT_NE(holder->Out().find("waited t\n"), std::string::npos) << holder->Out() << holder->Err();
  EXPECT_EQ(Sql(CountsSql()), "1,1,1");
}

// Lifetime and jitter at the top of their range add up past the clock's range: no connection
// grows too old, so a run over five tables needs the table list's and one for the deletes.
TEST_F(FaultSharedClusterTest, HugeLifetimeAndJitterKeepTheConnections) {
  Sql("create table aws_d (label text, _vl_sync_time timestamptz);"
      "create table aws_e (label text, _vl_sync_time timestamptz);");
  // Run from another database; a session counts in `sessions` once its backend has ended.
  auto postgres_sql = [](const std::string& sql) { return RunSql(sql); };
  const std::string ended = "select count(*) from pg_stat_activity where datname = '" + db_ +
                            "' and backend_type = 'client backend'";
  const std::string sessions =
      "select sessions from pg_stat_database where datname = '" + db_ + "'";
  ASSERT_TRUE(PollSql(postgres_sql, ended, "0"));
  const int before = std::stoi(RunSql(sessions));

  auto tool =
      StartTool(Dsn() + " pool_max_conn_lifetime=2562047h pool_max_conn_lifetime_jitter=2562047h");
  const std::optional<int> status = tool->Wait(kLimit);
  ASSERT_TRUE(status.has_value()) << "still running after " << kLimit.count() << " s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_EQ(tool->Out(), Progress("aws_a") + Progress("aws_b") + Progress("aws_c") +
                             Progress("aws_d") + Progress("aws_e"));
  EXPECT_EQ(tool->Err(), "");
  ASSERT_TRUE(PollSql(postgres_sql, ended, "0"));
  EXPECT_LE(std::stoi(RunSql(sessions)) - before, 2) << "connections";
  EXPECT_EQ(Sql(CountsSql()), "1,1,1");
}

// A server that goes silent in the middle of the table list: nothing in the program bounds a
// database call under its background context, so the tool waits for the rest of the list; it
// cleans no table of a list it has not read whole, and a termination signal ends it by its
// default action.
TEST(FaultSilentServerTest, ToolWaitsOnASilentServerUntilTerminated) {
  SilentServer server("aws_a");
  ASSERT_NE(server.Port(), 0);
  Child tool({VELTRANE_TOOLS_BIN, "db-cleanup", "aws", "--dsn",
              "host=127.0.0.1 port=" + std::to_string(server.Port()) +
                  " user=postgres dbname=silent sslmode=disable"});
  ASSERT_EQ(tool.StartError(), "");

  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!server.Silent() && std::chrono::steady_clock::now() < deadline && tool.Running()) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(server.Silent()) << "stdout: " << tool.Out() << " stderr: " << tool.Err();

  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(tool.Running()) << "stdout: " << tool.Out() << " stderr: " << tool.Err();
  EXPECT_EQ(server.SimpleQueries(), std::vector<std::string>{});

  tool.Signal(SIGTERM);
  ExpectKilledBy(tool, tool.Wait(kLimit), SIGTERM, "");
}

// The table list's connection ends after its first row: the run stops with that failure
// instead of taking the cut-short list for the whole of it.
TEST(FaultSilentServerTest, TableListCutShortStopsTheRun) {
  SilentServer server("aws_a", SilentServer::AfterFirstRow::kTerminate);
  ASSERT_NE(server.Port(), 0);
  Child tool({VELTRANE_TOOLS_BIN, "db-cleanup", "aws", "--dsn",
              "host=127.0.0.1 port=" + std::to_string(server.Port()) +
                  " user=postgres dbname=cut sslmode=disable"});
  ASSERT_EQ(tool.StartError(), "");
  const std::string message = ExpectFailureReport(tool, tool.Wait(kLimit), Progress("aws_a"));
  EXPECT_EQ(message, "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
  EXPECT_EQ(
      server.SimpleQueries(),
      std::vector<std::string>{
          "delete from \"public\".\"aws_a\" where _vl_sync_time < now() - interval '90 days'"});
}

// A server that asks for SCRAM-SHA-256 with an iteration count near 2^31: the client's key
// derivation is bounded by connect_timeout like the rest of the attempt.
TEST(FaultScramTest, HugeIterationCountEndsAtTheConnectTimeout) {
  pg::testing::FakeServer server([](pg::testing::FakePeer& peer) {
    peer.ReadStartup();
    peer.SendAuth(10, std::string("SCRAM-SHA-256\0\0", 15));
    const std::string initial = peer.Read().second;
    const std::string nonce = initial.substr(std::min(initial.find("r="), initial.size()));
    peer.SendAuth(11, nonce + "srv,s=c2FsdHNhbHQ=,i=2147483647");
    peer.Read();
  });
  const auto started = std::chrono::steady_clock::now();
  Child tool({VELTRANE_TOOLS_BIN, "db-cleanup", "aws", "--dsn",
              "host=127.0.0.1 port=" + std::to_string(server.port()) +
                  " user=scram_user password=secret connect_timeout=1 sslmode=disable"});
  ASSERT_EQ(tool.StartError(), "");
  const std::string message = ExpectFailureReport(tool, tool.Wait(kLimit), "");
  EXPECT_EQ(message,
            "failed to connect to `host=127.0.0.1 user=scram_user database=`: failed SASL auth "
            "(timeout: connection attempt took longer than 1s)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// A server that asks for SCRAM with a mandatory extension in its first message: the exchange
// fails before the client answers with its proof.
TEST(FaultScramTest, MandatoryExtensionFailsBeforeTheClientFinalMessage) {
  std::promise<std::string> answered;
  pg::testing::FakeServer server([&answered](pg::testing::FakePeer& peer) {
    peer.ReadStartup();
    peer.SendAuth(10, std::string("SCRAM-SHA-256\0\0", 15));
    const std::string initial = peer.Read().second;
    const std::string nonce = initial.substr(std::min(initial.find("r="), initial.size()));
    peer.SendAuth(11, "m=ext," + nonce + "srv,s=c2FsdHNhbHQ=,i=4096");
    // The types of what the client sends afterwards, up to the end of its stream.
    std::string types;
    for (char type; (type = peer.Read().first) != 0;) types += type;
    answered.set_value(types);
  });
  Child tool({VELTRANE_TOOLS_BIN, "db-cleanup", "aws", "--dsn",
              "host=127.0.0.1 port=" + std::to_string(server.port()) +
                  " user=scram_user password=secret connect_timeout=5 sslmode=disable"});
  ASSERT_EQ(tool.StartError(), "");
  EXPECT_EQ(ExpectFailureReport(tool, tool.Wait(kLimit), ""),
            "failed to connect to `host=127.0.0.1 user=scram_user database=`: failed SASL auth "
            "(unsupported mandatory SCRAM extension)");
  auto types = answered.get_future();
  ASSERT_EQ(types.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(types.get().find('p'), std::string::npos) << "the client sent its proof";
}

// A message as a server sends it.
std::string BackendMessage(char type, const std::string& body) {
  return type + pg::testing::FakePeer::Encode(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

// A login that never ends: after the startup message the server sends the same bytes over
// and over, as fast as the client takes them: ParameterStatus messages after AuthenticationOk
// (in the clear or under TLS), or the body of an ErrorResponse whose header claims almost
// 2 GiB. Each attempt ends at connect_timeout, the error at its header, and the tool's
// memory stays small.
TEST(FaultLoginTest, EndlessLoginDataEndsTheAttempt) {
  const std::string pem = GetFixture().certdir + "/server.";
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()),
                                                        &SSL_CTX_free);
  ASSERT_TRUE(tls && SSL_CTX_use_certificate_chain_file(tls.get(), (pem + "crt").c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(tls.get(), (pem + "key").c_str(), SSL_FILETYPE_PEM) == 1);
  char dir[] = "/tmp/veltrane-flood.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string auth_ok = BackendMessage('R', std::string(4, '\0'));
  std::string parameters;
  while (parameters.size() < 256 * 1024) {
    parameters += BackendMessage('S', std::string("a\0\0", 3));
  }
  struct Case {
    const char* name;
    bool tls;  // over TCP; otherwise in the clear over a Unix-domain socket
    std::string first;
    std::string repeated;
    std::string cause;
  };
  const std::string timeout =
      "failed to receive message (timeout: connection attempt took longer than 1s)";
  const Case cases[] = {
      {"parameter status", false, auth_ok, parameters, timeout},
      {"parameter status over TLS", true, auth_ok, parameters, timeout},
      {"error response of 2 GiB", false, "E" + pg::testing::FakePeer::Encode(0x7ffffffb) + "SFATAL",
       std::string(64 * 1024, 'x'),
       "failed to receive message (message length 2147483643 is too long for a login)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = [&](pg::testing::FakePeer& peer) {
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
      if (c.tls) {
        if (!peer.AcceptSslRequest()) return;
        ssl.reset(SSL_new(tls.get()));
        SSL_set_fd(ssl.get(), peer.fd());
        char startup[1024];
        if (SSL_accept(ssl.get()) != 1 || SSL_read(ssl.get(), startup, sizeof startup) <= 0) {
          return;
        }
        // From here records are sealed in memory and leave in large writes.
        SSL_set0_wbio(ssl.get(), BIO_new(BIO_s_mem()));
      } else {
        // A send queue far longer than the client drains between two wake-ups of this
        // thread (root may set it past the system's cap) keeps data waiting at each read.
        const int queue = 64 << 20;
        setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &queue, sizeof queue);
        peer.ReadStartup();
      }
      // False once the client has gone away.
      auto send_all = [&](std::string_view data) {
        while (!data.empty()) {
          const ssize_t n = ::send(peer.fd(), data.data(), data.size(), MSG_NOSIGNAL);
          if (n <= 0) return false;
          data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      };
      auto send = [&](std::string_view data) {
        if (!ssl) return send_all(data);
        // A record of its own for each byte, sealed a few thousand at a time: the client
        // opens them far slower than this thread seals them, so it never waits.
        BIO* sealed = SSL_get_wbio(ssl.get());
        for (std::size_t at = 0; at < data.size(); at += 4096) {
          for (char byte : data.substr(at, 4096)) SSL_write(ssl.get(), &byte, 1);
          char* bytes = nullptr;
          const long size = BIO_get_mem_data(sealed, &bytes);
          if (!send_all({bytes, static_cast<std::size_t>(size)})) return false;
          (void)BIO_reset(sealed);
        }
        return true;
      };
      if (!send(c.first)) return;
      while (send(c.repeated)) {
      }
    };
    const std::string host = c.tls ? "127.0.0.1" : dir;
    std::optional<pg::testing::FakeServer> server;
    if (c.tls) {
      server.emplace(script);
    } else {
      server.emplace(script, host + "/.s.PGSQL.5432");
    }
    const auto started = std::chrono::steady_clock::now();
    Child tool(
        {VELTRANE_TOOLS_BIN, "db-cleanup", "aws", "--dsn",
         "host=" + host + " port=" + std::to_string(c.tls ? server->port() : 5432) +
             " user=flood_user connect_timeout=1 sslmode=" + (c.tls ? "require" : "disable")});
    ASSERT_EQ(tool.StartError(), "");
    EXPECT_EQ(ExpectFailureReport(tool, tool.Wait(kLimit), ""),
              "failed to connect to `host=" + host + " user=flood_user database=`: " + c.cause);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Far below the gigabytes of a body read to its claimed length, and above what the
    // sanitizer build's shadow memory adds to the tool's few MiB.
    EXPECT_LT(tool.MaxRssKiB(), 256 * 1024) << "KiB";
  }
  rmdir(dir);
}

// A cluster of the test's own, since stopping the shared one would break the tests running
// beside this one.
class PrivateCluster {
 public:
  PrivateCluster() {
    char base[] = "/tmp/veltrane-fault.XXXXXX";
    if (mkdtemp(base) == nullptr) return;
    base_ = base;
    dir_ = base_ + "/pg";
    Child start({PGFIXTURE_SCRIPT, "start", dir_});
    const auto status = start.Wait(180s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      error_ = "pgfixture start failed: " + start.Err();
      return;
    }
    std::ifstream in(dir_ + "/env");
    for (std::string line; std::getline(in, line);) {
      if (const auto eq = line.find('='); eq != std::string::npos) {
        env_[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;
  ~PrivateCluster() {
    if (base_.empty()) return;
    Child stop({PGFIXTURE_SCRIPT, "stop", dir_});
    stop.Wait(120s);
    rmdir(base_.c_str());
  }

  const std::string& Error() const { return error_; }
  std::string Get(const std::string& key) const {
    const auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }

  std::string Sql(const std::string& sql, const std::string& database) const {
    Child psql({Get("PGFIX_PSQL"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                Get("PGFIX_SOCKDIR"), "-p", Get("PGFIX_PORT"), "-U", "postgres", "-d", database});
    psql.WriteStdin(sql);
    psql.CloseStdin();
    const auto status = psql.Wait(kLimit);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "SQL failed: " << psql.Err() << "\nSQL: " << sql;
    std::string out = psql.Out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // pg_ctl on the TLS cluster, as the server's user.
  bool Control(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    if (!Get("PGFIX_RUNAS").empty()) argv.push_back(Get("PGFIX_RUNAS"));
    argv.push_back(Get("PGFIX_BIN") + "/pg_ctl");
    argv.insert(argv.end(), args.begin(), args.end());
    Child pg_ctl(argv);
    const auto status = pg_ctl.Wait(90s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << pg_ctl.Err();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  bool StopImmediately() const {
    return Control({"stop", "-D", Get("PGFIX_DATA"), "-m", "immediate", "-w", "-t", "60"});
  }
  bool Restart() const {
    return Control({"start", "-D", Get("PGFIX_DATA"), "-l", Get("PGFIX_DATA") + "/postgres.log",
                    "-w", "-t", "60", "-s"});
  }

 private:
  std::string base_;
  std::string dir_;
  std::string error_;
  std::map<std::string, std::string> env_;
};

// The server shut down (immediate mode) while the delete of a large table runs: the run stops
// with an error, the interrupted delete leaves its table as it was, and no later table is
// touched.
TEST(FaultServerStopTest, ServerStoppedDuringADeleteStopsTheRun) {
  PrivateCluster cluster;
  ASSERT_EQ(cluster.Error(), "");
  const std::string db = "stopped";
  const std::string app = UniqueName("tool");
  cluster.Sql("create database " + db, "postgres");
  // The throwaway clusters commit asynchronously; here a committed delete must outlive the stop.
  cluster.Sql("alter database " + db + " set synchronous_commit = on", "postgres");
  // aws_b is large, and its delete is held in the server by a statement trigger, so that the
  // stop lands while that delete is running whatever the machine's speed.
  cluster.Sql(std::string(kTables) +
                  "insert into aws_b select 'bulk' || g, now() - (g % 2) * interval '200 days'"
                  " from generate_series(1, 200000) g;"
                  "create function hold() returns trigger language plpgsql as"
                  " $$ begin perform pg_sleep(60); return null; end $$;"
                  "create trigger hold before delete on aws_b for each statement"
                  " execute function hold();",
              db);
  const std::string counts_before = cluster.Sql(CountsSql(), db);
  EXPECT_EQ(counts_before, "2,200002,2");

  Child tool({VELTRANE_TOOLS_BIN, "db-cleanup", "aws", "--dsn",
              "host=127.0.0.1 port=" + cluster.Get("PGFIX_PORT") + " user=postgres dbname=" + db +
                  " sslmode=disable application_name=" + app});
  ASSERT_EQ(tool.StartError(), "");
  EXPECT_TRUE(
      PollSql([&](const std::string& sql) { return cluster.Sql(sql, db); },
              "select count(*) from pg_stat_activity where application_name = '" + app +
                  "' and state = 'active' and query like 'delete from \"public\".\"aws_b\"%'",
              "1"))
      << "stdout: " << tool.Out() << " stderr: " << tool.Err();

  ASSERT_TRUE(cluster.StopImmediately());
  const std::string message =
      ExpectFailureReport(tool, tool.Wait(kLimit), Progress("aws_a") + Progress("aws_b"));
  // The backend's goodbye is only a notice, so what the client sees is the stream's end.
  EXPECT_EQ(message, "unexpected EOF");

  ASSERT_TRUE(cluster.Restart());
  EXPECT_EQ(cluster.Sql(CountsSql(), db), "1,200002,2");
}

}  // namespace
}  // namespace veltrane::testing
