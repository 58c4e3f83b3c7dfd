#!/usr/bin/env bash
# Runs the README's commands as a user pastes them into one shell: every block
# fenced as `sh`, in order, against the build under test, with /tmp/ and the
# home folder replaced by a scratch folder. Fails when a command fails or the
# output lacks what the README promises.
#   ReadmeCommands.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home"

script="$scratch/readme.sh"
{
  echo 'set -euo pipefail'
  awk '/^```sh$/ { inside = 1; next } /^```/ { inside = 0; next } inside' "$source/README.md"
} | sed -e "s#/tmp/#$scratch/#g" -e "s#build/native#$build#g" >"$script"

cd "$source"
output=$(env -u ULVAKIT_PREFERENCES_DIR -u PKG_CONFIG_PATH HOME="$scratch/home" \
  XDG_CONFIG_HOME="$scratch/home/.config" KESTRUM_STORE="$scratch/early.jsonl" bash "$script" 2>&1) || {
  echo "$output"
  echo "ReadmeCommands: a README command failed" >&2
  exit 1
}
echo "$output"

fail=0
expect() {
  if ! grep -qF -- "$2" <<<"$1"; then
    echo "ReadmeCommands: expected to see: $2" >&2
    fail=1
  fi
}
expect "$output" "working on the database"
expect "$output" "working on the database from Python"
expect "$output" "syncing as"
expect "$output" "status 3"
expect "$output" "skipped: status 75"
expect "$output" "tqlock: nightly-sync: held by process "
expect "$output" "the second run"
expect "$output" "tqlock: took nightly-sync after "
expect "$output" "tqlock 1."
expect "$output" "  mydb: 1 hold, longest "
store=$(cat "$scratch/tqlog.jsonl")
expect "$store" '"message":"defaults key ShouldLog in domain tqlock is yes"'
expect "$store" '"message":"TQLocalDatabaseRetain: retained local database mutex: mydb"'
expect "$store" '"message":"TQLocalDatabaseRelease: released local database mutex"'
exit $fail
