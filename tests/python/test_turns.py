"""Turns: a Python waiter keeps its place among native waiters, one Lock
serves the threads of a program in turn, and a Python wait is in the
library's log as the library's own. Against the real library, with native
processes (TQ_NAME_HOLDER, TQ_TQLOCK) and tqlog (TQ_TQLOG) reading the log."""
import json
import os
import subprocess
import sys
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest

import tqutilities
from support import assert_free, mine, program, state_of, tqlock_try, unique, wait_for

# How long after the first waiter is in its wait the second one starts.
LATER = 0.4

PYTHON_WAITER = """
import os, sys, time, tqutilities
with tqutilities.lock(sys.argv[1]):
    open(sys.argv[2], "w").close()
    while not os.path.exists(sys.argv[3]):
        time.sleep(0.01)
"""


def _waiter(kind, name, ready, release):
    """A process that waits for name as a user's program of that kind would,
    touches ready once it holds it, and gives it back once release exists."""
    if kind == "Python":
        command = [sys.executable, "-c", PYTHON_WAITER, name, str(ready), str(release)]
    elif kind == "tqlock":
        command = [program("TQ_TQLOCK"), "--", name, "sh", "-c",
                   'touch "$1"; while [ ! -e "$2" ]; do sleep 0.01; done', "sh", str(ready), str(release)]
    else:
        command = [program("TQ_NAME_HOLDER"), name, str(ready), str(release)]
    return subprocess.Popen(command)


def _waiting(name):
    """Whether some thread waits for name (the module's mark, set by a waiter in its wait)."""
    import ctypes
    from tqutilities import _linux, _name
    info = _linux._ObjectInfo()
    tqutilities.Lock._loaded().platform._inspect(_name.units(name), ctypes.byref(info))
    return info.waiters != 0


def _one_turn(first, second, folder):
    """A C program holds a name; the first waiter comes, then the second 0.4 s
    after the first is in its wait; the holder lets go. Which came first to hold it."""
    name = unique("turn")
    files = {role: (folder / f"{name}-{role}-ready", folder / f"{name}-{role}-release")
             for role in ("holder", "first", "second")}
    holder = subprocess.Popen([program("TQ_NAME_HOLDER"), name, *map(str, files["holder"])])
    started = []
    try:
        assert wait_for(files["holder"][0].exists, 10), "the holder did not take the name"
        started.append(_waiter(first, name, *files["first"]))
        assert wait_for(lambda: _waiting(name), 10), "the first waiter did not wait"
        started.append(_waiter(second, name, *files["second"]))
        time.sleep(LATER)
        files["holder"][1].touch()
        assert wait_for(lambda: files["first"][0].exists() or files["second"][0].exists(), 10)
        served = "first" if files["first"][0].exists() else "second"
        # Only one holds it at a time: the other gets it once this one lets go.
        other = "second" if served == "first" else "first"
        assert not files[other][0].exists()
        files[served][1].touch()
        assert wait_for(files[other][0].exists, 10), f"the {other} waiter did not get the name"
        files[other][1].touch()
        for process in [holder, *started]:
            assert process.wait(10) == 0
        return served
    finally:
        for role in files:
            files[role][1].touch()
        for process in [holder, *started]:
            process.kill()
            process.wait()


KINDS = ["Python", "tqlock", "C"]


def test_the_first_to_wait_is_served_first_whatever_each_waiter_is(tmp_path):
    """{Python, tqlock, C} first x {Python, tqlock, C} second, 5 trials each,
    the nine pairs side by side: the first arrival has the name first every time."""
    pairs = [(first, second) for first in KINDS for second in KINDS]

    def trials(pair):
        return [_one_turn(*pair, tmp_path) for _ in range(5)]
    with ThreadPoolExecutor(len(pairs)) as pool:
        table = dict(zip(pairs, pool.map(trials, pairs)))
    lost = {f"{first} then {second}": served.count("first") for (first, second), served in table.items()
            if served.count("first") != 5}
    assert not lost, f"first served first in only (of 5): {lost}"


# ------------------------------------------------------------ threads
@pytest.mark.parametrize("apart", [0.0, 0.05], ids=["at-once", "50-ms-apart"])
def test_one_lock_serves_two_threads_in_turn(apart):
    """One module-level Lock, two threads behind a barrier, each `with lock:`,
    20 trials: never an exception, never two at once, never abandoned."""
    lock = tqutilities.Lock(unique("barrier"))
    errors, inside, overlaps = [], [], []

    def work(barrier, delay):
        try:
            barrier.wait()
            time.sleep(delay)
            with lock:
                inside.append(1)
                if len(inside) > 1:
                    overlaps.append(len(inside))
                assert mine(lock.name)
                # Longer than the threads are apart: the second comes while the first holds it.
                time.sleep(0.01 + 2 * apart)
                inside.pop()
        except BaseException as error:
            errors.append(error)

    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        for _ in range(20):
            barrier = threading.Barrier(2)
            threads = [threading.Thread(target=work, args=(barrier, delay)) for delay in (0.0, apart)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
            assert not lock.held
            assert state_of(lock.name) == 0, "the name was left held or abandoned"
    assert not errors, errors
    assert not overlaps, "two threads held the Lock at once"
    assert not warned, [str(w.message) for w in warned]
    assert_free(lock.name)


def test_a_thread_takes_its_lock_again_and_gives_it_back_with_the_last_release():
    lock = tqutilities.Lock(unique("again"))
    with lock:
        with lock:
            lock.acquire(blocking=False)
            assert tqlock_try(lock.name)[0] == 75
            lock.release()
        assert lock.held and tqlock_try(lock.name)[0] == 75, "an inner release gave the name back"
    assert not lock.held
    assert_free(lock.name)
    with pytest.raises(RuntimeError, match="is not held"):
        lock.release()


def test_a_caller_that_gives_up_leaves_an_owner_that_gives_back_at_once_whatever_it_gets(hold):
    """A wait given up (Ctrl+C, a timeout of the caller's own) leaves its owner
    in the mutex's queue; once the holder lets go the owner gets the name and
    gives it back at once: the name is free, not abandoned, and nobody holds it."""
    name = unique("gave-up")
    holder = hold(name)
    lock = tqutilities.Lock(name)
    threading.Timer(0.2, lambda: __import__("_thread").interrupt_main()).start()
    with pytest.raises(KeyboardInterrupt):
        lock.acquire()
    assert not lock.held and holder.holding()
    holder.end()
    assert wait_for(lambda: state_of(name) == 0, 5), "the name stayed held after the holder let go"
    assert_free(name)
    # The Lock is as good as new.
    with lock:
        assert tqlock_try(name)[0] == 75
    assert_free(name)


# ------------------------------------------------------------ the log
LOGGED_WAIT = """
import sys, tqutilities
with tqutilities.lock(sys.argv[1]):
    pass
"""


def test_a_python_wait_is_in_the_log_with_its_back_offs_and_tqlog_reads_it_back(tmp_path):
    """With logging on for the interpreter's own name, a Python job that waits
    for a holder past the library's first 2 s writes the library's back-off
    line and its retained line; tqlog shows the wait and whose hold it followed."""
    name = unique("logged")
    store, preferences = tmp_path / "store.jsonl", tmp_path / "preferences"
    preferences.mkdir()
    # The domain is the interpreter's file name as it was started (here the
    # virtual environment's python).
    domain = os.path.basename(sys.executable)
    (preferences / f"{domain}.json").write_text(json.dumps({"ShouldLog": "yes"}))
    (preferences / "tqnameholder.json").write_text(json.dumps({"ShouldLog": "yes"}))
    environment = dict(os.environ, KESTRUM_STORE=str(store), ULVAKIT_PREFERENCES_DIR=str(preferences))
    ready, release = tmp_path / "ready", tmp_path / "release"
    holder = subprocess.Popen([program("TQ_NAME_HOLDER"), name, str(ready), str(release)], env=environment)
    try:
        assert wait_for(ready.exists, 10)
        waiter = subprocess.Popen([sys.executable, "-c", LOGGED_WAIT, name], env=environment)
        time.sleep(2.6)
        release.touch()
        assert waiter.wait(20) == 0 and holder.wait(10) == 0
    finally:
        release.touch()
        holder.kill()
        holder.wait()
    entries = [json.loads(line) for line in store.read_text().splitlines()]
    mine_ = [e["message"] for e in entries if e["pid"] == waiter.pid]
    assert f"defaults key ShouldLog in domain {domain} is yes" in mine_, mine_
    assert "Could not acquire  mutex, backing off for 4 seconds" in mine_, mine_
    assert f"TQLocalDatabaseRetain: retained local database mutex: {name}" in mine_, mine_
    assert "TQLocalDatabaseRelease: released local database mutex" in mine_, mine_
    shown = subprocess.run([program("TQ_TQLOG"), "--json", "--name", name, str(store)], capture_output=True,
                           text=True, timeout=30)
    assert shown.returncode == 0, shown.stderr
    records = [json.loads(line) for line in shown.stdout.splitlines()]
    waits = [r for r in records if r["record"] == "wait" and r["pid"] == waiter.pid]
    assert [(w["end"], [b["seconds"] for b in w["backoffs"]], w["abandoned"]) for w in waits] == [
        ("taken", [4], False)], shown.stdout
    holds = [r for r in records if r["record"] == "hold" and r["pid"] == waiter.pid]
    assert [(h["end"], h["waited_ms"] >= 2000) for h in holds] == [("released", True)], shown.stdout
    # The Python job's hold followed the C program's.
    before = [r for r in records if r["record"] == "hold" and r["pid"] == holder.pid]
    assert len(before) == 1 and before[0]["to"] <= holds[0]["from"], shown.stdout
