#!/usr/bin/env bash
# The manual pages render with man, groff and mandoc's lint without a warning,
# have the sections a manual page needs, say what the programs' --help says,
# and read as written by hand: the help's message lines one a line, the
# README's examples whole, the library's description at the body's margin.
#   ManPagesTest.sh MAN_DIR TQLOCK ULVAKIT_DEFAULTS SOURCE_DIR
set -uo pipefail
dir=$1
tqlock=$2
defaults=$3
source=$4
fail=0
problem() { echo "ManPagesTest: $*" >&2; fail=1; }
haveMandoc=1
command -v mandoc >/dev/null || { haveMandoc=0; echo "ManPagesTest: mandoc is not installed; its lint is left out" >&2; }

render() { LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l "$1"; }
# A rendering too wide to break lines, as plain text.
wide() { LC_ALL=C.UTF-8 MANWIDTH=2000 man -l "$1" 2>/dev/null | col -b; }
# One section of a plain rendering: the lines under its heading.
section() { awk -v want="$1" '/^[A-Z]/ { inside = ($0 == want); next } inside'; }

check_page() {
  local page=$1
  shift
  local text warnings
  warnings=$(render "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || problem "$page: man warns: $warnings"
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $warnings ]] || problem "$page: groff warns: $warnings"
  # mandoc's lint knows more of what a page should be (a date, no paragraph
  # or break where none can start); scripts/test installs it.
  if ((haveMandoc)); then
    warnings=$(mandoc -Tlint -W warning "$page" 2>&1)
    [[ -z $warnings ]] || problem "$page: mandoc warns: $warnings"
  fi
  text=$(render "$page" 2>/dev/null | col -b)
  local heading
  for heading in "$@"; do
    grep -q "^$heading\$" <<<"$text" || problem "$page: no section $heading"
  done
  printf '%s' "$text"
}

sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO")
for tool in tqlock ulvakit-defaults; do
  program=$tqlock
  [[ $tool == ulvakit-defaults ]] && program=$defaults
  text=$(check_page "$dir/$tool.1.gz" "${sections[@]}")
  # The words of each paragraph of the help appear in the page in the same
  # order (the page adds its own words between them, and puts the paragraphs
  # in its sections), read from a rendering too wide to break lines.
  # Headings at the margin ("Options:", "EXIT STATUSES") become the page's
  # own headings and are left out; a heading that runs on over lines becomes
  # words of the page in the page's case and punctuation, so words are
  # compared without case and without the punctuation that ends them.
  words() { tr -s '[:space:]' '\n' | tr '[:upper:]' '[:lower:]' | sed -E 's/[.,:;]+$//'; }
  helpWords=$("$program" --help | sed -E 's/^ *[Uu]sage: *//; s/^[[:space:]]*$/@paragraph@/
      /^[A-Z][A-Z0-9 ,/-]*[A-Z]( *\([^)]*\))?$/d; /^[^[:space:]].*:$/d' | words)
  pageWords=$(wide "$dir/$tool.1.gz" | words)
  missing=$(awk 'NR == FNR { page[n++] = $0; next }
                 $0 == "@paragraph@" { i = 0; next }
                 $0 == "" { next }
                 { while (i < n && page[i] != $0) i++; if (i == n) { print; exit } i++ }' \
              <(printf '%s\n' "$pageWords") <(printf '%s\n' "$helpWords"))
  [[ -z $missing ]] || problem "$tool(1) does not follow its --help from the word \"$missing\" on"
  # Every option the help lists is an entry of the page's OPTIONS section.
  options=$(wide "$dir/$tool.1.gz" | section OPTIONS)
  while read -r option; do
    grep -qE -- "^ {7}$option([ ,]|\$)" <<<"$options" || problem "$tool(1) has no OPTIONS entry $option"
  done < <("$program" --help | sed -nE 's/^ {1,8}(--?[[:alnum:]][[:alnum:]-]*)(,| |$).*/\1/p')
  # Each exit status the help gives, in a list or in a line "Exit status: 0
  # done, 1 failed, ...", is an entry of the page's EXIT STATUS section.
  statuses=$(wide "$dir/$tool.1.gz" | section "EXIT STATUS")
  while read -r status; do
    grep -qE -- "^ {7}$status( |\$)" <<<"$statuses" || problem "$tool(1) has no EXIT STATUS entry $status"
  done < <("$program" --help | sed -nE '/^[[:space:]]*[Ee]xit status/ { s/^[^:]*://; s/,/\n/g; p; }
                                        /^ {1,8}[0-9]+ {2,}/ p' | sed -nE 's/^[[:space:]]*([0-9]+)[[:space:]].*/\1/p')
  # Each line the help shows as the program prints it on standard error
  # ("tqlock: took NAME after N.NN s") is a line of its own on the page, not
  # run into one paragraph with the others.
  pageLines=$(wide "$dir/$tool.1.gz" | sed -E 's/^[[:space:]]+//; s/[[:space:]]+$//')
  while read -r message; do
    grep -qxF -- "$message" <<<"$pageLines" || problem "$tool(1) does not show \"$message\" on a line of its own"
  done < <("$program" --help | sed -nE "s/^[[:space:]]+($tool: .*[^[:space:]])[[:space:]]*\$/\1/p")
  # Each of the README's sh blocks that runs the program is an example,
  # whole and in order: the lines that wait for a job in the background or
  # for a holder to start are what keep the commands from racing.
  examples=$(wide "$dir/$tool.1.gz" | section EXAMPLES | sed -E 's/^[[:space:]]+//; s/[[:space:]]+$//' | grep -v '^$')
  while IFS= read -r -d '' block; do
    [[ $'\n'$examples$'\n' == *$'\n'"$block"$'\n'* ]] ||
      problem "$tool(1) EXAMPLES lack, whole, the README's block:"$'\n'"$block"
  done < <(awk -v tool="$tool" '
      /^```sh$/ { inside = 1; block = ""; runs = 0; next }
      inside && /^```/ {
        inside = 0
        if (runs) printf "%s%c", block, 0
        next
      }
      inside {
        # The build folder before the program is not part of the example.
        line = $0
        gsub("(^|[[:space:]])[^[:space:]/][^[:space:]]*/" tool "([[:space:]]|$)", " " tool " ", line)
        gsub(/^[[:space:]]+|[[:space:]]+$/, "", line)
        if (line == tool || index(line, tool " ") == 1) runs = 1
        if (line != "") block = block (block == "" ? "" : "\n") line
      }' "$source/README.md")
done
text=$(check_page "$dir/TQLocalDatabaseRetain.3.gz" NAME SYNOPSIS DESCRIPTION "RETURN VALUE" ENVIRONMENT FILES EXAMPLES "SEE ALSO")
grep -q "TQLocalDatabaseRelease(TQMutexHandle handle);" <<<"$text" || problem "TQLocalDatabaseRetain(3) lacks the release's declaration"
grep -q "TQLocalDatabaseRetain(name, &handle)" <<<"$text" || problem "TQLocalDatabaseRetain(3) lacks the example"
# The description's first paragraph starts at the body's margin (7 columns, a
# subsection's title at 3) and stays there: not indented under a tag.
first=$(render "$dir/TQLocalDatabaseRetain.3.gz" 2>/dev/null | col -b | section DESCRIPTION | expand |
  awk '/^   [^ ]/ && !text { next } /^$/ { if (text) exit; next } { text = 1; print }')
[[ -n $first ]] || problem "TQLocalDatabaseRetain(3) has no DESCRIPTION text"
while IFS= read -r line; do
  [[ $line == "       "[^\ ]* ]] || problem "TQLocalDatabaseRetain(3): the first DESCRIPTION paragraph is indented: \"$line\""
done <<<"$first"
[[ $(readlink "$dir/TQLocalDatabaseRelease.3.gz") == TQLocalDatabaseRetain.3.gz ]] ||
  problem "TQLocalDatabaseRelease(3) is not a link to TQLocalDatabaseRetain(3)"
((fail)) || echo "ManPagesTest: the pages render without warnings and follow --help"
exit $fail
