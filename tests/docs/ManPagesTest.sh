#!/usr/bin/env bash
# The manual pages render with man without a warning, have the sections a
# manual page needs, and say what the programs' --help says.
#   ManPagesTest.sh MAN_DIR TQLOCK ULVAKIT_DEFAULTS TQLOG
set -uo pipefail
dir=$1
tqlock=$2
defaults=$3
tqlog=$4
fail=0
problem() { echo "ManPagesTest: $*" >&2; fail=1; }

render() { LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l "$1"; }

check_page() {
  local page=$1
  shift
  local text warnings
  warnings=$(render "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || problem "$page: man warns: $warnings"
  text=$(render "$page" 2>/dev/null | col -b)
  local heading
  for heading in "$@"; do
    grep -q "^$heading\$" <<<"$text" || problem "$page: no section $heading"
  done
  printf '%s' "$text"
}

sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO")
for tool in tqlock ulvakit-defaults tqlog; do
  program=$tqlock
  [[ $tool == ulvakit-defaults ]] && program=$defaults
  [[ $tool == tqlog ]] && program=$tqlog
  text=$(check_page "$dir/$tool.1.gz" "${sections[@]}")
  # The words of each paragraph of the help appear in the page in the same
  # order (the page adds its own words between them, and puts the paragraphs
  # in its sections), read from a rendering too wide to break lines.
  # Headings at the margin ("Options:", "EXIT STATUSES") become the page's
  # own headings and are left out.
  helpWords=$("$program" --help | sed -E 's/^ *[Uu]sage: *//; s/^[[:space:]]*$/@paragraph@/
      /^[A-Z][A-Z0-9 ,/-]*[A-Z]( *\([^)]*\))?$/d; /^[^[:space:]].*:$/d' | tr -s ' \t' '\n')
  pageWords=$(LC_ALL=C MANWIDTH=2000 man -l "$dir/$tool.1.gz" 2>/dev/null | col -b | tr -s '[:space:]' '\n')
  missing=$(awk 'NR == FNR { page[n++] = $0; next }
                 $0 == "@paragraph@" { i = 0; next }
                 $0 == "" { next }
                 { while (i < n && page[i] != $0) i++; if (i == n) { print; exit } i++ }' \
              <(printf '%s\n' "$pageWords") <(printf '%s\n' "$helpWords"))
  [[ -z $missing ]] || problem "$tool(1) does not follow its --help from the word \"$missing\" on"
  # Every option the help lists is an entry of the page's OPTIONS section.
  options=$(LC_ALL=C MANWIDTH=2000 man -l "$dir/$tool.1.gz" 2>/dev/null | col -b |
    awk '/^[A-Z]/ { inside = ($0 == "OPTIONS") } inside')
  while read -r option; do
    grep -qE -- "^ {7}$option([ ,]|\$)" <<<"$options" || problem "$tool(1) has no OPTIONS entry $option"
  done < <("$program" --help | sed -nE 's/^ {1,8}(--?[[:alnum:]][[:alnum:]-]*)(,| |$).*/\1/p')
done
text=$(check_page "$dir/TQLocalDatabaseRetain.3.gz" NAME SYNOPSIS DESCRIPTION "RETURN VALUE" ENVIRONMENT FILES EXAMPLES "SEE ALSO")
grep -q "TQLocalDatabaseRelease(TQMutexHandle handle);" <<<"$text" || problem "TQLocalDatabaseRetain(3) lacks the release's declaration"
grep -q "TQLocalDatabaseRetain(name, &handle)" <<<"$text" || problem "TQLocalDatabaseRetain(3) lacks the example"
[[ $(readlink "$dir/TQLocalDatabaseRelease.3.gz") == TQLocalDatabaseRetain.3.gz ]] ||
  problem "TQLocalDatabaseRelease(3) is not a link to TQLocalDatabaseRetain(3)"
((fail)) || echo "ManPagesTest: the pages render without warnings and follow --help"
exit $fail
