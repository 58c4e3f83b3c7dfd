// This file contains the HTML page that tqlog --html writes: one file with
// its style, its script and the records in it, so that it opens anywhere
// without a network. The script draws a lane per process: holds as bars in
// the colour of their name, waits hatched with a tick at each back-off,
// give-ups, failures, skips and abandonments as marks. Hovering a mark shows
// the log lines behind it; the wheel, the buttons and dragging zoom and move
// in time. Every text from the log reaches the page as data and is set as
// text, never as markup.
#include "Report.h"

namespace tqlog {

namespace {

// The literal ends inside a script element of type application/json that is still open, so the
// data must follow directly and kPageTail must close it. A browser does not run that type, it only
// keeps the text. The content security policy allows inline style, inline script and data: images
// and nothing else, so a stylesheet, font or script added by address would be refused. The ids and
// class names are shared with the script in kPageTail and must change together. #tip needs
// pointer-events: none, or the box could take the mouse from the mark beneath it and hide itself.
const char kPageHead[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<title>tqlog: who held which mutex when</title>
<style>
body { font: 13px/1.4 "DejaVu Sans", sans-serif; margin: 12px; color: #222; background: #fff; }
h1 { font-size: 16px; margin: 0 0 6px 0; }
#sources { color: #666; margin-bottom: 8px; }
#controls button { margin-right: 4px; }
#controls span { margin-left: 10px; color: #444; }
#legend span.key { display: inline-block; margin: 4px 12px 4px 0; }
#legend i { display: inline-block; width: 14px; height: 10px; margin-right: 4px; vertical-align: middle; }
#chart { border: 1px solid #ccc; margin-top: 6px; user-select: none; cursor: grab; }
#chart text { font-size: 11px; fill: #333; }
#chart .lane-label { font-size: 12px; }
#chart .lane { fill: #f7f7f7; }
#chart .hold { stroke: #333; stroke-width: 0.5; }
#chart .hold.open { stroke-dasharray: 3 2; }
#chart .wait { stroke: #777; stroke-width: 0.5; }
#chart .backoff { stroke: #000; stroke-width: 1.5; }
#chart .giveup { stroke: #c00; stroke-width: 2.5; }
#chart .abandonment { fill: #e67e00; stroke: #000; stroke-width: 0.5; }
#chart .failure { fill: #c00; }
#chart .skip { fill: none; stroke: #c00; stroke-width: 1.5; }
#chart .note { fill: #888; }
#tip { position: fixed; display: none; max-width: 720px; background: #ffffe8; border: 1px solid #999;
       padding: 6px; font: 12px/1.35 "DejaVu Sans Mono", monospace; white-space: pre-wrap; pointer-events: none; }
table { border-collapse: collapse; margin-top: 10px; }
td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
</style>
</head>
<body>
<h1>Who held which mutex when</h1>
<div id="sources"></div>
<div id="controls"><button id="zoom-in" type="button">+</button><button id="zoom-out" type="button">&minus;</button><button id="zoom-all" type="button">Whole log</button><span id="range"></span></div>
<div id="legend"></div>
<svg id="chart" xmlns="http://www.w3.org/2000/svg" width="1200" height="100"></svg>
<table id="summary"></table>
<div id="tip"></div>
<script type="application/json" id="tqlog-data">)PAGE";

// The script gives overlapping holds and waits of one lane rows of their own. Sorted by start, the
// longer first, each takes the first row whose last end is strictly before its start: after a hold
// from 0 to 100, one starting at 100 opens a second row, while one starting at 101 reuses the
// first. Marks of other kinds sit in row 0. Notes with pid 0 get no lane, but still count in the
// time range. A name's hue follows from its place in the sorted names, (i * 137.5 + 200) % 360:
// 200, 338, 115 for the first three, so a new name can shift the others' colours.
const char kPageTail[] = R"PAGE(</script>
<script>
"use strict";
(function () {
  const NS = "http://www.w3.org/2000/svg";
  const data = JSON.parse(document.getElementById("tqlog-data").textContent);
  const records = data.records;
  const chart = document.getElementById("chart");
  const tip = document.getElementById("tip");
  document.getElementById("sources").textContent = "Read from: " + data.sources.join(", ");

  // Lanes: one per process and thread, in the order they first appear,
  // named by the job (tqlock's command) or else the program; in a lane, a
  // row of its own for each hold or wait that overlaps another, so that
  // nothing is drawn over anything else.
  const laneKey = r => r.pid + " " + (r.program || "") + " " + (r.thread === null ? "" : r.thread);
  const lanes = [];
  const laneOf = new Map();
  const drawn = records.filter(r => !(r.pid === 0 && r.record === "note"));
  for (const r of [...drawn].sort((a, b) => a.from_ms - b.from_ms)) {
    const key = laneKey(r);
    if (!laneOf.has(key)) {
      laneOf.set(key, lanes.length);
      lanes.push({ pid: r.pid, program: r.program, thread: r.thread, job: null, first: r.from_ms, rows: [] });
    }
    const lane = lanes[laneOf.get(key)];
    if (r.job && !lane.job) lane.job = r.job;
  }
  const threadsOf = new Map();
  for (const lane of lanes) threadsOf.set(lane.pid, (threadsOf.get(lane.pid) || 0) + 1);
  for (const lane of lanes) {
    lane.label = (lane.job || lane.program || "?") + " (" + lane.pid +
      (threadsOf.get(lane.pid) > 1 && lane.thread !== null ? ", thread " + lane.thread : "") + ")";
  }
  const rowOf = new Map();
  for (const r of [...drawn].sort((a, b) => a.from_ms - b.from_ms || b.to_ms - a.to_ms)) {
    const lane = lanes[laneOf.get(laneKey(r))];
    if (r.record !== "hold" && r.record !== "wait") { rowOf.set(r, 0); continue; }
    let row = lane.rows.findIndex(end => end < r.from_ms);
    if (row < 0) { row = lane.rows.length; lane.rows.push(0); }
    lane.rows[row] = Math.max(r.to_ms, r.from_ms + 1);
    rowOf.set(r, row);
  }
  let laneTop = 0;
  for (const lane of lanes) { lane.top = laneTop; lane.height = Math.max(1, lane.rows.length); laneTop += lane.height; }
  const rowCount = Math.max(1, laneTop);
  const names = [...new Set(records.filter(r => r.name !== null).map(r => r.name))].sort();
  const colour = name => {
    if (name === null) return "#bbb";
    const i = names.indexOf(name);
    return "hsl(" + Math.round((i * 137.5 + 200) % 360) + ",65%,55%)";
  };

  let lo = Infinity, hi = -Infinity;
  for (const r of records) { lo = Math.min(lo, r.from_ms); hi = Math.max(hi, r.to_ms); }
  if (!isFinite(lo)) { lo = 0; hi = 1000; }
  if (hi - lo < 1000) { hi = lo + 1000; }
  const pad = (hi - lo) * 0.02;
  const whole = [lo - pad, hi + pad];
  let view = whole.slice();

  const LEFT = 190, TOP = 34, LANE = 30, WIDTH = Math.max(900, Math.min(1600, window.innerWidth - 30));
  chart.setAttribute("width", WIDTH);
  chart.setAttribute("height", TOP + LANE * rowCount + 10);
  const x = t => LEFT + (t - view[0]) / (view[1] - view[0]) * (WIDTH - LEFT - 10);

  function el(name, attrs, parent) {
    const node = document.createElementNS(NS, name);
    for (const k in attrs) node.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(node);
    return node;
  }
  // Times as the reader's clock shows them (UTC with --utc), with the offset.
  const iso = ms => {
    if (data.utc) return new Date(ms).toISOString();
    const d = new Date(ms), offset = -d.getTimezoneOffset(), a = Math.abs(offset);
    const local = new Date(ms + offset * 60000).toISOString().slice(0, 23);
    return local + (offset < 0 ? "-" : "+") + String(Math.floor(a / 60)).padStart(2, "0") + ":" +
      String(a % 60).padStart(2, "0");
  };
  const dur = ms => ms < 1000 ? ms + " ms" : ms < 60000 ? (ms / 1000).toFixed(1) + " s"
    : Math.floor(ms / 60000) + " min " + ((ms % 60000) / 1000).toFixed(1) + " s";
  const who = r => r.pid + (r.program ? " " + r.program : "") + (r.thread !== null ? " (thread " + r.thread + ")" : "");
  function describe(r) {
    const head = [];
    const name = r.name === null ? "(name not in the log)" : r.name;
    if (r.record === "hold") head.push("hold of " + name + " by " + who(r) + (r.job ? ", running " + r.job : ""),
        iso(r.from_ms) + " to " + (r.to_earliest_ms !== undefined ? iso(r.to_earliest_ms) + " or as late as " : "") +
        iso(r.to_ms) + " (" + (r.ms !== null ? dur(r.ms) : dur(r.ms_at_least) + " to " + dur(r.ms_at_most)) + "), " +
        r.end + (r.waited_ms !== null ? ", after waiting " + dur(r.waited_ms)
                 : r.waited_under_ms !== undefined ? ", waited under " + dur(r.waited_under_ms) +
                   " (the start of its wait is not in the log)" : ", how long it waited is not in the log"));
    else if (r.record === "wait") head.push("wait for " + name + " by " + who(r), iso(r.from_ms) + " to " +
        iso(r.to_ms) + " (" + dur(r.to_ms - r.from_ms) + "), " + r.end +
        (r.backoffs.length ? ", back-offs " + r.backoffs.map(b => b.seconds).join(" ") + " s" : ""));
    else head.push(r.record + " " + name + " by " + who(r) + " at " + iso(r.from_ms));
    if (r.words) head.push(r.words);
    if (r.ambiguous) head.push("ambiguous");
    return head.join("\n") + "\n\n" + r.lines.join("\n");
  }
  function hover(node, r) {
    const title = el("title", {}, node);
    title.textContent = describe(r);
    node.addEventListener("mousemove", e => {
      tip.textContent = describe(r);
      tip.style.display = "block";
      tip.style.left = Math.min(e.clientX + 14, window.innerWidth - 740) + "px";
      tip.style.top = (e.clientY + 14) + "px";
    });
    node.addEventListener("mouseleave", () => { tip.style.display = "none"; });
  }

  // The hatching of the waits, in their name's colour (grey: no name).
  const hatchOf = name => "hatch-" + (name === null ? "none" : names.indexOf(name));
  function defs() {
    const d = el("defs", {}, chart);
    for (const name of [null].concat(names)) {
      const p = el("pattern", { id: hatchOf(name), width: 6, height: 6, patternUnits: "userSpaceOnUse",
                                patternTransform: "rotate(45)" }, d);
      el("rect", { width: 6, height: 6, fill: "#fff" }, p);
      el("line", { x1: 0, y1: 0, x2: 0, y2: 6, stroke: name === null ? "#888" : colour(name), "stroke-width": 3 }, p);
    }
  }

  function draw() {
    while (chart.firstChild) chart.removeChild(chart.firstChild);
    defs();
    const span = view[1] - view[0];
    const steps = [1000, 2000, 5000, 10000, 30000, 60000, 120000, 300000, 600000, 1800000, 3600000,
                   7200000, 21600000, 86400000];
    let step = steps.find(s => span / s <= 10) || 86400000;
    const axis = el("g", { class: "axis" }, chart);
    for (let t = Math.ceil(view[0] / step) * step; t <= view[1]; t += step) {
      el("line", { x1: x(t), x2: x(t), y1: TOP - 6, y2: TOP + LANE * rowCount, stroke: "#e0e0e0" }, axis);
      const label = el("text", { x: x(t) + 2, y: TOP - 10 }, axis);
      label.textContent = iso(t).substring(11, span < 10000 ? 23 : 19);
    }
    lanes.forEach(lane => {
      el("rect", { class: "lane", x: 0, y: TOP + lane.top * LANE, width: WIDTH, height: LANE * lane.height - 2 }, chart);
      const label = el("text", { class: "lane-label", x: 6, y: TOP + lane.top * LANE + 19 }, chart);
      label.textContent = lane.label;
    });
    const clip = el("clipPath", { id: "plot" }, chart);
    el("rect", { x: LEFT, y: 0, width: WIDTH - LEFT, height: TOP + LANE * rowCount + 10 }, clip);
    const plot = el("g", { "clip-path": "url(#plot)" }, chart);
    for (const r of drawn) {
      const lane = lanes[laneOf.get(laneKey(r))];
      const y = TOP + (lane.top + rowOf.get(r)) * LANE;
      const x0 = x(r.from_ms), x1 = Math.max(x(r.to_ms), x0 + 2);
      if (r.record === "hold") {
        // An end the log cannot tell exactly: solid to its earliest, pale to its latest.
        const sure = r.to_earliest_ms !== undefined ? Math.max(x(r.to_earliest_ms), x0 + 2) : x1;
        const bar = el("rect", { class: "hold" + (r.end === "open" ? " open" : "") + (r.ambiguous ? " ambiguous" : ""),
                                 x: x0, y: y + 6, width: sure - x0, height: 14, fill: colour(r.name) }, plot);
        bar.dataset.name = r.name;
        bar.dataset.lane = lane.label;
        hover(bar, r);
        if (sure < x1) {
          const rest = el("rect", { class: "maybe-end", x: sure, y: y + 6, width: x1 - sure, height: 14,
                                    fill: colour(r.name), "fill-opacity": 0.35 }, plot);
          hover(rest, r);
        }
        if (r.end === "abandoned") {
          const cap = el("line", { class: "giveup", x1: x1, x2: x1, y1: y + 2, y2: y + 24 }, plot);
          hover(cap, r);
        }
      } else if (r.record === "wait") {
        const g = el("g", {}, plot);
        el("rect", { class: "wait", x: x0, y: y + 8, width: x1 - x0, height: 10, fill: "url(#" + hatchOf(r.name) + ")" }, g);
        for (const t of r.backoff_ms)
          el("line", { class: "backoff", x1: x(t), x2: x(t), y1: y + 4, y2: y + 22 }, g);
        if (r.end === "gave-up" || r.end === "wait-failed") {
          // In the name's colour, drawn over a dark outline so it shows on any.
          el("path", { class: "giveup-outline", d: "M" + (x1 - 5) + " " + (y + 6) + "l10 14m0 -14l-10 14",
                       stroke: "#000", "stroke-width": 4.5 }, g);
          el("path", { class: "giveup", d: "M" + (x1 - 5) + " " + (y + 6) + "l10 14m0 -14l-10 14",
                       style: r.name === null ? "" : "stroke: " + colour(r.name) }, g);
        } else if (r.end === "skipped") {
          el("circle", { class: "skip", cx: x1, cy: y + 13, r: 6 }, g);
        }
        hover(g, r);
      } else if (r.record === "abandonment") {
        const m = el("path", { class: "abandonment", d: "M" + x0 + " " + (y + 2) + "l7 12l-7 12l-7 -12z" }, plot);
        hover(m, r);
      } else if (r.record === "creation-failure" || r.record === "release-failure") {
        const m = el("rect", { class: "failure", x: x0 - 5, y: y + 8, width: 10, height: 10,
                               style: r.name === null ? "" : "fill: " + colour(r.name) + "; stroke: #c00; stroke-width: 2" }, plot);
        hover(m, r);
      } else {
        const m = el("circle", { class: "note", cx: x0, cy: y + 24, r: 3 }, plot);
        hover(m, r);
      }
    }
    document.getElementById("range").textContent = iso(view[0]) + " to " + iso(view[1]);
  }

  function legend() {
    const box = document.getElementById("legend");
    const entries = names.map(n => [n, colour(n)]);
    for (const [text, fill] of entries) {
      const key = document.createElement("span");
      key.className = "key";
      const swatch = document.createElement("i");
      swatch.style.background = fill;
      key.appendChild(swatch);
      key.appendChild(document.createTextNode(text));
      box.appendChild(key);
    }
    const more = document.createElement("span");
    more.className = "key";
    more.textContent = "lanes: a process and thread, named by its job; hatched: waiting, ticks: back-offs, " +
                       "cross: gave up or failed (in the name's colour), pale: an end the log cannot tell, " +
                       "red line: holder died, " +
                       "orange diamond: found abandoned, red square: creation or release failure, ring: skipped";
    box.appendChild(more);
  }

  function summary() {
    const table = document.getElementById("summary");
    const head = table.insertRow();
    for (const h of ["Name", "Holds", "Longest hold", "Longest wait", "Give-ups", "Abandonments"]) {
      const th = document.createElement("th");
      th.textContent = h;
      head.appendChild(th);
    }
    for (const n of names.concat(records.some(r => r.name === null && r.pid !== 0) ? [null] : [])) {
      const mine = records.filter(r => r.name === n);
      const holds = mine.filter(r => r.record === "hold");
      const waits = mine.filter(r => r.record === "wait");
      const row = table.insertRow();
      const cells = [n === null ? "(name not in the log)" : n, holds.length,
                     holds.length ? dur(Math.max(...holds.map(r => r.to_ms - r.from_ms))) : "",
                     waits.length ? dur(Math.max(...waits.map(r => r.to_ms - r.from_ms))) : "",
                     waits.filter(r => r.end === "gave-up").length,
                     mine.filter(r => r.record === "abandonment").length];
      for (const c of cells) row.insertCell().textContent = String(c);
    }
  }

  function zoom(factor, at) {
    const span = (view[1] - view[0]) * factor;
    if (span < 200) return;
    const centre = at === undefined ? (view[0] + view[1]) / 2 : at;
    const left = (centre - view[0]) / (view[1] - view[0]);
    view = [centre - span * left, centre + span * (1 - left)];
    draw();
  }
  document.getElementById("zoom-in").addEventListener("click", () => zoom(0.5));
  document.getElementById("zoom-out").addEventListener("click", () => zoom(2));
  document.getElementById("zoom-all").addEventListener("click", () => { view = whole.slice(); draw(); });
  chart.addEventListener("wheel", e => {
    e.preventDefault();
    const box = chart.getBoundingClientRect();
    const t = view[0] + (e.clientX - box.left - LEFT) / (WIDTH - LEFT - 10) * (view[1] - view[0]);
    zoom(e.deltaY < 0 ? 0.8 : 1.25, t);
  }, { passive: false });
  let dragging = null;
  chart.addEventListener("mousedown", e => { dragging = { x: e.clientX, view: view.slice() }; });
  window.addEventListener("mouseup", () => { dragging = null; });
  window.addEventListener("mousemove", e => {
    if (!dragging) return;
    const shift = (e.clientX - dragging.x) / (WIDTH - LEFT - 10) * (dragging.view[1] - dragging.view[0]);
    view = [dragging.view[0] - shift, dragging.view[1] - shift];
    draw();
  });

  legend();
  summary();
  draw();
  document.body.dataset.drawn = String(records.length);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// Joins three pieces in a fixed order: the markup up to the open data element, the records as
// data, and the tail that closes the element and draws them. Neither sources nor utc touches the
// markup: both travel in the data, and the script lists the one and picks the clock by the other.
// The collector is not changed, so the page shows the records held at the time of the call.
// Without records the page still works: the script falls back to the range 0 to 1000 ms and one
// empty row, a chart 34 + 30 + 10 = 74 pixels high, and a summary with its headings alone.
std::string PageCollector::page(const std::vector<std::string> &sources, bool utc) const
{
    // The head has to come first: it carries the doctype and declares UTF-8 for the whole page,
    // the log's texts included. Starting from a std::string also makes the two steps below append
    // to one buffer.
    std::string page = kPageHead;
    // This has to be one JSON object with records, sources and utc, as the script reads them. The
    // HTML parser knows nothing of JSON quoting and ends the element at the first script end tag,
    // even within a string, so the text must not contain one. Null and absent differ: name,
    // thread, ms and waited_ms are null when unknown, whereas to_earliest_ms and waited_under_ms
    // are tested against undefined and must be left out. A null to_earliest_ms would count as time
    // 0 and be shown as an end in 1970. Waits need backoffs and backoff_ms as arrays, even empty
    // ones, and every record needs lines.
    page += pageData(records_, sources, utc);
    // The tail comes after the data because its script runs as soon as it is parsed and looks the
    // data element up at once. Text that JSON.parse rejects stops it before anything is drawn; the
    // drawn attribute on the body is set last, so it tells that the script got to its end. Each
    // zoom or drag only changes view and calls draw(), which empties the chart and builds it anew,
    // hatch patterns included, so anything added to the chart elsewhere is lost. Zooming keeps the
    // time under the pointer in place: view 0 to 1000, factor 0.5 at 250 gives 125 to 625. A span
    // under 200 ms is refused.
    page += kPageTail;
    // The whole page, records included, is in memory at this point; returning the local string
    // moves it or builds it in place, so it is not copied for the caller.
    return page;
}

}  // namespace tqlog
