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
