#!/bin/bash
# tqlog over the journal: a run of tqlock whose log goes to /dev/log, read by
# a systemd-journald that this test starts in a private mount namespace (its
# own /run, and a /dev/log that leads to it), then read back by tqlog from
# journalctl -o json piped in, from the journalctl that tqlog runs itself
# when it is given no file, and as syslog text (journalctl -o short and
# short-iso-precise, the two forms syslog files have); and without a
# journalctl that can be started, no journal.
#   JournalTest.sh BIN_DIR WORKDIR
# Needs root (for the namespace) and systemd-journald; exit 77 (skipped)
# without them.
set -u
bin=$1 work=$2

if [ -z "${TQ_JOURNAL_INSIDE:-}" ]; then
  journald=
  for candidate in /lib/systemd/systemd-journald /usr/lib/systemd/systemd-journald; do
    [ -x "$candidate" ] && journald=$candidate && break
  done
  [ -n "$journald" ] || { echo "skipped: no systemd-journald (Debian package systemd)"; exit 77; }
  command -v journalctl >/dev/null || { echo "skipped: no journalctl"; exit 77; }
  [ "$(id -u)" = 0 ] || { echo "skipped: the private journal needs root for its mount namespace"; exit 77; }
  rm -rf "$work" && mkdir -p "$work"
  exec unshare -m env TQ_JOURNAL_INSIDE="$journald" bash "$0" "$@"
fi

journald=$TQ_JOURNAL_INSIDE
status=0
fail() { echo "FAIL: $*"; status=1; }
mount --make-rprivate /
# A /dev of this namespace with the devices the programs use and a /dev/log
# that leads to this journald; /run and /dev/shm of its own.
mkdir -p "$work/dev"
mount --bind /dev "$work/dev"
mount -t tmpfs none /dev
for node in null zero full random urandom tty; do
  touch "/dev/$node" && mount --bind "$work/dev/$node" "/dev/$node"
done
mkdir /dev/shm /dev/pts && mount -t tmpfs none /dev/shm && chmod 1777 /dev/shm
mount -t tmpfs none /run
mkdir -p /run/systemd/journal /run/log/journal
ln -s /run/systemd/journal/dev-log /dev/log
"$journald" >"$work/journald.log" 2>&1 &
journaldPid=$!
trap 'kill $journaldPid 2>/dev/null; wait $journaldPid 2>/dev/null' EXIT
for _ in $(seq 100); do [ -S /run/systemd/journal/dev-log ] && break; sleep 0.05; done
[ -S /run/systemd/journal/dev-log ] || { echo "FAIL: journald did not start"; cat "$work/journald.log"; exit 1; }

# The run: two turns on one name, a holder of another killed while a second
# process waits for it. The log goes to the system log (no store).
unset KESTRUM_STORE
export ULVAKIT_PREFERENCES_DIR=$work/preferences
"$bin/ulvakit-defaults" write tqlock ShouldLog yes >/dev/null
"$bin/tqlock" jobs sleep 3 &
first=$!
"$bin/tqlock" catalog sleep 30 &
doomed=$!
sleep 0.3
"$bin/tqlock" jobs true &
second=$!
"$bin/tqlock" catalog true &
finder=$!
sleep 2.3
{ kill -9 "$doomed"; wait "$doomed"; } 2>/dev/null
wait "$first" "$second" "$finder"
journalctl --sync 2>/dev/null || sleep 1

journalctl -o json --no-pager -q SYSLOG_IDENTIFIER=TQLog >"$work/journal.json"
[ -s "$work/journal.json" ] || fail "the library's entries did not reach the journal"

expect() {  # expect OUTPUT_FILE WHAT PATTERN
  grep -Eq "$3" "$1" || fail "$2 (in $1)"
}
checkTimeline() {  # checkTimeline FILE PROGRAM
  # (a journal entry that names its thread shows it after the program)
  local out=$1 program="$2( \(thread [0-9]+\))?"
  expect "$out" "the first holder's release" "released +jobs  $first$program: held [0-9.]+ s"
  expect "$out" "the waiter's turn after its back-off" "taken +jobs  $second$program: after waiting [0-9.]+ s, back-offs 4 s"
  expect "$out" "the killed holder" "holder died +catalog  $doomed$program: held"
  expect "$out" "the abandonment found" "found abandoned catalog  $finder$program: found it abandoned by $doomed"
  expect "$out" "the summary" "  jobs: 2 holds, longest"
}

"$bin/tqlog" - <"$work/journal.json" >"$work/piped.txt" 2>&1 || fail "tqlog - exited $?"
checkTimeline "$work/piped.txt" " tqlock"
"$bin/tqlog" >"$work/default.txt" 2>&1 || fail "tqlog without a file exited $?"
cmp -s "$work/piped.txt" "$work/default.txt" || fail "tqlog's own journalctl read differs from the piped one"

# journalctl is run only where it is found as the system would start it: a
# folder of that name on PATH is not it, so tqlog says that no log is here
# rather than failing to start it. (A /var/log of its own, so that no syslog
# file of the machine's answers instead.)
mkdir -p "$work/no-journalctl/journalctl"
unshare -m bash -c 'mount -t tmpfs none /var/log && PATH=$1 exec "$2/tqlog"' - "$work/no-journalctl" "$bin" \
  >"$work/no-journalctl.txt" 2>&1
noJournalStatus=$?
noJournal="tqlog: no log found on this machine: no store is named (KESTRUM_STORE or the preference Store of the domain Kestrum), no journal runs, and there is no /var/log/syslog or /var/log/messages"
[ "$noJournalStatus" = 1 ] && [ "$(cat "$work/no-journalctl.txt")" = "$noJournal" ] ||
  fail "a folder named journalctl on PATH: exit $noJournalStatus, $(cat "$work/no-journalctl.txt")"

journalctl -o short --no-pager -q SYSLOG_IDENTIFIER=TQLog >"$work/syslog"
journalctl -o short-iso-precise --no-pager -q SYSLOG_IDENTIFIER=TQLog >"$work/syslog-iso"
"$bin/tqlog" "$work/syslog-iso" >"$work/syslog-iso.txt" 2>&1 || fail "tqlog over syslog text exited $?"
checkTimeline "$work/syslog-iso.txt" ""
# Without a year or milliseconds the lines still pair the same way.
"$bin/tqlog" "$work/syslog" >"$work/syslog.txt" 2>&1 || fail "tqlog over syslog text exited $?"
expect "$work/syslog.txt" "the abandonment from short syslog lines" "found abandoned catalog  $finder: found it abandoned by $doomed"

if [ "$status" != 0 ]; then
  for f in piped default syslog-iso syslog; do echo "--- $f"; cat "$work/$f.txt"; done
  echo "--- journal"; head -c 3000 "$work/journal.json"
fi
exit "$status"
