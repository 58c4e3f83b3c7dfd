"""Helpers of the Python tests: unique names, the native programs, waiting for a condition."""
import os
import subprocess
import time
import uuid

import pytest


def unique(stem):
    return f"tqpython-{stem}-{os.getpid()}-{uuid.uuid4().hex[:8]}"


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set")
    return path


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def tqlock_try(name):
    """tqlock -n NAME true, from another process: (exit status, standard error)."""
    done = subprocess.run([program("TQ_TQLOCK"), "-n", "--", name, "true"], capture_output=True, text=True,
                          timeout=30)
    return done.returncode, done.stderr


def assert_free(name):
    """Another process takes the name at once, and finds it given back rather than abandoned."""
    status, error = tqlock_try(name)
    assert status == 0 and "abandoned" not in error, f"tqlock -n exited {status}: {error}"


def state_of(name):
    """The name's state by the named-mutex module's reading: 0 free, 1 held, 2 abandoned."""
    import ctypes
    import tqutilities
    from tqutilities import _linux, _name
    info = _linux._ObjectInfo()
    assert tqutilities.Lock._loaded().platform._inspect(_name.units(name), ctypes.byref(info)) == 0
    return info.state


def holder_of(name):
    """Who holds name now, by the named-mutex module's reading: (process id,
    kernel thread id), or None when nobody holds it (free or abandoned)."""
    import ctypes
    import tqutilities
    from tqutilities import _linux, _name
    info = _linux._ObjectInfo()
    platform = tqutilities.Lock._loaded().platform
    if platform._inspect(_name.units(name), ctypes.byref(info)) != 0 or info.state != 1:
        return None
    return info.ownerProcess, info.ownerThread


def mine(name):
    """Whether a thread of this process holds name."""
    holder = holder_of(name)
    return holder is not None and holder[0] == os.getpid()


def threads():
    """How many threads this process has."""
    return len(os.listdir("/proc/self/task"))


def settled(lock, baseline):
    """Waits (up to 5 s) until this process has no threads but its baseline
    ones and the owner of the Lock's hold, if it has one (an owner whose
    caller gave up gives back what it has and ends); then whether this
    process holds the name exactly when the Lock says it does."""
    # The thread count alone can match for a moment while an owner whose
    # caller gave up still has the name (another thread of the test ending
    # then): the two are waited for together.
    wait_for(lambda: threads() == baseline + (1 if lock.held else 0) and mine(lock.name) == lock.held, 5)
    return mine(lock.name) == lock.held
