#!/usr/bin/env python3
"""Runs every benchmark program once, prints one table and writes the same
figures as JSON. scripts/bench builds the programs and calls this; bench/README.md
says how to read the table."""

import argparse
import datetime
import glob
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

import logreading
import python_handoff

HANDOFF_WAITERS = [1, 2, 8, 32]
# "tq-older" is the library with objects of the older kind (as on a kernel
# without FUTEX_LOCK_PI2): the same lock without hand-off.
CONTENTION_LOCKS = ["tq", "robust-pi", "robust", "tq-older", "flock", "flock-open"]
FAIRNESS_LOCKS = ["tq", "robust-pi", "robust", "tq-older"]


def procsCommand(native, lock, *rest):
    """tqbench-procs with LOCK, the library's older kind as --older-kind."""
    program = os.path.join(native, "tqbench-procs")
    if lock == "tq-older":
        return [program, "--older-kind", rest[0], "tq"] + list(rest[1:])
    return [program, rest[0], lock] + list(rest[1:])


def log(text):
    print(text, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ running

class Runner:
    """Runs one program at a time, takes the JSON object it prints last, and
    removes the mutex objects that the runs' names left behind."""

    def __init__(self, verbose):
        self.verbose = verbose
        self.failures = []
        self.objectPrefix = None

    def askObjectPrefix(self, native):
        """Where the objects of the benchmark names live, as the library maps
        them: the path that the object of the name "tqbench-" would have."""
        try:
            done = subprocess.run([os.path.join(native, "namedmutex-path"), "tqbench-"],
                                  stdout=subprocess.PIPE, text=True, timeout=30)
            if done.returncode == 0 and done.stdout.strip():
                self.objectPrefix = done.stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            pass

    def run(self, label, argv, timeout, env=None):
        started = time.monotonic()
        try:
            done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                                  env=env, text=True)
        except subprocess.TimeoutExpired:
            self.failures.append("%s: no result within %d s" % (label, timeout))
            self.sweepObjects()
            return None
        except OSError as error:
            self.failures.append("%s: %s" % (label, error))
            return None
        finally:
            if self.verbose:
                log("    %-40s %5.1f s" % (label, time.monotonic() - started))
        self.sweepObjects()
        if self.verbose and done.stderr:
            sys.stderr.write(done.stderr)
        result = None
        for line in reversed(done.stdout.splitlines()):
            line = line.strip()
            if line.startswith("{"):
                try:
                    result = json.loads(line)
                except ValueError:
                    pass
                break
        if done.returncode != 0 or result is None or result.get("ok") is False:
            tail = " ".join(done.stderr.strip().splitlines()[-3:])
            self.failures.append("%s: exit status %d %s" % (label, done.returncode, tail))
            return result if result and result.get("ok") is not False else None
        return result

    def sweepObjects(self):
        # Every benchmark name starts with "tqbench-<pid>-". The objects of a
        # process that has ended are this run's leftovers; a live one is left alone.
        if self.objectPrefix is None:
            return
        for path in glob.glob(glob.escape(self.objectPrefix) + "*"):
            match = re.match(r"tqbench-(\d+)-", os.path.basename(path))
            if match and not os.path.exists("/proc/" + match.group(1)):
                try:
                    os.unlink(path)
                except OSError:
                    pass


# ------------------------------------------------------------- measurements

def measureCycle(runner, native, seconds):
    log("  uncontended cycle and its anchors")
    plain = runner.run("cycle", [os.path.join(native, "tqbench-cycle"), "--seconds=%g" % seconds], 300)
    log("  cycle with logging on and the store-file anchor")
    logging = runner.run("cycle, logging on", [os.path.join(native, "tqbench-cycle"), "--logging",
                                               "--seconds=%g" % seconds], 300)
    return plain, logging


def parseTrace(path, sections):
    """Counts system calls between the program's markers: {section: {call: count}}."""
    counts = {}
    current = None
    with open(path, errors="replace") as trace:
        for line in trace:
            marker = re.search(r'"/tqbench-marker/([a-z-]+)"', line)
            if marker:
                name = marker.group(1)
                current = None
                for section, (begin, _end) in sections.items():
                    if name == begin:
                        current = section
                continue
            if current is None or line.startswith(("+++", "---")):
                continue
            call = re.match(r"(?:\d+\s+)?([a-z_0-9]+)\(", line)
            if call:
                counts.setdefault(current, {})
                counts[current][call.group(1)] = counts[current].get(call.group(1), 0) + 1
    return counts


def measureSyscalls(runner, native, cycles=1000, fresh=100):
    """The rotation is over the names a process keeps mapped (tqbench-procs's default, kKeptNames)."""
    strace = shutil.which("strace")
    if strace is None:
        runner.failures.append("system calls: strace is not installed")
        return None
    log("  system calls per cycle (under strace)")
    with tempfile.TemporaryDirectory(prefix="tqbench-strace-") as dir:
        trace = os.path.join(dir, "trace")
        result = runner.run("system calls", [strace, "-qq", "-o", trace, os.path.join(native, "tqbench-procs"),
                                             "syscalls", "--cycles=%d" % cycles, "--fresh=%d" % fresh], 300)
        if result is None or not os.path.exists(trace):
            return None
        counts = parseTrace(trace, {"used": ("used-begin", "used-end"),
                                    "fresh": ("used-end", "fresh-end"),
                                    "rotation": ("rotation-begin", "rotation-end")})
    per = {"used": cycles, "fresh": fresh, "rotation": cycles}
    out = {}
    for section, divisor in per.items():
        calls = counts.get(section, {})
        out[section] = {"perCycle": sum(calls.values()) / divisor,
                        "calls": {name: count / divisor for name, count in sorted(calls.items())}}
    out["cycles"] = cycles
    out["freshNames"] = fresh
    out["rotationNames"] = result.get("rotation")
    return out


def measureHandoff(runner, native, seconds):
    """One run per number of waiters; the library and the robust mutex take
    turns round by round inside it."""
    out = {}
    for waiters in HANDOFF_WAITERS:
        log("  hand-off, %d waiting process%s" % (waiters, "" if waiters == 1 else "es"))
        result = runner.run("hand-off, %d waiters" % waiters, [os.path.join(native, "tqbench-procs"), "handoff",
                                                                str(waiters), "--seconds=%g" % seconds], 120)
        if result:
            out[str(waiters)] = result
    return out


def measureContention(runner, native, minRuns, maxRuns, seconds):
    """Every lock runs in turn, round after round, until the median rate of each
    has moved less than 2 % over the last round, or maxRuns rounds are done."""
    log("  contention, 8 processes, %g s per run, %d-%d runs per lock" % (seconds, minRuns, maxRuns))
    results = {lock: [] for lock in CONTENTION_LOCKS}
    previous = {}
    for round in range(maxRuns):
        for lock in CONTENTION_LOCKS:
            result = runner.run("contention %s" % lock, procsCommand(native, lock, "contention", "--processes=8",
                                                                      "--seconds=%g" % seconds), 120)
            if result:
                results[lock].append(result)
        medians = {lock: middleRun(found)["perSecond"] for lock, found in results.items() if found}
        settled = all(lock in previous and abs(value - previous[lock]) <= 0.02 * previous[lock]
                      for lock, value in medians.items())
        previous = medians
        if round + 1 >= minRuns and settled:
            break
    out = {}
    for lock, found in results.items():
        if not found:
            continue
        middle = middleRun(found)
        out[lock] = {"perSecond": middle["perSecond"],
                     "allPerSecond": [r["perSecond"] for r in found],
                     "exact": all(r["exact"] for r in found),
                     "sharesPercent": middle["sharesPercent"],
                     "runs": found}
    return out


def measureFairness(runner, native, trials):
    log("  turns: 3 waiters arriving while a looping holder holds, %d trials per lock" % trials)
    out = {}
    for lock in FAIRNESS_LOCKS:
        result = runner.run("turns %s" % lock, procsCommand(native, lock, "fairness", "--waiters=3",
                                                              "--trials=%d" % trials, "--hold-ms=100"), 120)
        if result:
            out[lock] = result
    return out


def middleRun(runs):
    return sorted(runs, key=lambda r: r["perSecond"])[len(runs) // 2]


def measureNames(runner, native):
    log("  what a process keeps after 100,000 distinct names (ulimit -n 256), and its forks")
    return runner.run("names", [os.path.join(native, "tqbench-procs"), "names", "--names=100000", "--limit=256",
                                "--forks=1000"], 300)


def measureMemory(runner, native, library):
    log("  memory per name, per handle, and for loading the library")
    memory = runner.run("memory", [os.path.join(native, "tqbench-procs"), "memory", "--names=10000",
                                   "--handles=10000"], 120)
    with tempfile.TemporaryDirectory(prefix="tqbench-load-") as dir:
        env = dict(os.environ, ULVAKIT_PREFERENCES_DIR=dir, KESTRUM_STORE=os.path.join(dir, "store.jsonl"))
        load = runner.run("load", [os.path.join(native, "tqbench-load"), library], 60, env=env)
    return memory, load


def measureCommand(runner, native, runs):
    """tqlock NAME true from start to end, as installed (the build tree's
    run paths are padded for the installation to rewrite, which costs every
    load), beside flock(1) on true and the floor: a program that only loads
    the library, retains, runs true and releases. Interleaved; medians."""
    log("  tqlock NAME true, flock(1) and the floor, %d runs each" % runs)
    flock = shutil.which("flock")
    if flock is None:
        runner.failures.append("tqlock start to end: no flock(1)")
        return None
    name = "tqbench-%d-command" % os.getpid()
    with tempfile.TemporaryDirectory(prefix="tqbench-command-") as dir:
        prefix = os.path.join(dir, "prefix")
        done = subprocess.run(["cmake", "--install", os.path.dirname(native), "--prefix", prefix],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        tqlock = os.path.join(prefix, "bin", "tqlock")
        if done.returncode != 0 or not os.path.exists(tqlock):
            runner.failures.append("tqlock start to end: the install failed: " + done.stderr.strip()[-200:])
            return None
        library = glob.glob(os.path.join(prefix, "lib*", "**", "libTQUtilities.so.1"), recursive=True)
        env = dict(os.environ, ULVAKIT_PREFERENCES_DIR=dir, KESTRUM_STORE=os.path.join(dir, "store.jsonl"))
        floorEnv = dict(env, LD_LIBRARY_PATH=os.path.dirname(library[0])) if library else env
        commands = {"flock": ([flock, os.path.join(dir, "flock-file"), "true"], env),
                    "tqlock": ([tqlock, name, "true"], env),
                    "floor": ([os.path.join(native, "tqbench-floor"), name + "-floor", "true"], floorEnv)}
        times = {key: [] for key in commands}
        for _ in range(runs):
            for key, (argv, environment) in commands.items():
                started = time.perf_counter_ns()
                status = subprocess.run(argv, env=environment).returncode
                times[key].append(time.perf_counter_ns() - started)
                if status != 0:
                    runner.failures.append("tqlock start to end: %s exited %d" % (key, status))
                    return None
        # The runs' objects and turn files go with them.
        for leftover in [name, name + "-floor"]:
            path = subprocess.run([os.path.join(native, "namedmutex-path"), leftover], stdout=subprocess.PIPE,
                                  text=True).stdout.strip()
            for file in [path, os.path.join("/dev/shm", "tqlock-%d" % os.geteuid(), "local", os.path.basename(path))]:
                try:
                    os.unlink(file)
                except OSError:
                    pass
    return {key: {"median": sorted(values)[len(values) // 2], "runs": len(values)} for key, values in times.items()}


def measureWindows(runner, windows, wineRun, winePrefix, seconds):
    exe = os.path.join(windows, "tqbench-win.exe")
    if not os.path.exists(exe):
        runner.failures.append("windows: %s is not built" % exe)
        return None
    log("  Windows under Wine: library cycle against kernel32")
    return runner.run("windows", [wineRun, winePrefix, exe, "--seconds=%g" % seconds], 300)


# ------------------------------------------------------------------ the table

def duration(ns):
    if ns is None:
        return "-"
    if ns < 1000:
        return "%.0f ns" % ns if ns >= 100 else "%.1f ns" % ns
    if ns < 1e6:
        return "%.2f µs" % (ns / 1e3) if ns < 1e4 else "%.1f µs" % (ns / 1e3)
    return "%.2f ms" % (ns / 1e6)


def rate(perSecond):
    if perSecond >= 1e6:
        return "%.2f M/s" % (perSecond / 1e6)
    return "%.0f k/s" % (perSecond / 1e3)


def kib(bytesValue):
    if bytesValue >= 1024 * 1024:
        return "%.1f MiB" % (bytesValue / 1024 / 1024)
    if bytesValue >= 1024:
        return "%.1f KiB" % (bytesValue / 1024)
    return "%.0f B" % bytesValue


class Table:
    def __init__(self):
        self.rows = []

    def add(self, section, label, value, text, p99=None, p99Text=None, anchor=None, anchorText=None, ratio=None,
            mark=None, met=None, note=None):
        self.rows.append({"section": section, "measurement": label, "value": value, "text": text,
                          "p99": p99, "p99Text": p99Text, "anchor": anchor, "anchorText": anchorText,
                          "ratio": ratio, "mark": mark, "met": met, "note": note})

    def markdown(self):
        """The table as one Markdown table, for the README."""
        out = ["| Measurement | Median | p99 | Anchor | Anchor median / p99 | Ratio | Mark | Result |",
               "|---|---|---|---|---|---|---|---|"]
        section = None
        for row in self.rows:
            if row["section"] != section:
                section = row["section"]
                out.append("| **%s** | | | | | | | |" % section)
            ratio = "" if row["ratio"] is None else ("%.3f" % row["ratio"] if row["ratio"] < 10 else "%.1f" % row["ratio"])
            result = "" if row["met"] is None else ("met" if row["met"] else "**missed**")
            cells = [row["measurement"], row["text"], row["p99Text"] or "", row["anchor"] or "",
                     row["anchorText"] or "", ratio, row["mark"] or "", result]
            out.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
        return "\n".join(out)

    def render(self):
        headers = ["Measurement", "Median", "p99", "Anchor", "Anchor median / p99", "Ratio", "Mark", "Result"]
        lines = []
        for row in self.rows:
            result = "" if row["met"] is None else ("met" if row["met"] else "MISSED")
            ratio = "" if row["ratio"] is None else ("%.3f" % row["ratio"] if row["ratio"] < 10 else "%.1f" % row["ratio"])
            lines.append((row["section"], [row["measurement"], row["text"], row["p99Text"] or "", row["anchor"] or "",
                                           row["anchorText"] or "", ratio, row["mark"] or "", result]))
        widths = [len(h) for h in headers]
        for _, cells in lines:
            widths = [max(w, len(c)) for w, c in zip(widths, cells)]

        def format(cells):
            return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()

        out = [format(headers), "  ".join("-" * w for w in widths)]
        section = None
        for rowSection, cells in lines:
            if rowSection != section:
                section = rowSection
                out.append("%s" % section)
            out.append(format(["  " + cells[0]] + cells[1:]))
        return "\n".join(out)


def ratioOf(value, anchor):
    if value is None or anchor is None or anchor == 0:
        return None
    return value / anchor


def storeTurnRows(table, section, turn):
    """Rows of tqbench-storeturn (bench/posix/StoreTurnBench.cpp): 8 processes logging at once."""
    f = turn.get("figures", {})
    if "cycleLogging8" not in f or "appendByHand8" not in f:
        return
    tq, anchor = f["cycleLogging8"], f["appendByHand8"]
    store = turn.get("store", {})
    table.add(section, "library cycle, logging on, 8 processes", tq["median"], duration(tq["median"]), p99=tq["p99"],
              p99Text=duration(tq["p99"]), anchor="8 processes appending the 2 lines by hand",
              anchorText="%s / %s" % (duration(anchor["median"]), duration(anchor["p99"])),
              ratio=ratioOf(tq["median"], anchor["median"]))
    if "cycleLogging8Seconds" in f and "appendByHand8Seconds" in f:
        wall, handWall = f["cycleLogging8Seconds"], f["appendByHand8Seconds"]
        table.add(section, "8 processes × %s cycles, wall time" % format(turn.get("cycles", 0), ","), wall * 1e9,
                  duration(wall * 1e9), anchor="the same appends by hand", anchorText=duration(handWall * 1e9),
                  ratio=ratioOf(wall, handWall))
    table.add(section, "8 processes: entries whole, each on its own line", store.get("entries"),
              "%s of %s; %s empty lines" % (store.get("entries"), store.get("expectedEntries"), store.get("emptyLines")),
              mark="all", met=bool(store.get("whole")) and store.get("entries") == store.get("expectedEntries"))
    if "cycleLoggingHeld" in f:
        held = f["cycleLoggingHeld"]["median"]
        table.add(section, "library cycle, logging on, store locked elsewhere", held, duration(held),
                  note="two entries, each waiting its 20 ms bound")


def namesRows(table, section, names):
    """Rows of tqbench-procs names: what a process keeps after many distinct names, and its forks."""
    if not names or "stages" not in names:
        return
    stages, count, kept = names["stages"], names["names"], names["keptNames"]
    first, last = stages["0"], stages[str(count)]
    added = last["descriptors"] - first["descriptors"]
    clean = names["failures"] == 0 and names["hostOpenAfter"]
    table.add(section, "descriptors added after %s distinct names (ulimit -n %d)" % (format(count, ","),
              names["descriptorLimit"]), added,
              "%d; %s" % (added, "no failure" if clean else "%d failures from name %s" % (names["failures"],
                                                                                      names["firstFailure"])),
              mark="≤ %d, no failure" % (2 * kept), met=added <= 2 * kept and clean)
    middle = stages.get("1000")
    if middle:
        grown = (last["residentKiB"] - middle["residentKiB"]) * 1024
        table.add(section, "resident size from 1,000 to %s distinct names" % format(count, ","), grown,
                  "%s%s (%s in all)" % ("+" if grown >= 0 else "-", kib(abs(grown)), kib(last["residentKiB"] * 1024)),
                  mark="≤ %s" % kib(2 * kept * 4608), met=grown <= 2 * kept * 4608)
    # Each stage's forks beside those of a process forked before any name
    # (forkAnchorNs), batch by batch, so that the machine's load reaches both.
    def forkRow(label, entry, mark):
        value, anchor = entry["forkNs"]["median"], entry.get("forkAnchorNs", {}).get("median")
        r = ratioOf(value, anchor)
        faults = entry.get("forkChildFaults", {}).get("median")
        table.add(section, label, value, duration(value), p99=entry["forkNs"]["p99"],
                  p99Text=duration(entry["forkNs"]["p99"]), anchor="fork of a process that used no name",
                  anchorText=duration(anchor), ratio=r, mark="≤ 1.1" if mark else None,
                  met=(None if r is None else r <= 1.1) if mark else None,
                  note=None if faults is None else "the child's page faults: %d" % faults)
    forkRow("fork before any name", first, False)
    if "1" in stages:
        forkRow("fork after 1 name (the library's first use)", stages["1"], False)
    for stage in ["1000", str(count)]:
        if stage in stages:
            forkRow("fork after %s distinct names" % format(int(stage), ","), stages[stage], True)
    if "1" in stages:
        value, anchor = last["forkNs"]["median"], stages["1"]["forkNs"]["median"]
        r = ratioOf(value, anchor)
        table.add(section, "fork after %s distinct names" % format(count, ","), value, duration(value),
                  anchor="fork after 1 name", anchorText=duration(anchor), ratio=r, mark="≤ 1.1",
                  met=None if r is None else r <= 1.1)


def buildTable(figures):
    table = Table()
    cycle = (figures.get("cycle") or {}).get("figures", {})
    logging = figures.get("cycleLogging") or {}
    syscalls = figures.get("syscalls")
    handoff = figures.get("handoff") or {}
    contention = figures.get("contention") or {}
    memory = figures.get("memory") or {}
    load = figures.get("load") or {}
    windows = figures.get("windows") or {}

    def median(name):
        entry = cycle.get(name)
        return entry["median"] if entry else None

    # 1. the uncontended cycle
    section = "1. Uncontended cycle (retain + release, one name, logging off)"
    tq1 = median("tq_cycle_names_1")
    flockFull = median("flock_full_cycle")
    robust = median("robust_lock_unlock")
    if tq1 is not None:
        r = ratioOf(tq1, flockFull)
        table.add(section, "library cycle", tq1, duration(tq1), anchor="flock open+lock+unlock+close",
                  anchorText=duration(flockFull), ratio=r, mark="≤ 0.10", met=None if r is None else r <= 0.10)
        r = ratioOf(tq1, robust)
        table.add(section, "library cycle", tq1, duration(tq1), anchor="robust mutex lock+unlock",
                  anchorText=duration(robust), ratio=r, mark="≤ 10", met=None if r is None else r <= 10)
        robustPi = median("robust_pi_trylock_unlock")
        r = ratioOf(tq1, robustPi)
        table.add(section, "library cycle", tq1, duration(tq1), anchor="robust PI mutex trylock+unlock",
                  anchorText=duration(robustPi), ratio=r, mark="≤ 3", met=None if r is None else r <= 3)
    keptNames = (figures.get("names") or {}).get("keptNames", 8)
    tqKept = median("tq_cycle_names_%d" % keptNames)
    robustPi = median("robust_pi_trylock_unlock")
    if tqKept is not None:
        r = ratioOf(tqKept, robustPi)
        table.add(section, "library cycle, %d names in rotation (the names kept)" % keptNames, tqKept,
                  duration(tqKept), anchor="robust PI mutex trylock+unlock", anchorText=duration(robustPi), ratio=r,
                  mark="≤ 3", met=None if r is None else r <= 3)
    flockFd = median("flock_open_descriptor")
    if flockFd is not None:
        table.add(section, "flock lock+unlock, open descriptor", flockFd, duration(flockFd))
    if syscalls:
        used = syscalls["used"]["perCycle"]
        table.add(section, "system calls per cycle, name used before", used, "%.2f" % used, mark="0",
                  met=used == 0, note=syscalls["used"]["calls"])
        fresh = syscalls["fresh"]["perCycle"]
        table.add(section, "system calls, first use of a name", fresh, "%.1f" % fresh,
                  note=syscalls["fresh"]["calls"])
        rot = syscalls["rotation"]["perCycle"]
        table.add(section, "system calls per cycle, %s names in rotation (the names kept)"
                  % format(syscalls["rotationNames"], ","), rot, "%.2f" % rot, mark="0", met=rot == 0,
                  note=syscalls["rotation"]["calls"])

    # 2. hand-off
    section = "2. Hand-off latency (waiter asleep in retain; release stamp to return)"
    single = handoff.get("1", {})
    if "tq" in single and "robustPi" in single:
        tq, anchor = single["tq"], single["robustPi"]
        r = ratioOf(tq["median"], anchor["median"])
        table.add(section, "library hand-off, median", tq["median"], duration(tq["median"]), p99=tq["p99"],
                  p99Text=duration(tq["p99"]), anchor="robust PI mutex hand-off",
                  anchorText="%s / %s" % (duration(anchor["median"]), duration(anchor["p99"])), ratio=r,
                  mark="≤ 1.1", met=r <= 1.1)
        asleep = single.get("waitersSeenInFutex")
        r = ratioOf(tq["p99"], anchor["p99"])
        table.add(section, "library hand-off, p99", tq["p99"], "", p99=tq["p99"], p99Text=duration(tq["p99"]),
                  anchor="robust PI mutex hand-off", anchorText="p99 " + duration(anchor["p99"]), ratio=r,
                  mark="≤ 1.5", met=r <= 1.5)
        if "robust" in single:
            other = single["robust"]
            table.add(section, "library hand-off, median", tq["median"], duration(tq["median"]),
                      anchor="robust mutex without hand-off",
                      anchorText="%s / %s" % (duration(other["median"]), duration(other["p99"])),
                      ratio=ratioOf(tq["median"], other["median"]))
        kernel = windows.get("kernel32HandoffNs")
        if kernel:
            table.add(section, "library hand-off, median", tq["median"], duration(tq["median"]),
                      anchor="kernel32 under Wine (threads)",
                      anchorText="%s / %s" % (duration(kernel["median"]), duration(kernel["p99"])),
                      ratio=ratioOf(tq["median"], kernel["median"]))
        table.add(section, "samples each; waiters seen asleep in futex", tq["count"],
                  "%d; %s" % (tq["count"], "yes" if single.get("waitsTakenUnconfirmed") == 0 and asleep else "NOT ALL"))

    # 3. contention
    section = "3. Contention (8 processes, 2 s, retain + increment + release)"
    if "tq" in contention:
        tq = contention["tq"]
        table.add(section, "shared counter exact", 1 if tq["exact"] else 0,
                  "exact" if tq["exact"] else "WRONG", mark="exact", met=tq["exact"])
        kernel = windows.get("kernel32Contention")
        anchors = [("robust-pi", "robust PI mutex", "≥ 0.8", 0.8)]
        if kernel:
            contention = dict(contention, kernel32=kernel)
            anchors.append(("kernel32", "kernel32 under Wine (8 threads)", "≥ 1", 1.0))
        anchors += [("robust", "robust mutex without hand-off", None, None),
                    ("tq-older", "library without hand-off (older kind)", None, None),
                    ("flock", "flock, open descriptor", None, None),
                    ("flock-open", "flock open+lock+unlock+close", None, None)]
        for lock, label, mark, bound in anchors:
            if lock not in contention:
                continue
            r = ratioOf(tq["perSecond"], contention[lock]["perSecond"])
            table.add(section, "library acquisitions", tq["perSecond"], rate(tq["perSecond"]), anchor=label,
                      anchorText=rate(contention[lock]["perSecond"]), ratio=r, mark=mark,
                      met=None if bound is None else r >= bound)
        shares = tq["sharesPercent"]
        low, high = min(shares), max(shares)
        table.add(section, "share of each process", low, "%.1f-%.1f %%" % (low, high), mark="10-15 %",
                  met=low >= 10 and high <= 15)
        for lock in ["robust-pi", "kernel32", "robust", "tq-older", "flock", "flock-open"]:
            if lock in contention:
                s = contention[lock]["sharesPercent"]
                table.add(section, "anchor %s: shares%s" % (lock, "" if contention[lock]["exact"] else ", counter WRONG"),
                          min(s), "%.1f-%.1f %%" % (min(s), max(s)))

    # turns
    section = "3b. Turns (3 waiters arrive while a looping holder holds 100 ms)"
    fairness = figures.get("fairness") or {}
    kernelTurns = windows.get("kernel32Turns")
    rows = [("tq", "library: trials in arrival order", True),
            ("kernel32", "kernel32 under Wine (threads): trials in arrival order", True),
            ("robust-pi", "robust PI mutex: trials in arrival order", None),
            ("robust", "robust mutex without hand-off", None),
            ("tq-older", "library without hand-off (older kind)", None)]
    if kernelTurns:
        fairness = dict(fairness, kernel32=kernelTurns)
    for lock, label, marked in rows:
        entry = fairness.get(lock)
        if not entry:
            continue
        good, trials = entry["trialsInArrivalOrder"], entry["trials"]
        orders = sorted(set(entry.get("orders", [])))
        table.add(section, label, good, "%d of %d" % (good, trials), anchor="turns seen",
                  anchorText="; ".join(orders), mark="every trial" if marked else None,
                  met=(good == trials and trials > 0) if marked else None)

    # 4. logging on
    section = "4. Logging on (two store entries per cycle)"
    logFigures = logging.get("figures", {})
    if "tq_cycle_logging" in logFigures and "store_append_two_lines" in logFigures:
        tq = logFigures["tq_cycle_logging"]["median"]
        anchor = logFigures["store_append_two_lines"]["median"]
        r = ratioOf(tq, anchor)
        table.add(section, "library cycle, logging on", tq, duration(tq), anchor="open store, append 2 lines, close",
                  anchorText=duration(anchor), ratio=r, mark="≤ 2", met=r <= 2)
        entries = logging.get("store", {}).get("entriesPerCycle")
        if entries is not None:
            table.add(section, "store entries per cycle", entries, "%g" % entries, mark="2", met=entries == 2)

    storeTurnRows(table, section, figures.get("storeTurn") or {})

    # 5. growth
    section = "5. Growth"
    value = median("tq_cycle_names_%d" % keptNames)
    if value is not None and tq1:
        r = ratioOf(value, tq1)
        table.add(section, "cycle, %d names in rotation (the names kept)" % keptNames, value, duration(value),
                  anchor="cycle, 1 name", anchorText=duration(tq1), ratio=r, mark="≤ 2", met=r <= 2)
    value = median("tq_cycle_names_1000")
    if value is not None and tq1:
        table.add(section, "cycle, 1,000 names in rotation (each mapped anew)", value, duration(value),
                  anchor="cycle, 1 name", anchorText=duration(tq1), ratio=ratioOf(value, tq1))
    namesRows(table, section, figures.get("names"))
    for waiters in HANDOFF_WAITERS[1:]:
        entry = handoff.get(str(waiters), {})
        if "tq" in entry and "robustPi" in entry:
            tq, anchor = entry["tq"], entry["robustPi"]
            table.add(section, "hand-off, %d waiting processes" % waiters, tq["median"], duration(tq["median"]),
                      p99=tq["p99"], p99Text=duration(tq["p99"]), anchor="robust PI mutex, same waiters",
                      anchorText="%s / %s" % (duration(anchor["median"]), duration(anchor["p99"])),
                      ratio=ratioOf(tq["median"], anchor["median"]))
    if memory:
        perName = memory["perName"]
        table.add(section, "memory per distinct name (resident)", perName["residentBytesEach"],
                  "%s (heap %s)" % (kib(perName["residentBytesEach"]), kib(perName["anonymousBytesEach"])))
        if "sharedMemoryBytesEach" in perName:
            table.add(section, "/dev/shm per distinct name (machine-wide)", perName["sharedMemoryBytesEach"],
                      kib(perName["sharedMemoryBytesEach"]))
        perHandle = memory["perHandle"]
        table.add(section, "memory per open handle (resident)", perHandle["residentBytesEach"],
                  kib(perHandle["residentBytesEach"]))
    if load:
        table.add(section, "resident size added by loading the library", load["loadAddsKiB"] * 1024,
                  kib(load["loadAddsKiB"] * 1024), note=load.get("loadAddsByObjectKiB"))
        table.add(section, "resident size added by the first cycle", load["firstCycleAddsKiB"] * 1024,
                  kib(load["firstCycleAddsKiB"] * 1024))

    # 5b. tqlock
    command = figures.get("command") or {}
    if command:
        section = "5b. tqlock NAME true, start to end (installed, %d runs each, interleaved)" % command["flock"]["runs"]
        anchor = command["flock"]["median"]
        for key, label, mark, bound in [("tqlock", "tqlock NAME true", "≤ 1.3", 1.3),
                                        ("floor", "floor: load, retain, spawn true, release", None, None)]:
            r = ratioOf(command[key]["median"], anchor)
            table.add(section, label, command[key]["median"], duration(command[key]["median"]),
                      anchor="flock FILE true", anchorText=duration(anchor), ratio=r, mark=mark,
                      met=None if bound is None or r is None else r <= bound)

    # 6. Windows
    section = "6. Windows (under Wine)"
    if windows.get("libraryCycleNs"):
        tq = windows["libraryCycleNs"]
        anchor = windows["kernel32CycleNs"]
        r = ratioOf(tq["median"], anchor["median"])
        table.add(section, "DLL cycle", tq["median"], duration(tq["median"]), p99=tq["p99"], p99Text=duration(tq["p99"]),
                  anchor="kernel32 create+wait+release+close",
                  anchorText="%s / %s" % (duration(anchor["median"]), duration(anchor["p99"])), ratio=r,
                  mark="≤ 1.1", met=r <= 1.1)
    logreading.tableRows(table, figures.get("logReading"), ratioOf)
    python_handoff.tableRows(table, figures.get("python"), ratioOf)
    return table


def unsettledMeasurements(figures):
    names = []
    for key in ["cycle", "cycleLogging"]:
        for name, summary in ((figures.get(key) or {}).get("figures") or {}).items():
            if not summary.get("stable"):
                names.append(name)
    for waiters, result in (figures.get("handoff") or {}).items():
        if not result.get("tq", {}).get("stable"):
            names.append("hand-off with %s waiting" % waiters)
    windows = figures.get("windows") or {}
    if windows and not windows.get("libraryCycleNs", {}).get("stable"):
        names.append("Windows cycles")
    return names


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": model, "cores": os.cpu_count(), "kernel": platform.release(),
            "loadAverageAtStart": list(os.getloadavg())}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--native", help="the native build's bin directory")
    parser.add_argument("--windows", help="the windows-x86 build's bin directory (omit to skip Windows)")
    parser.add_argument("--wine-run", help="cmake/wine-run")
    parser.add_argument("--wine-prefix", help="the Wine prefix to run in")
    parser.add_argument("--out", default="build/bench/results.json", help="where the JSON goes")
    parser.add_argument("--quick", action="store_true", help="shorter time bounds, one contention run")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--table-from", help="print the table of an earlier run's JSON and stop")
    parser.add_argument("--markdown", action="store_true", help="with --table-from: as Markdown tables")
    args = parser.parse_args()
    if args.table_from:
        with open(args.table_from) as earlier:
            table = buildTable(json.load(earlier))
        print(table.markdown() if args.markdown else table.render())
        return 0

    runner = Runner(args.verbose)
    runner.askObjectPrefix(args.native)
    seconds = 1.5 if args.quick else 4
    started = time.monotonic()
    figures = {"machine": machine(), "started": datetime.datetime.now().astimezone().isoformat(timespec="seconds")}
    log("running the benchmarks")
    figures["cycle"], figures["cycleLogging"] = measureCycle(runner, args.native, seconds)
    figures["storeTurn"] = runner.run("store turn, 8 processes", [os.path.join(args.native, "tqbench-storeturn")], 300)
    figures["syscalls"] = measureSyscalls(runner, args.native)
    figures["handoff"] = measureHandoff(runner, args.native, 2 if args.quick else 6)
    figures["contention"] = measureContention(runner, args.native, 1 if args.quick else 5, 1 if args.quick else 7, 2)
    figures["fairness"] = measureFairness(runner, args.native, 5 if args.quick else 10)
    figures["names"] = measureNames(runner, args.native)
    figures["memory"], figures["load"] = measureMemory(runner, args.native,
                                                       os.path.join(args.native, "libTQUtilities.so"))
    figures["command"] = measureCommand(runner, args.native, 20 if args.quick else 40)
    figures["logReading"] = logreading.measure(runner, args.native, args.quick, log)
    figures["python"] = python_handoff.measure(runner, args.native, args.quick, log)
    if args.windows:
        figures["windows"] = measureWindows(runner, args.windows, args.wine_run, args.wine_prefix,
                                            5 if args.quick else 20)
    figures["seconds"] = round(time.monotonic() - started, 1)

    table = buildTable(figures)
    figures["table"] = table.rows
    figures["failures"] = runner.failures
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as out:
        json.dump(figures, out, indent=1, ensure_ascii=False)
        out.write("\n")

    print()
    m = figures["machine"]
    print("TQUtilities benchmarks: %s, %d cores, Linux %s, load %.1f at start; %.0f s"
          % (m["cpu"] or "unknown processor", m["cores"] or 0, m["kernel"], m["loadAverageAtStart"][0],
             figures["seconds"]))
    print(table.render())
    for row in table.rows:
        if row["note"] and row["measurement"].startswith("system calls") and row["value"]:
            calls = ", ".join("%s %.2g" % (name, count) for name, count in row["note"].items())
            print("  %s: %s" % (row["measurement"], calls))
    unsettled = unsettledMeasurements(figures)
    if unsettled:
        print("  reached the time bound before the median settled: " + ", ".join(unsettled))
    missed = [row for row in table.rows if row["met"] is False]
    print("\n%d marks met, %d missed. Figures: %s"
          % (sum(1 for row in table.rows if row["met"]), len(missed), args.out))
    for failure in runner.failures:
        print("not measured: " + failure)
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main())
