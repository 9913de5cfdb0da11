// The db-cleanup command run as a user runs it: the built binary against a real server,
// checking both streams, the exit status and the rows left behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fault/child.h"
#include "tests/pgfixture/fixture.h"
#include "tests/tool_texts.h"

namespace veltrane::testing {
namespace {

CommandResult RunTool(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), VELTRANE_TOOLS_BIN);
  return RunCommand(args, env);
}

// The report of a failed run: the message after "Error: " with the usage on standard error,
// the message alone on standard output after whatever the run printed before.
void ExpectFailure(const CommandResult& r, const std::string& printed, const std::string& message) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, printed + message + "\n");
  EXPECT_EQ(r.err, "Error: " + message + "\n" + kCleanupUsage + "\n");
}

// A database of its own per test: the cleanup works on every table of the schema public.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = UniqueName("cleanup");
    RunSql("create database " + db_ + " owner trust_user");
  }
  void TearDown() override {
    RunSql("drop database if exists " + db_ + " with (force)");
    for (const std::string& role : roles_) RunSql("drop role if exists " + role);
  }

  std::string Dsn(const std::string& extra = "") const {
    const Fixture& f = GetFixture();
    return "host=" + f.host + " port=" + f.port + " user=trust_user dbname=" + db_ +
           (extra.empty() ? "" : " " + extra);
  }
  // As the role the tool logs in with, so that it may delete from what the test creates.
  std::string Sql(const std::string& sql) { return RunSql("set role trust_user;" + sql, db_); }

  static std::string Ident(const std::string& schema, const std::string& name) {
    std::string quoted = schema + ".\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
  }

  // A synced table with rows well inside, just inside, just outside and far outside the
  // 90-day window, and one never synced.
  void MakeSyncedTable(const std::string& name, const std::string& schema = "public") {
    Sql("create table " + Ident(schema, name) +
        " (label text, _vl_sync_time timestamptz, execution_time timestamptz);"
        "insert into " +
        Ident(schema, name) +
        " (label, _vl_sync_time, execution_time) values"
        " ('fresh', now() - interval '1 day', now() - interval '400 days'),"
        " ('inside', now() - interval '90 days' + interval '1 minute', null),"
        " ('outside', now() - interval '90 days' - interval '1 second', null),"
        " ('ancient', now() - interval '3 years', null),"
        " ('never', null, null)");
  }
  std::string Labels(const std::string& name, const std::string& schema = "public") {
    return Sql("select string_agg(label, ',' order by label) from " + Ident(schema, name));
  }

  std::string db_;
  std::vector<std::string> roles_;
};

const char kSyncedLeft[] = "fresh,inside,never";
const char kSyncedAll[] = "ancient,fresh,inside,never,outside";

TEST_F(CleanupTest, AppliesEachTablesRetentionRuleInNameOrder) {
  MakeSyncedTable("aws_s3_buckets");
  MakeSyncedTable("aws_ec2_instances");
  MakeSyncedTable("awsx");
  MakeSyncedTable("aws_Mixed_Case");
  Sql("create table aws_policy_results (label text, execution_time timestamptz,"
      " _vl_sync_time timestamptz);"
      "insert into aws_policy_results values"
      " ('recent', now() - interval '11 hours 59 minutes', now() - interval '1 year'),"
      " ('stale', now() - interval '12 hours 1 second', now()),"
      " ('never', null, null)");
  // Not selected for aws: the bare cloud name, other clouds, other schemas, capitals.
  MakeSyncedTable("aws");
  MakeSyncedTable("gcp_policy_results");
  MakeSyncedTable("gcp_instances");
  MakeSyncedTable("AWS_upper");
  Sql("create schema other");
  MakeSyncedTable("aws_elsewhere", "other");

  for (const std::string cloud : {"aws", "AWS"}) {
    SCOPED_TRACE(cloud);
    CommandResult r = RunTool({"db-cleanup", cloud, "--dsn", Dsn()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, Progress("aws_Mixed_Case") + Progress("aws_ec2_instances") +
                         Progress("aws_policy_results", true) + Progress("aws_s3_buckets") +
                         Progress("awsx"));
    for (const char* table : {"aws_Mixed_Case", "aws_ec2_instances", "aws_s3_buckets", "awsx"}) {
      EXPECT_EQ(Labels(table), kSyncedLeft) << table;
    }
    EXPECT_EQ(Labels("aws_policy_results"), "never,recent");
    for (const char* table : {"aws", "gcp_policy_results", "gcp_instances", "AWS_upper"}) {
      EXPECT_EQ(Labels(table), kSyncedAll) << table;
    }
    EXPECT_EQ(Labels("aws_elsewhere", "other"), kSyncedAll);
  }
}

// A table of the same name earlier on the session's search_path is never the one cleaned.
TEST_F(CleanupTest, CleansThePublicTableWhateverTheSearchPath) {
  // A role with a schema of its own name, which the default search_path puts before public.
  const std::string role = UniqueName("cleaner");
  roles_.push_back(role);
  RunSql("create role " + role + " login password 'cleaner_pw'");
  RunSql("create schema " + role + " authorization " + role + "; grant all on schema " + role +
             " to trust_user",
         db_);
  MakeSyncedTable("aws_a", role);
  Sql("create schema other");
  MakeSyncedTable("aws_a", "other");

  const Fixture& f = GetFixture();
  struct Case {
    const char* name;
    std::string dsn;
  };
  const Case cases[] = {
      {"the role's default search_path", "host=" + f.sockdir + " port=" + f.port + " user=" + role +
                                             " password=cleaner_pw dbname=" + db_},
      {"search_path as a run-time parameter", Dsn("search_path=other")},
      {"search_path in options", Dsn("options='-c search_path=other'")},
      {"a search_path without public", Dsn("options='-c search_path=pg_catalog'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("drop table if exists public.aws_a");
    MakeSyncedTable("aws_a");
    RunSql("grant select, delete on public.aws_a, " + role + ".aws_a to " + role, db_);
    CommandResult r = RunTool({"db-cleanup", "aws", "--dsn", c.dsn});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, Progress("aws_a"));
    EXPECT_EQ(Labels("aws_a"), kSyncedLeft);
    for (const std::string& schema : {role, std::string("other")}) {
      EXPECT_EQ(Labels("aws_a", schema), kSyncedAll) << schema;
    }
  }
}

// What the server receives, from its statement log: the delete names the table with its schema.
TEST_F(CleanupTest, TheDeleteTheServerReceivesNamesTheSchema) {
  RunSql("alter database " + db_ + " set log_statement = 'all'");
  const std::string table = UniqueName("aws_logged");
  MakeSyncedTable(table);
  CommandResult r = RunTool({"db-cleanup", "aws", "--dsn", Dsn()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Progress(table));

  // The backend logs a statement before running it, so the line is there once the run is over.
  std::ifstream log(GetFixture().data + "/postgres.log");
  ASSERT_TRUE(log) << "cannot read the server log";
  const std::string logged = "LOG:  statement: delete from \"public\".\"" + table +
                             "\" where _vl_sync_time < now() - interval '90 days'";
  int found = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.ends_with(logged)) ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(CleanupTest, PolicyResultsRuleBelongsToTheNamedCloudOnly) {
  MakeSyncedTable("gcp_policy_results_archive");
  Sql("create table gcp_policy_results (label text, execution_time timestamptz);"
      "insert into gcp_policy_results values ('stale', now() - interval '13 hours'),"
      " ('recent', now() - interval '1 hour')");
  CommandResult r = RunTool({"db-cleanup", "Gcp", "--dsn", Dsn()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Progress("gcp_policy_results", true) + Progress("gcp_policy_results_archive"));
  EXPECT_EQ(Labels("gcp_policy_results"), "recent");
  EXPECT_EQ(Labels("gcp_policy_results_archive"), kSyncedLeft);
}

TEST_F(CleanupTest, NoTablesOfTheCloudIsSilentSuccess) {
  MakeSyncedTable("aws_only");
  CommandResult r = RunTool({"db-cleanup", "azure", "--dsn", Dsn()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Labels("aws_only"), kSyncedAll);
}

TEST_F(CleanupTest, AnUnsafeTableNameStopsTheRunBeforeItIsUsed) {
  MakeSyncedTable("azure_a");
  MakeSyncedTable("azure_b-c");
  MakeSyncedTable("azure_b\"q");
  MakeSyncedTable("azure_z");
  CommandResult r = RunTool({"db-cleanup", "azure", "--dsn", Dsn()});
  // '"' sorts before '-' in the C locale, so the doubled quote is the first refused.
  ExpectFailure(r, Progress("azure_a"), "invalid table name \"azure_b\"\"q\"");
  EXPECT_EQ(Labels("azure_a"), kSyncedLeft);
  EXPECT_EQ(Labels("azure_b-c"), kSyncedAll);
  EXPECT_EQ(Labels("azure_z"), kSyncedAll);
}

TEST_F(CleanupTest, AFailingDeleteStopsTheRunWithTheServerError) {
  MakeSyncedTable("aws_a");
  Sql("create table aws_b (label text); insert into aws_b values ('kept')");
  MakeSyncedTable("aws_c");
  CommandResult r = RunTool({"db-cleanup", "aws", "--dsn", Dsn()});
  ExpectFailure(r, Progress("aws_a") + Progress("aws_b"),
                "ERROR: column \"_vl_sync_time\" does not exist (SQLSTATE 42703)");
  EXPECT_EQ(Labels("aws_a"), kSyncedLeft);
  EXPECT_EQ(Labels("aws_b"), "kept");
  EXPECT_EQ(Labels("aws_c"), kSyncedAll);
}

TEST_F(CleanupTest, SmallPoolsComplete) {
  for (const char* max : {"2", "1"}) {
    SCOPED_TRACE(max);
    Sql("drop table if exists aws_a, aws_b, aws_c");
    for (const char* table : {"aws_a", "aws_b", "aws_c"}) MakeSyncedTable(table);
    CommandResult r =
        RunTool({"db-cleanup", "aws", "--dsn", Dsn(std::string("pool_max_conns=") + max)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Progress("aws_a") + Progress("aws_b") + Progress("aws_c"));
    for (const char* table : {"aws_a", "aws_b", "aws_c"}) EXPECT_EQ(Labels(table), kSyncedLeft);
  }
}

// A table list longer than the Unix socket buffers while another session runs a vacuum of
// pg_class: were the list still being sent, the catalog query would keep its lock on pg_class,
// the vacuum would queue behind it and every later delete behind the vacuum, for good.
TEST_F(CleanupTest, AVacuumOfTheCatalogDuringALongTableListHoldsNothingUp) {
  using namespace std::chrono_literals;
  const Fixture& f = GetFixture();
  // Names of 63 bytes (74 a row), numbered before the padding so that their array types' names,
  // cut one byte shorter, stay distinct; rows for half again what the socket buffers.
  long buffered = 212992;
  std::ifstream("/proc/sys/net/core/wmem_default") >> buffered;
  const int tables = static_cast<int>(buffered * 3 / 2 / 74);
  const std::string suffix = "_" + std::string(36, 'x');
  Sql("do $$ begin for i in 1.." + std::to_string(tables) +
      " loop execute format('create table %I (_vl_sync_time timestamptz)',"
      " 'aws_service_resource_' || lpad(i::text, 5, '0') || '" +
      suffix + "'); end loop; end $$");
  std::string expected;
  for (int i = 1; i <= tables; ++i) {
    std::string number = std::to_string(i);
    expected +=
        Progress("aws_service_resource_" + std::string(5 - number.size(), '0') + number + suffix);
  }

  const std::string app = UniqueName("long_list");
  Child tool({VELTRANE_TOOLS_BIN, "db-cleanup", "aws", "--dsn",
              "host=" + f.sockdir + " port=" + f.port + " user=trust_user dbname=" + db_ +
                  " application_name=" + app});
  ASSERT_EQ(tool.StartError(), "");
  ASSERT_TRUE(tool.WaitForOutput([](const std::string& out) { return !out.empty(); }, 60s))
      << tool.Err();
  Child vacuum({f.psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", f.sockdir, "-p", f.port, "-U",
                "postgres", "-d", db_, "-c", "vacuum full pg_class"},
               {"PGOPTIONS=-c statement_timeout=60s"});
  ASSERT_EQ(vacuum.StartError(), "");
  const std::optional<int> vacuumed = vacuum.Wait(90s);
  EXPECT_TRUE(vacuumed && WIFEXITED(*vacuumed) && WEXITSTATUS(*vacuumed) == 0) << vacuum.Err();
  // The list's connection, given back at its end, serves the deletes.
  EXPECT_LE(std::stoi(RunSql("select count(*) from pg_stat_activity where application_name = '" +
                             app + "'")),
            1);

  const std::optional<int> status = tool.Wait(120s);
  ASSERT_TRUE(status.has_value()) << "still running after 120 s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << tool.Err();
  EXPECT_EQ(tool.Err(), "");
  EXPECT_TRUE(tool.Out() == expected) << "the progress lines differ; " << tool.Out().size()
                                      << " bytes printed of " << expected.size();
}

TEST_F(CleanupTest, ArgumentErrorsComeBeforeTheConnectionStringIsRead) {
  MakeSyncedTable("aws_a");
  const std::string bad_dsn = "host='unterminated password=hunter2";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"db-cleanup", "--dsn", bad_dsn}, "accepts 1 arg(s), received 0"},
      {{"db-cleanup", "aws", "gcp", "--dsn", bad_dsn}, "accepts 1 arg(s), received 2"},
      {{"db-cleanup", "foo", "bar", "--dsn", bad_dsn}, "accepts 1 arg(s), received 2"},
      {{"db-cleanup", "FOO", "--dsn", bad_dsn}, "foo is not a valid cloud"},
      {{"--dsn", bad_dsn, "db-cleanup", ""}, " is not a valid cloud"},
      {{"db-cleanup", "--dsn=" + bad_dsn, "--", "-x"}, "-x is not a valid cloud"},
      {{"db-cleanup", "help"}, "help is not a valid cloud"},
      {{"db-cleanup", "aws", "--", "gcp"}, "accepts 1 arg(s), received 2"},
      {{"db-cleanup", "--dsn", "aws"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ExpectFailure(RunTool(c.args), "", c.message);
  }
  EXPECT_EQ(Labels("aws_a"), kSyncedAll);
}

// Roles whose SCRAM secrets the server made from non-ASCII passwords, logging in over a
// pg_hba line that requires scram-sha-256: the tool prepares each password as the server did.
TEST_F(CleanupTest, ScramLoginWithPasswordsThatTheServerPrepared) {
  const Fixture& f = GetFixture();
  MakeSyncedTable("aws_a");
  const std::string passwords[] = {
      "ab\u00A0cd",             // no-break space
      "x\u00ADy9",              // soft hyphen
      "cafe\u0301Pw",           // accent as a combining mark
      "\uFF21\uFF22\uFF23123",  // fullwidth letters
      "\u2163\uFB01x",          // roman numeral four and a ligature
      "bell\u0007\u00E9",       // a control character: prohibited, so the bytes as they are
      // The server checks the text before normalisation, and normalises with current data.
      "\uFB1D",              // right-to-left, normalised to a letter and a mark
      "\u00E9\u2135\u00E9",  // left-to-right, normalised to a right-to-left letter
      "\u0340x1",            // prohibited, normalised to an allowed mark
      "\u00E9\uFE70\u00E9",  // right-to-left among left-to-right, normalised to a mark
      "\U0002F868k",         // a decomposition that Unicode corrected after 3.2
  };
  for (const std::string& password : passwords) {
    const std::string role = UniqueName("scram");
    SCOPED_TRACE(role);
    RunSql(
        "set client_encoding = 'UTF8'; set password_encryption = 'scram-sha-256';"
        "create role " +
        role + " login password '" + password + "'");
    Sql("grant select, delete on aws_a to " + role);
    const std::string dsn =
        "host=" + f.sockdir + " port=" + f.port + " user=" + role + " dbname=" + db_;
    CommandResult r = RunTool({"db-cleanup", "aws", "--dsn", dsn}, {"PGPASSWORD=" + password});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Progress("aws_a"));
    EXPECT_EQ(r.err, "");
    ExpectFailure(RunTool({"db-cleanup", "aws", "--dsn", dsn}, {"PGPASSWORD=" + password + "!"}),
                  "",
                  "failed to connect to `host=" + f.sockdir + " user=" + role + " database=" + db_ +
                      "`: server error (FATAL: password authentication failed for user \"" + role +
                      "\" (SQLSTATE 28P01))");
    Sql("revoke all on aws_a from " + role);
    RunSql("drop role " + role);
  }
  EXPECT_EQ(Labels("aws_a"), kSyncedLeft);
}

TEST_F(CleanupTest, ConnectionStringAndConnectionFailuresAreReportedWithTheUsage) {
  MakeSyncedTable("aws_a");
  // The parse error shows the string with its password masked.
  ExpectFailure(RunTool({"db-cleanup", "aws", "--dsn", Dsn("password=hunter2 sslmode=bogus")}), "",
                "cannot parse `" + Dsn("password=xxxxx sslmode=bogus") +
                    "`: failed to configure TLS (sslmode is invalid)");
  // Nothing listens on the second cluster's port once we point at a closed one.
  CommandResult r =
      RunTool({"db-cleanup", "aws", "--dsn",
               "host=127.0.0.1 port=1 user=trust_user dbname=" + db_ + " sslmode=disable"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string prefix =
      "failed to connect to `host=127.0.0.1 user=trust_user database=" + db_ + "`: dial error";
  EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  EXPECT_EQ(r.err.rfind("Error: " + prefix, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(kCleanupUsage), std::string::npos);
  EXPECT_EQ(Labels("aws_a"), kSyncedAll);
}

// The server repeats names and values the tool sent it; one that holds a password the reader
// took for part of it is shown masked there too, and the run fails before any delete.
TEST_F(CleanupTest, ServerErrorsRepeatSentValuesMasked) {
  MakeSyncedTable("aws_a");
  const std::string db_password = "'" + db_ + " password=Secr3t'";
  const std::string shown_db = db_ + " password=xxxxx";
  struct Case {
    std::string dsn;
    std::string message;
  };
  const Case cases[] = {
      // A URL behind a leading blank is one keyword, sent as a run-time parameter.
      {" postgres://u:Secr3t@h/db?sslmode=disable " + Dsn(),
       "server error (FATAL: unrecognized configuration parameter "
       "\"postgres://u:xxxxx@h/db?sslmode\" (SQLSTATE 42704))"},
      {Dsn("DateStyle='iso password=Secr3t'"),
       "server error (FATAL: invalid value for parameter \"DateStyle\": \"iso password=xxxxx\" "
       "(SQLSTATE 22023))"},
  };
  for (const Case& c : cases) {
    ExpectFailure(RunTool({"db-cleanup", "aws", "--dsn", c.dsn}), "",
                  "failed to connect to `host=" + GetFixture().host +
                      " user=trust_user database=" + db_ + "`: " + c.message);
  }
  ExpectFailure(
      RunTool({"db-cleanup", "aws", "--dsn",
               "host=" + GetFixture().host + " port=" + GetFixture().port +
                   " user=trust_user dbname=" + db_password}),
      "",
      "failed to connect to `host=" + GetFixture().host + " user=trust_user database=" + shown_db +
          "`: server error (FATAL: database \"" + shown_db + "\" does not exist (SQLSTATE 3D000))");
  EXPECT_EQ(Labels("aws_a"), kSyncedAll);
}

}  // namespace
}  // namespace veltrane::testing
