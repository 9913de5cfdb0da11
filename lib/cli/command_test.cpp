/*
 * Drives Execute over the tree from TestTree with the words after the program name, capturing
 * standard output and error in StringWriters along with the hook and body calls the tree records.
 * The expected texts pin the help and usage layouts, the lookup and flag errors with their
 * suggestions, boolean parsing, the completion scripts and the completion-request command. Further
 * tests cover show_word masking, failing writers, a root with no children, help padding and which
 * persistent hooks run.
 */
#include "lib/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/cli/test_tree.h"

namespace veltrane::cli {
namespace {

using testing::TestTree;

// Full help of the root: its own --help appears under Flags because the root is the selected
// command, and db-cleanup has no short text, so its line ends in padding spaces.
constexpr std::string_view kRootHelp = R"(Usage:
  veltrane-tools [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  db-cleanup  
  help        Help about any command

Flags:
      --dsn string   Database connection string
  -h, --help         help for veltrane-tools

Use "veltrane-tools [command] --help" for more information about a command.
)";

// The completion command has no body, so running it with or without extra words prints this help
// rather than failing.
constexpr std::string_view kCompletionHelp =
    R"(Generate the autocompletion script for veltrane-tools for the specified shell.
See each sub-command's help for details on how to use the generated script.

Usage:
  veltrane-tools completion [command]

Available Commands:
  bash        Generate the autocompletion script for bash
  fish        Generate the autocompletion script for fish
  powershell  Generate the autocompletion script for powershell
  zsh         Generate the autocompletion script for zsh

Flags:
  -h, --help   help for completion

Global Flags:
      --dsn string   Database connection string

Use "veltrane-tools completion [command] --help" for more information about a command.
)";

// Unlike the other shells' commands, the bash script command's usage line has no " [flags]".
constexpr std::string_view kBashUsage = R"(Usage:
  veltrane-tools completion bash

Flags:
  -h, --help              help for bash
      --no-descriptions   disable completion descriptions

Global Flags:
      --dsn string   Database connection string
)";

// Printed both for db-cleanup --help and after each of its errors; the [CLOUD] word comes from its
// use string.
constexpr std::string_view kCleanupUsage = R"(Usage:
  veltrane-tools db-cleanup [CLOUD] [flags]

Flags:
  -h, --help   help for db-cleanup

Global Flags:
      --dsn string   Database connection string
)";

// The completion-request command answers to two names, which are listed under Aliases.
constexpr std::string_view kRequestUsage = R"(Usage:
  veltrane-tools __complete [command-line]

Aliases:
  __complete, __completeNoDesc

Flags:
  -h, --help   help for __complete

Global Flags:
      --dsn string   Database connection string
)";

constexpr std::string_view kHelpHelp = R"(Help provides help for any command in the application.
Simply type veltrane-tools help [path to command] for full details.

Usage:
  veltrane-tools help [command] [flags]

Flags:
  -h, --help   help for help

Global Flags:
      --dsn string   Database connection string
)";

// The block a near miss of a command name adds to the lookup error.
constexpr std::string_view kSuggestion = R"(unknown command "dbcleanup" for "veltrane-tools"

Did you mean this?
	db-cleanup
)";

// What one run leaves behind: both streams, the returned status, and the hook and body calls in
// order.
struct Outcome {
  std::string out;
  std::string err;
  Status status;
  std::vector<std::string> calls;
};

// Builds a fresh tree per run, so flag values from one case never reach the next; start and body
// set what the tree's pre-run hook and its body return.
Outcome RunTree(std::vector<std::string> args, Status start = {}, Status body = {}) {
  TestTree tree;
  tree.start_result = std::move(start);
  tree.body_result = std::move(body);
  StringWriter out;
  StringWriter err;
  Status status = Execute(*tree.root, std::move(args), {out, err});
  return {out.Text(), err.Text(), status, tree.calls};
}

// The root's usage when another command is the one selected: no help option.
std::string RootUsageWithoutHelp() {
  // Removes the root's help line; erase throws if the line is missing, so a layout change surfaces
  // as an exception.
  std::string usage(kRootHelp);
  std::string_view help_line = "  -h, --help         help for veltrane-tools\n";
  return usage.erase(usage.find(help_line), help_line.size());
}

// An error report prints the message, then the selected command's usage, then an empty line.
std::string CommandError(std::string_view message, std::string_view usage) {
  return fmt::format("Error: {}\n{}\n", message, usage);
}

// A lookup failure points to the root's help instead of printing a usage text.
std::string LookupError(std::string_view message) {
  return fmt::format("Error: {}\nRun 'veltrane-tools --help' for usage.\n", message);
}

// Empty for success, matching the convention of Case::error.
std::string Message(const Status& status) { return status ? "" : status.error().Message(); }

using Calls = std::vector<std::string>;

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  std::string error;  // empty: success
  Calls calls;
};

// The trace adds the case's words, joined by "|", to each failure, since rows carry no names.
void Check(const Case& c, const Outcome& run) {
  SCOPED_TRACE(fmt::format("args: [{}]", fmt::join(c.args, "|")));
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(Message(run.status), c.error);
  EXPECT_EQ(run.calls, c.calls);
}

TEST(ExecuteTest, HelpLookupAndRun) {
  // The pre-run hook records the --dsn value after "pre-run ", and the body records its arguments.
  const Calls ran_aws = {"pre-run ", "body [aws]", "post-run"};
  const std::string root_help(kRootHelp);
  const std::string cleanup_usage(kCleanupUsage);
  // Help wins over running: -h after the command, even with extra words or as -hh, shows that
  // command's usage. Words after "--" are never taken as command names or flags, so a leading "--"
  // leaves the root selected, and after db-cleanup "-x" and "--help" reach the body. A later --dsn
  // overrides an earlier one, and --dsn takes the next word even when it is "--help".
  const Case cases[] = {
      {{}, root_help, "", "", {}},
      {{"--dsn", "postgres://bad:port"}, root_help, "", "", {}},
      {{"-h"}, root_help, "", "", {}},
      {{"--help", "db-cleanup"}, root_help, "", "", {}},
      {{"-h", "db-cleanup"}, root_help, "", "", {}},
      {{"--", "db-cleanup", "aws"}, root_help, "", "", {}},
      {{"db-cleanup", "--help"}, cleanup_usage, "", "", {}},
      {{"db-cleanup", "-h"}, cleanup_usage, "", "", {}},
      {{"db-cleanup", "aws", "gcp", "-h"}, cleanup_usage, "", "", {}},
      {{"db-cleanup", "-hh"}, cleanup_usage, "", "", {}},
      {{"completion"}, std::string(kCompletionHelp), "", "", {}},
      {{"completion", "foo"}, std::string(kCompletionHelp), "", "", {}},
      {{"help"}, root_help, "", "", {"pre-run ", "post-run"}},
      {{"help", "db-cleanup"}, cleanup_usage, "", "", {"pre-run ", "post-run"}},
      {{"help", "help"}, std::string(kHelpHelp), "", "", {"pre-run ", "post-run"}},
      {{"help", "completion", "bash"},
       "",
       "",
       "",
       {"pre-run ", "post-run"}},  // output checked below
      {{"help", "foo", "bar"},
       "",
       "Unknown help topic [`foo` `bar`]\n" + RootUsageWithoutHelp(),
       "",
       {"pre-run ", "post-run"}},
      {{"db-cleanup", "aws"}, "", "", "", ran_aws},
      {{"db-cleanup", "--", "aws"}, "", "", "", ran_aws},
      {{"--dsn=x", "db-cleanup", "aws"}, "", "", "", {"pre-run x", "body [aws]", "post-run"}},
      {{"db-cleanup", "--dsn", "x", "aws"}, "", "", "", {"pre-run x", "body [aws]", "post-run"}},
      {{"db-cleanup", "aws", "--dsn", "x"}, "", "", "", {"pre-run x", "body [aws]", "post-run"}},
      {{"--dsn", "a", "db-cleanup", "aws", "--dsn=b"},
       "",
       "",
       "",
       {"pre-run b", "body [aws]", "post-run"}},
      {{"db-cleanup", "aws", "--dsn", "--help"},
       "",
       "",
       "",
       {"pre-run --help", "body [aws]", "post-run"}},
      {{"db-cleanup", "-h=false", "aws"}, "", "", "", ran_aws},
      {{"db-cleanup", "-"}, "", "", "", {"pre-run ", "body [-]", "post-run"}},
      {{"db-cleanup", ""}, "", "", "", {"pre-run ", "body []", "post-run"}},
      {{"db-cleanup", "help"}, "", "", "", {"pre-run ", "body [help]", "post-run"}},
      {{"db-cleanup", "--", "-x"}, "", "", "", {"pre-run ", "body [-x]", "post-run"}},
      {{"db-cleanup", "--", "--help"}, "", "", "", {"pre-run ", "body [--help]", "post-run"}},
  };
  for (const Case& c : cases) {
    Outcome run = RunTree(c.args);
    // The full help for the bash command holds shell-specific text, so only its start and its
    // closing usage are checked.
    if (c.args == std::vector<std::string>{"help", "completion", "bash"}) {
      EXPECT_THAT(run.out, ::testing::StartsWith("Generate the autocompletion script for bash.\n"));
      EXPECT_THAT(run.out, ::testing::EndsWith("\n\n" + std::string(kBashUsage)));
      EXPECT_EQ(run.calls, c.calls);
      continue;
    }
    Check(c, run);
  }
}

TEST(ExecuteTest, Errors) {
  const std::string cleanup_usage(kCleanupUsage);
  const std::string empty_help_value =
      "invalid argument \"\" for \"-h, --help\" flag: invalid boolean value";
  // A lookup error prints no usage and records no calls.
  auto lookup = [](std::string message) { return Case{{}, "", LookupError(message), message, {}}; };
  auto command = [](std::string message, std::string_view usage) {
    return Case{{}, "", CommandError(message, usage), message, {}};
  };
  struct Row {
    std::vector<std::string> args;
    Case expected;
  };
  // Suggestions ignore case and accept prefixes and near spellings, but "hlp" gets none, and an
  // unknown word is quoted with its odd byte and quote escaped. A flag error comes with the usage
  // of the command reached so far, and "-hé" names the whole character. An empty boolean value is
  // rejected, and "--dsn aws" uses aws as the value, which leaves no argument.
  const Row rows[] = {
      {{"dbcleanup"}, lookup(std::string(kSuggestion))},
      {{"DB-CLEANUP"},
       lookup("unknown command \"DB-CLEANUP\" for \"veltrane-tools\"\n\nDid you mean this?\n"
              "\tdb-cleanup\n")},
      {{"db-clean"},
       lookup("unknown command \"db-clean\" for \"veltrane-tools\"\n\nDid you mean this?\n"
              "\tdb-cleanup\n")},
      {{"comp"},
       lookup("unknown command \"comp\" for \"veltrane-tools\"\n\nDid you mean this?\n"
              "\tcompletion\n")},
      {{"hlp"}, lookup("unknown command \"hlp\" for \"veltrane-tools\"")},
      {{"foo"}, lookup("unknown command \"foo\" for \"veltrane-tools\"")},
      {{"aws", "db-cleanup"}, lookup("unknown command \"aws\" for \"veltrane-tools\"")},
      {{"--foo", "db-cleanup", "aws"}, lookup("unknown command \"aws\" for \"veltrane-tools\"")},
      {{"\xff\"x"}, lookup("unknown command \"\\xff\\\"x\" for \"veltrane-tools\"")},
      {{"--dsn"}, command("flag needs an argument: --dsn", kRootHelp)},
      {{"db-cleanup", "-dsn", "x", "aws"},
       command("unknown shorthand flag: 'd' in -dsn", cleanup_usage)},
      {{"db-cleanup", "-aws"}, command("unknown shorthand flag: 'a' in -aws", cleanup_usage)},
      {{"db-cleanup", "-hé"}, command("unknown shorthand flag: 'é' in -é", cleanup_usage)},
      {{"db-cleanup", "-h="}, command(empty_help_value, cleanup_usage)},
      {{"db-cleanup", "-hh="}, command(empty_help_value, cleanup_usage)},
      {{"-h="}, command(empty_help_value, kRootHelp)},
      {{"--help="}, command(empty_help_value, kRootHelp)},
      {{"db-cleanup", "--aws"}, command("unknown flag: --aws", cleanup_usage)},
      {{"db-cleanup", "-h", "--foo=bar"}, command("unknown flag: --foo", cleanup_usage)},
      {{"db-cleanup", "---x"}, command("bad flag syntax: ---x", cleanup_usage)},
      {{"db-cleanup", "--=x"}, command("bad flag syntax: --=x", cleanup_usage)},
      {{"db-cleanup", "aws", "--help=maybe"},
       command("invalid argument \"maybe\" for \"-h, --help\" flag: invalid boolean value",
               cleanup_usage)},
      {{"completion", "bash", "--no-descriptions=2"},
       command("invalid argument \"2\" for \"--no-descriptions\" flag: invalid boolean value",
               kBashUsage)},
      {{"db-cleanup"}, command("accepts 1 arg(s), received 0", cleanup_usage)},
      {{"db-cleanup", "aws", "gcp"}, command("accepts 1 arg(s), received 2", cleanup_usage)},
      {{"db-cleanup", "aws", "--", "gcp"}, command("accepts 1 arg(s), received 2", cleanup_usage)},
      {{"db-cleanup", "--dsn", "aws"}, command("accepts 1 arg(s), received 0", cleanup_usage)},
      {{"completion", "bash", "foo"},
       command("unknown command \"foo\" for \"veltrane-tools completion bash\"", kBashUsage)},
      {{"__complete"}, command("requires at least 1 arg(s), only received 0", kRequestUsage)},
  };
  for (const Row& row : rows) {
    Case c = row.expected;
    c.args = row.args;
    // A failing start result would replace the expected message if pre-run ran, so each row also
    // shows that the hook stayed idle.
    Check(c, RunTree(row.args, Fail("start must not run")));
  }
}

// Shows a piece of a word between angle brackets, with all that follows the word's first "="
// masked: a piece cut after the "=" is masked although it holds none itself.
std::string ShowMarked(std::string_view word, std::size_t pos, std::size_t count) {
  // secret is the index just past the first "=", or size() + 1 when there is none, so a word
  // without "=" is never masked.
  const std::size_t secret = std::min(word.find('='), word.size()) + 1;
  // Keeps the piece up to secret: "-hd=Secret" with pos 2 and count 8 has secret 4, so "d=" is
  // shown, then "xxxxx" because 10 > 4.
  std::string shown(word.substr(pos, std::min(pos + count, std::max(secret, pos)) - pos));
  if (pos + count > secret) shown += "xxxxx";
  return "<" + shown + ">";
}

TEST(ExecuteTest, MessagesShowCommandLineWordsThroughTheRootsShowWord) {
  struct Row {
    std::vector<std::string> args;
    std::string first_line;  // of standard error
  };
  // Every command-line word, or piece of one, in a message passes through show_word. An unknown
  // shorthand shows its letter and the rest of the word from it, bad syntax shows the whole word,
  // and an unknown long flag shows only its name before "=". A boolean value after "=" is fully
  // masked. A help topic is backquoted unless it holds a backquote, in which case it is
  // double-quoted.
  const Row rows[] = {
      {{"db-cleanup", "-dsn=Secret"}, "Error: unknown shorthand flag: '<d>' in -<dsn=xxxxx>"},
      {{"db-cleanup", "-hd=Secret"}, "Error: unknown shorthand flag: '<d>' in -<d=xxxxx>"},
      {{"db-cleanup", "---dsn=Secret"}, "Error: bad flag syntax: <---dsn=xxxxx>"},
      {{"db-cleanup", "--=Secret"}, "Error: bad flag syntax: <--=xxxxx>"},
      {{"db-cleanup", "--dsn"}, "Error: flag needs an argument: <--dsn>"},
      {{"db-cleanup", "-n"}, "Error: flag needs an argument: '<n>' in -<n>"},
      {{"db-cleanup", "--x=Secret"}, "Error: unknown flag: --<x>"},
      {{"db-cleanup", "--help=Secret"},
       "Error: invalid argument \"<xxxxx>\" for \"-h, --help\" flag: invalid boolean value"},
      {{"db-cleanup", "-hh=Secret"},
       "Error: invalid argument \"<xxxxx>\" for \"-h, --help\" flag: invalid boolean value"},
      {{"a\"=Secret"}, "Error: unknown command \"<a\\\"=xxxxx>\" for \"veltrane-tools\""},
      {{"completion", "bash", "a=Secret"},
       "Error: unknown command \"<a=xxxxx>\" for \"veltrane-tools completion bash\""},
      {{"help", "a=Secret", "b`"}, "Unknown help topic [`<a=xxxxx>` \"<b`>\"]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("args: [{}]", fmt::join(row.args, "|")));
    TestTree tree;
    tree.root->show_word = ShowMarked;
    std::string name;
    // Gives db-cleanup a string flag with shorthand n, so "-n" without a value reaches the
    // needs-an-argument path.
    tree.root->Commands().front()->Flags().AddString(name, "name", "", "", 'n');
    StringWriter out;
    StringWriter err;
    (void)Execute(*tree.root, row.args, {out, err});
    // Only the first line of standard error holds the message under test.
    EXPECT_EQ(err.Text().substr(0, err.Text().find('\n')), row.first_line);
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(ExecuteTest, SuggestionReportMatchesTheDocumentedText) {
  Outcome run = RunTree({"dbcleanup"});
  // The lookup error is followed by an empty line and a pointer to the root's help, in this exact
  // layout.
  EXPECT_EQ(run.err,
            "Error: unknown command \"dbcleanup\" for \"veltrane-tools\"\n"
            "\n"
            "Did you mean this?\n"
            "\tdb-cleanup\n"
            "\n"
            "Run 'veltrane-tools --help' for usage.\n");
}

TEST(ExecuteTest, FailingHooksAndBodies) {
  const std::string cleanup_usage(kCleanupUsage);
  // A failing pre-run hook stops both the body and post-run, and its error is reported with
  // db-cleanup's usage.
  Outcome start_fails = RunTree({"db-cleanup", "aws"}, Fail("cannot parse dsn"));
  EXPECT_EQ(start_fails.err, CommandError("cannot parse dsn", cleanup_usage));
  EXPECT_EQ(start_fails.calls, Calls{"pre-run "});

  // With help selected, a failing pre-run hook keeps the help from being printed.
  Outcome help_start_fails = RunTree({"help"}, Fail("cannot parse dsn"));
  EXPECT_EQ(help_start_fails.out, "");
  EXPECT_EQ(Message(help_start_fails.status), "cannot parse dsn");

  Outcome script_start_fails = RunTree({"completion", "bash"}, Fail("cannot parse dsn"));
  EXPECT_EQ(script_start_fails.out, "");
  EXPECT_EQ(script_start_fails.err, CommandError("cannot parse dsn", kBashUsage));

  Outcome body_fails = RunTree({"db-cleanup", "aws"}, {}, Fail("connection refused"));
  EXPECT_EQ(body_fails.err, CommandError("connection refused", cleanup_usage));
  // A failing body skips post-run.
  EXPECT_EQ(body_fails.calls, (Calls{"pre-run ", "body [aws]"}));

  // A message ending in a newline is followed by an empty line.
  Outcome multi_line = RunTree({"db-cleanup", "aws"}, {}, Fail("two\nlines\n"));
  EXPECT_EQ(multi_line.err, "Error: two\nlines\n\n" + cleanup_usage + "\n");
}

TEST(ExecuteTest, BooleanValues) {
  // Each of these spellings of true turns help on, so the usage is printed instead of running the
  // body.
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    Outcome run = RunTree({"db-cleanup", std::string("--help=") + on});
    EXPECT_EQ(run.out, kCleanupUsage) << on;
    EXPECT_EQ(RunTree({"db-cleanup", std::string("-h=") + on}).out, kCleanupUsage) << on;
  }
  // The false spellings leave help off, so the body runs with its one argument.
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    Outcome run = RunTree({"db-cleanup", "aws", std::string("--help=") + off});
    EXPECT_EQ(run.calls, (Calls{"pre-run ", "body [aws]", "post-run"})) << off;
  }
  // Case matters beyond the three listed forms: "tRUE" is rejected, as are "yes", "on" and the
  // empty value.
  for (const char* bad : {"yes", "", "tRUE", "on"}) {
    Outcome run = RunTree({"db-cleanup", std::string("--help=") + bad});
    EXPECT_EQ(
        Message(run.status),
        fmt::format("invalid argument \"{}\" for \"-h, --help\" flag: invalid boolean value", bad));
  }
}

TEST(ExecuteTest, CompletionScripts) {
  struct Row {
    std::vector<std::string> args;
    std::string first_line;
    std::string request;
  };
  // Each script starts with a shell-specific line and calls back the request command under its
  // full name, or under the NoDesc alias when --no-descriptions is given. Only the hooks are
  // recorded, with no body call.
  const Row rows[] = {
      {{"completion", "bash"}, "# bash completion for veltrane-tools", " __complete "},
      {{"completion", "bash", "--no-descriptions"},
       "# bash completion for veltrane-tools",
       " __completeNoDesc "},
      {{"completion", "zsh"}, "#compdef veltrane-tools", " __complete "},
      {{"completion", "fish"}, "# fish completion for veltrane-tools", " __complete "},
      {{"completion", "powershell"}, "# powershell completion for veltrane-tools", " __complete "},
      {{"completion", "powershell", "--no-descriptions"},
       "# powershell completion for veltrane-tools",
       " __completeNoDesc "},
  };
  for (const Row& row : rows) {
    Outcome run = RunTree(row.args);
    EXPECT_THAT(run.out, ::testing::StartsWith(row.first_line + "\n"));
    EXPECT_THAT(run.out, ::testing::HasSubstr(row.request));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.calls, (Calls{"pre-run ", "post-run"}));
  }
}

TEST(ExecuteTest, CompletionScriptHelp) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    Outcome run = RunTree({"completion", shell, "--help"});
    EXPECT_THAT(run.out, ::testing::StartsWith(
                             fmt::format("Generate the autocompletion script for {}.\n", shell)));
    // Only the bash command keeps " [flags]" out of its usage line, matching kBashUsage.
    std::string usage_line = std::string_view(shell) == "bash"
                                 ? "  veltrane-tools completion bash\n"
                                 : fmt::format("  veltrane-tools completion {} [flags]\n", shell);
    EXPECT_THAT(run.out, ::testing::HasSubstr("\n\nUsage:\n" + usage_line + "\nFlags:\n"));
    EXPECT_THAT(run.out,
                ::testing::HasSubstr(fmt::format("\tveltrane-tools completion {}", shell)));
  }
}

TEST(ExecuteTest, CompletionRequests) {
  const std::string commands =
      "completion\tGenerate the autocompletion script for the specified shell\n"
      "db-cleanup\n"
      "help\tHelp about any command\n";
  struct Row {
    std::vector<std::string> args;
    std::string out;
  };
  // Each answer lists candidates one per line, with a tab before the description unless the NoDesc
  // alias is used, then a ":" line with a directive number. The numbers are compared as they
  // stand.
  const Row rows[] = {
      {{"__complete", ""}, commands + ":4\n"},
      {{"__completeNoDesc", ""}, "completion\ndb-cleanup\nhelp\n:4\n"},
      {{"__complete", "d"}, "db-cleanup\n:4\n"},
      {{"__complete", "--dsn", "postgres://bad:port", "comp"},
       "completion\tGenerate the autocompletion script for the specified shell\n:4\n"},
      {{"__complete", "--dsn", "x", ""}, commands + ":4\n"},
      {{"__complete", "--dsn", "x", "db-cleanup", "-h", ""}, ":0\n"},
      {{"__complete", "completion", ""},
       "bash\tGenerate the autocompletion script for bash\n"
       "fish\tGenerate the autocompletion script for fish\n"
       "powershell\tGenerate the autocompletion script for powershell\n"
       "zsh\tGenerate the autocompletion script for zsh\n:4\n"},
      {{"__complete", "--"},
       "--dsn\tDatabase connection string\n--help\thelp for veltrane-tools\n:4\n"},
      {{"__complete", "-"},
       "--dsn\tDatabase connection string\n--help\thelp for veltrane-tools\n"
       "-h\thelp for veltrane-tools\n:4\n"},
      {{"__complete", "db-cleanup", "--h"}, "--help\thelp for db-cleanup\n:4\n"},
      {{"__complete", "completion", "bash", "--n"},
       "--no-descriptions\tdisable completion descriptions\n:4\n"},
      {{"__complete", "--dsn", ""}, ":0\n"},
      {{"__complete", "--dsn="}, ":0\n"},
      {{"__complete", "db-cleanup", ""}, ":0\n"},
      {{"__complete", "completion", "bash", ""}, ":0\n"},
      {{"__complete", "foo", ""}, ":1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("args: [{}]", fmt::join(row.args, "|")));
    // A failing pre-run hook ends the request with the hook's error.
    Outcome run = RunTree(row.args, Fail("cannot parse dsn"));
    EXPECT_EQ(Message(run.status), "cannot parse dsn");
    run = RunTree(row.args);
    EXPECT_EQ(run.out, row.out);
    // Standard error names the directive, so only its start is checked.
    EXPECT_THAT(run.err, ::testing::StartsWith("Completion ended with directive "));
    EXPECT_EQ(run.calls, (Calls{"pre-run ", "post-run"}));
  }
}

// A Writer whose every write fails with the same message.
class FailingWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Fail("write standard output: No space left"); }
};

TEST(ExecuteTest, UnwritableOutput) {
  TestTree tree;
  FailingWriter out;
  StringWriter err;
  // Printing the root's help to a failing output still returns success, and the write error only
  // appears on standard error.
  EXPECT_TRUE(Execute(*tree.root, {}, {out, err}));
  EXPECT_EQ(err.Text(), "write standard output: No space left\n");

  TestTree script_tree;
  StringWriter script_err;
  // A completion script that cannot be written fails like a failing body: post-run is skipped, and
  // the error comes with the bash usage.
  Status status = Execute(*script_tree.root, {"completion", "bash"}, {out, script_err});
  EXPECT_EQ(Message(status), "write standard output: No space left");
  EXPECT_EQ(script_err.Text(), CommandError("write standard output: No space left", kBashUsage));
  EXPECT_EQ(script_tree.calls, Calls{"pre-run "});
}

// Forwards to the real standard error everything but usage texts, which it cannot write.
class UsageRefusingWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    if (data.starts_with("Usage:")) return Fail("write standard error: No space left");
    // Each call opens a writer on descriptor 2, so the text reaches the process's real standard
    // error, where EXPECT_EXIT reads it.
    return FdWriter(2, "standard error").Write(data);
  }
};

TEST(ExecuteDeathTest, UnwritableUsageAfterUnknownHelpTopicEndsTheProcess) {
  auto run = [] {
    TestTree tree;
    tree.root->persistent_post_run = [](Command&, const std::vector<std::string>&) {
      (void)FdWriter(2, "standard error").Write("post-run\n");
    };
    StringWriter out;
    UsageRefusingWriter err;
    (void)Execute(*tree.root, {"help", "foo"}, {out, err});
    (void)FdWriter(2, "standard error").Write("returned\n");
  };
  // When the usage after an unknown help topic cannot be written, the process exits with code 1
  // before post-run or the return. The pattern allows nothing but the topic line and the write
  // error.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "^Unknown help topic \\[`foo`\\]\nError: write standard error: No space left\n$");
}

TEST(ExecuteTest, RootWithoutSubcommands) {
  Command root("tool");
  std::string dsn;
  root.PersistentFlags().AddString(dsn, "dsn", "", "Database connection string");
  StringWriter out;
  StringWriter err;
  // A root with no subcommands and no body parses its flags and prints nothing, and no help or
  // completion command is added to it.
  EXPECT_TRUE(Execute(root, {"--dsn", "x"}, {out, err}));
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(dsn, "x");
  EXPECT_TRUE(root.Commands().empty());
  EXPECT_FALSE(Execute(root, {"--bad"}, {out, err}));
  // Without a body or children the root has no usage line, so "Usage:" is followed directly by an
  // empty line.
  EXPECT_EQ(err.Text(),
            "Error: unknown flag: --bad\nUsage:\n\nFlags:\n"
            "      --dsn string   Database connection string\n"
            "  -h, --help         help for tool\n\n");
}

TEST(UsageTest, DefaultsShortFormsAndPadding) {
  Command root("tool");
  std::string name;
  bool verbose = false;
  bool color = false;
  // The string default is shown quoted in the help and is written into name at once.
  root.Flags().AddString(name, "name", "x y", "who to greet", 'n');
  root.Flags().AddBool(verbose, "verbose", false, "", 'v');
  root.Flags().AddBool(color, "color", true, "use colours");
  auto child = std::make_unique<Command>("a-rather-long-name");
  child->short_text = "does things";
  child->run = [](Command&, const std::vector<std::string>&) { return Status{}; };
  root.AddCommand(std::move(child));
  auto hidden = std::make_unique<Command>("secret");
  hidden->hidden = true;
  hidden->run = [](Command&, const std::vector<std::string>&) { return Status{}; };
  root.AddCommand(std::move(hidden));
  // Trailing spaces and blank lines of the long text are dropped before the usage.
  root.long_text = "A tool.  \n\n";
  StringWriter out;
  StringWriter err;
  ASSERT_TRUE(Execute(root, {}, {out, err}));
  // Commands are sorted by name, with completion and help added and the hidden one left out, and
  // the name column widens to the longest name. A bool flag shows a default only when it is true,
  // and a flag without help has nothing after its name.
  EXPECT_EQ(out.Text(), R"(A tool.

Usage:
  tool [command]

Available Commands:
  a-rather-long-name does things
  completion         Generate the autocompletion script for the specified shell
  help               Help about any command

Flags:
      --color         use colours (default true)
  -h, --help          help for tool
  -n, --name string   who to greet (default "x y")
  -v, --verbose

Use "tool [command] --help" for more information about a command.
)");
  EXPECT_EQ(name, "x y");
  EXPECT_TRUE(color);
}

TEST(HooksTest, NearestHookRunsAndTheFallibleOneIsPreferred) {
  TestTree tree;
  Command& completion_parent = *tree.root;
  // The first child is db-cleanup; its own hooks are nearer than the root's, so the root's pre-run
  // and post-run are not recorded.
  Command* cleanup = completion_parent.Commands().front().get();
  cleanup->persistent_pre_run_infallible = [&tree](Command&, const std::vector<std::string>&) {
    tree.calls.push_back("child pre-run");
  };
  cleanup->persistent_post_run_fallible = [&tree](Command&, const std::vector<std::string>&) {
    tree.calls.push_back("child post-run");
    return Fail("post failed");
  };
  // Never recorded, because the fallible post-run on the same command is preferred.
  cleanup->persistent_post_run = [&tree](Command&, const std::vector<std::string>&) {
    tree.calls.push_back("never");
  };
  StringWriter out;
  StringWriter err;
  Status status = Execute(*tree.root, {"db-cleanup", "aws"}, {out, err});
  // The post-run failure becomes the run's result even though the body succeeded.
  EXPECT_EQ(Message(status), "post failed");
  EXPECT_EQ(tree.calls, (Calls{"child pre-run", "body [aws]", "child post-run"}));
}

}  // namespace
}  // namespace veltrane::cli
