// The command line of the built tool, as a user meets it: both streams byte for byte and the
// exit status. None of these runs reaches a database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/pgfixture/fixture.h"
#include "tests/tool_texts.h"

namespace veltrane::testing {
namespace {

const std::string kRootUsageBody =
    "Usage:\n"
    "  veltrane-tools [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  db-cleanup  \n"
    "  help        Help about any command\n"
    "\n"
    "Flags:\n"
    "      --dsn string   Database connection string\n";
const std::string kRootUsageTail =
    "\n"
    "Use \"veltrane-tools [command] --help\" for more information about a command.\n";
const std::string kRootHelp =
    kRootUsageBody + "  -h, --help         help for veltrane-tools\n" + kRootUsageTail;
// The root's usage when another command runs: no help option of its own.
const std::string kRootUsageWithoutHelp = kRootUsageBody + kRootUsageTail;

const std::string kCompletionHelp =
    "Generate the autocompletion script for veltrane-tools for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n"
    "\n"
    "Usage:\n"
    "  veltrane-tools completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Global Flags:\n"
    "      --dsn string   Database connection string\n"
    "\n"
    "Use \"veltrane-tools completion [command] --help\" for more information about a command.\n";

const std::string kBashUsage =
    "Usage:\n"
    "  veltrane-tools completion bash\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n"
    "\n"
    "Global Flags:\n"
    "      --dsn string   Database connection string\n";

const std::string kRequestUsage =
    "Usage:\n"
    "  veltrane-tools __complete [command-line]\n"
    "\n"
    "Aliases:\n"
    "  __complete, __completeNoDesc\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for __complete\n"
    "\n"
    "Global Flags:\n"
    "      --dsn string   Database connection string\n";

// Unparsable, and carrying a password that must never be shown.
const std::string kBadDsn = "host='x password=hunter2";
const std::string kBadDsnMessage =
    "cannot parse `host='x password=xxxxx`: failed to parse as DSN (unterminated quoted string in "
    "connection info string)";

const std::string kHelpCommandUsage =
    "Usage:\n  veltrane-tools help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n\n"
    "Global Flags:\n      --dsn string   Database connection string\n";

CommandResult RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), VELTRANE_TOOLS_BIN);
  return RunCommand(args);
}

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// A command error: reported with the command's usage on standard error, echoed on standard output.
Case CommandError(std::vector<std::string> args, const std::string& message,
                  const std::string& usage) {
  return {std::move(args), message + "\n", "Error: " + message + "\n" + usage + "\n", 1};
}

// A failed lookup: no usage, a pointer to the root's help instead.
Case LookupError(std::vector<std::string> args, const std::string& message) {
  return {std::move(args), message + "\n",
          "Error: " + message + "\nRun 'veltrane-tools --help' for usage.\n", 1};
}

// `never_shown`, in lower case, stands on neither stream in any letter case.
void RunCases(const std::vector<Case>& cases, std::string_view never_shown = {}) {
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& a : c.args) words += "[" + a + "]";
    SCOPED_TRACE(words);
    CommandResult r = RunTool(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.status);
    if (never_shown.empty()) continue;
    for (std::string stream : {r.out, r.err}) {
      std::ranges::transform(stream, stream.begin(),
                             [](unsigned char ch) { return std::tolower(ch); });
      EXPECT_EQ(stream.find(never_shown), std::string::npos) << stream;
    }
  }
}

TEST(CommandLineTest, HelpIsShownWithoutTouchingTheConnectionString) {
  RunCases({
      {{}, kRootHelp, "", 0},
      {{"--dsn", kBadDsn}, kRootHelp, "", 0},
      {{"--help", "db-cleanup"}, kRootHelp, "", 0},
      {{"-h", "db-cleanup"}, kRootHelp, "", 0},
      {{"--", "db-cleanup", "aws"}, kRootHelp, "", 0},
      {{"db-cleanup", "--help"}, kCleanupUsage, "", 0},
      {{"db-cleanup", "aws", "-h", "--dsn", kBadDsn}, kCleanupUsage, "", 0},
      {{"db-cleanup", "foo", "bar", "--help"}, kCleanupUsage, "", 0},
      {{"completion"}, kCompletionHelp, "", 0},
      {{"completion", "foo"}, kCompletionHelp, "", 0},
  });
}

TEST(CommandLineTest, LookupAndOptionErrors) {
  const std::string suggestion = "\n\nDid you mean this?\n\tdb-cleanup\n";
  const std::string empty_help_value =
      "invalid argument \"\" for \"-h, --help\" flag: invalid boolean value";
  RunCases({
      LookupError({"dbcleanup"},
                  "unknown command \"dbcleanup\" for \"veltrane-tools\"" + suggestion),
      LookupError({"DB-CLEANUP"},
                  "unknown command \"DB-CLEANUP\" for \"veltrane-tools\"" + suggestion),
      LookupError({"db-clean"}, "unknown command \"db-clean\" for \"veltrane-tools\"" + suggestion),
      LookupError({"comp"},
                  "unknown command \"comp\" for \"veltrane-tools\"\n\nDid you mean "
                  "this?\n\tcompletion\n"),
      LookupError({"hlp"}, "unknown command \"hlp\" for \"veltrane-tools\""),
      LookupError({"foo"}, "unknown command \"foo\" for \"veltrane-tools\""),
      LookupError({"aws", "db-cleanup"}, "unknown command \"aws\" for \"veltrane-tools\""),
      LookupError({"--foo", "db-cleanup", "aws"}, "unknown command \"aws\" for \"veltrane-tools\""),
      CommandError({"--dsn"}, "flag needs an argument: --dsn", kRootHelp),
      CommandError({"db-cleanup", "-dsn", "x", "aws"}, "unknown shorthand flag: 'd' in -dsn",
                   kCleanupUsage),
      CommandError({"db-cleanup", "aws", "--help=maybe"},
                   "invalid argument \"maybe\" for \"-h, --help\" flag: invalid boolean value",
                   kCleanupUsage),
      CommandError({"db-cleanup", "-h", "--foo"}, "unknown flag: --foo", kCleanupUsage),
      CommandError({"db-cleanup", "--help="}, empty_help_value, kCleanupUsage),
      CommandError({"db-cleanup", "-h="}, empty_help_value, kCleanupUsage),
      CommandError({"db-cleanup", "aws", "-hh="}, empty_help_value, kCleanupUsage),
      CommandError({"--help="}, empty_help_value, kRootHelp),
      CommandError({"-h="}, empty_help_value, kRootHelp),
      CommandError({"db-cleanup", "-aws"}, "unknown shorthand flag: 'a' in -aws", kCleanupUsage),
      CommandError({"db-cleanup", "--aws"}, "unknown flag: --aws", kCleanupUsage),
      CommandError({"db-cleanup", "---dsn"}, "bad flag syntax: ---dsn", kCleanupUsage),
      CommandError({"completion", "bash", "foo"},
                   "unknown command \"foo\" for \"veltrane-tools completion bash\"", kBashUsage),
      CommandError({"__complete"}, "requires at least 1 arg(s), only received 0", kRequestUsage),
  });
}

TEST(CommandLineTest, CommandsWithABodyNeedAConnectionStringThatParses) {
  RunCases({
      CommandError({"db-cleanup", "aws", "--dsn", kBadDsn}, kBadDsnMessage, kCleanupUsage),
      CommandError({"completion", "bash", "--dsn", kBadDsn}, kBadDsnMessage, kBashUsage),
      CommandError({"help", "--dsn", kBadDsn}, kBadDsnMessage, kHelpCommandUsage),
      {{"help", "foo", "bar"}, "", "Unknown help topic [`foo` `bar`]\n" + kRootUsageWithoutHelp, 0},
      {{"help"}, kRootHelp, "", 0},
      {{"help", "db-cleanup"}, kCleanupUsage, "", 0},
  });
  // A completion request never parses options, so the hook gets the empty connection string.
  CommandResult r = RunTool({"__complete", "--dsn", kBadDsn, "comp"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "completion\tGenerate the autocompletion script for the specified shell\n:4\n");
}

// Malformed strings whose passwords the reader never took for one.
TEST(CommandLineTest, MalformedConnectionStringsShowTheirPasswordsMasked) {
  RunCases({
      CommandError({"help", "--dsn", "host=db user=app =oops password = S3cr3t"},
                   "cannot parse `host=db user=app =oops password = xxxxx`: failed to parse as DSN "
                   "(invalid dsn)",
                   kHelpCommandUsage),
      CommandError({"help", "--dsn", "=x password='a\\' S3cr3t'"},
                   "cannot parse `=x password=xxxxx`: failed to parse as DSN (invalid dsn)",
                   kHelpCommandUsage),
      CommandError({"help", "--dsn", "postgres://h:x/db?pass%77ord=S3cr3t"},
                   "cannot parse `postgres://h:x/db?pass%77ord=xxxxx`: failed to parse as URL "
                   "(parse \"postgres://h:x/db?pass%77ord=xxxxx\": invalid port \":x\" after host)",
                   kHelpCommandUsage),
      CommandError({"help", "--dsn", "postgres://u:12/S3cr3t@h/db?sslmode=x"},
                   "cannot parse `postgres://u:xxxxxx@h/db?sslmode=x`: failed to configure TLS "
                   "(sslmode is invalid)",
                   kHelpCommandUsage),
      CommandError({"help", "--dsn", "postgres://u:99999/S3cr3t@h/db"},
                   "cannot parse `postgres://u:xxxxxx@h/db`: invalid port (value out of range: "
                   "\"xxxxx\")",
                   kHelpCommandUsage),
  });
}

// Passwords that the readers took for part of another setting's value reach no message, and
// the words of a message about a well-formed string are its own.
TEST(CommandLineTest, ValuesShowNoPasswordAndWellFormedTextsStayExact) {
  const std::string closed = "connect_timeout=5";
  const std::string user = "user=cleaner";
  RunCases({
      CommandError({"help", "--dsn", "connect_timeout='10 password\t=\tSecr3t'"},
                   "cannot parse `connect_timeout='10 password\t=\txxxxx`: invalid "
                   "connect_timeout (invalid syntax: \"10 password\\t=\\txxxxx\")",
                   kHelpCommandUsage),
      CommandError({"help", "--dsn", "connect_timeout='10 password\n=\rSecr3t'"},
                   "cannot parse `connect_timeout='10 password\n=\rxxxxx`: invalid "
                   "connect_timeout (invalid syntax: \"10 password\\n=\\rxxxxx\")",
                   kHelpCommandUsage),
      CommandError({"help", "--dsn", "x=password=password=y port='1 password=W'"},
                   "cannot parse `x=password=xxxxx port='1 password=xxxxx`: invalid port "
                   "(invalid syntax: \"1 password=xxxxx\")",
                   kHelpCommandUsage),
      // A blank or ";" where "&" was meant.
      CommandError(
          {"help", "--dsn",
           "postgres://cleanup@db.example.com/veltrane?connect_timeout=10 password=Secr3t"},
          "cannot parse `postgres://cleanup@db.example.com/veltrane?connect_timeout=10 "
          "password=xxxxx`: invalid connect_timeout (invalid syntax: \"10 password=xxxxx\")",
          kHelpCommandUsage),
      CommandError(
          {"help", "--dsn",
           "postgres://cleanup@db.example.com/veltrane?connect_timeout=10;password=Secr3t"},
          "cannot parse `postgres://cleanup@db.example.com/veltrane?connect_timeout=10;"
          "password=xxxxx`: invalid connect_timeout (invalid syntax: \"10;password=xxxxx\")",
          kHelpCommandUsage),
      // Well-formed URLs: an "@" in the query is the query's own.
      CommandError({"help", "--dsn",
                    "postgres://cleanup:in@db.example.com:5432/veltrane?pool_max_conn_lifetime="
                    "1day&application_name=a@b"},
                   "invalid pool_max_conn_lifetime: unknown unit \"day\" in duration \"1day\"",
                   kHelpCommandUsage),
      CommandError({"help", "--dsn",
                    "postgres://cleanup:is@db.example.com:5432/veltrane?sslmode=x&"
                    "application_name=job@cron"},
                   "cannot parse `postgres://cleanup:xxxxx@db.example.com:5432/veltrane?"
                   "sslmode=x&application_name=job@cron`: failed to configure TLS (sslmode is "
                   "invalid)",
                   kHelpCommandUsage),
      CommandError({"help", "--dsn",
                    "postgres://cleanup:is@db.example.com:5432/veltrane?user=name@server&"
                    "sslmode=x"},
                   "cannot parse `postgres://cleanup:xxxxx@db.example.com:5432/veltrane?"
                   "user=name@server&sslmode=x`: failed to configure TLS (sslmode is invalid)",
                   kHelpCommandUsage),
      // The connection error names the database the reader took from a misread URL, and one
      // that holds a password keyword, masked.
      CommandError({"db-cleanup", "aws", "--dsn",
                    "postgres://127.0.0.1:1/Secr3t@db.example/veltrane?" + closed + "&" + user},
                   "failed to connect to `host=127.0.0.1 user=cleaner "
                   "database=xxxxx@db.example/veltrane`: dial error (connect 127.0.0.1:1: "
                   "Connection refused)",
                   kCleanupUsage),
      CommandError(
          {"db-cleanup", "aws", "--dsn",
           "host=127.0.0.1 port=1 dbname='veltrane password=Secr3t' " + user + " " + closed},
          "failed to connect to `host=127.0.0.1 user=cleaner database=veltrane "
          "password=xxxxx`: dial error (connect 127.0.0.1:1: Connection refused)",
          kCleanupUsage),
  });
}

// A service file's values carry their secrets as the connection string's do, whichever form
// names the service.
TEST(CommandLineTest, ServiceFileValuesShowNoPassword) {
  char dir[] = "/tmp/veltrane-service-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/services";
  {
    std::ofstream out(file);
    out << "[x]\nport=5432 password=Secr3t\n";
  }
  const std::string message = "invalid port (invalid syntax: \"5432 password=xxxxx\")";
  for (const std::string dsn : {"service=x", "postgres:///?service=x"}) {
    CommandResult r =
        RunCommand({VELTRANE_TOOLS_BIN, "help", "--dsn", dsn}, {"PGSERVICEFILE=" + file});
    const std::string expected = "cannot parse `" + dsn + "`: " + message;
    EXPECT_EQ(r.out, expected + "\n") << dsn;
    EXPECT_EQ(r.err, "Error: " + expected + "\n" + kHelpCommandUsage + "\n") << dsn;
    EXPECT_EQ(r.exit_code, 1);
  }
  std::filesystem::remove_all(dir);
}

// Words that hold a connection string, echoed by the parser's and the command's own messages.
TEST(CommandLineTest, WordsHoldingAConnectionStringShowItsPasswordMasked) {
  const std::string url = "postgres://u:Secr3t@h/db";
  const std::string pairs = "host=h password=Secr3t";
  RunCases(
      {
          CommandError({"db-cleanup", "aws", "-dsn=" + pairs},
                       "unknown shorthand flag: 'd' in -dsn=host=h password=xxxxx", kCleanupUsage),
          CommandError({"db-cleanup", "aws", "---dsn=" + pairs},
                       "bad flag syntax: ---dsn=host=h password=xxxxx", kCleanupUsage),
          // The name before the "=" holds a piece of the password only.
          CommandError({"db-cleanup", "aws", "--postgres://u:Secr3t=x@h/db"},
                       "unknown flag: --postgres://u:xxxxx", kCleanupUsage),
          CommandError(
              {"db-cleanup", "--help=" + pairs},
              "invalid argument \"host=h password=xxxxx\" for \"-h, --help\" flag: invalid "
              "boolean value",
              kCleanupUsage),
          CommandError({"db-cleanup", "POSTGRES://U:Secr3t@H/DB"},
                       "postgres://u:xxxxx@h/db is not a valid cloud", kCleanupUsage),
          CommandError({"db-cleanup", url, "--dsn"}, "flag needs an argument: --dsn",
                       kCleanupUsage),
          CommandError({"completion", "bash", pairs},
                       "unknown command \"host=h password=xxxxx\" for \"veltrane-tools completion "
                       "bash\"",
                       kBashUsage),
          LookupError({url}, "unknown command \"postgres://u:xxxxx@h/db\" for \"veltrane-tools\""),
          {{"help", url, pairs},
           "",
           "Unknown help topic [`postgres://u:xxxxx@h/db` `host=h password=xxxxx`]\n" +
               kRootUsageWithoutHelp,
           0},
      },
      "secr3t");
}

TEST(CommandLineTest, CompletionScriptsAndTheirHelp) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    CommandResult script = RunTool({"completion", shell});
    EXPECT_EQ(script.exit_code, 0);
    EXPECT_EQ(script.err, "");
    EXPECT_NE(script.out.find("__complete"), std::string::npos);
    CommandResult help = RunTool({"completion", shell, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(
        help.out.rfind("Generate the autocompletion script for " + std::string(shell) + ".\n", 0),
        0u)
        << help.out;
    EXPECT_NE(help.out.find("\nUsage:\n  veltrane-tools completion " + std::string(shell)),
              std::string::npos);
  }
}

}  // namespace
}  // namespace veltrane::testing
