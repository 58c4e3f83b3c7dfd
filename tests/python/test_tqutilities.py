"""tqutilities against the real library, with native programs that take the
same names: tqlock (TQ_TQLOCK) and a C program (TQ_NAME_HOLDER, usage NAME
READY RELEASE). TQUTILITIES_LIBRARY names the library under test."""
import os
import subprocess
import sys
import threading
import time

import pytest

import tqutilities
from support import program, unique, wait_for

# Far less than a retain's first wait (2 s), more than any hand-off needs.
HAND_OFF = 1.5
# A while in which a waiter for a free mutex would certainly have returned.
BLOCKED = 0.3


def test_the_installed_package_and_library_are_used():
    assert "site-packages" in tqutilities.__file__, tqutilities.__file__
    assert os.path.samefile(tqutilities.library_path(), os.environ["TQUTILITIES_LIBRARY"])


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs Linux's /proc")
def test_the_waits_use_the_named_mutex_module_the_library_loaded():
    """One copy of the module: the Lock's own handle and the library's are the same module's."""
    with tqutilities.lock(unique("module")):
        with open("/proc/self/maps") as maps:
            copies = {line.split()[-1] for line in maps if "libNamedMutex.so" in line}
    assert len(copies) == 1, copies


def test_python_waits_for_a_lock_held_by_tqlock(tmp_path):
    name = unique("tqlock-holds")
    ready = tmp_path / "ready"
    holder = subprocess.Popen([program("TQ_TQLOCK"), name, "sh", "-c", f'touch "{ready}"; sleep 1'])
    try:
        assert wait_for(ready.exists, 10), "tqlock did not start its command"
        started = time.monotonic()
        with tqutilities.lock(name) as held:
            waited = time.monotonic() - started
            assert held.held
            # tqlock gives the name back only once its command has ended.
            assert holder.poll() is not None or wait_for(lambda: holder.poll() is not None, HAND_OFF)
        assert waited >= 0.5, f"Python got the lock after {waited:.2f} s, while tqlock held it"
        assert holder.wait(10) == 0
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("suffix", ["", "-\U0001F512"])
def test_tqlock_waits_for_a_lock_held_by_python(tmp_path, suffix):
    """tqlock gets the name as UTF-8 on its command line: the same mutex as Python's str."""
    name = unique("python-holds") + suffix
    ran = tmp_path / "ran"
    with tqutilities.lock(name):
        waiter = subprocess.Popen([program("TQ_TQLOCK"), name, "sh", "-c", f'touch "{ran}"'])
        try:
            assert not wait_for(ran.exists, BLOCKED + 0.5), "tqlock ran its command while Python held the lock"
        except BaseException:
            waiter.kill()
            raise
    assert wait_for(ran.exists, HAND_OFF), "tqlock did not get the lock once Python released it"
    assert waiter.wait(10) == 0


def test_release_on_another_thread_raises_and_keeps_the_lock(tmp_path):
    name = unique("thread")
    held = tqutilities.Lock(name).acquire()
    errors = []

    def release_elsewhere():
        try:
            held.release()
        except tqutilities.WrongThread as error:
            errors.append(error)

    other = threading.Thread(target=release_elsewhere)
    other.start()
    other.join()
    assert len(errors) == 1 and "belongs to the thread" in str(errors[0])
    assert isinstance(errors[0], RuntimeError)
    assert held.held
    # Still held: another thread waits for it until this one releases.
    taken = threading.Event()

    def take():
        with tqutilities.lock(name):
            taken.set()

    waiter = threading.Thread(target=take)
    waiter.start()
    assert not taken.wait(BLOCKED), "the lock was given away by the refused release"
    held.release()
    assert taken.wait(HAND_OFF)
    waiter.join()
    assert not held.held


@pytest.mark.parametrize("suffix", ["\U0001F512", "é中\U00010348\U0001F600", "\U0010FFFF"])
def test_a_name_beyond_the_bmp_is_shared_with_a_c_program(tmp_path, suffix):
    """The same mutex both ways: the C program waits for Python's, and Python for the C program's."""
    name = unique("non-bmp") + suffix
    holder = program("TQ_NAME_HOLDER")
    ready, release = tmp_path / "ready", tmp_path / "release"
    with tqutilities.lock(name):
        child = subprocess.Popen([holder, name, str(ready), str(release)])
        assert not wait_for(ready.exists, BLOCKED), "the C program took the name while Python held it"
    assert wait_for(ready.exists, HAND_OFF), "the C program did not get the name from Python"

    # Now the C program holds it: Python waits until it lets go.
    got = threading.Event()
    lock = tqutilities.Lock(name)

    def take():
        with lock:
            got.set()

    waiter = threading.Thread(target=take)
    waiter.start()
    assert not got.wait(BLOCKED), "Python took the name while the C program held it"
    release.touch()
    assert got.wait(HAND_OFF), "Python did not get the name from the C program"
    waiter.join()
    assert child.wait(10) == 0


def test_names_the_library_would_misread_are_refused():
    with pytest.raises(ValueError):
        tqutilities.lock("ab\0cd")
    with pytest.raises(TypeError):
        tqutilities.lock(b"mydb")


def test_a_refused_name_raises_not_acquired():
    for refused in ["", "\\leading", "a\\b"]:
        with pytest.raises(tqutilities.NotAcquired):
            with tqutilities.lock(refused):
                pass


def test_a_missing_library_is_reported_with_what_was_tried(tmp_path):
    missing = tmp_path / "libTQUtilities.so.1"
    script = "import tqutilities\ntry:\n    tqutilities.lock('x').acquire()\nexcept tqutilities.LibraryNotFound as e:\n    print(e)\n"
    env = dict(os.environ, TQUTILITIES_LIBRARY=str(missing))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert "cannot load the TQUtilities library" in out.stdout
    assert str(missing) in out.stdout and "TQUTILITIES_LIBRARY" in out.stdout


def _lookup(env_changes):
    """library_path() in a fresh interpreter, or the LibraryNotFound message."""
    script = ("import tqutilities\ntry:\n    print(tqutilities.library_path())\n"
              "except tqutilities.LibraryNotFound as e:\n    print('not found:', e)\n")
    env = {k: v for k, v in os.environ.items() if k != "TQUTILITIES_LIBRARY"}
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          check=True).stdout.strip()


def _system_has_library():
    import ctypes.util
    return ctypes.util.find_library("TQUtilities") is not None


def test_without_the_variable_the_library_under_the_prefix_is_found():
    """A library installed under the environment's prefix (pip's, a venv's) is found by itself."""
    if sys.prefix == sys.base_prefix:
        pytest.skip("not in a virtual environment: its prefix is the system's")
    target = os.path.join(sys.prefix, "lib", "libTQUtilities.so.1")
    os.symlink(os.path.realpath(os.environ["TQUTILITIES_LIBRARY"]), target)
    try:
        found = _lookup({})
    finally:
        os.remove(target)
    # The system's library path (an installed .deb) comes first, then the prefix.
    expected = "libTQUtilities.so.1" if _system_has_library() else target
    assert found == expected


def test_without_any_library_the_error_names_every_place_tried():
    if _system_has_library():
        pytest.skip("the machine has an installed TQUtilities library")
    found = _lookup({})
    assert found.startswith("not found: cannot load the TQUtilities library"), found
    assert "the system's library path" in found and "/usr/local/lib/libTQUtilities.so.1" in found
    assert os.path.join(sys.prefix, "lib", "libTQUtilities.so.1") in found
    assert "set TQUTILITIES_LIBRARY" in found
