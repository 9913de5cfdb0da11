#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/command.h"

namespace veltrane::cli {

// Access to the run state that the parser keeps on each command.
class Runner {
 public:
  static void SetCalledAs(Command& cmd, std::string word) { cmd.called_as_ = std::move(word); }
  static bool& HelpRequested(Command& cmd) { return cmd.help_requested_; }
  static const IoStreams*& Io(Command& root) { return root.io_; }
  static void RemoveCommand(Command& parent, const Command& child);
};

// `piece`, a view into the command-line word `word`, as the root's show_word lets a message
// show it.
std::string ShowWord(Command& cmd, std::string_view word, std::string_view piece);
inline std::string ShowWord(Command& cmd, std::string_view word) {
  return ShowWord(cmd, word, word);
}

// The options a command accepts: its own, its own persistent ones, then those its
// parents pass down (the nearest definition of a name wins).
std::vector<Flag*> AllFlags(Command& cmd);
// Its own and its own persistent options, sorted by name.
std::vector<Flag*> LocalFlags(Command& cmd);
// Persistent options of its parents that it does not define itself, sorted by name.
std::vector<Flag*> InheritedFlags(Command& cmd);
Flag* FindFlag(const std::vector<Flag*>& flags, std::string_view name);
Flag* FindShorthand(const std::vector<Flag*>& flags, char shorthand);
void AddHelpFlag(Command& cmd);

// Applies the options among `args` and returns the positional arguments.
Result<std::vector<std::string>> ParseFlags(Command& cmd, const std::vector<std::string>& args);

struct Lookup {
  Command* command;
  std::vector<std::string> rest;  // the words left for option parsing
  Status status;
};
Lookup Find(Command& root, const std::vector<std::string>& args);

bool Runnable(const Command& cmd);
bool IsListed(const Command& cmd);
bool HasListedSubcommands(const Command& cmd);
std::vector<const Command*> SortedCommands(const Command& cmd);

std::string UsageText(Command& cmd);
std::string HelpText(Command& cmd);
// Writes the help of `cmd` to the output stream; a failed write is reported on the error
// stream and is no error of the run.
void ShowHelp(Command& cmd);

void AddHelpCommand(Command& root);
void AddCompletionCommands(Command& root);
std::unique_ptr<Command> NewCompletionRequestCommand();

}  // namespace veltrane::cli
