/*
 * Tests for the application object's lifecycle. NewApp leaves DB null, Start parses a connection
 * string and fills DB with a pool, and Shutdown closes that pool while keeping the pointer. The
 * cases cover shutting down before any start, a parse failure passed through unchanged, normal use
 * followed by a double shutdown, and a pool whose server cannot be reached.
 */
#include "cmd/internal/application/app.h"

#include "tests/pg/pg_test_util.h"

namespace veltrane::application {
namespace {

using pg::testing::ClosedPort;
using pg::testing::Dsn;

TEST(App, StartsEmptyAndShutdownWithoutPoolDoesNothing) {
  App app = NewApp();
  EXPECT_EQ(app.DB, nullptr);
  app.Shutdown();
  EXPECT_EQ(app.DB, nullptr);
}

TEST(App, FailedStartReturnsTheParseErrorUnchangedAndLeavesDbEmpty) {
  const std::string dsn = "host=127.0.0.1 password=topsecret pool_max_conns=0";
  // Parsing the same string directly gives the reference error, which shows that Start passes the
  // parse error on without changing it.
  auto parsed = pg::ParseConfig(dsn, pg::Environment::FromProcess());
  ASSERT_FALSE(parsed);
  App app = NewApp();
  auto started = app.Start(Context::Background(), dsn);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), parsed.error().Message());
  EXPECT_EQ(started.error().Message(), "pool_max_conns too small: 0");
  EXPECT_EQ(app.DB, nullptr);
}

TEST(App, StartRunShutdown) {
  App app = NewApp();
  ASSERT_TRUE(app.Start(Context::Background(), Dsn("trust_user", "sslmode=disable")));
  ASSERT_NE(app.DB, nullptr);
  const Context bg = Context::Background();
  std::vector<pg::Value> args = {std::string("aws")};
  auto rows = app.DB->Query(bg, "select $1::text || '_x'", args);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE((*rows)->Next());
  EXPECT_EQ(*(*rows)->RowValues(), pg::Values{std::string("aws_x")});
  (*rows)->Close();
  auto tag = app.DB->Exec(bg, "select 1", {});
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->text, "SELECT 1");

  DatabasePool* pool = app.DB.get();
  app.Shutdown();
  // Shutdown closes the pool but leaves the same object in DB. Later statements therefore fail
  // with "closed pool" rather than meeting a null pointer, and the second Shutdown below must
  // simply return.
  EXPECT_EQ(app.DB.get(), pool);
  auto after = app.DB->Exec(bg, "select 1", {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "closed pool");
  app.Shutdown();
}

// With pool_min_conns=2 and a closed port, Start still succeeds, and the refusal only appears when
// the first statement needs a connection. No dbname is given, hence the empty database= in the
// message.
TEST(App, MinConnsWithoutServerStartsAndFailsAtTheFirstStatement) {
  int port = ClosedPort();
  App app = NewApp();
  ASSERT_TRUE(app.Start(Context::Background(),
                        fmt::format("host=127.0.0.1 port={} user=trust_user sslmode=disable "
                                    "pool_min_conns=2",
                                    port)));
  auto tag = app.DB->Exec(Context::Background(), "select 1", {});
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().Message(),
            fmt::format("failed to connect to `host=127.0.0.1 user=trust_user database=`: dial "
                        "error (connect 127.0.0.1:{}: Connection refused)",
                        port));
  app.Shutdown();
}

}  // namespace
}  // namespace veltrane::application
