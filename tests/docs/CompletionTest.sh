#!/usr/bin/env bash
# The bash completion of tqlock, ulvakit-defaults and tqlog, against mutex
# objects that tqlock really made, a scratch preference folder and log files.
#   CompletionTest.sh COMPLETION_DIR BIN_DIR
set -uo pipefail
completion=$1
bin=$2
export PATH="$bin:$PATH"
scratch=$(mktemp -d)
stem="tqcompletion-$$-$RANDOM"
holder=
cleanup() {
  if [[ -n $holder ]]; then touch "$scratch/ready.done"; wait "$holder"; fi
  rm -rf "$scratch"
  rm -f /dev/shm/namedmutex-"$EUID"/"$stem"* /dev/shm/namedmutex-global."$stem"*
}
trap cleanup EXIT
export KESTRUM_STORE="$scratch/store.jsonl" ULVAKIT_PREFERENCES_DIR="$scratch/preferences"
mkdir -p "$ULVAKIT_PREFERENCES_DIR"

source "$completion/tqlock"
source "$completion/ulvakit-defaults"
source "$completion/tqlog"
fail=0

# complete FUNCTION WORD... : the replies for the last word, one a line.
complete_words() {
  local function=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function"
  printf '%s\n' "${COMPREPLY[@]}"
}
expect() {  # expect LABEL REPLY -- FUNCTION WORD...
  local label=$1 reply=$2
  shift 3
  local replies
  replies=$(complete_words "$@")
  if ! grep -qxF -- "$reply" <<<"$replies"; then
    echo "CompletionTest: $label: expected \"$reply\" among: $(tr '\n' ' ' <<<"$replies")" >&2
    fail=1
  fi
}
expect_none() {  # expect_none LABEL REPLY -- FUNCTION WORD...
  local label=$1 reply=$2
  shift 3
  if grep -qxF -- "$reply" <<<"$(complete_words "$@")"; then
    echo "CompletionTest: $label: did not expect \"$reply\"" >&2
    fail=1
  fi
}

# ------------------------------------------------------------ tqlock
# Objects of a plain name, one with characters that are escaped in file names
# (é and U+1F512, a surrogate pair) and a global one. An object goes with the
# last process that used it, so one tqlock holds them all until the end.
plain="$stem-db"
odd="$stem-é🔒"
tqlock "$plain" tqlock "$odd" tqlock "Global\\$stem-shared" \
  sh -c 'touch "$1"; while [ ! -e "$1.done" ]; do sleep 0.1; done' sh "$scratch/ready" &
holder=$!
for _ in $(seq 300); do [[ -e $scratch/ready ]] && break; sleep 0.1; done
[[ -e $scratch/ready ]] || { echo "CompletionTest: tqlock could not make the objects" >&2; exit 1; }

while IFS= read -r option; do
  expect "option from --help" "$option" -- _tqlock tqlock "${option:0:3}"
done < <(tqlock --help | grep -E -- '^ +-' | grep -oE -- '--[a-z][a-z-]+' | sort -u)
# Not an option of tqlock's: that of a command in the examples, nor the hidden
# option that completion itself asks.
expect_none "no option of an example's command" "--full" -- _tqlock tqlock "--f"
expect_none "no hidden option" "--names" -- _tqlock tqlock "--na"
expect "a user's object" "$plain" -- _tqlock tqlock "$stem"
expect "a name with characters escaped in its file" "$(printf '%q' "$odd")" -- _tqlock tqlock "$stem-"
expect "a global object" "$(printf '%q' "Global\\$stem-shared")" -- _tqlock tqlock "Glob"
expect "the name after --" "$plain" -- _tqlock tqlock -- "$stem-d"
expect_none "no option as NAME after --" "--help" -- _tqlock tqlock -- "--he"
expect "the command after NAME" "printf" -- _tqlock tqlock "$plain" "printf"
# An option's value is not NAME, and NAME comes after it.
while read -r valued; do
  expect_none "no name as the value of $valued" "$plain" -- _tqlock tqlock "$valued" "$stem"
  expect "a name after $valued VALUE" "$plain" -- _tqlock tqlock "$valued" 5 "$stem"
done < <(tqlock --help | sed -nE 's/^ +(-[[:alnum:]]), --[[:alnum:]-]+ [A-Z]+.*/\1/p')
if tqlock --help | grep -q -- '--list'; then
  expect "names after --list" "$plain" -- _tqlock tqlock --list "$stem-d"
  expect "more names after --list" "$plain" -- _tqlock tqlock --list x "$stem-d"
fi
expect_none "no name as the command" "$plain" -- _tqlock tqlock "$plain" "$stem"

# ------------------------------------------------------------ ulvakit-defaults
ulvakit-defaults write "$stem-app" ShouldLog yes &&
  ulvakit-defaults write "$stem-app" "Sync interval" --int 30 &&
  ulvakit-defaults write "$stem-other" Colour blue ||
  { echo "CompletionTest: ulvakit-defaults could not write the preferences" >&2; exit 1; }
expect "a command" "write" -- _ulvakit_defaults ulvakit-defaults "wr"
expect "a domain" "$stem-app" -- _ulvakit_defaults ulvakit-defaults read "$stem-a"
expect "another domain" "$stem-other" -- _ulvakit_defaults ulvakit-defaults delete "$stem"
expect "a key of the domain" "ShouldLog" -- _ulvakit_defaults ulvakit-defaults read "$stem-app" "Sh"
expect "a key with a space, quoted" 'Sync\ interval' -- _ulvakit_defaults ulvakit-defaults write "$stem-app" "Sy"
expect_none "no key of another domain" "Colour" -- _ulvakit_defaults ulvakit-defaults read "$stem-app" ""
expect "a value type" "--int" -- _ulvakit_defaults ulvakit-defaults write "$stem-app" ShouldLog "--i"
expect "a boolean" "yes" -- _ulvakit_defaults ulvakit-defaults write "$stem-app" ShouldLog --bool "y"

# ------------------------------------------------------------ tqlog
touch "$scratch/$stem.jsonl" "$scratch/$stem.html"
while read -r option; do
  expect "tqlog option from --help" "$option" -- _tqlog tqlog "${option:0:4}"
done < <(tqlog --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)
expect "a log file" "$scratch/$stem.jsonl" -- _tqlog tqlog "$scratch/$stem.j"
expect "the page's file" "$scratch/$stem.html" -- _tqlog tqlog --html "$scratch/$stem.h"
expect_none "no file as the value of --name" "$scratch/$stem.jsonl" -- _tqlog tqlog --name "$scratch/$stem.j"
# The names of the log named on the line, after --name.
printf '%s\n' \
  '{"time":"2026-12-25T03:00:00.000Z","pid":7,"thread":7,"process":"sync","facility":"TQLog","level":5,"message":"TQLocalDatabaseRetain: retained local database mutex: nightly sync"}' \
  '{"time":"2026-12-25T03:00:01.000Z","pid":8,"thread":8,"process":"sync","facility":"TQLog","level":5,"message":"TQLocalDatabaseRetain: retained local database mutex: catalog"}' \
  >"$scratch/$stem-names.jsonl"
expect "a name in the log" "nightly sync" -- _tqlog tqlog "$scratch/$stem-names.jsonl" --name "ni"
expect "another name, past the value of --since" "catalog" -- _tqlog tqlog --since today "$scratch/$stem-names.jsonl" --name ""
expect_none "no name that is not in the log" "catalog" -- _tqlog tqlog "$scratch/$stem-names.jsonl" --name "ni"

((fail)) || echo "CompletionTest: options, names, commands, domains, keys and log files completed"
exit $fail
