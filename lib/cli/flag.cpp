/*
 * Defines options and applies them to a command. FlagSet owns Flag records that point at caller
 * variables: each variable is set to its default at registration and overwritten when parsing
 * meets the option. AllFlags, LocalFlags and InheritedFlags gather the options a command sees from
 * its own sets and its parents' persistent sets, keeping the nearest definition of each name.
 * ParseFlags walks the words in order, stores values through SetValue and returns the words that
 * are not options. The first error stops parsing, and options applied before it stay set.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "lib/cli/command.h"
#include "lib/cli/internal.h"
#include "lib/text/text.h"

namespace veltrane::cli {
namespace {

// Only these twelve spellings are accepted; "yes" or "TRue" yields nullopt and so an invalid
// boolean value error.
std::optional<bool> ParseBool(std::string_view value) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == off) return false;
  }
  return std::nullopt;
}

// The option as its help line writes it.
std::string DisplayName(const Flag& flag) {
  // A shorthand of 0 means the option has no one-letter form.
  if (flag.shorthand != 0) return fmt::format("-{}, --{}", flag.shorthand, flag.name);
  return fmt::format("--{}", flag.name);
}

// `value` is a view into `word`, the command-line word it was cut from.
Status SetValue(Command& cmd, Flag& flag, std::string_view word, std::string_view value) {
  // A boolean's text must parse, while any string is stored as it is, the empty one included.
  // changed is set only after a successful store.
  if (flag.is_bool) {
    std::optional<bool> parsed = ParseBool(value);
    if (!parsed) {
      return Fail(fmt::format("invalid argument {} for {} flag: invalid boolean value",
                              text::Quote(ShowWord(cmd, word, value)),
                              text::Quote(DisplayName(flag))));
    }
    *flag.bool_target = *parsed;
  } else {
    *flag.string_target = std::string(value);
  }
  flag.changed = true;
  return {};
}

// The one-letter option at the front of `letters`, a view into `word`, named as the user
// typed it.
std::string QuoteLetter(Command& cmd, std::string_view word, std::string_view letters) {
  // The first letter is decoded as a whole character, so a multi-byte letter is quoted complete
  // rather than by its first byte.
  const text::Decoded letter = text::DecodeRune(letters);
  const std::string_view typed = letters.substr(0, letter.size);
  std::string shown = ShowWord(cmd, word, typed);
  // When ShowWord leaves the text as it is, the text is quoted as a single character; otherwise
  // the shown form is wrapped in single quotes.
  if (shown == typed) return text::QuoteRune(letter.rune);
  return "'" + shown + "'";
}

void SortByName(std::vector<Flag*>& flags) {
  // Compares names byte by byte, so uppercase ASCII names sort before lowercase ones.
  std::ranges::sort(flags, [](const Flag* a, const Flag* b) { return a->name < b->name; });
}

}  // namespace

Flag& FlagSet::AddString(std::string& target, std::string name, std::string default_value,
                         std::string help, char shorthand) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->help = std::move(help);
  flag->string_target = &target;
  // Copied before the move below so that help can still show the default.
  flag->default_value = default_value;
  // Registration resets the caller's variable to the default, overwriting whatever it held.
  target = std::move(default_value);
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::AddBool(bool& target, std::string name, bool default_value, std::string help,
                       char shorthand) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->help = std::move(help);
  flag->is_bool = true;
  flag->bool_target = &target;
  // Kept as text so that help output can compare it with "false".
  flag->default_value = default_value ? "true" : "false";
  target = default_value;
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::FindShorthand(char shorthand) const {
  for (const auto& flag : flags_) {
    // A zero argument never matches, so FindShorthand(0) never returns an option that lacks a
    // shorthand.
    if (shorthand != 0 && flag->shorthand == shorthand) return flag.get();
  }
  return nullptr;
}

Flag* FindFlag(const std::vector<Flag*>& flags, std::string_view name) {
  for (Flag* flag : flags) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

Flag* FindShorthand(const std::vector<Flag*>& flags, char shorthand) {
  for (Flag* flag : flags) {
    if (shorthand != 0 && flag->shorthand == shorthand) return flag;
  }
  return nullptr;
}

std::vector<Flag*> AllFlags(Command& cmd) {
  std::vector<Flag*> all;
  auto add = [&all](const FlagSet& set) {
    for (const auto& flag : set.All()) {
      // The first definition met wins. The command's own sets are added before its parents', so a
      // nearer option shadows an ancestor's option of the same name.
      if (FindFlag(all, flag->name) == nullptr) all.push_back(flag.get());
    }
  };
  add(cmd.Flags());
  add(cmd.PersistentFlags());
  // Only persistent options pass down from parents; a parent's plain Flags() never reach its
  // children.
  for (Command* p = cmd.Parent(); p != nullptr; p = p->Parent()) add(p->PersistentFlags());
  return all;
}

std::vector<Flag*> LocalFlags(Command& cmd) {
  std::vector<Flag*> local;
  for (const FlagSet* set : {&cmd.Flags(), &cmd.PersistentFlags()}) {
    for (const auto& flag : set->All()) {
      if (FindFlag(local, flag->name) == nullptr) local.push_back(flag.get());
    }
  }
  SortByName(local);
  return local;
}

std::vector<Flag*> InheritedFlags(Command& cmd) {
  std::vector<Flag*> local = LocalFlags(cmd);
  std::vector<Flag*> inherited;
  for (Command* p = cmd.Parent(); p != nullptr; p = p->Parent()) {
    for (const auto& flag : p->PersistentFlags().All()) {
      // An ancestor's option is left out when the command defines that name itself or a nearer
      // ancestor has already supplied it.
      if (FindFlag(local, flag->name) == nullptr && FindFlag(inherited, flag->name) == nullptr) {
        inherited.push_back(flag.get());
      }
    }
  }
  SortByName(inherited);
  return inherited;
}

void AddHelpFlag(Command& cmd) {
  std::vector<Flag*> all = AllFlags(cmd);
  // Skipped when any visible option already takes the name help, an inherited one included.
  if (FindFlag(all, "help") != nullptr) return;
  std::string name = cmd.Name();
  // Help takes -h only when no visible option claims it; otherwise it gets no shorthand.
  char shorthand = FindShorthand(all, 'h') == nullptr ? 'h' : 0;
  // The target is run state kept on each command, so every command tracks its own help request.
  cmd.Flags().AddBool(Runner::HelpRequested(cmd), "help", false,
                      "help for " + (name.empty() ? std::string("this command") : name), shorthand);
}

Result<std::vector<std::string>> ParseFlags(Command& cmd, const std::vector<std::string>& args) {
  std::vector<Flag*> flags = AllFlags(cmd);
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Empty words and a lone "-" are positional.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    // Every word after "--" is positional even if it starts with a dash; the "--" itself is
    // dropped.
    if (word == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (word[1] == '-') {
      std::string_view spec = std::string_view(word).substr(2);
      // spec is never empty here because a bare "--" was handled above. Words such as "---x" and
      // "--=x" are rejected.
      if (spec[0] == '-' || spec[0] == '=') return Fail("bad flag syntax: " + ShowWord(cmd, word));
      // Splits at the first '=', so --dsn=a=b gives the name dsn and the value a=b.
      std::size_t eq = spec.find('=');
      std::string_view name = spec.substr(0, eq);
      Flag* flag = FindFlag(flags, name);
      if (flag == nullptr) {
        return Fail(fmt::format("unknown flag: --{}", ShowWord(cmd, word, name)));
      }
      // The value and the word it is cut from; a boolean's implied value is a word of its own.
      std::string_view value;
      std::string_view source = word;
      if (eq != std::string_view::npos) {
        value = spec.substr(eq + 1);
      } else if (flag->is_bool) {
        // A boolean without '=' never takes the next word, so in "--verbose false" the word false
        // stays positional.
        source = value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, so "--dsn --help" stores "--help" as the
        // dsn.
        source = value = args[++i];
      } else {
        return Fail("flag needs an argument: " + ShowWord(cmd, word));
      }
      if (Status set = SetValue(cmd, *flag, source, value); !set) {
        return std::unexpected(set.error());
      }
      continue;
    }
    // A group of one-letter options; a value ends the group.
    std::string_view letters = std::string_view(word).substr(1);
    while (!letters.empty()) {
      // The shorthand is looked up by a single byte.
      Flag* flag = FindShorthand(flags, letters[0]);
      if (flag == nullptr) {
        return Fail(fmt::format("unknown shorthand flag: {} in -{}",
                                QuoteLetter(cmd, word, letters), ShowWord(cmd, word, letters)));
      }
      std::string_view value;
      std::string_view source = word;
      std::string_view next = letters.substr(1);
      // For "-x=v", x gets v and the group ends.
      if (letters.size() > 1 && letters[1] == '=') {
        value = letters.substr(2);
        next = {};
      } else if (flag->is_bool) {
        source = value = "true";
      } else if (letters.size() > 1) {
        // A value option takes the rest of the group, so "-dfoo" sets d to foo.
        value = letters.substr(1);
        next = {};
      } else if (i + 1 < args.size()) {
        // A value option at the end of its group takes the next word.
        source = value = args[++i];
      } else {
        return Fail(fmt::format("flag needs an argument: {} in -{}",
                                QuoteLetter(cmd, word, letters), ShowWord(cmd, word, letters)));
      }
      if (Status set = SetValue(cmd, *flag, source, value); !set) {
        return std::unexpected(set.error());
      }
      letters = next;
    }
  }
  return positional;
}

}  // namespace veltrane::cli
