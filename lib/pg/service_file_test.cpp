/*
 * Writes service files into a temporary directory, then checks which section's settings
 * ReadServiceSection returns. For each failure it checks both the outer message and the cause's
 * message.
 */
#include "lib/pg/service_file.h"

#include <gtest/gtest.h>

#include "lib/pg/config_test_util.h"

namespace veltrane::pg {
namespace {

TEST(ReadServiceSectionTest, ReadsTheNamedSection) {
  testing::TempDir dir;
  // Covers comment and blank lines, a section header padded with spaces and ending in CR, spaces
  // around "=", a value containing "=", an empty value, and a second [main] whose host must be
  // ignored.
  std::string path = dir.Write("services",
                               "# comment\n"
                               "\n"
                               "[other]\n"
                               "host=elsewhere\n"
                               "  [main]  \r\n"
                               "  host = db.local \n"
                               "dbname=app\n"
                               "options = -c a=b\n"
                               "empty=\n"
                               "[main]\n"
                               "host=second-section\n");
  Result<Settings> settings = ReadServiceSection(path, std::string("main"));
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  std::map<std::string, std::string> values;
  for (const auto& [keyword, setting] : *settings) values[keyword] = setting.value.Text();
  // "dbname" comes back as "database", and "empty=" gives an empty value rather than no setting.
  EXPECT_EQ(values,
            (std::map<std::string, std::string>{
                {"host", "db.local"}, {"database", "app"}, {"options", "-c a=b"}, {"empty", ""}}));
}

TEST(ReadServiceSectionTest, ExplainsFailures) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string contents;  // empty: the file is not written
    std::string service;
    std::string message;
    std::string cause;
  };
  // The path is never written, so reading it fails with the operating system's error as the cause.
  const std::string missing = dir.path() + "/missing";
  const Case cases[] = {
      {"missing", "", "main", "failed to read service file: " + missing,
       "open " + missing + ": No such file or directory"},
      {"bad", "[main]\nhost=a\n\njust words\n", "main",
       "failed to read service file: " + dir.path() + "/bad", "unable to parse line 4"},
      // A broken line fails every service, wherever it stands.
      {"bad-late", "[main]\nhost=a\n[other]\nnonsense\n", "main",
       "failed to read service file: " + dir.path() + "/bad-late", "unable to parse line 4"},
      {"orphan", "host=a\n[main]\n", "main",
       "failed to read service file: " + dir.path() + "/orphan", "line 1 is not in a section"},
      {"absent", "[main]\nhost=a\n", "nope", "unable to find service: nope", ""},
  };
  for (const Case& c : cases) {
    // An empty `contents` selects the unwritten path instead of writing a file.
    std::string path = c.contents.empty() ? missing : dir.Write(c.name, c.contents);
    Result<Settings> settings = ReadServiceSection(path, c.service);
    ASSERT_FALSE(settings.has_value()) << c.name;
    EXPECT_EQ(settings.error().Message(), c.message);
    if (c.cause.empty()) {
      EXPECT_EQ(settings.error().Cause(), nullptr);
    } else {
      ASSERT_NE(settings.error().Cause(), nullptr);
      EXPECT_EQ(settings.error().Cause()->Message(), c.cause);
    }
  }
}

}  // namespace
}  // namespace veltrane::pg
