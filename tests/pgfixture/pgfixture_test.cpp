/*
 * Checks the fixture's clusters by running psql once per Login case, each case with its own
 * connection string and password. Each case expects either an exact result from its query or a
 * refusal whose message holds a given fragment. Connection strings use placeholders that Expand
 * replaces with the fixture's hosts, ports and certificate paths before dbname is appended. Two
 * plain tests then check through RunSql how md5_user's password is stored and that scripts run in
 * the named database.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/pgfixture/fixture.h"

namespace veltrane::testing {
namespace {

// One login case, named by `name` in the test's name.
struct Login {
  const char* name;
  // Connection string; {H} host, {A} alternative host, {P} port, {N} TLS-off port, {S} socket
  // directory, {CA} {OCA} {CERT} {KEY} {KEYENC} {KEYPASS} the certificate files and pass phrase.
  std::string conninfo;
  // Pointer to the Fixture field whose value is sent as PGPASSWORD. The Wrong cases deliberately
  // point at another role's password.
  std::string Fixture::*password;  // sent as PGPASSWORD, or none
  const char* query;
  const char* expected_out;  // exact output on success
  const char* expected_err;  // fragment of psql's message on failure, nullptr for success
};

// Prints the role and whether the own backend's connection uses TLS, for example "scram_user
// true".
constexpr const char* kWhoAmI =
    "select current_user || ' ' || ssl from pg_stat_ssl where pid = pg_backend_pid()";

// Makes gtest print a case by its name.
void PrintTo(const Login& login, std::ostream* os) { *os << login.name; }

std::string Expand(std::string text, const Fixture& f) {
  const std::pair<std::string, std::string> keys[] = {
      {"{H}", f.host},
      {"{A}", f.alt_host},
      {"{P}", f.port},
      {"{N}", f.nossl_port},
      {"{S}", f.sockdir},
      {"{CA}", f.ca},
      {"{OCA}", f.other_ca},
      {"{CERT}", f.client_cert},
      {"{KEYENC}", f.client_key_enc},
      {"{KEY}", f.client_key},
      {"{KEYPASS}", f.client_key_pass},
  };
  for (const auto& [key, value] : keys) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return text;
}

class FixtureLoginTest : public ::testing::TestWithParam<Login> {};

TEST_P(FixtureLoginTest, LogsInOrIsRefused) {
  const Login& login = GetParam();
  const Fixture& f = GetFixture();
  std::vector<std::string> env;
  if (login.password != nullptr) {
    env.push_back("PGPASSWORD=" + f.*login.password);
  }
  // The query's result is printed unaligned and without headers, and RunCommand keeps psql's final
  // newline, which the check below adds back.
  const CommandResult r =
      RunCommand({f.psql, "-X", "-A", "-t", "-q", "-d",
                  Expand(login.conninfo, f) + " dbname=" + f.database, "-c", login.query},
                 env);
  if (login.expected_err == nullptr) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(login.expected_out) + "\n");
  } else {
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_NE(r.err.find(login.expected_err), std::string::npos) << r.err;
  }
}

// Plain TCP to the main cluster, TLS turned off.
const std::string kTcp = "host={H} port={P} sslmode=disable";
// TLS to the main cluster, checking its certificate against the fixture CA and the host name.
const std::string kTls = "host={H} port={P} sslmode=verify-full sslrootcert={CA}";

// The TlsOffServer cases reach the second cluster, which refuses sslmode=require. Under
// sslmode=prefer, scram_user logs in with no password because that cluster trusts everyone.
INSTANTIATE_TEST_SUITE_P(
    Logins, FixtureLoginTest,
    ::testing::Values(
        Login{"Trust", kTcp + " user=trust_user", nullptr, kWhoAmI, "trust_user false", nullptr},
        Login{"Password", kTcp + " user=pw_user", &Fixture::pw_password, kWhoAmI, "pw_user false",
              nullptr},
        Login{"PasswordWrong", kTcp + " user=pw_user", &Fixture::md5_password, kWhoAmI, "",
              "password authentication failed for user \"pw_user\""},
        Login{"Md5", kTcp + " user=md5_user", &Fixture::md5_password, kWhoAmI, "md5_user false",
              nullptr},
        Login{"Scram", kTls + " user=scram_user", &Fixture::scram_password, kWhoAmI,
              "scram_user true", nullptr},
        Login{"ScramWrong", kTcp + " user=scram_user", &Fixture::pw_password, kWhoAmI, "",
              "password authentication failed for user \"scram_user\""},
        Login{"SocketTrust", "host={S} port={P} user=trust_user", nullptr, kWhoAmI,
              "trust_user false", nullptr},
        Login{"SocketScram", "host={S} port={P} user=scram_user", &Fixture::scram_password, kWhoAmI,
              "scram_user false", nullptr},
        Login{"Cert", kTls + " host=localhost user=cert_user sslcert={CERT} sslkey={KEY}", nullptr,
              kWhoAmI, "cert_user true", nullptr},
        Login{"CertEncryptedKey",
              kTls + " user=cert_user sslcert={CERT} sslkey={KEYENC} sslpassword={KEYPASS}",
              nullptr, kWhoAmI, "cert_user true", nullptr},
        Login{"CertMissing", kTls + " user=cert_user sslcert=/nonexistent sslkey=/nonexistent",
              nullptr, kWhoAmI, "", "connection requires a valid client certificate"},
        Login{"CertWithoutTls", kTcp + " user=cert_user", nullptr, kWhoAmI, "",
              "no pg_hba.conf entry"},
        Login{"AltHostFailsVerifyFull",
              "host={A} port={P} sslmode=verify-full sslrootcert={CA} user=trust_user", nullptr,
              kWhoAmI, "", "does not match host name \"127.0.0.2\""},
        Login{"AltHostPassesVerifyCa",
              "host={A} port={P} sslmode=verify-ca sslrootcert={CA} user=trust_user", nullptr,
              kWhoAmI, "trust_user true", nullptr},
        Login{"OtherCaFails",
              "host={H} port={P} sslmode=verify-ca sslrootcert={OCA} user=trust_user", nullptr,
              kWhoAmI, "", "certificate verify failed"},
        Login{"SslOnlyRejectedWithoutTls", kTcp + " user=sslonly_user", &Fixture::sslonly_password,
              kWhoAmI, "", "pg_hba.conf rejects connection"},
        Login{"SslOnlyOverTls", kTls + " user=sslonly_user", &Fixture::sslonly_password, kWhoAmI,
              "sslonly_user true", nullptr},
        Login{"ReadOnly", kTcp + " user=ro_user", &Fixture::ro_password,
              "show default_transaction_read_only", "on", nullptr},
        Login{"ReadOnlyRefusesWrites", kTcp + " user=ro_user", &Fixture::ro_password,
              "create table ro_user_must_not_exist (x int)", "", "read-only transaction"},
        Login{"TlsOffServerRefusesTls", "host={H} port={N} sslmode=require user=trust_user",
              nullptr, kWhoAmI, "", "server does not support SSL"},
        Login{"TlsOffServerPlain", "host={H} port={N} sslmode=prefer user=scram_user", nullptr,
              kWhoAmI, "scram_user false", nullptr}),
    [](const ::testing::TestParamInfo<Login>& info) { return std::string(info.param.name); });

TEST(FixtureTest, Md5UserPasswordIsStoredAsMd5) {
  // Exactly one role, md5_user, is expected to have a password beginning with "md5".
  EXPECT_EQ(RunSql("select rolname from pg_authid where rolpassword like 'md5%'"), "md5_user");
}

TEST(FixtureTest, RunSqlRunsScriptsInTheNamedDatabase) {
  const std::string table = UniqueName("fixture_t");
  // Two calls with the same prefix must give different names.
  EXPECT_NE(table, UniqueName("fixture_t"));
  // psql's unaligned output joins the columns with "|": database veltrane and sum 1 + 2 = 3.
  EXPECT_EQ(RunSql("create table " + table +
                       " (x int);\n"
                       "insert into " +
                       table +
                       " values (1), (2);\n"
                       "select current_database(), sum(x) from " +
                       table +
                       ";\n"
                       "drop table " +
                       table + ";",
                   GetFixture().database),
            "veltrane|3");
}

}  // namespace
}  // namespace veltrane::testing
