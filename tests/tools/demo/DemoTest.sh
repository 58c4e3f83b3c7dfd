#!/usr/bin/env bash
# scripts/demo shows its two jobs taking turns and leaves nothing behind in
# /dev/shm or the temporary folder: not its mutex object, its turn files, the
# log's per-user file or the folders it made for them. As root it runs as a
# user made up for the test, whom nothing else on the machine uses, so that
# everything that user owns afterwards is the demo's leftover; otherwise as
# this user, when only what is named after its run can be told apart.
#   DemoTest.sh SOURCE_DIR BIN_DIR
set -uo pipefail
source=$1
bin=$2
shared=/dev/shm
fail=0
problem() { echo "DemoTest: $*" >&2; fail=1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tmp"
asUser=()
uid=$(id -u)
if ((uid == 0)) && command -v setpriv >/dev/null; then
  # A user id that no account has and no other test takes (the named-mutex
  # tests take 40000-59999, the security tests 60000-64999), so that no one
  # else's files are its own.
  uid=$((65000 + $$ % 500))
  while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
  chown "$uid:$uid" "$scratch/tmp"
  chmod 755 "$scratch"
  asUser=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
fi
ownedBefore=$(find "$shared" -maxdepth 3 -user "$uid" 2>/dev/null | sort)

output=$(env -u ULVAKIT_PREFERENCES_DIR -u KESTRUM_STORE HOME="$scratch/tmp" TMPDIR="$scratch/tmp" \
  TQ_DEMO_BIN="$bin" "${asUser[@]}" bash "$source/scripts/demo" 2>&1)
rc=$?
((rc == 0)) || problem "scripts/demo exited with $rc: $output"
grep -q '^What happened: job [AB] took the lock at once; job [AB] found it held' <<<"$output" ||
  problem "scripts/demo did not tell how the jobs took turns: $output"
name=$(sed -nE 's/^Two jobs start at once, each as: +tqlock ([^ ]+) .*/\1/p' <<<"$output")
[[ -n $name ]] || problem "scripts/demo did not name its mutex"

# What the demo left: anything of the made-up user's, or anything named after
# its run (its object, its turn files) when it ran as this user.
if ((${#asUser[@]})); then
  left=$(find "$shared" -maxdepth 3 -user "$uid" 2>/dev/null | sort | comm -13 <(printf '%s\n' "$ownedBefore") -)
else
  left=$([[ -n $name ]] && find "$shared" -maxdepth 3 -user "$uid" -name "$name*" 2>/dev/null)
fi
[[ -z $left ]] || problem "scripts/demo left in $shared:"$'\n'"$left"
leftTmp=$(find "$scratch/tmp" -mindepth 1 2>/dev/null)
[[ -z $leftTmp ]] || problem "scripts/demo left in its temporary folder:"$'\n'"$leftTmp"

# A failed run still leaves no files of a user who does not exist.
if ((${#asUser[@]})) && [[ -n $left ]]; then
  sort -r <<<"$left" | while IFS= read -r path; do rm -rf -- "$path"; done
fi
((fail)) || echo "DemoTest: the jobs took turns, and the demo left nothing in $shared or the temporary folder"
exit $fail
