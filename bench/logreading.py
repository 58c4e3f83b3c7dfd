"""tqlog's speed on a large store: a log of a million entries (about 200 MB,
eight processes taking turns on two names, with back-offs, abandonments and
lines of another facility) is written once, then read by tqlog (text
timeline and summary, to /dev/null) and, as the anchor, by
jq -c 'select(.facility == "TQLog")' on the same file."""

import json
import os
import random
import subprocess
import tempfile
import time

ENTRIES = 1000000
MANY = 3000  # one-entry stores, read at once, against one file of the same entries


def writeLog(path, entries, seed=18):
    rnd = random.Random(seed)
    workers = [(40000 + i, "nightly-sync-worker-%d" % i) for i in range(8)]
    names = ["Global\\\\catalog-db", "orders-db"]
    startSeconds = 1798167600  # 2026-12-25T03:00:00Z
    state = {"ms": 0, "count": 0}
    day = time.strftime("%Y-%m-%dT", time.gmtime(startSeconds))
    out = []

    def line(worker, message, facility="TQLog"):
        ms = state["ms"]
        stamp = "%s%02d:%02d:%02d.%03dZ" % (day, 3 + ms // 3600000 % 21, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)
        out.append('{"time":"%s","pid":%d,"thread":%d,"process":"%s","facility":"%s","level":5,"message":"%s"}'
                   % (stamp, worker[0], worker[0], worker[1], facility, message))
        state["count"] += 1

    with open(path, "w") as log:
        while state["count"] < entries:
            worker = workers[rnd.randrange(8)]
            name = names[rnd.randrange(2)]
            r = rnd.random()
            if r < 0.15:
                line(worker, "Could not acquire  mutex, backing off for 4 seconds")
                state["ms"] += 3
            if r < 0.01:
                line(worker, "Got WAIT_ABANDONED while trying to acquire the mutex. This could indicate a problem. "
                             "Trying again.")
            line(worker, "TQLocalDatabaseRetain: retained local database mutex: " + name)
            state["ms"] += rnd.randrange(1, 4)
            if r > 0.9:
                line(worker, "sync pass finished, 1,204 rows written", facility="SyncWorker")
            line(worker, "TQLocalDatabaseRelease: released local database mutex")
            state["ms"] += 1
            if len(out) >= 10000:
                log.write("\n".join(out) + "\n")
                out.clear()
        if out:
            log.write("\n".join(out) + "\n")
    return state["count"]


def timeRun(argv, runs):
    """Median wall seconds, its CPU seconds and the largest resident size in KiB,
    as GNU time reports it (a child of this Python process would count
    Python's own size, which it has until it runs the program)."""
    return timeRuns([argv], runs)[0]


def timeRuns(argvs, runs):
    """timeRun of each of argvs, their runs taken in turn (one of each, then
    the next round), so that what the machine does meanwhile falls on all of
    them alike; None for any that fails."""
    walls = [[] for _ in argvs]
    cpus = [[] for _ in argvs]
    peaks = [0 for _ in argvs]
    failed = [False for _ in argvs]
    with tempfile.NamedTemporaryFile(prefix="tqbench-time-") as report:
        for _ in range(runs):
            for k, argv in enumerate(argvs):
                if failed[k]:
                    continue
                started = time.monotonic()
                with open(os.devnull, "w") as sink:
                    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, stdout=sink,
                                             stderr=subprocess.DEVNULL)
                    _, status, usage = os.wait4(child.pid, 0)
                walls[k].append(time.monotonic() - started)
                cpus[k].append(usage.ru_utime + usage.ru_stime)
                if status != 0:
                    failed[k] = True
                    continue
                with open(report.name) as text:
                    peaks[k] = max(peaks[k], int(text.read().split()[-1]))
    results = []
    for k in range(len(argvs)):
        if failed[k]:
            results.append(None)
            continue
        order = sorted(range(runs), key=lambda j: walls[k][j])
        middle = order[runs // 2]
        results.append({"seconds": walls[k][middle], "cpuSeconds": cpus[k][middle], "peakKiB": peaks[k], "runs": runs})
    return results


def measure(runner, native, quick, log):
    tqlog = os.path.join(native, "tqlog")
    if not os.path.exists(tqlog):
        runner.failures.append("log reading: %s is not built" % tqlog)
        return None
    log("  tqlog over a store of %s entries, and jq on the same file" % format(ENTRIES, ","))
    with tempfile.TemporaryDirectory(prefix="tqbench-log-") as dir:
        path = os.path.join(dir, "store.jsonl")
        entries = writeLog(path, ENTRIES)
        small = os.path.join(dir, "small.jsonl")
        with open(path) as whole, open(small, "w") as part:
            for _, line in zip(range(ENTRIES // 10), whole):
                part.write(line)
        figures = {"entries": entries, "bytes": os.path.getsize(path)}
        figures["tqlog"] = timeRun([tqlog, path], 3 if quick else 5)
        figures["tqlogTenth"] = timeRun([tqlog, small], 3)
        figures["jq"] = timeRun(["jq", "-c", 'select(.facility == "TQLog")', path], 1 if quick else 3)
        # The first MANY entries as MANY stores of one entry each (a folder
        # of rotated logs), and as one file.
        parts = os.path.join(dir, "parts")
        os.mkdir(parts)
        one = os.path.join(dir, "one.jsonl")
        with open(path) as whole, open(one, "w") as single:
            for k, line in zip(range(MANY), whole):
                single.write(line)
                with open(os.path.join(parts, "store-%04d.jsonl" % k), "w") as part:
                    part.write(line)
        names = sorted(os.path.join(parts, name) for name in os.listdir(parts))
        # A run takes milliseconds: many runs, in turn with the anchor's.
        figures["many"], figures["manyOne"] = timeRuns([[tqlog] + names, [tqlog, one]], 5 if quick else 21)
    if figures["tqlog"] is None:
        runner.failures.append("log reading: tqlog failed")
    if figures["jq"] is None:
        runner.failures.append("log reading: jq failed or is missing")
    return figures


def tableRows(table, figures, ratioOf):
    if not figures or not figures.get("tqlog"):
        return
    section = "7. Reading the log (tqlog)"
    tq, jq = figures["tqlog"], figures.get("jq")
    size = "%s entries, %.0f MB" % (format(figures["entries"], ","), figures["bytes"] / 1e6)
    table.add(section, "tqlog, " + size, tq["seconds"], "%.2f s (CPU %.2f s)" % (tq["seconds"], tq["cpuSeconds"]),
              mark="≤ 2 s", met=tq["seconds"] <= 2.0)
    if jq:
        r = ratioOf(tq["seconds"], jq["seconds"])
        table.add(section, "tqlog against jq", tq["seconds"], "%.2f s" % tq["seconds"],
                  anchor="jq -c 'select(.facility == \"TQLog\")'", anchorText="%.2f s" % jq["seconds"], ratio=r,
                  mark="< 1", met=r < 1)
    many, one = figures.get("many"), figures.get("manyOne")
    if many and one:
        count = format(MANY, ",")
        table.add(section, "tqlog, %s one-entry stores: peak memory" % count, many["peakKiB"] * 1024,
                  "%d KiB" % many["peakKiB"], anchor="one file of the same entries",
                  anchorText="%d KiB" % one["peakKiB"], ratio=ratioOf(many["peakKiB"], one["peakKiB"]),
                  mark="≤ 64 MB", met=many["peakKiB"] <= 64 * 1024)
        r = ratioOf(many["seconds"], one["seconds"])
        table.add(section, "tqlog, %s one-entry stores: time" % count, many["seconds"], "%.3f s" % many["seconds"],
                  anchor="one file of the same entries", anchorText="%.3f s" % one["seconds"], ratio=r,
                  mark="≤ 2", met=r <= 2)
    tenth = figures.get("tqlogTenth")
    if tenth:
        table.add(section, "tqlog peak memory", tq["peakKiB"] * 1024, "%d KiB" % tq["peakKiB"],
                  anchor="a tenth of the log", anchorText="%d KiB" % tenth["peakKiB"],
                  ratio=ratioOf(tq["peakKiB"], tenth["peakKiB"]))
