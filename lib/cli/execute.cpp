/*
 * Runs a command line against a command tree. Execute points the root at this run's streams for
 * the length of the call, adds the built-in help and completion commands when the root has
 * subcommands, finds the target command with Find and hands the leftover words to RunCommand.
 * RunCommand parses options, then either shows help or runs the validator, the nearest persistent
 * pre hook, the body and the nearest persistent post hook, in that order. Its outcome becomes a
 * Status here, and lookup and run errors are written to the error stream with a hint or usage
 * text.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "lib/cli/command.h"
#include "lib/cli/internal.h"
#include "lib/text/text.h"

namespace veltrane::cli {
namespace {

// kShowHelp covers both an explicit --help and a command with no body; Execute prints the help and
// treats the run as a success.
enum class Outcome { kDone, kShowHelp, kFailed };

struct RunResult {
  Outcome outcome;
  Error error;
};

RunResult Fails(const Status& status) { return {Outcome::kFailed, status.error()}; }

// Runs the first hook found from `cmd` up to the root, preferring at each command the
// kind that can fail.
Status RunNearestHook(Command& cmd, const std::vector<std::string>& args, Action Command::*fallible,
                      Callback Command::*infallible) {
  // The walk starts at cmd itself, so a command's own hook shadows every ancestor's. The hook
  // always receives the target command, not the one that defined it. No hook anywhere yields
  // success.
  for (Command* p = &cmd; p != nullptr; p = p->Parent()) {
    // At each level the fallible kind is checked first, so a command holding both kinds runs only
    // the fallible one.
    if (p->*fallible) return (p->*fallible)(cmd, args);
    if (p->*infallible) {
      (p->*infallible)(cmd, args);
      return {};
    }
  }
  return {};
}

// Option parsing, then help or validator, hooks and body, each step only if the one
// before it succeeded.
RunResult RunCommand(Command& cmd, const std::vector<std::string>& words) {
  // Added before parsing so that --help and -h are recognised; AddHelpFlag does nothing when a
  // visible option is already named help.
  AddHelpFlag(cmd);
  std::vector<std::string> args = words;
  // With parsing disabled, every word reaches the validator and body unchanged, dashes included,
  // and this run never sets --help.
  if (!cmd.disable_flag_parsing) {
    Result<std::vector<std::string>> parsed = ParseFlags(cmd, words);
    if (!parsed) return {Outcome::kFailed, parsed.error()};
    args = std::move(*parsed);
  }
  // Looked up through AllFlags because an inherited or user-defined option named help wins over
  // the one just added; a string option of that name never triggers help.
  if (Flag* help = FindFlag(AllFlags(cmd), "help");
      help != nullptr && help->is_bool && *help->bool_target) {
    return {Outcome::kShowHelp, {}};
  }
  // A command with no run function shows help instead of failing, even when it was given
  // arguments.
  if (!Runnable(cmd)) return {Outcome::kShowHelp, {}};
  if (cmd.args) {
    if (Status valid = cmd.args(cmd, args); !valid) return Fails(valid);
  }
  // Note that the post pair below is named the other way round: persistent_post_run is the
  // infallible kind.
  if (Status pre = RunNearestHook(cmd, args, &Command::persistent_pre_run,
                                  &Command::persistent_pre_run_infallible);
      !pre) {
    return Fails(pre);
  }
  // A failing body skips the post hook.
  if (Status body = cmd.run(cmd, args); !body) return Fails(body);
  if (Status post = RunNearestHook(cmd, args, &Command::persistent_post_run_fallible,
                                   &Command::persistent_post_run);
      !post) {
    return Fails(post);
  }
  return {Outcome::kDone, {}};
}

bool HasChild(const Command& cmd, std::string_view name) {
  for (const auto& c : cmd.Commands()) {
    if (c->Name() == name) return true;
  }
  return false;
}

// The request command exists only in runs that call it, so that it never changes what
// any other run shows or accepts.
void AddCompletionRequestCommand(Command& root, const std::vector<std::string>& args) {
  // Added before Find so that a request naming it resolves; it is removed again when lookup fails
  // or lands on another command.
  Command& request = root.AddCommand(NewCompletionRequestCommand());
  Lookup found = Find(root, args);
  if (!found.status || found.command != &request) Runner::RemoveCommand(root, request);
}

// Points the root at this run's streams and restores the earlier pointer when Execute leaves by
// any path. Copying is deleted so the restore happens exactly once.
class IoScope {
 public:
  IoScope(Command& root, const IoStreams& io) : root_(root), saved_(Runner::Io(root)) {
    Runner::Io(root) = &io;
  }
  ~IoScope() { Runner::Io(root_) = saved_; }
  IoScope(const IoScope&) = delete;
  IoScope& operator=(const IoScope&) = delete;

 private:
  Command& root_;
  const IoStreams* saved_;
};

}  // namespace

void AddHelpCommand(Command& root) {
  auto help = std::make_unique<Command>("help [command]");
  help->short_text = "Help about any command";
  help->long_text = fmt::format(
      "Help provides help for any command in the application.\n"
      "Simply type {} help [path to command] for full details.",
      root.Name());
  // Looks up the words after help from the root as if they were a command line. An unknown topic
  // prints a message and the root's usage to the error stream, yet returns success.
  help->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    Command& root = cmd.Root();
    Lookup topic = Find(root, args);
    if (!topic.status) {
      std::vector<std::string> shown;
      for (const std::string& word : args) shown.push_back(ShowWord(cmd, word));
      (void)cmd.Err().Write(fmt::format("Unknown help topic {}\n", text::BackquoteList(shown)));
      if (Status written = cmd.Err().Write(UsageText(root)); !written) {
        (void)cmd.Err().Write("Error: " + written.error().Message() + "\n");
        // If the usage text cannot be written, the process ends at once with status 1, without
        // unwinding or running destructors.
        std::_Exit(1);
      }
      return {};
    }
    // The topic command may never have been run, so its help option is added here for its Flags
    // section to list it.
    AddHelpFlag(*topic.command);
    ShowHelp(*topic.command);
    return {};
  };
  root.AddCommand(std::move(help));
}

Status Execute(Command& root, std::vector<std::string> args, IoStreams io) {
  IoScope scope(root, io);
  // A root without subcommands gets neither help nor completion commands; existing children with
  // those names are left in place.
  if (!root.Commands().empty()) {
    if (!HasChild(root, "help")) AddHelpCommand(root);
    if (!HasChild(root, "completion")) AddCompletionCommands(root);
  }
  AddCompletionRequestCommand(root, args);

  Lookup found = Find(root, args);
  // Find always returns a command, even when it fails, so the error hint can name that command's
  // path.
  Command& cmd = *found.command;
  if (!found.status) {
    (void)io.err.Write(fmt::format("Error: {}\nRun '{} --help' for usage.\n",
                                   found.status.error().Message(), cmd.CommandPath()));
    return found.status;
  }
  RunResult result = RunCommand(cmd, found.rest);
  switch (result.outcome) {
    case Outcome::kDone:
      return {};
    case Outcome::kShowHelp:
      // Help goes to the output stream, and a failed write there does not change the returned
      // status.
      ShowHelp(cmd);
      return {};
    case Outcome::kFailed:
      break;
  }
  (void)io.err.Write(fmt::format("Error: {}\n{}\n", result.error.Message(), UsageText(cmd)));
  return Fail(std::move(result.error));
}

}  // namespace veltrane::cli
