#!/bin/bash
# tqlog --html's page in a real browser: headless Chromium loads the page of a
# fixture log (a run of tqlock that the library logged: two turns on sync-db,
# a holder of catalog killed while another waited, a refused name), and what
# it drew is checked: the elements in the document after the script ran, and
# the pixels of a screenshot. A second page adds an entry whose name and
# program are markup, which must stay text, and a hand-written give-up.
# A third page draws one thread of a tqlock that holds two names at once.
#   PageTest.sh TQLOG RUN_LOG HOSTILE_LOG GIVEUP_LOG TWO_NAMES_LOG WORKDIR
# Chromium is found on PATH (chromium, chromium-browser) or named by
# TQ_CHROMIUM. Exit 77 (skipped) without it.
set -u
tqlog=$1 fixture=$2 hostile=$3 giveup=$4 twonames=$5 work=$6
fail() { echo "FAIL: $*"; status=1; }
status=0

chromium=${TQ_CHROMIUM:-}
if [ -z "$chromium" ]; then
  chromium=$(command -v chromium || command -v chromium-browser || true)
fi
if [ -z "$chromium" ]; then
  echo "skipped: no Chromium (scripts/test installs the Debian package chromium)"
  exit 77
fi

rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"/profile.*' EXIT
page=$work/page.html
"$tqlog" --html "$page" "$fixture" || { echo "FAIL: tqlog --html exited $?"; exit 1; }
"$tqlog" --json "$fixture" >"$work/records.jsonl" || fail "tqlog --json exited $?"

# The page is whole by itself: no address to load.
grep -Eo '(src|href)="[^"]*"' "$page" && fail "the page loads something"
grep -Eo 'https?://[^" ]*' "$page" | grep -vx 'http://www.w3.org/2000/svg' && fail "the page names an address"

browse() {
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  local flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
               --disable-component-update --disable-sync --user-data-dir="$profile"
               --hide-scrollbars --window-size=1400,560)
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
  timeout 120 "$chromium" "${flags[@]}" "$@" 2>>"$work/chromium.log"
}

browse --dump-dom "file://$page" >"$work/dom.html" || fail "Chromium did not load the page"
count() { grep -o "$1" "$work/dom.html" | wc -l; }
records() { grep -c "\"record\":\"$1\"" "$work/records.jsonl"; }

holds=$(records hold) waits=$(records wait)
backoffs=$(grep -o '"seconds":' "$work/records.jsonl" | wc -l)
[ "$holds" -ge 4 ] || fail "the fixture should give at least 4 holds, tqlog gave $holds"
[ "$(count 'class="hold')" = "$holds" ] || fail "$(count 'class="hold') hold bars drawn for $holds holds"
[ "$(count 'class="wait"')" = "$waits" ] || fail "$(count 'class="wait"') waits drawn for $waits"
[ "$(count 'class="backoff"')" = "$backoffs" ] || fail "$(count 'class="backoff"') back-off ticks for $backoffs"
[ "$(count 'class="abandonment"')" = 1 ] || fail "the abandonment is not marked once"
[ "$(count 'class="failure"')" = 1 ] || fail "the creation failure is not marked once"
[ "$(count 'class="lane"')" -ge 5 ] || fail "fewer lanes than processes"
grep -q 'data-drawn=' "$work/dom.html" || fail "the page's script did not finish"
# The lines behind a mark are in its hover text.
grep -q '<title>hold of sync-db by [0-9]* tqlock' "$work/dom.html" || fail "no hover text for a hold of sync-db"
grep -q 'TQLocalDatabaseRetain: retained local database mutex: sync-db' "$work/dom.html" ||
  fail "the hover text lacks the log's lines"

# The hostile entry is shown as text; the give-up is marked.
"$tqlog" --html "$work/hostile.html" "$fixture" "$hostile" "$giveup" || fail "tqlog --html exited $?"
grep -q '<img' "$work/hostile.html" && fail "the log's markup reached the page as markup"
browse --dump-dom "file://$work/hostile.html" >"$work/hostile-dom.html" || fail "Chromium did not load the page"
grep -Eq '<(b|i) id="injected' "$work/hostile-dom.html" && fail "the log's markup became elements"
grep -q '&lt;img src=x onerror=' "$work/hostile-dom.html" || fail "the hostile name is not shown as text"
grep -q "<title>owned" "$work/hostile-dom.html" && fail "the log's script ran"
grep -q 'class="giveup" d="M' "$work/hostile-dom.html" || fail "the give-up is not marked"
grep -q '<title>wait for (name not in the log) by 5151 nightly-sync' "$work/hostile-dom.html" &&
  grep -q 'gave-up, back-offs 4 8 16 32 64 128 256 512 s' "$work/hostile-dom.html" ||
  fail "the give-up's hover text lacks its back-offs"

# Two names held at once by one thread: one lane, named by tqlock's job, in
# order of first appearance, with a row of its own for each name (the bars'
# positions as Chromium laid them out).
"$tqlog" --html "$work/two.html" "$twonames" || fail "tqlog --html exited $?"
browse --dump-dom "file://$work/two.html" >"$work/two-dom.html" || fail "Chromium did not load the page"
/usr/bin/python3 - "$work/two-dom.html" <<'PY' || status=1
import re, sys
dom = open(sys.argv[1]).read()
bars = {}
for tag in re.findall(r'<rect [^>]*class="hold[^"]*"[^>]*>', dom):
    attrs = dict(re.findall(r'([\w-]+)="([^"]*)"', tag))
    bars[attrs.get("data-name", "?")] = (attrs.get("data-lane", ""), float(attrs["x"]), float(attrs["y"]), float(attrs["width"]))
labels = re.findall(r'<text class="lane-label"[^>]*>([^<]*)</text>', dom)
problems = []
if labels != ["sync-db --all (300)", "backup (301)"]:
    problems.append("lanes %r, not the job's and the program's names in order of first appearance" % labels)
if set(bars) != {"alpha", "beta", "gamma"}:
    problems.append("bars drawn: %r" % sorted(bars))
else:
    a, b = bars["alpha"], bars["beta"]
    if a[0] != b[0] or a[0] != "sync-db --all (300)":
        problems.append("alpha and beta are not in the job's lane: %r %r" % (a, b))
    overlap = a[1] < b[1] + b[3] and b[1] < a[1] + a[3]
    if not overlap:
        problems.append("alpha and beta should overlap in time: %r %r" % (a, b))
    if abs(a[2] - b[2]) < 14:
        problems.append("alpha and beta are drawn over each other (y %s and %s)" % (a[2], b[2]))
    if bars["gamma"][2] <= max(a[2], b[2]):
        problems.append("the second lane is not below both rows of the first")
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY

browse --screenshot="$work/page.png" "file://$page" >/dev/null || fail "no screenshot"
# The screenshot: bars in the colour of the first name (catalog, hsl(200,65%,55%)),
# the hatching of a wait, and the orange of the abandonment.
/usr/bin/python3 - "$work/page.png" <<'PY' || status=1
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat, width, height = 8, b"", 0, 0
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and colour in (2, 6), "unexpected PNG format"
        channels = 3 if colour == 2 else 4
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
raw = zlib.decompress(idat)
stride = width * channels
rows, prev = [], bytearray(stride)
for y in range(height):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - channels] if i >= channels else 0
        b = prev[i]
        c = prev[i - channels] if i >= channels else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
def near(px, rgb, d=6):
    return all(abs(px[k] - rgb[k]) <= d for k in range(3))
counts = {"catalog bars": 0, "hatching": 0, "abandonment": 0}
for line in rows:
    for x in range(width):
        px = line[x * channels:x * channels + 3]
        if near(px, (66, 165, 215)): counts["catalog bars"] += 1
        if near(px, (136, 136, 136), 10): counts["hatching"] += 1
        if near(px, (230, 126, 0), 10): counts["abandonment"] += 1
print("screenshot %dx%d:" % (width, height), counts)
bad = [k for k, v in counts.items() if v < 20]
if bad:
    print("FAIL: the screenshot lacks", ", ".join(bad))
    sys.exit(1)
PY
[ "$status" = 0 ] && echo "the page draws every record; screenshot $work/page.png"
exit "$status"
