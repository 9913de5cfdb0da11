#include <fmt/format.h>

#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "lib/cli/internal.h"
#include "lib/text/text.h"

namespace veltrane::cli {
namespace {

// Whether the option word takes the next word as its value. Only options the command
// knows as boolean stand alone; anything else, the unknown included, may take a value.
bool SwallowsNext(const std::string& word, const std::vector<Flag*>& flags) {
  if (word.find('=') != std::string::npos) return false;
  if (word.starts_with("--")) {
    Flag* flag = FindFlag(flags, std::string_view(word).substr(2));
    return flag == nullptr || !flag->is_bool;
  }
  if (word.size() == 2 && word[0] == '-') {
    Flag* flag = FindShorthand(flags, word[1]);
    return flag == nullptr || !flag->is_bool;
  }
  return false;
}

// The words that can name a subcommand: every non-empty word that is neither an option
// nor an option's value, up to the first "--".
std::vector<std::string> CommandWords(const std::vector<std::string>& args, Command& cmd) {
  std::vector<Flag*> flags = AllFlags(cmd);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (SwallowsNext(word, flags)) {
      ++i;
    } else if (!word.empty() && word[0] != '-') {
      words.push_back(word);
    }
  }
  return words;
}

// `args` without the first occurrence of the command word `name`.
std::vector<std::string> WithoutCommandWord(std::vector<std::string> args, const std::string& name,
                                            Command& cmd) {
  std::vector<Flag*> flags = AllFlags(cmd);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (SwallowsNext(word, flags)) {
      ++i;
    } else if (!word.starts_with("-") && word == name) {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return args;
}

Command* FindChild(const Command& cmd, const std::string& word) {
  for (const auto& child : cmd.Commands()) {
    if (child->Name() == word) return child.get();
    for (const std::string& alias : child->aliases) {
      if (alias == word) return child.get();
    }
  }
  return nullptr;
}

std::string Suggestions(const Command& cmd, const std::string& typed) {
  std::string lower_typed = text::ToLower(typed);
  std::string out;
  for (const Command* child : SortedCommands(cmd)) {
    if (!IsListed(*child) || child->Name() == "help") continue;
    std::string lower_name = text::ToLower(child->Name());
    if (text::Levenshtein(lower_typed, lower_name) <= 2 || lower_name.starts_with(lower_typed)) {
      out += fmt::format("\t{}\n", child->Name());
    }
  }
  if (out.empty()) return out;
  return "\n\nDid you mean this?\n" + out;
}

}  // namespace

Lookup Find(Command& root, const std::vector<std::string>& args) {
  Command* cmd = &root;
  std::vector<std::string> rest = args;
  Runner::SetCalledAs(root, root.Name());
  for (;;) {
    std::vector<std::string> words = CommandWords(rest, *cmd);
    if (words.empty()) break;
    Command* child = FindChild(*cmd, words[0]);
    if (child == nullptr) break;
    rest = WithoutCommandWord(std::move(rest), words[0], *cmd);
    Runner::SetCalledAs(*child, words[0]);
    cmd = child;
  }
  // Without a validator, words left over at a root with subcommands can only be a
  // mistyped command.
  if (!cmd->args && !cmd->Commands().empty() && cmd->Parent() == nullptr) {
    std::vector<std::string> words = CommandWords(rest, *cmd);
    if (!words.empty()) {
      return {cmd, rest,
              Fail(fmt::format("unknown command {} for {}{}", text::Quote(ShowWord(*cmd, words[0])),
                               text::Quote(cmd->CommandPath()), Suggestions(*cmd, words[0])))};
    }
  }
  return {cmd, rest, {}};
}

}  // namespace veltrane::cli
