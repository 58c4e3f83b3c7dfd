"""The module's own lines for a wait it makes itself (a timeout): written when
logging is on for the program, exactly when the library writes its own, and
read back by tqlog as the wait it was. Real processes: a native holder
(TQ_NAME_HOLDER), Python jobs with the store as KESTRUM_STORE, tqlog
(TQ_TQLOG) reading it."""
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

import tqutilities
from support import program, unique, wait_for

# How far tqlog's figure of a wait may be from the waiter's own clock.
CLOSE_MS = 200

# A job that waits with a timeout and tells, by its own clock, how long each
# wait took and how it ended (a JSON line per wait).
TIMED_JOB = """
import json, sys, time, tqutilities
for timeout in map(float, sys.argv[2:]):
    started = time.monotonic()
    try:
        with tqutilities.lock(sys.argv[1], timeout=timeout):
            end = "taken"
    except tqutilities.Timeout:
        end = "timeout"
    print(json.dumps({"end": end, "ms": (time.monotonic() - started) * 1000}), flush=True)
"""


class Scene:
    """A native holder of its own name, a Python job's timed waits behind it,
    and what the test does to the holder (let go or kill) and when."""

    def __init__(self, folder, environment, what, timeouts, after, kill=False, stem="log"):
        self.what = what
        self.name = unique(stem)
        self.environment = environment
        self.ready, self.release = folder / f"{self.name}-ready", folder / f"{self.name}-release"
        self.holder = subprocess.Popen([program("TQ_NAME_HOLDER"), self.name, str(self.ready), str(self.release)],
                                       env=environment)
        assert wait_for(self.ready.exists, 10), f"{what}: the holder did not take the name"
        self.job = subprocess.Popen([sys.executable, "-c", TIMED_JOB, self.name, *map(str, timeouts)],
                                    env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.after, self.kill, self.started = after, kill, time.monotonic()

    def end_holder(self):
        if self.kill:
            self.holder.kill()
        else:
            self.release.touch()
        self.holder.wait(10)

    def finish(self):
        """The job's waits by its own clock, and its standard error."""
        out, err = self.job.communicate(timeout=30)
        assert self.job.returncode == 0, f"{self.what}: the job exited {self.job.returncode}: {err}"
        return [json.loads(line) for line in out.splitlines()], err


def _run(scenes):
    """Ends each scene's holder at its time, all scenes at once."""
    for scene in sorted(scenes, key=lambda s: s.after):
        time.sleep(max(0.0, scene.started + scene.after - time.monotonic()))
        scene.end_holder()


def _environment(folder, logging_on):
    preferences = folder / "preferences"
    preferences.mkdir()
    # The interpreter's domain is its file name as it was started.
    domain = os.path.basename(sys.executable)
    (preferences / f"{domain}.json").write_text(json.dumps({"ShouldLog": "yes" if logging_on else "no"}))
    (preferences / "tqnameholder.json").write_text(json.dumps({"ShouldLog": "yes"}))
    return dict(os.environ, KESTRUM_STORE=str(folder / "store.jsonl"), ULVAKIT_PREFERENCES_DIR=str(preferences))


def _tqlog(store, name):
    shown = subprocess.run([program("TQ_TQLOG"), "--json", "--name", name, str(store)], capture_output=True,
                           text=True, timeout=30)
    assert shown.returncode == 0, shown.stderr
    return [json.loads(line) for line in shown.stdout.splitlines()]


def _entries(store):
    return [json.loads(line) for line in store.read_text().splitlines() if line]


def test_a_timed_wait_is_in_the_log_and_tqlog_shows_it_as_the_waiters_clock_tells_it(tmp_path):
    """Scenes at once, each against the Python job's own clock: a wait behind
    a holder, one that finds the holder killed, one that times out. tqlog
    shows each wait (not the 0 ms the library's retain says), the
    abandonment and the give-up."""
    on = tmp_path / "on"
    on.mkdir()
    environment = _environment(on, True)
    store = on / "store.jsonl"
    scenes = {
        # Names with a quote, which the lines quote as a shell does.
        "behind": Scene(on, environment, "a wait behind a holder", [10], after=1.5, stem="it's"),
        "killed": Scene(on, environment, "a wait whose holder is killed", [10], after=1.2, kill=True),
        "timeout": Scene(on, environment, "a wait that times out", [1], after=2.5, stem="it's"),
    }
    _run(scenes.values())
    truth = {key: scene.finish() for key, scene in scenes.items()}
    entries = _entries(store)

    def lines(key):
        return [e for e in entries if e["pid"] == scenes[key].job.pid and e["message"].startswith("python: ")]

    def records(key, kind):
        scene = scenes[key]
        return [r for r in _tqlog(store, scene.name) if r["record"] == kind and r.get("pid") == scene.job.pid]

    # A wait behind a holder: its lines, and tqlog's one wait and hold as long as the job waited.
    (waited,), _ = truth["behind"]
    assert waited["end"] == "taken" and waited["ms"] > 1000, waited
    name = scenes["behind"].name
    assert [(e["message"].split(" '")[0], e.get("waitedMs") is not None) for e in lines("behind")] == [
        ("python: waiting for", False), ("python: took", True)], lines("behind")
    assert lines("behind")[0]["message"].startswith("python: waiting for '" + name.replace("'", "'\\''") +
                                                    f"': held by process {scenes['behind'].holder.pid} for ")
    took = lines("behind")[1]
    assert took["mutex"] == name and abs(took["waitedMs"] - waited["ms"]) < CLOSE_MS and not took["abandoned"], took
    waits, holds = records("behind", "wait"), records("behind", "hold")
    assert [w["end"] for w in waits] == ["taken"], waits
    assert abs(waits[0]["ms"] - waited["ms"]) < CLOSE_MS, (waits, waited)
    assert len(holds) == 1 and abs(holds[0]["waited_ms"] - waited["ms"]) < CLOSE_MS, (holds, waited)

    # A holder killed: the abandonment is logged where it was found, tqlog
    # has one and names the dead holder, and the RuntimeWarning stays.
    (waited,), err = truth["killed"]
    assert waited["end"] == "taken", waited
    assert "RuntimeWarning" in err and "was abandoned: its work may be half done" in err, err
    name = scenes["killed"].name
    assert f"python: '{name}' was abandoned: its work may be half done" in [e["message"] for e in lines("killed")]
    assert [e["abandoned"] for e in lines("killed") if "waitedMs" in e] == [True], lines("killed")
    abandonments = [r for r in _tqlog(store, name) if r["record"] == "abandonment"]
    assert len(abandonments) == 1 and abandonments[0]["holder"]["pid"] == scenes["killed"].holder.pid, abandonments
    waits = records("killed", "wait")
    assert [(w["end"], w["abandoned"]) for w in waits] == [("taken", True)], waits
    assert abs(waits[0]["ms"] - waited["ms"]) < CLOSE_MS, (waits, waited)

    # A wait that times out: the give-up line, and tqlog's give-up as long as the job waited.
    (waited,), _ = truth["timeout"]
    assert waited["end"] == "timeout", waited
    gave_up = [e for e in lines("timeout") if e["message"].startswith("python: gave up on ")]
    assert len(gave_up) == 1 and abs(gave_up[0]["waitedMs"] - waited["ms"]) < CLOSE_MS, lines("timeout")
    waits = records("timeout", "wait")
    assert [w["end"] for w in waits] == ["gave-up"], waits
    assert abs(waits[0]["ms"] - waited["ms"]) < CLOSE_MS, (waits, waited)
    assert waits[0]["holder"]["pid"] == scenes["timeout"].holder.pid, waits
    summary = [r for r in _tqlog(store, scenes["timeout"].name) if r["record"] == "summary"]
    assert [s["give_ups"] for s in summary] == [1], summary


def test_with_logging_off_a_timed_wait_writes_nothing_and_says_nothing(tmp_path):
    """Logging off for the interpreter: a wait that times out and one that
    takes the name after a wait write no line of the module's, and the job's
    standard error stays empty, also where a line, had one been written,
    would be lost with a notice (the store's folder missing)."""
    scenes = []
    for kind in ("store", "missing folder"):
        folder = tmp_path / kind.replace(" ", "-")
        folder.mkdir()
        environment = _environment(folder, False)
        if kind == "missing folder":
            environment["KESTRUM_STORE"] = str(folder / "no-such-folder" / "store.jsonl")
        scenes.append(Scene(folder, environment, kind, [0.5, 10], after=1.2))
    _run(scenes)
    for scene in scenes:
        waits, err = scene.finish()
        assert [w["end"] for w in waits] == ["timeout", "taken"], (scene.what, waits)
        assert err == "", (scene.what, err)
    entries = _entries(tmp_path / "store" / "store.jsonl")
    job = [e["message"] for e in entries if e["pid"] == scenes[0].job.pid]
    # Only the switch's trace line, which the library writes whatever it says.
    assert [m.split(" is ")[0] for m in job] == [f"defaults key ShouldLog in domain {os.path.basename(sys.executable)}"], job


# ------------------------------------------------------------ the switch
# The job asks the module whether its lines are on, then waits as the
# library does (timeout=None), whose retained line is there exactly when the
# library's own switch is on.
SWITCH_JOB = """
import sys, tqutilities
from tqutilities import _log
on = _log.writer(tqutilities.library_path()) is not None
with tqutilities.lock(sys.argv[1]):
    pass
print("on" if on else "off")
"""

# A program name of the test's own, and the main bundle's identifier: a
# copy of the interpreter, with or without "<executable>.bundle.json".
PROGRAM = "tqlogjob"
BUNDLE = "tq.test.logjob"
ABSENT = object()

# (what, the bundle's value or None for no bundle, the program name's value, logging on)
SWITCH_CASES = [
    ("nothing stored", None, ABSENT, False),
    ("yes", None, "yes", True),
    ("a word in another case", None, "YES", True),
    ("debug", None, "Debug", True),
    ("warning", None, "warning", True),
    ("error", None, "error", True),
    ("no", None, "no", False),
    ("none", None, "none", False),
    ("the text 0", None, "0", False),
    ("false", None, "false", False),
    ("a word the table lacks", None, "maybe", False),
    ("a word with a space", None, "yes ", False),
    ("the boolean true", None, True, True),
    ("the boolean false", None, False, False),
    ("the integer 1", None, 1, True),
    ("the integer 0", None, 0, False),
    ("the integer 2", None, 2, False),
    ("a real", None, 1.5, False),
    ("a list", None, ["yes"], False),
    ("the bundle's yes before the name's no", "yes", "no", True),
    ("the bundle's no ends the search", "no", "yes", False),
    ("the bundle's unknown word does not", "maybe", "yes", True),
    ("a bundle without the key", ABSENT, "yes", True),
]


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """Copies of the interpreter named PROGRAM: {"plain": path, "bundled": path}
    (the second with a main bundle), with the environment that runs them."""
    folder = tmp_path_factory.mktemp("programs")
    paths = {}
    for kind in ("plain", "bundled"):
        (folder / kind).mkdir()
        paths[kind] = folder / kind / PROGRAM
        shutil.copy(os.path.realpath(sys.executable), paths[kind])
    (folder / "bundled" / f"{PROGRAM}.bundle.json").write_text(json.dumps({"identifier": BUNDLE}))
    site = os.path.dirname(os.path.dirname(tqutilities.__file__))
    environment = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONPATH=site)
    return paths, environment


def test_the_module_turns_its_lines_on_exactly_when_the_library_turns_its_own_on(tmp_path, programs):
    """Over a table of stored "ShouldLog" values, in the main bundle's domain
    and the program name's: the module's decision, the library's (its
    retained line is in the log or not) and the expected one agree."""
    paths, base = programs
    jobs = []
    for number, (what, bundle, named, expected) in enumerate(SWITCH_CASES):
        folder = tmp_path / str(number)
        preferences = folder / "preferences"
        preferences.mkdir(parents=True)
        for domain, value in ((BUNDLE, bundle), (PROGRAM, named)):
            if value is not None:
                (preferences / f"{domain}.json").write_text(
                    json.dumps({} if value is ABSENT else {"ShouldLog": value}))
        environment = dict(base, KESTRUM_STORE=str(folder / "store.jsonl"), ULVAKIT_PREFERENCES_DIR=str(preferences))
        name = unique("switch")
        job = subprocess.Popen([str(paths["plain" if bundle is None else "bundled"]), "-c", SWITCH_JOB, name],
                               env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        jobs.append((what, expected, folder / "store.jsonl", name, job))
    decisions = []
    for what, expected, store, name, job in jobs:
        out, err = job.communicate(timeout=30)
        assert job.returncode == 0, (what, err)
        library = f"TQLocalDatabaseRetain: retained local database mutex: {name}" in [
            e["message"] for e in _entries(store)]
        decisions.append((what, out.strip() == "on", library, expected))
    assert [d for d in decisions if not d[1] == d[2] == d[3]] == [], "(case, module, library, expected)"
