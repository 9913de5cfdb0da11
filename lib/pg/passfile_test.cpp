#include "lib/pg/passfile.h"

#include <gtest/gtest.h>

#include "lib/pg/config_test_util.h"

namespace veltrane::pg {
namespace {

constexpr PassfileQuery kQuery{
    .host = "db.local", .port = "5432", .database = "app", .user = "jack"};

TEST(FindPasswordTest, FirstMatchingLineWins) {
  struct Case {
    std::string_view contents;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"db.local:5432:app:jack:pw", "pw"},
      {"*:*:*:*:any", "any"},
      {"other:5432:app:jack:no\ndb.local:5432:app:jack:yes\n*:*:*:*:late", "yes"},
      {"db.local:5433:app:jack:no", std::nullopt},
      {"db.local:5432:other:jack:no", std::nullopt},
      {"db.local:5432:app:jill:no", std::nullopt},
      {"  db.local:5432:app:jack:trimmed \r\n", "trimmed"},
      {"#db.local:5432:app:jack:comment\n*:*:*:*:after", "after"},
      {"  # db.local:5432:app:jack:comment", std::nullopt},
      // Not five fields: skipped.
      {"db.local:5432:app:jack\n*:*:*:*:x:y\n*:*:*:*:five", "five"},
      {R"(db.local:5432:app:jack:p\:w\\d)", R"(p:w\d)"},
      {R"(db.local:5432:app:jack:a\b)", R"(a\b)"},
      {"db.local:5432:app:jack:", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FindPassword(c.contents, kQuery), c.password) << c.contents;
}

TEST(FindPasswordTest, EscapedColonsBelongToTheField) {
  PassfileQuery query = kQuery;
  query.host = "a:b";
  EXPECT_EQ(FindPassword(R"(a\:b:5432:app:jack:pw)", query), "pw");
  query.database = "";
  EXPECT_EQ(FindPassword("a\\:b:5432::jack:empty-db", query), "empty-db");
}

TEST(LookUpPassfileTest, UnreadableFileMatchesNothing) {
  testing::TempDir dir;
  EXPECT_EQ(LookUpPassfile(dir.path() + "/missing", kQuery), std::nullopt);
  EXPECT_EQ(LookUpPassfile(dir.path(), kQuery), std::nullopt);
  EXPECT_EQ(LookUpPassfile(dir.Write("pgpass", "*:*:*:jack:pw\n"), kQuery), "pw");
}

}  // namespace
}  // namespace veltrane::pg
