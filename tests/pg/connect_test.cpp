/*
 * Login and host-selection tests against the fixture's real PostgreSQL server, with FakeServer
 * instances standing in for extra hosts that must never be contacted. Each case builds a
 * connection string and opens a pool with MakePool. It then either reads a value back with
 * QueryText or compares the text from FirstStatementError, which the cases expect to be "ok" when
 * the first statement succeeds. The Login cases cover authentication methods, password sources,
 * sslmode against TLS and plain servers, certificate checks and client certificates. The
 * Candidates cases cover falling through several hosts, timeouts, target_session_attrs and name
 * lookup.
 */
#include <chrono>

#include "tests/pg/fake_server.h"
#include "tests/pg/pg_test_util.h"

namespace veltrane::pg::testing {
namespace {

// Whether the pool's connection runs under TLS, as the server sees it.
std::string SslState(Pool& pool) {
  // The server reports the flag as the text true or false, which the sslmode cases compare
  // against.
  return QueryText(pool, "select ssl from pg_stat_ssl where pid = pg_backend_pid()");
}

TEST(Login, EachAuthenticationMethodOverTcpAndUnixSocket) {
  const auto& f = GetFixture();
  struct Case {
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"trust_user", ""},
      {"pw_user", f.pw_password},
      {"md5_user", f.md5_password},
      {"scram_user", f.scram_password},
  };
  for (const auto& c : cases) {
    // f.sockdir is passed as the host, so the same login also runs over the Unix-domain socket.
    for (const std::string& host : {f.host, f.sockdir}) {
      SCOPED_TRACE(c.user + " via " + host);
      std::string dsn = fmt::format("host={} port={} dbname={} user={} sslmode=disable", host,
                                    f.port, f.database, c.user);
      // trust_user needs no password, so none is appended for it.
      if (!c.password.empty()) dsn += " password=" + c.password;
      auto pool = MakePool(dsn);
      ASSERT_TRUE(pool);
      EXPECT_EQ(QueryText(*pool, "select current_user"), c.user);
      pool->Close();
    }
  }
}

TEST(Login, WrongPasswordEndsTheSearchAtOnceWithTheServerError) {
  const auto& f = GetFixture();
  // The second host is a fake that does nothing. Its accepted() count of zero at the end shows
  // that a rejected password stops the client from trying any later host.
  FakeServer second([](FakePeer&) {});
  for (const std::string user : {"pw_user", "md5_user", "scram_user"}) {
    SCOPED_TRACE(user);
    std::string dsn = fmt::format(
        "host={},{} port={},{} dbname={} user={} password=not-the-password "
        "sslmode=disable",
        f.host, f.host, f.port, second.port(), f.database, user);
    auto pool = MakePool(dsn);
    auto tag = pool->Exec(Context::Background(), "select 1", {});
    ASSERT_FALSE(tag);
    EXPECT_EQ(tag.error().Message(),
              fmt::format("failed to connect to `host={} user={} database={}`: server error "
                          "(FATAL: password authentication failed for user \"{}\" (SQLSTATE "
                          "28P01))",
                          f.host, user, f.database, user));
    EXPECT_EQ(tag.error().FindCode(), "28P01");
    // The wrong password must never be echoed in the error text.
    EXPECT_EQ(tag.error().Message().find("not-the-password"), std::string::npos);
  }
  EXPECT_EQ(second.accepted(), 0);
}

TEST(Login, MissingDatabaseOrConnectPrivilegeEndsTheSearchAtOnce) {
  const auto& f = GetFixture();
  const std::string missing = veltrane::testing::UniqueName("missing");
  const std::string locked = veltrane::testing::UniqueName("locked");
  veltrane::testing::RunSql(fmt::format("create database {}", locked));
  // The locked database exists but has connect revoked from public, so the login is refused with
  // 42501 rather than 3D000.
  veltrane::testing::RunSql(fmt::format("revoke connect on database {} from public", locked));
  FakeServer second([](FakePeer&) {});
  struct Case {
    std::string database;
    std::string server_error;
  };
  const Case cases[] = {
      {missing, fmt::format("FATAL: database \"{}\" does not exist (SQLSTATE 3D000)", missing)},
      {locked,
       fmt::format("FATAL: permission denied for database \"{}\" (SQLSTATE 42501)", locked)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstStatementError(fmt::format(
                  "host={},127.0.0.1 port={},{} dbname={} user=trust_user sslmode=disable", f.host,
                  f.port, second.port(), c.database)),
              fmt::format("failed to connect to `host={} user=trust_user database={}`: server "
                          "error ({})",
                          f.host, c.database, c.server_error));
  }
  EXPECT_EQ(second.accepted(), 0);
  veltrane::testing::RunSql(fmt::format("drop database {}", locked));
}

TEST(Login, PasswordFromStringEnvironmentAndPassfile) {
  const auto& f = GetFixture();
  auto dir = std::filesystem::temp_directory_path() / veltrane::testing::UniqueName("passfile");
  std::filesystem::create_directories(dir);
  auto passfile = (dir / "pgpass").string();
  // The password file line has the form host:port:database:user:password and matches the fixture's
  // first host exactly.
  std::ofstream(passfile) << fmt::format("{}:{}:{}:pw_user:{}\n", f.host, f.port, f.database,
                                         f.pw_password);
  // Owner-only read and write is the mode libpq requires before it will use a password file.
  std::filesystem::permissions(
      passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string name;
    std::string extra;
    std::map<std::string, std::string> vars;
  };
  // Every source carries the same correct password, so the last case shows only that having both a
  // string and a file still logs in.
  const Case cases[] = {
      {"string", "password=" + f.pw_password, {}},
      {"PGPASSWORD", "", {{"PGPASSWORD", f.pw_password}}},
      {"passfile", "", {{"PGPASSFILE", passfile}}},
      {"string over passfile", "password=" + f.pw_password, {{"PGPASSFILE", passfile}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MakePool(Dsn("pw_user", "sslmode=disable " + c.extra), c.vars);
    EXPECT_EQ(QueryText(*pool, "select current_user"), "pw_user");
    pool->Close();
  }
  std::filesystem::remove_all(dir);
}

TEST(Login, SslModesAgainstTlsAndPlainServers) {
  const auto& f = GetFixture();
  const std::string refused = fmt::format(
      "failed to connect to `host={} user=trust_user database={}`: tls error (server refused TLS "
      "connection)",
      f.host, f.database);
  struct Case {
    std::string sslmode;
    std::string tls_server;    // "t"/"f" for the TLS-on server
    std::string plain_server;  // "f" or the error
  };
  // allow yields false even on the TLS server, so it tries plain first. prefer tries TLS first and
  // settles for plain. require and both verify modes refuse a plain server.
  const Case cases[] = {
      {"disable", "false", "false"},
      {"allow", "false", "false"},
      {"prefer", "true", "false"},
      {"require", "true", refused},
      {"verify-ca sslrootcert=" + f.ca, "true", refused},
      {"verify-full sslrootcert=" + f.ca, "true", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sslmode);
    for (bool tls_server : {true, false}) {
      std::string dsn = fmt::format("host={} port={} dbname={} user=trust_user sslmode={}", f.host,
                                    tls_server ? f.port : f.nossl_port, f.database, c.sslmode);
      const std::string& want = tls_server ? c.tls_server : c.plain_server;
      auto pool = MakePool(dsn);
      // "true" and "false" mean the login should succeed and report that TLS state. Any other
      // value is the exact error to expect.
      if (want == "true" || want == "false") {
        EXPECT_EQ(SslState(*pool), want) << (tls_server ? "TLS server" : "plain server");
      } else {
        EXPECT_EQ(FirstStatementError(dsn), want);
      }
      pool->Close();
    }
  }
}

TEST(Login, VerifyFullChecksTheHostNameAndVerifyCaDoesNot) {
  const auto& f = GetFixture();
  auto dsn = [&](std::string_view host, std::string_view mode, std::string_view ca) {
    return fmt::format("host={} port={} dbname={} user=trust_user sslmode={} sslrootcert={}", host,
                       f.port, f.database, mode, ca);
  };
  // f.alt_host reaches the same server by an address the certificate does not name. verify-ca
  // accepts it and verify-full rejects it with an IP address mismatch, while localhost passes
  // verify-full.
  EXPECT_EQ(FirstStatementError(dsn(f.alt_host, "verify-ca", f.ca)), "ok");
  EXPECT_EQ(FirstStatementError(dsn("localhost", "verify-full", f.ca)), "ok");
  EXPECT_EQ(FirstStatementError(dsn(f.alt_host, "verify-full", f.ca)),
            fmt::format("failed to connect to `host={} user=trust_user database={}`: tls error "
                        "(certificate verify failed: IP address mismatch)",
                        f.alt_host, f.database));
  const std::string foreign_chain = fmt::format(
      "failed to connect to `host={} user=trust_user database={}`: tls error "
      "(certificate verify failed: self-signed certificate in certificate chain)",
      f.host, f.database);
  // f.other_ca did not sign the server's chain, so every mode that is given it fails the chain
  // check.
  EXPECT_EQ(FirstStatementError(dsn(f.host, "verify-ca", f.other_ca)), foreign_chain);
  // Trust roots given with "require" are checked as for verify-ca, and never fall back.
  EXPECT_EQ(FirstStatementError(dsn(f.alt_host, "require", f.ca)), "ok");
  EXPECT_EQ(FirstStatementError(dsn(f.host, "require", f.other_ca)), foreign_chain);
  EXPECT_EQ(FirstStatementError(dsn(f.host, "verify-full", f.other_ca)), foreign_chain);
}

TEST(Login, ClientCertificateWithPlainAndEncryptedKey) {
  const auto& f = GetFixture();
  const std::string base =
      fmt::format("sslmode=verify-full sslrootcert={} sslcert={}", f.ca, f.client_cert);
  // The second key is encrypted and opened with sslpassword. Both keys must let cert_user log in
  // under verify-full.
  for (const std::string& key :
       {"sslkey=" + f.client_key,
        "sslkey=" + f.client_key_enc + " sslpassword=" + f.client_key_pass}) {
    SCOPED_TRACE(key);
    auto pool = MakePool(Dsn("cert_user", base + " " + key));
    EXPECT_EQ(QueryText(*pool, "select current_user"), "cert_user");
    pool->Close();
  }
}

TEST(Login, TlsOnlyRoleThroughPreferAndRejectedWithoutTls) {
  const auto& f = GetFixture();
  // prefer is enough for a role that may only log in over TLS, because the server offers TLS. With
  // sslmode=disable the server turns the same login away.
  auto pool = MakePool(Dsn("sslonly_user", "sslmode=prefer password=" + f.sslonly_password));
  EXPECT_EQ(SslState(*pool), "true");
  pool->Close();
  std::string error =
      FirstStatementError(Dsn("sslonly_user", "sslmode=disable password=" + f.sslonly_password));
  // Only the start of the message is fixed, so any server wording after FATAL is accepted, but the
  // password must still be absent.
  EXPECT_TRUE(error.starts_with(fmt::format(
      "failed to connect to `host={} user=sslonly_user database={}`: server error (FATAL: ", f.host,
      f.database)))
      << error;
  EXPECT_EQ(error.find(f.sslonly_password), std::string::npos);
}

TEST(Candidates, RefusedFirstHostFallsThroughToTheSecond) {
  const auto& f = GetFixture();
  // The port from ClosedPort is expected to have no listener, so the first host refuses at once.
  int closed = ClosedPort();
  auto pool =
      MakePool(fmt::format("host={},{} port={},{} dbname={} user=trust_user sslmode=disable",
                           f.host, f.host, closed, f.port, f.database));
  EXPECT_EQ(QueryText(*pool, "select current_user"), "trust_user");
  pool->Close();
  // A single refused host is the whole search. The host appears twice in the format, once in the
  // prefix and once in the dial address.
  EXPECT_EQ(FirstStatementError(
                fmt::format("host={} port={} user=trust_user sslmode=disable", f.host, closed)),
            fmt::format("failed to connect to `host={} user=trust_user database=`: dial error "
                        "(connect {}:{}: Connection refused)",
                        f.host, f.host, closed));
}

TEST(Candidates, HostThatNeverAnswersTimesOutWithConnectTimeout) {
  // The fake listens but never accepts, so the TCP connect succeeds and the client waits for an
  // answer until connect_timeout=1 ends it.
  FakeServer silent(nullptr, /*accept=*/false);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(FirstStatementError(fmt::format(
                "host=127.0.0.1 port={} user=trust_user connect_timeout=1 sslmode=disable",
                silent.port())),
            "failed to connect to `host=127.0.0.1 user=trust_user database=`: failed to receive "
            "message (timeout: connection attempt took longer than 1s)");
  // At least a full second must pass, so the timeout is not cut short.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(Candidates, ConnectTimeoutBeyondTheClocksRangeWaitsAsIfUnbounded) {
  FakeServer silent(nullptr, /*accept=*/false);
  // These limits must still parse, and the context's two-second deadline is what ends each wait.
  for (std::string_view limit : {"9223372036", "10000000000", "9223372036854775807"}) {
    SCOPED_TRACE(limit);
    auto pool = MakePool(
        fmt::format("host=127.0.0.1 port={} user=trust_user connect_timeout={} sslmode=disable",
                    silent.port(), limit));
    ASSERT_TRUE(pool);
    auto started = std::chrono::steady_clock::now();
    auto tag =
        pool->Exec(Context::Background().WithTimeout(std::chrono::seconds(2)), "select 1", {});
    ASSERT_FALSE(tag);
    EXPECT_EQ(tag.error().Message(),
              "failed to connect to `host=127.0.0.1 user=trust_user database=`: failed to receive "
              "message (timeout: context deadline exceeded)");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    pool->Close();
  }
}

TEST(Candidates, TargetSessionAttrs) {
  const auto& f = GetFixture();
  // ro_user's sessions are read only, as the read-write failure shows. With this one non-standby
  // host, primary and prefer-standby accept it while standby does not.
  auto as_ro = [&](std::string_view attrs) {
    return FirstStatementError(Dsn("ro_user", fmt::format("sslmode=disable password={} "
                                                          "target_session_attrs={}",
                                                          f.ro_password, attrs)));
  };
  auto failure = [&](std::string_view cause) {
    return fmt::format(
        "failed to connect to `host={} user=ro_user database={}`: target_session_attrs check "
        "failed ({})",
        f.host, f.database, cause);
  };
  EXPECT_EQ(as_ro("read-write"), failure("read only connection"));
  EXPECT_EQ(as_ro("read-only"), "ok");
  EXPECT_EQ(as_ro("primary"), "ok");
  EXPECT_EQ(as_ro("standby"), failure("server is not in hot standby mode"));
  EXPECT_EQ(as_ro("prefer-standby"), "ok");
  EXPECT_EQ(as_ro("any"), "ok");
  // The reverse check is that a writable trust_user session fails read-only.
  EXPECT_EQ(
      FirstStatementError(Dsn("trust_user", "sslmode=disable target_session_attrs=read-only")),
      fmt::format("failed to connect to `host={} user=trust_user database={}`: "
                  "target_session_attrs check failed (connection is not read only)",
                  f.host, f.database));
}

TEST(Candidates, FailedLookupEndsTheWholeOpening) {
  // A label longer than 63 characters fails in the resolver itself, before any query leaves
  // the machine.
  const auto& f = GetFixture();
  const std::string bad = std::string(70, 'a') + ".example";
  // The first host is reachable, yet the expected result is the resolving error for the second
  // host. The failed lookup therefore ends the open even though a working host is listed, and the
  // prefix still names the first host.
  EXPECT_EQ(FirstStatementError(fmt::format("host={},{} port={} user=trust_user sslmode=disable",
                                            f.host, bad, f.port)),
            fmt::format("failed to connect to `host={} user=trust_user database=`: hostname "
                        "resolving error (lookup {}: Name or service not known)",
                        f.host, bad));
}

TEST(Candidates, EveryAddressOfANameIsTried) {
  const auto& f = GetFixture();
  // localhost is given as a name rather than an address, so the client must resolve it and dial
  // the resulting addresses itself.
  auto pool =
      MakePool(fmt::format("host=localhost port={} dbname={} user=trust_user "
                           "sslmode=disable",
                           f.port, f.database));
  EXPECT_EQ(QueryText(*pool, "select current_user"), "trust_user");
  pool->Close();
}

}  // namespace
}  // namespace veltrane::pg::testing
