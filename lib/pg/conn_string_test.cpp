#include "lib/pg/conn_string.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "lib/pg/config_test_util.h"

namespace veltrane::pg {
namespace {

using namespace std::chrono_literals;
using Params = std::vector<std::pair<std::string, std::string>>;

// A process environment made up for one test.
struct FakeProcess {
  std::map<std::string, std::string> vars;
  std::optional<Environment::User> user = Environment::User{"osuser", "/home/osuser"};
  std::set<std::string> existing;
  int processors = 2;

  Environment Get() const {
    Environment env;
    env.get_env = [vars = vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.user = user;
    env.path_exists = [existing = existing](const std::string& path) {
      return existing.contains(path);
    };
    env.processors = processors;
    return env;
  }
};

PoolConfig MustParse(std::string_view conn_string, const FakeProcess& process = {}) {
  Result<PoolConfig> config = ParseConfig(conn_string, process.Get());
  EXPECT_TRUE(config.has_value()) << conn_string << ": " << config.error().Message();
  return config.value_or(PoolConfig{});
}

std::string ParseFailure(std::string_view conn_string, const FakeProcess& process = {}) {
  Result<PoolConfig> config = ParseConfig(conn_string, process.Get());
  if (config) return "<parsed>";
  return config.error().Message();
}

bool OnePlainAttempt(const HostConfig& host) {
  return host.attempts.size() == 1 && !host.attempts[0].has_value();
}

// "host:port" per host, "unix:<socket path>" for a socket.
std::vector<std::string> Hosts(const PoolConfig& config) {
  std::vector<std::string> out;
  for (const HostConfig& h : config.conn.hosts) {
    out.push_back(h.unix_socket ? "unix:" + h.socket_path : h.host + ":" + std::to_string(h.port));
  }
  return out;
}

TEST(ParseConfigTest, EmptyStringTakesTheDefaults) {
  PoolConfig config = MustParse("");
  EXPECT_EQ(Hosts(config), std::vector<std::string>{"localhost:5432"});
  const ConnConfig& conn = config.conn;
  EXPECT_EQ(conn.user, "osuser");
  EXPECT_EQ(conn.password, std::nullopt);
  EXPECT_EQ(conn.database, "");
  EXPECT_EQ(conn.connect_timeout, 0s);
  EXPECT_EQ(conn.runtime_params, Params{});
  EXPECT_EQ(conn.target_session_attrs, TargetSessionAttrs::kAny);
  EXPECT_EQ(conn.statement_cache_capacity, 512);
  EXPECT_EQ(conn.description_cache_capacity, 512);
  EXPECT_EQ(conn.default_query_exec_mode, QueryExecMode::kCacheStatement);
  EXPECT_EQ(config.max_conns, 4);
  EXPECT_EQ(config.min_conns, 0);
  EXPECT_EQ(config.max_conn_lifetime, 1h);
  EXPECT_EQ(config.max_conn_idle_time, 30min);
  EXPECT_EQ(config.health_check_period, 1min);
  EXPECT_EQ(config.max_conn_lifetime_jitter, 0ns);
  // TLS first, then plain, certificates not examined, the name sent as SNI.
  const HostConfig& host = conn.hosts.front();
  ASSERT_EQ(host.attempts.size(), 2u);
  ASSERT_TRUE(host.attempts[0].has_value());
  EXPECT_EQ(host.attempts[0]->verify, TlsVerify::kNone);
  EXPECT_EQ(host.attempts[0]->server_name, "localhost");
  EXPECT_FALSE(host.attempts[1].has_value());
}

TEST(ParseConfigTest, DefaultHostIsTheFirstSocketDirectoryThatExists) {
  const std::pair<std::set<std::string>, std::string> cases[] = {
      {{}, "localhost:5432"},
      {{"/tmp"}, "unix:/tmp/.s.PGSQL.5432"},
      {{"/private/tmp", "/tmp"}, "unix:/private/tmp/.s.PGSQL.5432"},
      {{"/var/run/postgresql", "/tmp"}, "unix:/var/run/postgresql/.s.PGSQL.5432"},
  };
  for (const auto& [existing, host] : cases) {
    FakeProcess process;
    process.existing = existing;
    PoolConfig config = MustParse("", process);
    EXPECT_EQ(Hosts(config), std::vector<std::string>{host});
    EXPECT_EQ(OnePlainAttempt(config.conn.hosts.front()), config.conn.hosts.front().unix_socket);
  }
}

TEST(ParseConfigTest, PoolSizeFollowsTheProcessors) {
  for (const auto& [processors, max_conns] :
       {std::pair{1, 4}, std::pair{4, 4}, std::pair{12, 12}}) {
    FakeProcess process;
    process.processors = processors;
    EXPECT_EQ(MustParse("", process).max_conns, max_conns) << processors;
  }
}

TEST(ParseConfigTest, HomeDefaultsNeedAUser) {
  testing::TempDir home;
  home.Write(".pgpass", "*:*:*:*:from-passfile\n");
  FakeProcess process;
  process.user = Environment::User{"me", home.path()};
  EXPECT_EQ(MustParse("host=h", process).conn.password, "from-passfile");
  EXPECT_EQ(MustParse("host=h", process).conn.user, "me");

  process.user = std::nullopt;
  PoolConfig config = MustParse("host=h", process);
  EXPECT_EQ(config.conn.password, std::nullopt);
  EXPECT_EQ(config.conn.user, "");
  EXPECT_EQ(ParseFailure("service=main", process),
            "cannot parse `service=main`: failed to read service (failed to read service file: )");
}

TEST(ParseConfigTest, HomeDefaultsForServiceFileAndCertificates) {
  FakeProcess process;
  EXPECT_EQ(ParseFailure("service=main", process),
            "cannot parse `service=main`: failed to read service (failed to read service file: "
            "/home/osuser/.pg_service.conf)");

  // A default certificate file is used only when the reader finds it in place: here the
  // fake says it exists and the real read then fails, which shows it was chosen.
  process.existing = {"/home/osuser/.postgresql/root.crt"};
  EXPECT_EQ(ParseFailure("host=h", process),
            "cannot parse `host=h`: failed to configure TLS (unable to read CA file: open "
            "/home/osuser/.postgresql/root.crt: No such file or directory)");

  process.existing = {"/home/osuser/.postgresql/postgresql.crt"};
  MustParse("host=h", process);
  process.existing.insert("/home/osuser/.postgresql/postgresql.key");
  EXPECT_EQ(ParseFailure("host=h", process),
            "cannot parse `host=h`: failed to configure TLS (unable to read sslkey: open "
            "/home/osuser/.postgresql/postgresql.key: No such file or directory)");
}

TEST(ParseConfigTest, EnvironmentVariablesUnderTheString) {
  FakeProcess process;
  process.vars = {
      {"PGHOST", "envhost"},      {"PGPORT", "6000"},
      {"PGDATABASE", "envdb"},    {"PGUSER", "envuser"},
      {"PGPASSWORD", "envpw"},    {"PGAPPNAME", "envapp"},
      {"PGCONNECT_TIMEOUT", "7"}, {"PGSSLMODE", "verify-full"},
      {"PGSSLSNI", "0"},          {"PGTARGETSESSIONATTRS", "standby"},
  };
  PoolConfig config = MustParse("", process);
  EXPECT_EQ(Hosts(config), std::vector<std::string>{"envhost:6000"});
  EXPECT_EQ(config.conn.database, "envdb");
  EXPECT_EQ(config.conn.user, "envuser");
  EXPECT_EQ(config.conn.password, "envpw");
  EXPECT_EQ(config.conn.runtime_params, (Params{{"application_name", "envapp"}}));
  EXPECT_EQ(config.conn.connect_timeout, 7s);
  EXPECT_EQ(config.conn.target_session_attrs, TargetSessionAttrs::kStandby);
  const auto& attempts = config.conn.hosts.front().attempts;
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]->verify, TlsVerify::kFull);
  EXPECT_EQ(attempts[0]->verify_host, "envhost");
  EXPECT_EQ(attempts[0]->server_name, "");

  config = MustParse("host=strhost database=strdb user=struser password=strpw", process);
  EXPECT_EQ(Hosts(config), std::vector<std::string>{"strhost:6000"});
  EXPECT_EQ(config.conn.database, "strdb");
  EXPECT_EQ(config.conn.user, "struser");
  EXPECT_EQ(config.conn.password, "strpw");
}

TEST(ParseConfigTest, EmptyEnvironmentVariablesAreUnset) {
  FakeProcess process;
  process.vars = {{"PGHOST", ""}, {"PGUSER", ""}, {"PGPASSWORD", ""}, {"PGSSLMODE", ""}};
  PoolConfig config = MustParse("", process);
  EXPECT_EQ(Hosts(config), std::vector<std::string>{"localhost:5432"});
  EXPECT_EQ(config.conn.user, "osuser");
  EXPECT_EQ(config.conn.password, std::nullopt);
  EXPECT_EQ(config.conn.hosts.front().attempts.size(), 2u);
}

TEST(ParseConfigTest, EnvironmentVariablesForFiles) {
  testing::TempDir dir;
  FakeProcess process;
  process.vars = {{"PGPASSFILE", dir.Write("pass", "*:*:*:*:filepw\n")},
                  {"PGSERVICEFILE", dir.Write("svc", "[s]\nhost=svchost\n")},
                  {"PGSERVICE", "s"}};
  PoolConfig config = MustParse("", process);
  EXPECT_EQ(config.conn.password, "filepw");
  EXPECT_EQ(Hosts(config), std::vector<std::string>{"svchost:5432"});

  const std::string missing = dir.path() + "/missing";
  for (const auto& [variable, message] : {
           std::pair{"PGSSLROOTCERT",
                     "unable to read CA file: open " + missing + ": No such file or directory"},
           std::pair{"PGSSLCERT", std::string(R"(both "sslcert" and "sslkey" are required)")},
           std::pair{"PGSSLKEY", std::string(R"(both "sslcert" and "sslkey" are required)")},
       }) {
    FakeProcess tls;
    tls.vars = {{variable, missing}};
    EXPECT_EQ(ParseFailure("host=h", tls),
              "cannot parse `host=h`: failed to configure TLS (" + message + ")");
  }
  FakeProcess passphrase;
  passphrase.vars = {{"PGSSLPASSWORD", "phrase"}};
  EXPECT_EQ(MustParse("host=h", passphrase).conn.runtime_params, Params{});
}

TEST(ParseConfigTest, KeywordValueForm) {
  PoolConfig config = MustParse(
      "host=db.local port=5433 dbname=app user=jack password='s3 cr\\'et' "
      "application_name='my app' connect_timeout=10 target_session_attrs=read-write "
      "search_path=a,b user=jill");
  EXPECT_EQ(Hosts(config), std::vector<std::string>{"db.local:5433"});
  EXPECT_EQ(config.conn.database, "app");
  EXPECT_EQ(config.conn.user, "jill");
  EXPECT_EQ(config.conn.password, "s3 cr'et");
  EXPECT_EQ(config.conn.connect_timeout, 10s);
  EXPECT_EQ(config.conn.target_session_attrs, TargetSessionAttrs::kReadWrite);
  EXPECT_EQ(config.conn.runtime_params,
            (Params{{"application_name", "my app"}, {"search_path", "a,b"}}));
  EXPECT_EQ(MustParse("database=a dbname=b").conn.database, "b");
  EXPECT_EQ(MustParse("dbname=a database=b").conn.database, "b");
}

TEST(ParseConfigTest, UrlForm) {
  PoolConfig config = MustParse(
      "postgres://j%40ck:p%40ss%2Fw@db1:5433,[::1]:5434,db3/my%20db"
      "?application_name=my+app&sslmode=disable&connect_timeout=3&application_name=ignored");
  EXPECT_EQ(Hosts(config), (std::vector<std::string>{"db1:5433", "::1:5434", "db3:5433"}));
  EXPECT_EQ(config.conn.user, "j@ck");
  EXPECT_EQ(config.conn.password, "p@ss/w");
  EXPECT_EQ(config.conn.database, "my db");
  EXPECT_EQ(config.conn.connect_timeout, 3s);
  EXPECT_EQ(config.conn.runtime_params, (Params{{"application_name", "my app"}}));
  EXPECT_TRUE(OnePlainAttempt(config.conn.hosts[0]));

  // Query parameters override the parts before them.
  config = MustParse("postgresql://u:pw@h/db?dbname=other&user=qu&password=qp&host=qh&port=7");
  EXPECT_EQ(Hosts(config), std::vector<std::string>{"qh:7"});
  EXPECT_EQ(config.conn.database, "other");
  EXPECT_EQ(config.conn.user, "qu");
  EXPECT_EQ(config.conn.password, "qp");
  EXPECT_EQ(MustParse("postgres:///x?dbname=a&database=b").conn.database, "a");

  const std::pair<std::string_view, std::vector<std::string>> hosts[] = {
      {"postgres://", {"localhost:5432"}},
      {"postgres:///db", {"localhost:5432"}},
      {"postgres://h1,h2:6000/db", {"h1:6000", "h2:6000"}},
      {"postgres://h1:6000,h2/db", {"h1:6000", "h2:6000"}},
      {"postgres://::1/db", {"::1:5432"}},
      {"postgres://[fe80::1]/db", {"fe80::1:5432"}},
      {"postgres://h:/db", {"h:5432"}},
      {"postgres://:6000/db", {"localhost:6000"}},
      {"postgres://,h,/db", {"h:5432"}},
      {"postgres:///db?host=/run/pg", {"unix:/run/pg/.s.PGSQL.5432"}},
  };
  for (const auto& [url, want] : hosts) EXPECT_EQ(Hosts(MustParse(url)), want) << url;

  EXPECT_EQ(MustParse("postgres://u@h").conn.password, std::nullopt);
  EXPECT_EQ(MustParse("postgres://u:@h").conn.password, "");
  EXPECT_EQ(MustParse("postgres://h/").conn.user, "osuser");
  EXPECT_EQ(MustParse("postgres://@h/").conn.user, "");
}

TEST(ParseConfigTest, HostsAndPortsPair) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"host=a,b port=6000", {"a:6000", "b:6000"}},
      {"host=a,b port=6000,6001", {"a:6000", "b:6001"}},
      {"host=a,b,c port=6000,6001", {"a:6000", "b:6001", "c:6000"}},
      {"host=a port=6000,6001", {"a:6000"}},
      {"host=/sock,b port=6000,6001", {"unix:/sock/.s.PGSQL.6000", "b:6001"}},
      {"host=/sock/ port=1", {"unix:/sock/.s.PGSQL.1"}},
      {"host=::1 port=65535", {"::1:65535"}},
      {"host=a port=007", {"a:7"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Hosts(MustParse(text)), want) << text;
}

TEST(ParseConfigTest, TlsPerHost) {
  PoolConfig config = MustParse("host=/sock,db.local,10.1.2.3 sslmode=verify-full");
  const auto& hosts = config.conn.hosts;
  EXPECT_TRUE(OnePlainAttempt(hosts[0]));
  EXPECT_EQ(hosts[1].attempts[0]->server_name, "db.local");
  EXPECT_EQ(hosts[1].attempts[0]->verify_host, "db.local");
  EXPECT_EQ(hosts[2].attempts[0]->server_name, "");
  EXPECT_EQ(hosts[2].attempts[0]->verify_host, "10.1.2.3");
  EXPECT_EQ(hosts[1].attempts[0]->ctx, hosts[2].attempts[0]->ctx);
  // A bad mode matters only when a TCP host needs it.
  EXPECT_EQ(Hosts(MustParse("host=/sock sslmode=bogus")),
            std::vector<std::string>{"unix:/sock/.s.PGSQL.5432"});
}

TEST(ParseConfigTest, ServiceFileSitsBetweenEnvironmentAndString) {
  testing::TempDir dir;
  const std::string file = dir.Write(
      "svc", "[main]\nhost=svchost\nport=6000\ndbname=svcdb\nuser=svcuser\noptions=-c x=1\n");
  FakeProcess process;
  process.vars = {{"PGHOST", "envhost"}, {"PGUSER", "envuser"}, {"PGSERVICEFILE", file}};
  PoolConfig config = MustParse("service=main port=7000", process);
  EXPECT_EQ(Hosts(config), std::vector<std::string>{"svchost:7000"});
  EXPECT_EQ(config.conn.database, "svcdb");
  EXPECT_EQ(config.conn.user, "svcuser");
  EXPECT_EQ(config.conn.runtime_params, (Params{{"options", "-c x=1"}}));

  // Without a service the file is not read at all.
  process.vars["PGSERVICEFILE"] = dir.path() + "/missing";
  EXPECT_EQ(Hosts(MustParse("", process)), std::vector<std::string>{"envhost:5432"});
  process.vars["PGSERVICE"] = "main";
  EXPECT_EQ(ParseFailure("host=x", process),
            "cannot parse `host=x`: failed to read service (failed to read service file: " +
                dir.path() + "/missing)");
}

TEST(ParseConfigTest, PasswordFile) {
  testing::TempDir dir;
  const std::string passfile = dir.Write("pgpass",
                                         "# host:port:database:user:password\n"
                                         "localhost:5432:*:jack:socket-pw\n"
                                         "db.local:6000::jack:no-database-pw\n"
                                         "db.local:6000:app:jack:app-pw\n"
                                         "db.local:*:*:*:any-pw\n");
  FakeProcess process;
  process.vars = {{"PGPASSFILE", passfile}};
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"host=/sock user=jack", "socket-pw"},
      {"host=localhost user=jack", "socket-pw"},
      {"host=db.local,other port=6000,5432 user=jack", "no-database-pw"},
      {"host=db.local port=6000 user=jack dbname=app", "app-pw"},
      {"host=db.local port=6001 user=jack dbname=app", "any-pw"},
      {"host=other,db.local user=jack", std::nullopt},
      {"host=db.local password=given", "given"},
      {"host=db.local password=", ""},
      {"postgres://jack:@db.local", ""},
      {"host=db.local passfile=/nonexistent/pgpass", std::nullopt},
  };
  for (const auto& [text, password] : cases) {
    EXPECT_EQ(MustParse(text, process).conn.password, password) << text;
  }
  process.vars["PGPASSWORD"] = "from-env";
  EXPECT_EQ(MustParse("host=db.local", process).conn.password, "from-env");
}

TEST(ParseConfigTest, ClientAndPoolSettingsStayWithTheClient) {
  PoolConfig config = MustParse(
      "host=h application_name=app options='-c a=b' krbsrvname=k krbspn=s "
      "statement_cache_capacity=0 description_cache_capacity=-1 "
      "default_query_exec_mode=simple_protocol pool_max_conns=10 pool_min_conns=2 "
      "pool_max_conn_lifetime=2h pool_max_conn_idle_time=1.5m pool_health_check_period=30s "
      "pool_max_conn_lifetime_jitter=500ms Zeta=z passfile=/nonexistent sslsni=1 sslmode=prefer "
      "servicefile=/nonexistent target_session_attrs=any connect_timeout=0");
  EXPECT_EQ(config.conn.runtime_params,
            (Params{{"Zeta", "z"}, {"application_name", "app"}, {"options", "-c a=b"}}));
  EXPECT_EQ(config.conn.statement_cache_capacity, 0);
  EXPECT_EQ(config.conn.description_cache_capacity, -1);
  EXPECT_EQ(config.conn.default_query_exec_mode, QueryExecMode::kSimpleProtocol);
  EXPECT_EQ(config.max_conns, 10);
  EXPECT_EQ(config.min_conns, 2);
  EXPECT_EQ(config.max_conn_lifetime, 2h);
  EXPECT_EQ(config.max_conn_idle_time, 90s);
  EXPECT_EQ(config.health_check_period, 30s);
  EXPECT_EQ(config.max_conn_lifetime_jitter, 500ms);
}

TEST(ParseConfigTest, NamedValues) {
  const std::pair<std::string_view, TargetSessionAttrs> attrs[] = {
      {"any", TargetSessionAttrs::kAny},
      {"read-write", TargetSessionAttrs::kReadWrite},
      {"read-only", TargetSessionAttrs::kReadOnly},
      {"primary", TargetSessionAttrs::kPrimary},
      {"standby", TargetSessionAttrs::kStandby},
      {"prefer-standby", TargetSessionAttrs::kPreferStandby},
  };
  for (const auto& [text, value] : attrs) {
    EXPECT_EQ(MustParse(fmt::format("target_session_attrs={}", text)).conn.target_session_attrs,
              value);
  }
  const std::pair<std::string_view, QueryExecMode> modes[] = {
      {"cache_statement", QueryExecMode::kCacheStatement},
      {"cache_describe", QueryExecMode::kCacheDescribe},
      {"describe_exec", QueryExecMode::kDescribeExec},
      {"exec", QueryExecMode::kExec},
      {"simple_protocol", QueryExecMode::kSimpleProtocol},
  };
  for (const auto& [text, value] : modes) {
    EXPECT_EQ(
        MustParse(fmt::format("default_query_exec_mode={}", text)).conn.default_query_exec_mode,
        value);
  }
}

TEST(ParseConfigTest, FailureMessages) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"host", "cannot parse `host`: failed to parse as DSN (invalid dsn)"},
      {"=x", "cannot parse `=x`: failed to parse as DSN (invalid dsn)"},
      {"host=a password=secret  ",
       "cannot parse `host=a password=xxxxx  `: failed to parse as DSN (invalid dsn)"},
      {"host='a password=secret",
       "cannot parse `host='a password=xxxxx`: failed to parse as DSN (unterminated quoted "
       "string in connection info string)"},
      {"password='se\\",
       "cannot parse `password=xxxxx`: failed to parse as DSN (unterminated "
       "quoted string in connection info string)"},
      {"host=a\\", "cannot parse `host=a\\`: failed to parse as DSN (invalid backslash)"},
      {"postgres://jack:secret@localhost:abc/db",
       "cannot parse `postgres://jack:xxxxxx@localhost:abc/db`: failed to parse as URL (parse "
       "\"postgres://jack:xxxxxx@localhost:abc/db\": invalid port \":abc\" after host)"},
      {"postgres://jack:secret@a:b:5432/db",
       "cannot parse `postgres://jack:xxxxx@a:b:5432/db`: failed to parse as URL (failed to "
       "split host:port in 'a:b:5432', err: address a:b:5432: too many colons in address)"},
      {"postgres://h/db?password=sec%zzret",
       "cannot parse `postgres://h/db?password=xxxxx`: failed to parse as URL (parse "
       "\"postgres://h/db?password=xxxxx\": invalid percent-encoding in query)"},
      {"host=a port=0", "cannot parse `host=a port=0`: invalid port (outside range)"},
      {"host=a port=abc", "cannot parse `host=a port=abc`: invalid port (invalid syntax: \"abc\")"},
      {"host=a port=65536",
       "cannot parse `host=a port=65536`: invalid port (value out of range: \"65536\")"},
      {"host=a port=-1", "cannot parse `host=a port=-1`: invalid port (invalid syntax: \"-1\")"},
      {"host=a port=", "cannot parse `host=a port=`: invalid port (invalid syntax: \"\")"},
      {"host=a,b port=1,x",
       "cannot parse `host=a,b port=1,x`: invalid port (invalid syntax: \"x\")"},
      {"postgres://u:secret@h:99999/db",
       "cannot parse `postgres://u:xxxxx@h:99999/db`: invalid port (value out of range: "
       "\"99999\")"},
      {"host=localhost password=secret sslmode=bad",
       "cannot parse `host=localhost password=xxxxx sslmode=bad`: failed to configure TLS "
       "(sslmode is invalid)"},
      {"postgres://u:secret@h/db?sslmode=bad",
       "cannot parse `postgres://u:xxxxx@h/db?sslmode=bad`: failed to configure TLS (sslmode is "
       "invalid)"},
      {"connect_timeout=-1",
       "cannot parse `connect_timeout=-1`: invalid connect_timeout "
       "(negative timeout)"},
      {"connect_timeout=1.5",
       "cannot parse `connect_timeout=1.5`: invalid connect_timeout "
       "(invalid syntax: \"1.5\")"},
      {"connect_timeout=",
       "cannot parse `connect_timeout=`: invalid connect_timeout (invalid "
       "syntax: \"\")"},
      {"target_session_attrs=bogus password=secret",
       "cannot parse `target_session_attrs=bogus password=xxxxx`: unknown target_session_attrs "
       "value: bogus"},
      {"target_session_attrs=",
       "cannot parse `target_session_attrs=`: unknown "
       "target_session_attrs value: "},
      {"statement_cache_capacity=x",
       "cannot parse statement_cache_capacity: invalid syntax: \"x\""},
      {"description_cache_capacity=2147483648",
       "cannot parse description_cache_capacity: value out of range: \"2147483648\""},
      {"default_query_exec_mode=fast", "invalid default_query_exec_mode: fast"},
      {"pool_max_conns=0", "pool_max_conns too small: 0"},
      {"postgres://h/db?pool_max_conns=0", "pool_max_conns too small: 0"},
      {"pool_max_conns=-3", "pool_max_conns too small: -3"},
      {"pool_max_conns=ten", "cannot parse pool_max_conns: invalid syntax: \"ten\""},
      {"pool_min_conns=1.0", "cannot parse pool_min_conns: invalid syntax: \"1.0\""},
      {"pool_max_conn_lifetime=1",
       "invalid pool_max_conn_lifetime: missing unit in duration \"1\""},
      {"pool_max_conn_idle_time=1d",
       "invalid pool_max_conn_idle_time: unknown unit \"d\" in duration \"1d\""},
      {"pool_health_check_period=x", "invalid pool_health_check_period: invalid duration \"x\""},
      {"pool_max_conn_lifetime_jitter=",
       "invalid pool_max_conn_lifetime_jitter: invalid "
       "duration \"\""},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(ParseFailure(text), message) << text;
}

// Values read from a malformed string may hold pieces of a password; every message of the
// chain shows them masked.
TEST(ParseConfigTest, CausesShowNoPieceOfAPassword) {
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {"postgres://u:99999/s3cret@h/db",
       {"cannot parse `postgres://u:xxxxxx@h/db`: invalid port (value out of range: "
        "\"xxxxx\")",
        "value out of range: \"xxxxx\""}},
      {"postgres://u:12:34/s3cret@h/db",
       {"cannot parse `postgres://u:xxxxxx@h/db`: failed to parse as URL (failed to split "
        "host:port in 'u:xxxxx', err: address u:xxxxx: too many colons in address)",
        "failed to split host:port in 'u:xxxxx', err: address u:xxxxx: too many colons in "
        "address",
        "address u:xxxxx: too many colons in address"}},
      {"postgres://u:s3%zz/cret@h/db",
       {"cannot parse `postgres://u:xxxxxx@h/db`: failed to parse as URL (parse "
        "\"postgres://u:xxxxxx@h/db\": invalid character \"xxxxx\" in host name)",
        "parse \"postgres://u:xxxxxx@h/db\": invalid character \"xxxxx\" in host name"}},
      {"port='5 password=s3cret'",
       {"cannot parse `port='5 password=xxxxx`: invalid port (invalid syntax: "
        "\"5 password=xxxxx\")",
        "invalid syntax: \"5 password=xxxxx\""}},
      {"target_session_attrs='any sslpassword=s3cret'",
       {"cannot parse `target_session_attrs='any sslpassword=xxxxx`: unknown "
        "target_session_attrs value: any sslpassword=xxxxx"}},
      // A value that swallows the rest of the string, password included.
      {"statement_cache_capacity=x\\ password=s3\\ cret",
       {"cannot parse statement_cache_capacity: invalid syntax: \"x\\\\ password=xxxxx\"",
        "invalid syntax: \"x\\\\ password=xxxxx\""}},
      {"pool_max_conn_lifetime=1\\ password=s3cret",
       {"invalid pool_max_conn_lifetime: unknown unit \"\\\\ password=xxxxx\" in duration "
        "\"1\\\\ password=xxxxx\"",
        "unknown unit \"\\\\ password=xxxxx\" in duration \"1\\\\ password=xxxxx\""}},
  };
  for (const auto& [text, messages] : cases) {
    Result<PoolConfig> config = ParseConfig(text, FakeProcess{}.Get());
    ASSERT_FALSE(config.has_value()) << text;
    std::vector<std::string_view> chain;
    for (const Error* e = &config.error(); e != nullptr; e = e->Cause()) {
      chain.push_back(e->Message());
    }
    EXPECT_EQ(chain, messages) << text;
  }
}

TEST(ParseConfigTest, ServiceFailureMessages) {
  testing::TempDir dir;
  const std::string file = dir.Write("svc", "[main]\nhost=a\n");
  const std::string broken = dir.Write("broken", "[main]\nhost a\n");
  EXPECT_EQ(ParseFailure("service=nope servicefile=" + file),
            "cannot parse `service=nope servicefile=" + file +
                "`: failed to read service (unable to find service: nope)");
  EXPECT_EQ(ParseFailure("service=main servicefile=" + broken),
            "cannot parse `service=main servicefile=" + broken +
                "`: failed to read service (failed to read service file: " + broken + ")");
  Result<PoolConfig> config =
      ParseConfig("service=main servicefile=" + broken, FakeProcess{}.Get());
  ASSERT_FALSE(config.has_value());
  const Error* cause = config.error().Cause();
  ASSERT_NE(cause, nullptr);
  ASSERT_NE(cause->Cause(), nullptr);
  EXPECT_EQ(cause->Cause()->Message(), "unable to parse line 2");
}

// With several faults, the first in reading order is the one reported.
TEST(ParseConfigTest, FirstFailureInReadingOrderWins) {
  testing::TempDir dir;
  const std::string missing = dir.path() + "/missing";
  const std::pair<std::string, std::string> cases[] = {
      {"sslmode=bad host", "failed to parse as DSN"},
      {"service=x servicefile=" + missing + " connect_timeout=-1", "failed to read service"},
      {"connect_timeout=x port=0", "invalid connect_timeout"},
      {"host=a,b port=1,0 sslmode=bad", "failed to configure TLS"},
      {"host=a,b port=0,1 sslmode=bad", "invalid port"},
      {"host=/s,b port=1,0 sslmode=bad", "invalid port"},
      {"sslmode=bad target_session_attrs=x", "failed to configure TLS"},
      {"target_session_attrs=x statement_cache_capacity=x", "unknown target_session_attrs"},
      {"statement_cache_capacity=x description_cache_capacity=x", "statement_cache_capacity"},
      {"description_cache_capacity=x default_query_exec_mode=x", "description_cache_capacity"},
      {"default_query_exec_mode=x pool_max_conns=x", "default_query_exec_mode"},
      {"pool_max_conns=0 pool_min_conns=x", "pool_max_conns too small"},
      {"pool_min_conns=x pool_max_conn_lifetime=x", "pool_min_conns"},
      {"pool_max_conn_lifetime=x pool_max_conn_idle_time=x", "pool_max_conn_lifetime"},
      {"pool_max_conn_idle_time=x pool_health_check_period=x", "pool_max_conn_idle_time"},
      {"pool_health_check_period=x pool_max_conn_lifetime_jitter=x", "pool_health_check_period"},
  };
  for (const auto& [text, step] : cases) {
    std::string failure = ParseFailure(text);
    EXPECT_NE(failure.find(step), std::string::npos) << text << " -> " << failure;
  }
}

// Whatever is wrong with a connection string, its password never shows in the message.
TEST(ParseConfigTest, MessagesNeverShowThePassword) {
  constexpr std::string_view kSecret = "Sup3rS3cret";
  const std::vector<std::string> templates = {
      "postgres://jack:{}@localhost:abc/db",
      "postgres://jack:{}@a:b:5432/db",
      "postgres://jack:{}@h:0/db",
      "postgres://jack:{}@h/db?sslmode=bad",
      "postgres://jack:{}@h/db?target_session_attrs=bad",
      "postgres://jack:{}@h/d%zz",
      "postgres://jack:{}@h/db\x01",
      "postgres://jack:{}@my host/db",
      "postgres://jack:{}@[::1/db",
      "postgres://h/db?password={}&sslmode=bad",
      "postgres://h/db?password={}&port=x",
      "postgres://h:abc/db?password={}",
      "postgres://h/db?sslpassword={}&sslmode=bad",
      "host=h password={} sslmode=bad",
      "host=h password={} port=0",
      "host=h password={}  ",
      "host=h password={} connect_timeout=-1",
      "host=h password={} target_session_attrs=x",
      "host=h password='{}' sslmode=bad",
      "host=h password='{} and more' port=x",
      "host=h password='{}",
      "host=h password = {} port=x",
      "host=h password={}\\",
      "password='it\\'s {}' port=x",
      "host=h sslpassword={} sslmode=bad",
      "host=h password={} service=x servicefile=/nonexistent",
  };
  for (const std::string& pattern : templates) {
    const std::string text = fmt::format(fmt::runtime(pattern), kSecret);
    Result<PoolConfig> config = ParseConfig(text, FakeProcess{}.Get());
    ASSERT_FALSE(config.has_value()) << pattern;
    for (const Error* e = &config.error(); e != nullptr; e = e->Cause()) {
      EXPECT_EQ(e->Message().find(kSecret), std::string::npos) << e->Message();
      EXPECT_EQ(e->Message().find("S3cret"), std::string::npos) << e->Message();
    }
  }
}

// A password that holds URL delimiters without percent-encoding turns the reader's host
// part and path into pieces of it.
TEST(ParseConfigTest, MessagesShowNoPieceOfAPasswordHoldingUrlDelimiters) {
  for (std::string_view password : {"Sup3r:S3/cret", "Sup3r:S3?cret", "Sup3r:S3#cret",
                                    "Sup3r/S3:cret", "Sup3r:S3 c/ret", "Sup3r:1/S3%zzcret"}) {
    for (std::string_view pattern : {"postgres://jack:{}@h/db", "postgres://jack:{}@h:5432/db",
                                     "postgres://jack:{}@h/db?sslmode=bad"}) {
      const std::string text = fmt::format(fmt::runtime(pattern), password);
      Result<PoolConfig> config = ParseConfig(text, FakeProcess{}.Get());
      ASSERT_FALSE(config.has_value()) << text;
      for (const Error* e = &config.error(); e != nullptr; e = e->Cause()) {
        for (std::string_view piece : {"Sup3r", "S3", "cret"}) {
          EXPECT_EQ(e->Message().find(piece), std::string::npos) << text << ": " << e->Message();
        }
      }
    }
  }
}

TEST(EnvironmentTest, FromProcessReadsTheProcess) {
  ::setenv("VELTRANE_PGCONF_TEST", "value", 1);
  Environment env = Environment::FromProcess();
  EXPECT_EQ(env.get_env("VELTRANE_PGCONF_TEST"), "value");
  EXPECT_EQ(env.get_env("VELTRANE_PGCONF_TEST_UNSET"), std::nullopt);
  EXPECT_TRUE(env.path_exists("/"));
  EXPECT_FALSE(env.path_exists("/nonexistent/veltrane"));
  EXPECT_GE(env.processors, 1);
  if (const passwd* pw = getpwuid(geteuid())) {
    ASSERT_TRUE(env.user.has_value());
    EXPECT_EQ(env.user->name, pw->pw_name);
    EXPECT_EQ(env.user->home, pw->pw_dir);
  }
}

}  // namespace
}  // namespace veltrane::pg
