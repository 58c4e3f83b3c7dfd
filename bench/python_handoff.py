#!/usr/bin/env python3
"""How soon a waiter has the name once its holder gives it back: Python's
tqutilities.Lock (an owner thread in one wait) against tqlock (one wait),
each in a process of its own, waiting before the holder lets go; and how soon
Ctrl+C (SIGINT from another process) ends a Python wait for a held name.

    bench/python_handoff.py BUILD_BIN [ROUNDS]

scripts/bench takes the same figures through measure() and tableRows().

BUILD_BIN is a native build's bin folder (tqlock, libTQUtilities.so.1); the
package is taken from python/ beside this file. A holder process takes the
name, waits until the waiter waits, and writes the monotonic time just before
it releases; each waiter writes a line as soon as it has the name. Prints the
median and p90 of release-to-taken in milliseconds, then of SIGINT-to-
KeyboardInterrupt. Nothing here is a test.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
package = os.path.join(os.path.dirname(here), "python")

HOLDER = """
import sys, time, tqutilities
with tqutilities.lock(sys.argv[1]):
    print("held", flush=True)
    sys.stdin.readline()
    print(time.monotonic(), flush=True)
"""
PYTHON_WAITER = """
import sys, tqutilities
print("waiting", flush=True)
with tqutilities.lock(sys.argv[1], timeout=30):
    print("took", flush=True)
"""


def one_round(bin_dir, name, waiter):
    environment = dict(os.environ, PYTHONPATH=package,
                       TQUTILITIES_LIBRARY=os.path.join(bin_dir, "libTQUtilities.so.1"))
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, name], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=environment)
    assert holder.stdout.readline().strip() == "held"
    if waiter == "python":
        command = [sys.executable, "-c", PYTHON_WAITER, name]
        child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=environment)
        stream, word = child.stdout, "took"
        assert stream.readline().strip() == "waiting"
    else:
        command = [os.path.join(bin_dir, "tqlock"), "-v", "-w", "30", name, "true"]
        child = subprocess.Popen(command, stderr=subprocess.PIPE, text=True, env=environment)
        stream, word = child.stderr, "took"
        assert "waiting for" in stream.readline()
    # Long enough for the waiter to be in its wait.
    time.sleep(0.2)
    holder.stdin.write("\n")
    holder.stdin.flush()
    released = float(holder.stdout.readline())
    while True:
        line = stream.readline()
        if not line:
            raise RuntimeError(f"{waiter} ended without taking the name")
        if word in line:
            taken = time.monotonic()
            break
    child.wait()
    holder.wait()
    return (taken - released) * 1000


INTERRUPTED_WAITER = """
import sys, time, tqutilities
lock = tqutilities.Lock(sys.argv[1])
while True:
    print("waiting", flush=True)
    try:
        lock.acquire()
    except KeyboardInterrupt:
        print(time.monotonic(), flush=True)
    if sys.stdin.readline() != "again\\n":
        break
"""


def ctrl_c_rounds(bin_dir, name, rounds):
    """SIGINT to a Python process that waits for a held name, to the moment
    its KeyboardInterrupt is caught, in milliseconds."""
    import signal
    environment = dict(os.environ, PYTHONPATH=package,
                       TQUTILITIES_LIBRARY=os.path.join(bin_dir, "libTQUtilities.so.1"))
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, name], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=environment)
    assert holder.stdout.readline().strip() == "held"
    waiter = subprocess.Popen([sys.executable, "-c", INTERRUPTED_WAITER, name], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=environment)
    times = []
    for round_ in range(rounds):
        assert waiter.stdout.readline().strip() == "waiting"
        time.sleep(0.1)
        sent = time.monotonic()
        os.kill(waiter.pid, signal.SIGINT)
        times.append((float(waiter.stdout.readline()) - sent) * 1000)
        waiter.stdin.write("again\n" if round_ + 1 < rounds else "end\n")
        waiter.stdin.flush()
    waiter.wait()
    holder.stdin.write("\n")
    holder.stdin.flush()
    holder.wait()
    return times


def samples_of(bin_dir, rounds):
    """Release-to-taken times of each waiter and SIGINT-to-KeyboardInterrupt
    times, in milliseconds, sorted."""
    previous = {key: os.environ.get(key) for key in ("KESTRUM_STORE", "ULVAKIT_PREFERENCES_DIR")}
    with tempfile.TemporaryDirectory() as scratch:
        os.environ.setdefault("KESTRUM_STORE", os.path.join(scratch, "store.jsonl"))
        os.environ.setdefault("ULVAKIT_PREFERENCES_DIR", scratch)
        try:
            name = f"tqbench-python-{os.getpid()}"
            samples = {"python": [], "tqlock": []}
            for _ in range(rounds):
                for waiter in samples:
                    samples[waiter].append(one_round(bin_dir, name, waiter))
            samples["ctrlC"] = ctrl_c_rounds(bin_dir, name, rounds)
            # The name's object stays until removed: remove it.
            path = subprocess.run([os.path.join(bin_dir, "namedmutex-path"), name], capture_output=True,
                                  text=True).stdout.strip()
            if path and os.path.exists(path):
                os.remove(path)
        finally:
            for key, value in previous.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
    return {key: sorted(times) for key, times in samples.items()}


def summary(times):
    return {"median": statistics.median(times), "p90": times[int(len(times) * 0.9) - 1], "max": times[-1],
            "rounds": len(times)}


def measure(runner, native, quick, log):
    """For scripts/bench (bench/run.py): the figures as medians and p90s, in
    milliseconds, or None when they could not be taken."""
    rounds = 10 if quick else 20
    log("  Python hand-off against tqlock's, and Ctrl+C in a Python wait, %d rounds" % rounds)
    try:
        samples = samples_of(os.path.abspath(native), rounds)
    except Exception as error:  # a process that did not answer as expected
        runner.failures.append("Python hand-off: %s" % error)
        return None
    return {key: summary(times) for key, times in samples.items()}


def tableRows(table, figures, ratioOf):
    if not figures:
        return
    section = "8. Python (tqutilities.Lock, processes of their own)"
    py, tq, ctrl = figures["python"], figures["tqlock"], figures["ctrlC"]
    r = ratioOf(py["median"], tq["median"])
    table.add(section, "release to taken, Python waiter", py["median"], "%.2f ms" % py["median"],
              p99=py["p90"], p99Text="p90 %.2f ms" % py["p90"], anchor="release to taken, tqlock -w waiter",
              anchorText="%.2f ms / p90 %.2f ms" % (tq["median"], tq["p90"]), ratio=r)
    table.add(section, "Ctrl+C to KeyboardInterrupt in a wait", ctrl["median"], "%.2f ms" % ctrl["median"],
              p99=ctrl["max"], p99Text="max %.2f ms" % ctrl["max"], mark="≤ 50 ms", met=ctrl["max"] <= 50)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    samples = samples_of(bin_dir, rounds)
    for waiter in ("python", "tqlock"):
        times = samples[waiter]
        print(f"{waiter:7} release to taken: median {statistics.median(times):.3f} ms, "
              f"p90 {times[int(len(times) * 0.9) - 1]:.3f} ms ({len(times)} rounds)")
    times = samples["ctrlC"]
    print(f"Ctrl+C  to KeyboardInterrupt: median {statistics.median(times):.3f} ms, "
          f"p90 {times[int(len(times) * 0.9) - 1]:.3f} ms, max {times[-1]:.3f} ms ({len(times)} rounds)")


if __name__ == "__main__":
    main()
