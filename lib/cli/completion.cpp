/*
 * Builds the shell completion support for a command tree: a "completion" group whose bash, zsh,
 * fish and powershell subcommands print a script, and a hidden request command that those scripts
 * run on each completion attempt. A script passes the words typed so far plus the word under the
 * cursor. AnswerRequest hands them to Complete, which resolves the subcommand from the root, uses
 * ScanWords to learn what the remaining words leave open, and picks flag names, subcommand names
 * or nothing. The reply is one choice per line, with an optional tab and description, and then a
 * final ":N" directive line that every script parses. Fill writes the program name, an
 * identifier-safe form of it and the request command name into the scripts and help texts.
 */
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/cli/command.h"
#include "lib/cli/internal.h"

namespace veltrane::cli {
namespace {

// Fill picks which of these two names a script calls; the NoDesc one is only an alias of the
// request command, and AnswerRequest tells the two apart through CalledAs.
constexpr std::string_view kRequestCommand = "__complete";
constexpr std::string_view kRequestCommandNoDesc = "__completeNoDesc";

// The number after the colon on the last line of a completion answer is a set of bits
// that tells the script how to go on:
//   1  the words do not form a command line of this tree: offer nothing;
//   4  the choices are the whole answer: offer no file names when none of them fits.
// With neither bit the shell may fall back to its own file-name completion when there is
// no choice.
constexpr int kDirectiveError = 1;
constexpr int kDirectiveNoFileFallback = 4;

// One reply line; the description follows a tab and is dropped when it is empty or when
// descriptions are off.
struct Choice {
  std::string value;
  std::string description;
};

// A directive of 0 with no choices lets the shell offer file names.
struct Answer {
  std::vector<Choice> choices;
  int directive = 0;
};

// What the words before the current one leave open for it.
struct Scan {
  // Counts words that are neither options nor option values; once "--" is seen every later word
  // counts here.
  std::size_t positional = 0;
  bool after_dash_dash = false;
  bool value_pending = false;  // the last word is an option waiting for its value
};

// Walks the words after the resolved command and skips each value that an option takes from the
// next word, so flag values are not counted as positionals.
Scan ScanWords(const std::vector<std::string>& words, const std::vector<Flag*>& flags) {
  Scan scan;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    bool last = i + 1 == words.size();
    // A lone "-" is shorter than two characters, so it counts as a positional, like any word not
    // starting with '-'.
    if (scan.after_dash_dash || word.size() < 2 || word[0] != '-') {
      ++scan.positional;
    } else if (word == "--") {
      scan.after_dash_dash = true;
    } else if (word[1] == '-') {
      Flag* flag = FindFlag(flags, std::string_view(word).substr(2));
      // A known non-bool long option consumes the following word; if the option is the last word,
      // its value is the word being completed.
      if (flag != nullptr && !flag->is_bool) {
        if (last) scan.value_pending = true;
        ++i;
      }
    } else {
      // A short cluster such as "-vo", with v bool and o not: v continues, o ends the word, so the
      // next word is o's value; in "-ofile" o is not last, so "file" is its value and nothing more
      // is consumed.
      for (std::size_t k = 1; k < word.size(); ++k) {
        Flag* flag = FindShorthand(flags, word[k]);
        // Stops at an unknown letter or at "x=" because the rest of the word is then a value, not
        // more flags.
        if (flag == nullptr || (k + 1 < word.size() && word[k + 1] == '=')) break;
        if (flag->is_bool) continue;
        if (k + 1 == word.size()) {
          if (last) scan.value_pending = true;
          ++i;
        }
        break;
      }
    }
  }
  return scan;
}

// Keeps only the first line and turns tabs into spaces, because a tab in a reply line marks where
// the description starts; with no newline, find gives npos and the whole text is kept.
std::string OneLine(std::string_view s) {
  std::string line(s.substr(0, s.find('\n')));
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  return line;
}

// Works out the choices for the word under the cursor, given the words before it; an unresolvable
// command line gets the error directive and no choices.
Answer Complete(Command& root, const std::vector<std::string>& before, const std::string& current) {
  Lookup found = Find(root, before);
  if (!found.status) return {{}, kDirectiveError};
  Command& cmd = *found.command;
  // Runs before the flags are gathered, so whatever it adds to cmd is scanned and offered along
  // with the rest.
  AddHelpFlag(cmd);
  std::vector<Flag*> flags = AllFlags(cmd);
  Scan scan = ScanWords(found.rest, flags);
  // The current word is an option's value, so the empty answer (directive 0) leaves it to the
  // shell's file names.
  if (scan.value_pending) return {};

  // Flag and subcommand answers are complete in themselves, so the shell must not fall back to
  // files.
  Answer answer{{}, kDirectiveNoFileFallback};
  if (!scan.after_dash_dash && current.starts_with("-")) {
    // In "--name=" the current word is already the value part, so no flag names are offered.
    if (current.starts_with("--") && current.find('=') != std::string::npos) return {};
    std::vector<Flag*> sorted = LocalFlags(cmd);
    for (Flag* flag : InheritedFlags(cmd)) sorted.push_back(flag);
    std::ranges::sort(sorted, [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* flag : sorted) {
      std::string long_form = "--" + flag->name;
      // Prefix match: "-" or "--v" both match "--verbose".
      if (long_form.starts_with(current))
        answer.choices.push_back({long_form, OneLine(flag->help)});
      // Short forms are offered only for a bare "-", since "-x" plus more letters would be a
      // cluster or value.
      if (current == "-" && flag->shorthand != 0) {
        answer.choices.push_back({std::string("-") + flag->shorthand, OneLine(flag->help)});
      }
    }
    return answer;
  }
  // Subcommand names fit only the first positional slot.
  if (scan.positional == 0 && HasListedSubcommands(cmd)) {
    for (const Command* child : SortedCommands(cmd)) {
      if (IsListed(*child) && child->Name().starts_with(current)) {
        answer.choices.push_back({child->Name(), OneLine(child->short_text)});
      }
    }
    return answer;
  }
  // A later positional slot: no choices and directive 0, so the shell may complete file names.
  return {};
}

// MinimumNArgs(1) guarantees args is not empty, so the last element is the current word (possibly
// empty) and the rest are the words before it, resolved from the root.
Status AnswerRequest(Command& cmd, const std::vector<std::string>& args) {
  bool descriptions = cmd.CalledAs() != kRequestCommandNoDesc;
  std::vector<std::string> before(args.begin(), args.end() - 1);
  Answer answer = Complete(cmd.Root(), before, args.back());
  std::string out;
  for (const Choice& choice : answer.choices) {
    out += choice.value;
    // For a flag "verbose" with help "Print more" the reply is "--verbose\tPrint more\n:4\n".
    if (descriptions && !choice.description.empty()) out += "\t" + choice.description;
    out += '\n';
  }
  out += fmt::format(":{}\n", answer.directive);
  // The summary on the error stream is discarded by every script, and a failure to write it is
  // ignored.
  if (Status written = cmd.Out().Write(out); !written) return written;
  (void)cmd.Err().Write(fmt::format("Completion ended with directive {} after {} choice(s)\n",
                                    answer.directive, answer.choices.size()));
  return {};
}

// Scripts name the program as the user typed it, so a program started by a path completes
// too; only the registration uses the root's name.
std::string Fill(std::string_view script, const Command& root, bool descriptions) {
  std::string name = root.Name();
  std::string ident;
  for (char c : name) {
    // Letters and digits are kept and anything else becomes '_', so "my-tool" gives the shell
    // function identifier "my_tool".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    ident += plain ? c : '_';
  }
  std::pair<std::string_view, std::string> fields[] = {
      {"@NAME@", name},
      {"@IDENT@", ident},
      {"@REQUEST@", std::string(descriptions ? kRequestCommand : kRequestCommandNoDesc)},
  };
  std::string out(script);
  for (const auto& [key, value] : fields) {
    for (std::size_t at = out.find(key); at != std::string::npos;
         at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  }
  return out;
}

// Asks the program with every word between the program and the cursor plus the current word; bit 1
// or 4 turns off the default file completion set by "complete -o default", a single choice is
// inserted as is, and several are padded to the widest name with their descriptions in
// parentheses.
constexpr std::string_view kBashScript = R"script(# bash completion for @NAME@
# Load it with: source <(@NAME@ completion bash)

__@IDENT@_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    COMPREPLY=()

    local -a lines
    mapfile -t lines < <("${words[0]}" @REQUEST@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null)
    local count=${#lines[@]}
    if (( count == 0 )) || [[ ${lines[count-1]} != :* ]]; then
        return 0
    fi
    local directive=${lines[count-1]#:}
    unset 'lines[count-1]'
    if (( directive & 5 )); then
        compopt +o default 2>/dev/null
    fi
    if (( directive & 1 )); then
        return 0
    fi

    local -a names=() notes=()
    local line width=0
    for line in "${lines[@]}"; do
        names+=("${line%%$'\t'*}")
        if [[ $line == *$'\t'* ]]; then
            notes+=("${line#*$'\t'}")
        else
            notes+=("")
        fi
        if (( ${#names[-1]} > width )); then
            width=${#names[-1]}
        fi
    done

    # A lone choice is inserted; several are listed, with their descriptions.
    if (( ${#names[@]} == 1 )); then
        COMPREPLY=("${names[0]}")
        return 0
    fi
    local i entry
    for i in "${!names[@]}"; do
        if [[ -n ${notes[i]} ]]; then
            printf -v entry '%-*s  (%s)' "$width" "${names[i]}" "${notes[i]}"
            COMPREPLY+=("$entry")
        else
            COMPREPLY+=("${names[i]}")
        fi
    done
    return 0
}

complete -o default -F __@IDENT@_complete @NAME@
)script";

// Strips shell quoting from the words before passing them on, rejects replies whose last line is
// not ":" plus digits, shows descriptions after " -- ", and calls _files only when there is no
// choice and bit 4 is clear.
constexpr std::string_view kZshScript = R"script(#compdef @NAME@
# zsh completion for @NAME@
# Load it with: source <(@NAME@ completion zsh)

_@NAME@() {
    local -a lines names shown
    local line directive
    lines=("${(@f)$("${(Q)words[1]}" @REQUEST@ "${(@Q)words[2,CURRENT-1]}" "${(Q)words[CURRENT]}" 2>/dev/null)}")
    directive=${lines[-1]}
    [[ $directive == :<-> ]] || return 1
    directive=${directive#:}
    lines=("${(@)lines[1,-2]}")
    (( directive & 1 )) && return 1

    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        names+=("${line%%$'\t'*}")
        if [[ $line == *$'\t'* ]]; then
            shown+=("${line%%$'\t'*}  -- ${line#*$'\t'}")
        else
            shown+=("$line")
        fi
    done

    if (( ${#names} )); then
        compadd -l -d shown -a names
    elif (( ! (directive & 4) )); then
        _files
    else
        return 1
    fi
}

# Run as an autoloaded completion function, or register when sourced.
if [[ ${funcstack[1]} == _@NAME@ ]]; then
    _@NAME@ "$@"
else
    compdef _@NAME@ @NAME@
fi
)script";

// Caches the reply in globals keyed by the command line up to the cursor, so the choices entry and
// the file-fallback condition run the program once per line; existing completions for the name are
// erased first.
constexpr std::string_view kFishScript = R"script(# fish completion for @NAME@
# Load it with: @NAME@ completion fish | source

# Both completion entries below ask for the same command line; ask the program once.
function __@IDENT@_answer
    set -l line (commandline -cp)
    if not set -q __@IDENT@_line; or test "$__@IDENT@_line" != "$line"
        set -g __@IDENT@_line $line
        set -l words (commandline -opc)
        set -l current (commandline -ct)
        set -g __@IDENT@_reply ($words[1] @REQUEST@ $words[2..-1] "$current" 2>/dev/null)
    end
    for reply_line in $__@IDENT@_reply
        echo $reply_line
    end
end

function __@IDENT@_choices
    set -l reply (__@IDENT@_answer)
    set -q reply[1]; or return
    string match -q -r '^:[0-9]+$' -- $reply[-1]; or return
    set -e reply[-1]
    for choice in $reply
        echo $choice
    end
end

# File names only when the program left that open: no choice and directive 0.
function __@IDENT@_file_fallback
    set -l reply (__@IDENT@_answer)
    test (count $reply) -eq 1; and test "$reply[1]" = ":0"
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@IDENT@_choices)'
complete -c @NAME@ -n __@IDENT@_file_fallback -F
)script";

// Keeps only the elements before the cursor; an empty current word is appended explicitly so that
// the program still gets its last argument, and a choice without a description shows its name as
// the tooltip.
constexpr std::string_view kPowerShellScript = R"script(# powershell completion for @NAME@
# Load it with: @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $elements = @($CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition })
    $program = $elements[0].Extent.Text
    $words = @($elements | Select-Object -Skip 1 | ForEach-Object { $_.Extent.Text })
    if ($WordToComplete -eq '') {
        # Older PowerShell drops empty arguments to native programs; quote it for them.
        if ($PSVersionTable.PSVersion -ge [version]'7.3' -and $PSNativeCommandArgumentPassing -ne 'Legacy') {
            $words += ''
        } else {
            $words += '""'
        }
    }

    $reply = @(& $program @REQUEST@ @words 2>$null)
    if ($reply.Count -eq 0 -or -not ($reply[-1] -match '^:(\d+)$')) { return }
    $directive = [int]$Matches[1]
    if ($directive -band 1) { return }

    $choices = if ($reply.Count -gt 1) { $reply[0..($reply.Count - 2)] } else { @() }
    foreach ($line in $choices) {
        if ($line -eq '') { continue }
        $name, $description = $line -split "`t", 2
        if (-not $description) { $description = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
    }
}
)script";

// These help texts become each script command's long help, with @NAME@ filled in.
constexpr std::string_view kBashHelp = R"(Generate the autocompletion script for bash.

The script needs the bash-completion package; install it with your system's
package manager if it is missing.

Load completion into the current shell:

	source <(@NAME@ completion bash)

Load it into every new shell by storing the script once.

On Linux:

	@NAME@ completion bash > /etc/bash_completion.d/@NAME@

On macOS:

	@NAME@ completion bash > $(brew --prefix)/etc/bash_completion.d/@NAME@

A shell started after that has the completion.
)";

constexpr std::string_view kZshHelp = R"(Generate the autocompletion script for zsh.

Completion must be enabled in zsh first; if it is not, enable it for every new
shell with:

	echo "autoload -U compinit; compinit" >> ~/.zshrc

Load completion into the current shell:

	source <(@NAME@ completion zsh)

Load it into every new shell by storing the script once.

On Linux:

	@NAME@ completion zsh > "${fpath[1]}/_@NAME@"

On macOS:

	@NAME@ completion zsh > $(brew --prefix)/share/zsh/site-functions/_@NAME@

A shell started after that has the completion.
)";

constexpr std::string_view kFishHelp = R"(Generate the autocompletion script for fish.

Load completion into the current shell:

	@NAME@ completion fish | source

Load it into every new shell by storing the script once in your fish
configuration:

	@NAME@ completion fish > ~/.config/fish/completions/@NAME@.fish

A shell started after that has the completion.
)";

constexpr std::string_view kPowerShellHelp = R"(Generate the autocompletion script for powershell.

Load completion into the current shell:

	@NAME@ completion powershell | Out-String | Invoke-Expression

Load it into every new shell by adding the output of the command above to your
PowerShell profile.
)";

// The bool behind --no-descriptions is held by a shared_ptr that the run lambda copies, so it
// outlives this function and still holds the parsed value when run is called. The root's name is
// filled into the script at run time, while the help uses the root passed here.
std::unique_ptr<Command> NewScriptCommand(const Command& root, std::string shell,
                                          std::string_view help, std::string_view script) {
  auto cmd = std::make_unique<Command>(shell);
  cmd->short_text = "Generate the autocompletion script for " + shell;
  cmd->long_text = Fill(help, root, true);
  cmd->args = NoArgs();
  auto no_descriptions = std::make_shared<bool>(false);
  cmd->Flags().AddBool(*no_descriptions, "no-descriptions", false,
                       "disable completion descriptions");
  cmd->run = [no_descriptions, script](Command& self, const std::vector<std::string>&) -> Status {
    return self.Out().Write(Fill(script, self.Root(), !*no_descriptions));
  };
  return cmd;
}

}  // namespace

// Adds a "completion" group to root with one script-printing subcommand per shell.
void AddCompletionCommands(Command& root) {
  auto completion = std::make_unique<Command>("completion");
  completion->short_text = "Generate the autocompletion script for the specified shell";
  completion->long_text = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n",
      root.Name());
  Command& bash = completion->AddCommand(NewScriptCommand(root, "bash", kBashHelp, kBashScript));
  bash.disable_flags_in_use_line = true;
  completion->AddCommand(NewScriptCommand(root, "zsh", kZshHelp, kZshScript));
  completion->AddCommand(NewScriptCommand(root, "fish", kFishHelp, kFishScript));
  completion->AddCommand(NewScriptCommand(root, "powershell", kPowerShellHelp, kPowerShellScript));
  root.AddCommand(std::move(completion));
}

// Flag parsing is off so the typed words, dashes included, reach AnswerRequest unparsed; hidden
// keeps it out of listings; MinimumNArgs(1) ensures the current word is present.
std::unique_ptr<Command> NewCompletionRequestCommand() {
  auto cmd = std::make_unique<Command>(std::string(kRequestCommand) + " [command-line]");
  cmd->aliases = {std::string(kRequestCommandNoDesc)};
  cmd->short_text = "Request shell completion choices for the specified command-line";
  cmd->hidden = true;
  cmd->disable_flag_parsing = true;
  cmd->disable_flags_in_use_line = true;
  cmd->args = MinimumNArgs(1);
  cmd->run = AnswerRequest;
  return cmd;
}

}  // namespace veltrane::cli
