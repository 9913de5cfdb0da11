/*
 * Runs SQL through a pool logged in as the fixture's trust_user and compares rows, command tags
 * and error texts exactly. The Statements tests cover each exec mode, value decoding, the
 * statement and description caches and argument quoting. The Rows tests step Next, RowValues, Err
 * and Close by hand to show which failures end a row set, and whether the connection goes back to
 * the pool idle or is dropped, as Stat() then reports. Where a later check reads
 * pg_prepared_statements or Stat(), the pool is limited to one connection with pool_max_conns=1,
 * so every step runs on that same connection.
 */
#include <chrono>
#include <thread>

#include "tests/pg/pg_test_util.h"

namespace veltrane::pg::testing {
namespace {

using veltrane::testing::RunSql;
using veltrane::testing::UniqueName;

// The five values of default_query_exec_mode that EveryExecModeReturnsTheSameRows runs its query
// under, one pool per mode.
const char* const kModes[] = {"cache_statement", "cache_describe", "describe_exec", "exec",
                              "simple_protocol"};

// Builds the connection string from "sslmode=disable" followed by a space and `extra`, so
// TrustPool("pool_max_conns=1") yields "sslmode=disable pool_max_conns=1" for trust_user.
std::unique_ptr<Pool> TrustPool(std::string_view extra = "") {
  return MakePool(Dsn("trust_user", fmt::format("sslmode=disable {}", extra)));
}

TEST(Statements, EveryExecModeReturnsTheSameRows) {
  const std::string sql =
      "select i, $1::int8 * i as product, $2::text as label, i % 2 = 0 as even, i / 4.0::float8 "
      "as quarter, case when i = 2 then null else 'n' || i end as maybe, $3::bool as flag "
      "from generate_series(1, 3) as i order by i";
  // The text argument holds a quote, a backslash and "--", so any mode that puts arguments into
  // the SQL text must quote them for the row to come back unchanged.
  const std::vector<Value> args = {std::int64_t{-7}, std::string("it's a \\ -- 'test'"), true};
  // One row per i in 1..3, for example i = 2: product -7 * 2 = -14, even true, quarter 2 / 4.0 =
  // 0.5, and maybe null because the case picks null only at i = 2.
  const std::vector<Values> want = {
      {std::int64_t{1}, std::int64_t{-7}, std::string("it's a \\ -- 'test'"), false, 0.25,
       std::string("n1"), true},
      {std::int64_t{2}, std::int64_t{-14}, std::string("it's a \\ -- 'test'"), true, 0.5, nullptr,
       true},
      {std::int64_t{3}, std::int64_t{-21}, std::string("it's a \\ -- 'test'"), false, 0.75,
       std::string("n3"), true},
  };
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    auto pool = TrustPool(fmt::format("default_query_exec_mode={}", mode));
    // Each mode runs the same query twice on one pool, so the cached modes are checked both on the
    // first run and on the run that follows it.
    for (int run = 0; run < 2; ++run) {
      auto rows = QueryAll(*pool, sql, args);
      ASSERT_TRUE(rows) << rows.error().Message();
      EXPECT_EQ(*rows, want);
    }
    // The where clause holds because the second argument is 'x', so one row is selected and the
    // tag reads "SELECT 1".
    auto tag = pool->Exec(Context::Background(), "select $1::int8 where $2::text = 'x'",
                          std::vector<Value>{std::int64_t{1}, std::string("x")});
    ASSERT_TRUE(tag) << tag.error().Message();
    EXPECT_EQ(tag->text, "SELECT 1");
    pool->Close();
  }
}

TEST(Statements, ValuesDecodeByType) {
  auto pool = TrustPool();
  auto rows = QueryAll(*pool,
                       "select true, false, 7::int2, -8::int4, 9000000000::int8, 1.5::float4, "
                       "'-Infinity'::float8, 'txt'::text, 'vc'::varchar, 'bp'::char(3), "
                       "'nm'::name, 12.50::numeric, date '2024-02-29', null::int4, null::text");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  // int2, int4 and int8 all decode to std::int64_t, float4 1.5 widens to the double 1.5, char(3)
  // pads 'bp' to "bp ", and numeric and date come back as their text.
  const Values want = {true,
                       false,
                       std::int64_t{7},
                       std::int64_t{-8},
                       std::int64_t{9000000000},
                       1.5,
                       -std::numeric_limits<double>::infinity(),
                       std::string("txt"),
                       std::string("vc"),
                       std::string("bp "),
                       std::string("nm"),
                       std::string("12.50"),
                       std::string("2024-02-29"),
                       nullptr,
                       nullptr};
  EXPECT_EQ(rows->front(), want);
  pool->Close();
}

// With one connection, all three runs and the count query share a session, and
// pg_prepared_statements only lists that session's statements. Filtering by the exact text,
// comment included, leaves out the count query itself.
TEST(Statements, DefaultModePreparesOncePerConnection) {
  auto pool = TrustPool("pool_max_conns=1");
  const std::string sql = "select $1::int8 + 1 /* prepared once */";
  for (std::int64_t i = 0; i < 3; ++i) {
    auto rows = QueryAll(*pool, sql, {i});
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(*rows, std::vector<Values>{{i + 1}});
  }
  EXPECT_EQ(
      QueryText(*pool, "select count(*) from pg_prepared_statements where statement = $1", {sql}),
      "1");
  pool->Close();

  // In exec mode even the count query is not prepared, so the session lists none at all.
  auto unprepared = TrustPool("pool_max_conns=1 default_query_exec_mode=exec");
  ASSERT_TRUE(QueryAll(*unprepared, sql, {std::int64_t{1}}));
  EXPECT_EQ(QueryText(*unprepared, "select count(*) from pg_prepared_statements"), "0");
  unprepared->Close();
}

// Five distinct texts go through a cache of two entries twice, so entries are evicted while every
// query must still return k + 10, for example 13 for k = 3.
TEST(Statements, StatementCacheEvictsAndStillRunsEveryStatement) {
  auto pool = TrustPool("pool_max_conns=1 statement_cache_capacity=2");
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t k = 0; k < 5; ++k) {
      auto rows = QueryAll(*pool, fmt::format("select {} + $1::int8", k), {std::int64_t{10}});
      ASSERT_TRUE(rows) << rows.error().Message();
      EXPECT_EQ(*rows, std::vector<Values>{{k + 10}});
    }
  }
  auto count = std::stoi(QueryText(*pool, "select count(*) from pg_prepared_statements"));
  // Allows one prepared statement above the cache capacity of 2.
  EXPECT_LE(count, 3);
  pool->Close();
}

// With statement_cache_capacity=0, the default mode cache_statement fails for Query, and for Exec
// with arguments, with the same message. Exec without arguments still runs.
TEST(Statements, DisabledCachesRefuseTheirModes) {
  auto no_statements = TrustPool("statement_cache_capacity=0");
  const Context bg = Context::Background();
  const std::string statement_error =
      "cannot run the statement in mode cache_statement: the statement cache is disabled";
  auto rows = no_statements->Query(bg, "select 1", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), statement_error);
  auto with_args = no_statements->Exec(bg, "select $1::int8", std::vector<Value>{std::int64_t{1}});
  ASSERT_FALSE(with_args);
  EXPECT_EQ(with_args.error().Message(), statement_error);
  auto plain = no_statements->Exec(bg, "select 1", {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->text, "SELECT 1");
  no_statements->Close();

  // Turning off the description cache makes cache_describe refuse in the same way, with its own
  // message.
  auto no_descriptions =
      TrustPool("description_cache_capacity=0 default_query_exec_mode=cache_describe");
  rows = no_descriptions->Query(bg, "select 1", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(),
            "cannot run the statement in mode cache_describe: the description cache is disabled");
  no_descriptions->Close();
}

// Under simple_protocol, arguments are written into the SQL text. The query checks that '$2'
// inside a string literal, the quoted identifier "?column?" and $3 inside the trailing comment
// stay untouched. 1-$2 with -5 must give 6, not start a "--" comment.
TEST(Statements, SimpleProtocolQuotesArgumentsSafely) {
  const std::vector<std::string> texts = {
      "plain", "it's", "'; drop table x; --", "back\\slash", "\\'", "ünïcödé",
      "$1",    "",     "-- comment",          "/* c */"};
  // Runs under both settings of standard_conforming_strings, which change how backslashes in
  // ordinary string literals are read.
  for (const char* scs : {"on", "off"}) {
    SCOPED_TRACE(std::string("standard_conforming_strings=") + scs);
    auto pool = TrustPool(
        fmt::format("default_query_exec_mode=simple_protocol standard_conforming_strings={}", scs));
    for (const auto& text : texts) {
      auto rows = QueryAll(*pool,
                           "select $1::text, '$2', 1-$2, \"?column?\" from (select 1) "
                           "as \"?column?\"(\"?column?\") -- $3",
                           {text, std::int64_t{-5}});
      ASSERT_TRUE(rows) << text << ": " << rows.error().Message();
      EXPECT_EQ(*rows,
                (std::vector<Values>{{text, std::string("$2"), std::int64_t{6}, std::int64_t{1}}}));
    }
    // A placeholder with no argument is refused, and the message names it and the count of
    // arguments given.
    auto missing = pool->Query(Context::Background(), "select $1::text, $2::text",
                               std::vector<Value>{std::string("a")});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "placeholder $2 has no argument (1 given)");
    pool->Close();
  }
}

TEST(Statements, ExecReturnsTheCommandTag) {
  auto pool = TrustPool();
  const std::string table = UniqueName("tags");
  const Context bg = Context::Background();
  struct Case {
    std::string sql;
    std::vector<Value> args;
    std::string tag;
  };
  // The cases run in order on one table: five rows are inserted, n > 2 deletes 3, 4 and 5 ("DELETE
  // 3"), n < 0 then matches none ("DELETE 0"), and the table is dropped last.
  const std::vector<Case> cases = {
      {fmt::format("create table {} (n int)", table), {}, "CREATE TABLE"},
      {fmt::format("insert into {} select generate_series(1, 5)", table), {}, "INSERT 0 5"},
      {fmt::format("delete from {} where n > $1", table), {std::int64_t{2}}, "DELETE 3"},
      {fmt::format("delete from {} where n < 0", table), {}, "DELETE 0"},
      {fmt::format("drop table {}", table), {}, "DROP TABLE"},
  };
  for (const auto& c : cases) {
    auto tag = pool->Exec(bg, c.sql, c.args);
    ASSERT_TRUE(tag) << c.sql << ": " << tag.error().Message();
    EXPECT_EQ(tag->text, c.tag);
  }
  pool->Close();
}

TEST(Statements, ServerErrorsKeepTheirTextAndCode) {
  auto pool = TrustPool("pool_max_conns=1");
  const Context bg = Context::Background();
  auto tag = pool->Exec(bg, "select 1/0", {});
  ASSERT_FALSE(tag);
  // The message carries the severity, the server's text and the SQLSTATE, which FindCode() returns
  // alone.
  EXPECT_EQ(tag.error().Message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(tag.error().FindCode(), "22012");
  auto rows = pool->Query(bg, "select * from no_such_table_anywhere", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(),
            "ERROR: relation \"no_such_table_anywhere\" does not exist (SQLSTATE 42P01)");
  // The connection survives statement errors.
  EXPECT_EQ(QueryText(*pool, "select 'still here'"), "still here");
  // A total of one connection after two failed statements shows that the same connection went on
  // serving.
  EXPECT_EQ(pool->Stat().total, 1);
  pool->Close();
}

TEST(Rows, FailureWhileStreamingIsHeldInErr) {
  auto pool = TrustPool("pool_max_conns=1");
  // Integer division gives 1 / 2 = 0 at i = 1 and 1 / 1 = 1 at i = 2, then divides by zero at i =
  // 3, so two rows arrive before the error.
  auto rows =
      pool->Query(Context::Background(), "select 1 / (3 - i) from generate_series(1, 5) as i", {});
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<Values> got;
  while ((*rows)->Next()) got.push_back(*(*rows)->RowValues());
  EXPECT_EQ(got, (std::vector<Values>{{std::int64_t{0}}, {std::int64_t{1}}}));
  ASSERT_TRUE((*rows)->Err());
  EXPECT_EQ((*rows)->Err()->Message(), "ERROR: division by zero (SQLSTATE 22012)");
  // Once Err() is set, Next keeps returning false, and Close returns the connection to the pool
  // idle and still usable.
  EXPECT_FALSE((*rows)->Next());
  (*rows)->Close();
  EXPECT_EQ(pool->Stat().idle, 1);
  EXPECT_EQ(QueryText(*pool, "select 'reused'"), "reused");
  pool->Close();
}

TEST(Rows, LostConnectionIsHeldInErrAndTheConnectionIsNotReused) {
  auto pool = TrustPool("pool_max_conns=1");
  // The second row ends the server process, so the row set fails with a FATAL error.
  auto rows =
      pool->Query(Context::Background(),
                  "select 1 union all select pg_terminate_backend(pg_backend_pid())::int", {});
  ASSERT_TRUE(rows) << rows.error().Message();
  while ((*rows)->Next()) {
  }
  ASSERT_TRUE((*rows)->Err());
  EXPECT_EQ((*rows)->Err()->Message(),
            "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
  // The broken connection is dropped rather than reused (total 0), and the next query gets a new
  // one.
  EXPECT_EQ(pool->Stat().total, 0);
  EXPECT_EQ(QueryText(*pool, "select 'fresh'"), "fresh");
  pool->Close();
}

TEST(Rows, CloseDrainsAndIsIdempotent) {
  auto pool = TrustPool("pool_max_conns=1");
  // Only the first of 100000 rows is read. Closing twice must still leave Err() empty and the
  // connection idle and usable.
  auto rows =
      pool->Query(Context::Background(), "select i from generate_series(1, 100000) as i", {});
  ASSERT_TRUE(rows);
  ASSERT_TRUE((*rows)->Next());
  EXPECT_EQ(*(*rows)->RowValues(), Values{std::int64_t{1}});
  (*rows)->Close();
  (*rows)->Close();
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->Err());
  EXPECT_EQ(pool->Stat().idle, 1);
  EXPECT_EQ(QueryText(*pool, "select 'after close'"), "after close");
  pool->Close();
}

TEST(Rows, DecodingErrorClosesTheRows) {
  // A cached description outlived by the table: it still says int8, the server now sends
  // text.
  auto pool = TrustPool("pool_max_conns=1 default_query_exec_mode=cache_describe");
  const std::string table = UniqueName("shape");
  const Context bg = Context::Background();
  ASSERT_TRUE(pool->Exec(bg, fmt::format("create table {} (v int8)", table), {}));
  ASSERT_TRUE(pool->Exec(bg, fmt::format("insert into {} values (1)", table), {}));
  const std::string sql = fmt::format("select v from {}", table);
  // This first run fills the description cache while v is still int8.
  ASSERT_TRUE(QueryAll(*pool, sql));
  ASSERT_TRUE(pool->Exec(bg, fmt::format("alter table {} alter v type text", table), {}));
  ASSERT_TRUE(pool->Exec(bg, fmt::format("update {} set v = 'x'", table), {}));
  auto rows = pool->Query(bg, sql, {});
  ASSERT_TRUE(rows);
  ASSERT_TRUE((*rows)->Next());
  auto values = (*rows)->RowValues();
  ASSERT_FALSE(values);
  // The decode error names the column from 1 and ends the row set, yet the connection stays idle
  // in the pool.
  EXPECT_EQ(values.error().Message(), "cannot decode column 1: invalid integer value \"x\"");
  EXPECT_FALSE((*rows)->Next());
  EXPECT_EQ(pool->Stat().idle, 1);
  ASSERT_TRUE(pool->Exec(bg, fmt::format("drop table {}", table), {}));
  pool->Close();
}

TEST(Rows, RowsArriveWhileTheStatementStillRuns) {
  // The first rows come back although the statement has seconds left to run: the row set
  // reads from the socket as it goes instead of gathering the result.
  auto pool = TrustPool("pool_max_conns=1");
  // A 3-second deadline cuts off pg_sleep(30), after the 200 rows of 1000 characters that come
  // before it.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(3));
  auto rows = pool->Query(ctx,
                          "select repeat('x', 1000) from generate_series(1, 200) union all "
                          "select pg_sleep(30)::text",
                          {});
  ASSERT_TRUE(rows) << rows.error().Message();
  int seen = 0;
  while ((*rows)->Next()) ++seen;
  EXPECT_GE(seen, 1);
  ASSERT_TRUE((*rows)->Err());
  EXPECT_EQ((*rows)->Err()->Message(), "timeout: context deadline exceeded");
  // A connection ended by the deadline is not put back in the pool.
  EXPECT_EQ(pool->Stat().total, 0);
  pool->Close();
}

TEST(Rows, MillionRowsStream) {
  auto pool = TrustPool("pool_max_conns=1");
  auto rows = pool->Query(Context::Background(),
                          "select i, 'row ' || i from generate_series(1, 1000000) as i", {});
  ASSERT_TRUE(rows);
  std::int64_t count = 0;
  std::int64_t sum = 0;
  while ((*rows)->Next()) {
    auto values = (*rows)->RowValues();
    ASSERT_TRUE(values);
    ++count;
    // std::get throws unless the first column decoded as std::int64_t.
    sum += std::get<std::int64_t>((*values)[0]);
  }
  EXPECT_FALSE((*rows)->Err());
  EXPECT_EQ(count, 1000000);
  // 1 + 2 + ... + 1000000 = 1000000 * 1000001 / 2 = 500000500000, which fits in std::int64_t.
  EXPECT_EQ(sum, std::int64_t{1000000} * 1000001 / 2);
  pool->Close();
}

}  // namespace
}  // namespace veltrane::pg::testing
