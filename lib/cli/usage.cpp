/*
 * Builds help and usage text. HelpText puts the command's long or else short description before
 * UsageText, which lists the use lines, aliases, shown subcommands, the command's own options and
 * those inherited from its parents. IsListed and HasListedSubcommands call each other to decide
 * which subcommands are shown: a command is shown when it can run or has a shown descendant,
 * unless it is hidden. ShowHelp writes the result to the command's output stream.
 */
#include <fmt/format.h>

#include <algorithm>

#include "lib/cli/command.h"
#include "lib/cli/internal.h"
#include "lib/text/text.h"

namespace veltrane::cli {
namespace {

// Subcommand names are padded to at least this width, so short names still line up.
constexpr std::size_t kMinNamePadding = 11;

std::string_view TrimTrailingSpace(std::string_view s) {
  // Drops the last newline of a section so that the separators UsageText adds control the spacing.
  std::size_t end = s.find_last_not_of(" \t\n\v\f\r");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// Counts decoded characters rather than bytes, so names with multi-byte characters pad correctly.
std::size_t Width(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(text::DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string UseLine(Command& cmd) {
  // The root uses its use text as written; a child's use text is prefixed with its parent's
  // command path.
  std::string line =
      cmd.Parent() == nullptr ? cmd.use : cmd.Parent()->CommandPath() + " " + cmd.use;
  // " [flags]" is added only when some option is visible and the use text does not already contain
  // it.
  if (!cmd.disable_flags_in_use_line && !AllFlags(cmd).empty() &&
      line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

// One line per option, help texts aligned three columns past the longest left part.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const Flag* flag : flags) {
    // Options without a shorthand are indented so that their --name lines up with those that have
    // one.
    std::string left = flag->shorthand != 0
                           ? fmt::format("  -{}, --{}", flag->shorthand, flag->name)
                           : fmt::format("      --{}", flag->name);
    if (!flag->is_bool) left += " string";
    std::string help = flag->help;
    // A default is shown only when it is not the zero value: for a boolean when it is not false,
    // for a string when it is not empty.
    if (flag->is_bool ? flag->default_value != "false" : !flag->default_value.empty()) {
      help += flag->is_bool ? fmt::format(" (default {})", flag->default_value)
                            : fmt::format(" (default {})", text::Quote(flag->default_value));
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(help));
  }
  std::string out;
  for (const auto& [left, help] : lines) {
    out += left;
    // For example, with a widest left part of 20 and this one at 12, 11 spaces follow.
    out.append(width - left.size() + 3, ' ');
    out += help;
    out += '\n';
  }
  return out;
}

}  // namespace

bool Runnable(const Command& cmd) { return static_cast<bool>(cmd.run); }

bool IsListed(const Command& cmd) {
  // A child named help is always listed, even when hidden or not runnable; a root named help gets
  // no such exception.
  if (cmd.Parent() != nullptr && cmd.Name() == "help") return true;
  if (cmd.hidden) return false;
  // A group that cannot run is listed only if one of its descendants is.
  return Runnable(cmd) || HasListedSubcommands(cmd);
}

bool HasListedSubcommands(const Command& cmd) {
  return std::ranges::any_of(cmd.Commands(), [](const auto& c) { return IsListed(*c); });
}

std::vector<const Command*> SortedCommands(const Command& cmd) {
  std::vector<const Command*> sorted;
  for (const auto& c : cmd.Commands()) sorted.push_back(c.get());
  // A stable sort keeps children with equal names in the order they were added.
  std::ranges::stable_sort(
      sorted, [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return sorted;
}

std::string UsageText(Command& cmd) {
  bool listed = HasListedSubcommands(cmd);
  std::string out = "Usage:";
  if (Runnable(cmd)) out += "\n  " + UseLine(cmd);
  // A command that runs and also has listed children gets both lines.
  if (listed) out += "\n  " + cmd.CommandPath() + " [command]";
  if (!cmd.aliases.empty()) {
    out += "\n\nAliases:\n  " + cmd.Name();
    for (const std::string& alias : cmd.aliases) out += ", " + alias;
  }
  if (listed) {
    std::size_t padding = kMinNamePadding;
    // The padding is measured over all children, unlisted ones included.
    for (const auto& c : cmd.Commands()) padding = std::max(padding, Width(c->Name()));
    out += "\n\nAvailable Commands:";
    for (const Command* c : SortedCommands(cmd)) {
      if (!IsListed(*c)) continue;
      std::string name = c->Name();
      // For example, with padding 11 the name help gets 7 spaces, then one more before the short
      // text.
      out += "\n  " + name + std::string(padding - Width(name), ' ') + " " + c->short_text;
    }
  }
  if (std::vector<Flag*> local = LocalFlags(cmd); !local.empty()) {
    out += "\n\nFlags:\n";
    out += TrimTrailingSpace(FlagUsages(local));
  }
  if (std::vector<Flag*> inherited = InheritedFlags(cmd); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n";
    out += TrimTrailingSpace(FlagUsages(inherited));
  }
  if (listed) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       cmd.CommandPath());
  }
  out += '\n';
  return out;
}

std::string HelpText(Command& cmd) {
  std::string out;
  const std::string& about = cmd.long_text.empty() ? cmd.short_text : cmd.long_text;
  if (!about.empty()) {
    out += TrimTrailingSpace(about);
    out += "\n\n";
  }
  // A command that neither runs nor has children gets only its description.
  if (Runnable(cmd) || !cmd.Commands().empty()) out += UsageText(cmd);
  return out;
}

void ShowHelp(Command& cmd) {
  // ShowHelp returns nothing, so a failed write is only reported on the error stream.
  if (Status written = cmd.Out().Write(HelpText(cmd)); !written) {
    (void)cmd.Err().Write(written.error().Message() + "\n");
  }
}

}  // namespace veltrane::cli
