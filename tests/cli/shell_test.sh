#!/usr/bin/env bash
# Loads the completion scripts into real shells and checks what they complete, and checks
# how the parser reports output it cannot write.
# Usage: shell_test.sh bash|zsh|fish|powershell|output <tree program>
set -u

mode=$1
program=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The scripts call the program by the name the user typed; put the tree program there.
ln -s "$program" "$work/veltrane-tools"
export PATH="$work:$PATH"
mkdir "$work/cwd"
touch "$work/cwd/cloudfile"
cd "$work/cwd" || exit 1

passed=0
failed=0
expect() {  # name expected actual
  if [[ "$2" == "$3" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3")
  fi
}

need() {
  if ! command -v "$1" >/dev/null; then
    echo "$1 is not installed" >&2
    exit 1
  fi
}

veltrane-tools completion "$mode" >"$work/script" 2>/dev/null
veltrane-tools completion "$mode" --no-descriptions >"$work/script-nodesc" 2>/dev/null

commands=$'completion\ndb-cleanup\nhelp'
shells=$'bash\nfish\npowershell\nzsh'

case $mode in
bash)
  need bash
  # Sets COMP_* as readline does for a line with the cursor at its end and calls the
  # function that the script registered for the program.
  complete_line() {  # script line [file to source first]
    bash --norc --noprofile -c '
      if [[ -n $3 ]]; then source "$3"; fi
      source "$1"
      read -r -a COMP_WORDS <<<"$2"
      if [[ $2 == *" " ]]; then COMP_WORDS+=(""); fi
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMP_LINE=$2
      COMP_POINT=${#2}
      spec=$(complete -p veltrane-tools) || exit 1
      function=${spec#*-F }
      function=${function%% *}
      "$function" veltrane-tools "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      if ((${#COMPREPLY[@]})); then printf "%s\n" "${COMPREPLY[@]}"; fi
    ' _ "$@"
  }
  preloads=("")
  if [[ -r /usr/share/bash-completion/bash_completion ]]; then
    preloads+=(/usr/share/bash-completion/bash_completion)
  fi
  for preload in "${preloads[@]}"; do
    s=$work/script-nodesc
    expect "commands ($preload)" "$commands" "$(complete_line "$s" "veltrane-tools " "$preload")"
    expect "shells ($preload)" "$shells" "$(complete_line "$s" "veltrane-tools completion " "$preload")"
    expect "prefix ($preload)" "completion" "$(complete_line "$s" "veltrane-tools comp" "$preload")"
    expect "flag ($preload)" "--help" \
      "$(complete_line "$s" "veltrane-tools --dsn x db-cleanup --h" "$preload")"
    expect "unknown command ($preload)" "" "$(complete_line "$s" "veltrane-tools foo " "$preload")"
    expect "descriptions ($preload)" \
      "completion  (Generate the autocompletion script for the specified shell)
db-cleanup
help        (Help about any command)" \
      "$(complete_line "$work/script" "veltrane-tools " "$preload")"
    expect "lone choice without description ($preload)" "db-cleanup" \
      "$(complete_line "$work/script" "veltrane-tools d" "$preload")"
  done
  ;;
zsh)
  need zsh
  # compadd stands in for the builtin and shows what the script offers.
  list() {  # script line
    zsh -f -c '
      compdef() { print -r -- "compdef $*"; }
      source "$1"
      compadd() {
        local display_array name_array
        while (($#)); do
          case $1 in
            -d) display_array=$2; shift 2 ;;
            -a) name_array=$2; shift 2 ;;
            *) shift ;;
          esac
        done
        print -rl -- "${(@P)name_array}" "${(@P)display_array}"
      }
      words=("${(@z)2}")
      if [[ $2 == *" " ]]; then words+=(""); fi
      CURRENT=${#words}
      _veltrane-tools
    ' _ "$@"
  }
  expect "commands" "compdef _veltrane-tools veltrane-tools
$commands
completion  -- Generate the autocompletion script for the specified shell
db-cleanup
help  -- Help about any command" "$(list "$work/script" "veltrane-tools ")"
  expect "shells without descriptions" "compdef _veltrane-tools veltrane-tools
$shells
$shells" "$(list "$work/script-nodesc" "veltrane-tools completion ")"
  expect "flags" "compdef _veltrane-tools veltrane-tools
--dsn
--help
--dsn  -- Database connection string
--help  -- help for db-cleanup" "$(list "$work/script" "veltrane-tools db-cleanup --")"

  # A real interactive zsh: Tab runs the script's function as a completion widget and a
  # second key writes the edited line to a file.
  cat >"$work/drive.zsh" <<'ZSH'
zmodload zsh/zpty
work=$1
setup=$2
out=$work/lines-$3
zpty z "zsh -f -i"
drain() { local l; while zpty -r -t z l; do :; done; }
wait_for() {  # file, number of lines
  local i
  for i in {1..200}; do
    drain
    if [[ -f $1 ]] && (($(wc -l <$1) >= $2)); then return 0; fi
    sleep 0.05
  done
  return 1
}
zpty -w z "$setup; zle -C tab complete-word _veltrane-tools; bindkey '^I' tab"
zpty -w z "dump() { print -r -- \"<\$BUFFER>\" >>$out; BUFFER=; }; zle -N dump; bindkey '^X' dump; print ready >$work/ready-$3"
wait_for $work/ready-$3 1 || { print "zsh did not start"; exit 1; }
n=0
for line in 'veltrane-tools comp' 'veltrane-tools completion p' 'veltrane-tools --dsn x db-cleanup --h'; do
  zpty -w -n z "$line"$'\t'
  sleep 0.1
  zpty -w -n z $'\C-x'
  n=$((n + 1))
  wait_for $out $n || { print "no line after: $line"; break; }
done
zpty -d z
cat $out
ZSH
  mkdir "$work/functions"
  cp "$work/script" "$work/functions/_veltrane-tools"
  setups=(
    "compdef() { :; }; source $work/script"
    "fpath=($work/functions \$fpath); autoload -U _veltrane-tools"
  )
  for i in "${!setups[@]}"; do
    expect "interactive zsh: ${setups[i]}" "<veltrane-tools completion >
<veltrane-tools completion powershell >
<veltrane-tools --dsn x db-cleanup --help >" \
      "$(timeout 60 zsh -f "$work/drive.zsh" "$work" "${setups[i]}" "$i")"
  done
  ;;
fish)
  need fish
  complete_line() {  # script line
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$@"
  }
  expect "commands" "completion	Generate the autocompletion script for the specified shell
db-cleanup
help	Help about any command" "$(complete_line "$work/script" "veltrane-tools ")"
  expect "shells without descriptions" "$shells" \
    "$(complete_line "$work/script-nodesc" "veltrane-tools completion ")"
  expect "prefix after an option value" "completion" \
    "$(complete_line "$work/script-nodesc" "veltrane-tools --dsn x comp")"
  expect "file names where the program allows them" "cloudfile" \
    "$(complete_line "$work/script" "veltrane-tools db-cleanup ")"
  expect "no file names where only commands fit" "" \
    "$(complete_line "$work/script" "veltrane-tools cl")"
  expect "no file names after an unknown command" "" \
    "$(complete_line "$work/script" "veltrane-tools foo ")"
  ;;
powershell)
  # No PowerShell on this system: check that the script registers for the program and
  # asks the request command for its choices.
  expect "registration" "1" "$(grep -c "Register-ArgumentCompleter -Native -CommandName 'veltrane-tools'" "$work/script")"
  expect "request" "1" "$(grep -c '& \$program __complete @words 2>\$null' "$work/script")"
  expect "request without descriptions" "1" \
    "$(grep -c '& \$program __completeNoDesc @words 2>\$null' "$work/script-nodesc")"
  ;;
output)
  need bash
  [[ -w /dev/full ]] || { echo "/dev/full is missing" >&2; exit 1; }
  err=$(veltrane-tools --help 2>&1 >/dev/full)
  expect "help to a full device: status" "0" "$?"
  expect "help to a full device: reason" "write standard output: No space left on device" "$err"

  err=$(veltrane-tools completion bash 2>&1 >/dev/full)
  expect "script to a full device: status" "1" "$?"
  expect "script to a full device: report" "Error: write standard output: No space left on device
Usage:
  veltrane-tools completion bash

Flags:
  -h, --help              help for bash
      --no-descriptions   disable completion descriptions

Global Flags:
      --dsn string   Database connection string" "$err"

  out=$(veltrane-tools help foo 2>/dev/full)
  expect "usage after an unknown help topic to a full device: status" "1" "$?"
  expect "usage after an unknown help topic to a full device: no echo" "" "$out"

  request=$(veltrane-tools __complete --dsn 'bad dsn' comp 2>"$work/note")
  expect "request answer" "completion	Generate the autocompletion script for the specified shell
:4" "$request"
  expect "request note" "Completion ended with directive 4 after 1 choice(s)" "$(cat "$work/note")"
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac

echo "$mode: $passed passed, $failed failed"
((failed == 0))
