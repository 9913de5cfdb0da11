#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/writer.h"

namespace veltrane::cli {

class Command;

// Command bodies, argument validators and hooks that can fail.
using Action = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
// Hooks that cannot fail.
using Callback = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

// An option. Parsing writes its value straight into the caller's variable.
struct Flag {
  std::string name;
  char shorthand = 0;  // 0: no one-letter form
  std::string help;
  bool is_bool = false;
  std::string* string_target = nullptr;
  bool* bool_target = nullptr;
  std::string default_value;  // as text, for the help line
  bool changed = false;       // set by parsing
};

class FlagSet {
 public:
  // The variable receives the default at once and every parsed value later.
  Flag& AddString(std::string& target, std::string name, std::string default_value,
                  std::string help, char shorthand = 0);
  Flag& AddBool(bool& target, std::string name, bool default_value, std::string help,
                char shorthand = 0);

  Flag* Find(std::string_view name) const;
  Flag* FindShorthand(char shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  explicit Command(std::string use_words = "") : use(std::move(use_words)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The first word is the command's name; the rest shows only in the usage line.
  std::string use;
  std::string short_text;
  std::string long_text;
  std::vector<std::string> aliases;
  bool hidden = false;
  // Every word after the command's name goes to the body as an argument.
  bool disable_flag_parsing = false;
  // Keeps " [flags]" out of the usage line.
  bool disable_flags_in_use_line = false;
  // How a message shows a command-line word, or the `count` bytes of it from `pos`: what a
  // word hides may show only in the whole of it. The root's is used; without one the bytes
  // show as they are.
  std::function<std::string(std::string_view word, std::size_t pos, std::size_t count)> show_word;

  // Checks the positional arguments; without one any arguments are accepted.
  Action args;
  // The body; a command without one shows its help when run.
  Action run;
  // The nearest of these along the path to the root runs before the body; at each
  // command the one that can fail is preferred.
  Action persistent_pre_run;
  Callback persistent_pre_run_infallible;
  // The same after a successful body.
  Action persistent_post_run_fallible;
  Callback persistent_post_run;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }

  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  Command* Parent() const { return parent_; }
  Command& Root();

  std::string Name() const;
  // Names from the root down to this command, separated by single spaces.
  std::string CommandPath() const;
  // The word that selected this command in the current run (its name or an alias).
  const std::string& CalledAs() const { return called_as_; }

  // The streams of the run in progress (standard output and error outside a run).
  Writer& Out();
  Writer& Err();

 private:
  friend class Runner;

  FlagSet flags_;
  FlagSet persistent_flags_;
  std::vector<std::unique_ptr<Command>> commands_;
  Command* parent_ = nullptr;
  std::string called_as_;
  bool help_requested_ = false;
  const IoStreams* io_ = nullptr;  // set on the root for the length of a run
};

// Validators.
Action NoArgs();
Action ExactArgs(int n);
Action MinimumNArgs(int n);

// Runs a whole command line (the words after the program's name) through the tree:
// finds the command, parses options, shows help or runs validator, hooks and body,
// and reports any error on io.err before returning it.
Status Execute(Command& root, std::vector<std::string> args, IoStreams io);

}  // namespace veltrane::cli
