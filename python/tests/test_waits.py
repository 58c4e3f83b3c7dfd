"""Waits that time out, try once, or are interrupted by a signal, and the
asyncio form: against the real library, with native processes holding the
names (TQ_NAME_HOLDER) and tqlock (TQ_TQLOCK) telling whether a name is free."""
import asyncio
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import tqutilities
from tqutilities import _library
from support import assert_free, tqlock_try, unique



# ------------------------------------------------------------ signals
class Alarm(Exception):
    pass


def _raise(kind):
    def handler(number, frame):
        raise kind(f"signal {number}")
    return handler


@pytest.fixture
def handlers():
    """Installs signal handlers for one test and puts the old ones back."""
    saved = {}

    def install(number, handler):
        saved.setdefault(number, signal.getsignal(number))
        signal.signal(number, handler)

    yield install
    for number, handler in saved.items():
        signal.signal(number, handler)


# What a handler raises, and by which signal, as a user's program has it:
# an alarm that raises TimeoutError, Ctrl+C with Python's own handler, a
# SIGTERM handler that exits.
SIGNALS = [
    pytest.param(signal.SIGALRM, _raise(TimeoutError), TimeoutError, id="SIGALRM-TimeoutError"),
    pytest.param(signal.SIGINT, signal.default_int_handler, KeyboardInterrupt, id="Ctrl+C"),
    pytest.param(signal.SIGTERM, _raise(SystemExit), SystemExit, id="SIGTERM-SystemExit"),
]


@pytest.mark.parametrize("number, handler, raised", SIGNALS)
def test_a_signal_during_the_wait_interrupts_it_and_leaves_nothing_held(hold, handlers, number, handler, raised):
    """The handler's exception comes while the other process still holds the
    name, and afterwards this process holds nothing of it."""
    name = unique("signal-wait")
    holder = hold(name)
    # However the wait goes, the holder lets go after 2 s.
    threading.Timer(2.0, holder.let_go).start()
    handlers(number, handler)
    threading.Timer(0.2, os.kill, (os.getpid(), number)).start()
    lock = tqutilities.Lock(name)
    with pytest.raises(raised):
        with lock:
            pytest.fail("the lock was taken while the holder held it")
    assert holder.holding(), "the wait went on until the holder let go"
    assert not lock.held
    holder.end()
    assert_free(name)


def test_this_python_runs_handlers_only_where_a_call_returns_or_a_loop_turns(handlers):
    """What the Lock's marks rely on (Python 3.10 and later): between setting
    a mark and the platform call after it, or clearing one and the call after
    it, no handler runs. Signals from another process, all through a loop of
    just that shape, land at its calls and its turn alone."""
    import dis
    getpid = ctypes.CDLL(None).getpid
    landed = {}

    class Marks:
        pass
    marks = Marks()

    def loop(until):
        while time.monotonic() < until:
            marks.hold = True
            getpid()
            marks.hold = False
            getpid()
    opcodes = {i.offset: i.opname for i in dis.get_instructions(loop)}

    def handler(number, frame):
        if frame.f_code is loop.__code__:
            opcode = opcodes.get(frame.f_lasti, "?")
            landed[opcode] = landed.get(opcode, 0) + 1
    handlers(signal.SIGUSR1, handler)
    sender = subprocess.Popen([sys.executable, "-c", "import os, signal, sys, time\n"
                               "for _ in range(100000):\n"
                               "    os.kill(int(sys.argv[1]), signal.SIGUSR1)\n"
                               "    time.sleep(0.00005)\n", str(os.getpid())])
    try:
        loop(time.monotonic() + 1.5)
    finally:
        sender.kill()
        sender.wait()
    assert sum(landed.values()) > 1000, landed
    assert all(opcode.startswith(("CALL", "JUMP_BACKWARD", "POP_JUMP_BACKWARD")) for opcode in landed), landed


def _landing(real, when, number):
    """real, with a signal raised just before or just after its call."""
    calls = []

    def proxy(*arguments):
        calls.append(arguments)
        if len(calls) == 1 and when == "before":
            os.kill(os.getpid(), number)
        result = real(*arguments)
        if len(calls) == 1 and when == "after":
            os.kill(os.getpid(), number)
        return result
    return proxy


class _EnterLands(tqutilities.Lock):
    """A Lock whose first acquire is followed at once by a signal, inside __enter__."""
    landed = False

    def acquire(self, timeout=None, blocking=None):
        taken = super().acquire(timeout, blocking)
        if not self.landed:
            self.landed = True
            os.kill(os.getpid(), signal.SIGUSR1)
        return taken


# Every place in `with lock:` where a handler's exception can land: around
# each call into the platform's mutex and the library (Python runs handlers
# when a call returns), and after acquire has returned.
LANDINGS = [
    pytest.param("platform", "wait", "before", False, id="before-the-first-wait"),
    pytest.param("platform", "wait", "after", True, id="after-a-wait-that-timed-out"),
    pytest.param("platform", "wait", "after", False, id="after-the-wait-that-took-the-name"),
    pytest.param("library", "TQLocalDatabaseRetain", "before", False, id="before-the-library-retains"),
    pytest.param("library", "TQLocalDatabaseRetain", "after", False, id="after-the-library-retains"),
    pytest.param("platform", "release", "after", False, id="after-the-platform-hold-is-given-back"),
    pytest.param("enter", None, None, False, id="after-acquire-returns-in-enter"),
    pytest.param("library", "TQLocalDatabaseRelease", "after", False, id="after-the-library-releases-in-exit"),
]


@pytest.mark.parametrize("where, call, when, contended", LANDINGS)
@pytest.mark.parametrize("raised", [Alarm, KeyboardInterrupt])
def test_wherever_a_handler_raises_the_lock_is_held_and_knows_it_or_the_name_is_free(
        monkeypatch, handlers, where, call, when, contended, raised):
    name = unique("landing")
    handlers(signal.SIGUSR1, _raise(raised))
    lock = (_EnterLands if where == "enter" else tqutilities.Lock)(name)
    other = None
    if contended:
        # Held by another thread: the first slice times out.
        other = tqutilities.Lock(name)
        taken = threading.Event()
        letting_go = threading.Event()

        def keep():
            with other:
                taken.set()
                letting_go.wait(10)

        keeper = threading.Thread(target=keep)
        keeper.start()
        assert taken.wait(5)
    loaded = _library.load()
    if where != "enter":
        target = loaded.platform if where == "platform" else loaded.library
        monkeypatch.setattr(target, call, _landing(getattr(target, call), when, signal.SIGUSR1))
    try:
        with pytest.raises(raised):
            with lock:
                pass
    finally:
        monkeypatch.undo()
        if other is not None:
            letting_go.set()
            keeper.join()
    # Nothing is left held; the Lock is sound and takes the name again.
    assert not lock.held
    assert_free(name)
    lock.acquire(blocking=False)
    assert lock.held
    status, _ = tqlock_try(name)
    assert status == 75
    lock.release()
    assert_free(name)


def test_signals_at_random_moments_never_leave_a_hold_the_lock_does_not_know(handlers):
    """Repeated trials for 2 s: another thread takes and gives back the name
    all the time, this one takes it with `with`, and another process sends
    signals whose handler raises at whatever moment they come. After each
    round, with the signal held back, this thread owns the mutex exactly when
    its Lock says it is held."""
    from tqutilities import _linux
    name = unique("random")
    units = tqutilities._units(name)
    inspect = _library.load().platform._inspect
    mine = threading.get_native_id()
    blocked = {signal.SIGUSR1}
    stop = threading.Event()

    def owner():
        info = _linux._ObjectInfo()
        inspect(units, ctypes.byref(info))
        return info.ownerThread if info.state == 1 else 0

    def contend():
        signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
        other = tqutilities.Lock(name)
        while not stop.is_set():
            with other:
                time.sleep(0.0005)
            time.sleep(0.0005)

    handlers(signal.SIGUSR1, _raise(Alarm))
    contender = threading.Thread(target=contend, daemon=True)
    contender.start()
    sender = subprocess.Popen([sys.executable, "-c", "import os, random, signal, sys, time\n"
                               "while True:\n"
                               "    time.sleep(random.uniform(0.0002, 0.003))\n"
                               "    os.kill(int(sys.argv[1]), signal.SIGUSR1)\n", str(os.getpid())])
    lock = tqutilities.Lock(name)
    rounds = landed = 0
    wrong = []
    until = time.monotonic() + 2
    # Signals are held back between rounds, while a round is checked; one
    # that came just before the mask changed raises as it changes.
    signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
    try:
        while time.monotonic() < until:
            taking = False
            try:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked)
                taking = True
                with lock:
                    time.sleep(0.0002)
            except Alarm:
                landed += taking
            while True:
                try:
                    signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
                    break
                except Alarm:
                    pass
            rounds += 1
            if (owner() == mine) != lock.held:
                wrong.append((rounds, lock.held))
            if lock.held:
                lock.release()
    finally:
        # Held back already, unless something else went wrong; the last
        # signals are taken by the handler, not by the default action.
        signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
        sender.kill()
        sender.wait()
        stop.set()
        contender.join()
        try:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked)
        except Alarm:
            pass
    assert not wrong, f"{len(wrong)} of {rounds} rounds: (round, held) {wrong[:5]}"
    assert landed > 50, f"only {landed} of {rounds} rounds were interrupted"
    assert_free(name)


# ------------------------------------------------------------ timeouts
def _timed(callable_):
    started = time.monotonic()
    try:
        callable_()
    except tqutilities.NotAcquired as error:
        return error, time.monotonic() - started
    return None, time.monotonic() - started


# (Lock's arguments, acquire's arguments, the least time waited, whether it
# tries only once).
GIVE_UPS = [
    pytest.param({"timeout": 0.3}, {}, 0.3, False, id="Lock-timeout"),
    pytest.param({}, {"timeout": 0.3}, 0.3, False, id="acquire-timeout"),
    pytest.param({"blocking": False}, {}, 0.0, True, id="Lock-blocking-False"),
    pytest.param({"timeout": 30}, {"blocking": False}, 0.0, True, id="acquire-blocking-False-over-Lock-timeout"),
    pytest.param({}, {"timeout": 0}, 0.0, True, id="acquire-timeout-0"),
    pytest.param({"blocking": False}, {"blocking": True, "timeout": 0.2}, 0.2, False, id="acquire-blocking-over-Lock"),
]


@pytest.mark.parametrize("lock_arguments, acquire_arguments, least, once", GIVE_UPS)
def test_a_wait_gives_up_with_timeout_telling_who_holds_the_name(hold, lock_arguments, acquire_arguments,
                                                                  least, once):
    name = unique("give-up")
    holder = hold(name)
    lock = tqutilities.Lock(name, **lock_arguments)
    error, waited = _timed(lambda: lock.acquire(**acquire_arguments))
    assert isinstance(error, tqutilities.Timeout), error
    assert isinstance(error, tqutilities.NotAcquired)
    assert not lock.held
    assert error.name == name and waited >= least and error.waited >= least
    assert error.holder_pid == holder.pid and "tqnameholder" in error.holder_command
    first = str(error).splitlines()[0]
    if once:
        assert first.startswith(f"{name}: held by process {holder.pid} for "), first
    else:
        assert first.startswith(f"{name}: still held by process {holder.pid} for "), first
        assert f", after waiting {error.waited:.2f} s" in first
    assert f"holder of {name}: " in str(error)


@pytest.mark.parametrize("timeout", [5, -1, None], ids=["timeout-5", "timeout-negative", "library-schedule"])
def test_a_wait_takes_the_name_once_the_holder_lets_go(hold, timeout):
    name = unique("takes")
    holder = hold(name)
    threading.Timer(0.3, holder.let_go).start()
    lock = tqutilities.Lock(name, timeout=timeout)
    with lock:
        assert not holder.holding()
        status, _ = tqlock_try(name)
        assert status == 75, "tqlock took the name while Python held it"
    assert_free(name)


def test_blocking_false_takes_a_free_name_at_once():
    name = unique("free")
    with tqutilities.lock(name, blocking=False) as lock:
        assert lock.held and lock.is_locked
        assert tqlock_try(name)[0] == 75
    assert not lock.is_locked
    assert_free(name)


@pytest.mark.parametrize("name", ["\\leading", "a\\b", "Global", "Local\\", "x" * 300])
def test_a_refused_name_raises_name_refused_in_tqlocks_words(name):
    with pytest.raises(tqutilities.NameRefused) as refused:
        tqutilities.Lock(name).acquire()
    status, error = tqlock_try(name)
    assert status == 75
    assert error == f"tqlock: {refused.value}\n"
    assert refused.value.name == name and f"(error {refused.value.error})" in str(refused.value)


def test_an_empty_name_is_refused_as_the_library_refuses_it():
    with pytest.raises(tqutilities.NameRefused) as refused:
        tqutilities.Lock("").acquire()
    assert refused.value.error == 123 and "an invalid name" in refused.value.reason


# ------------------------------------------------------------ asyncio
def _worker_threads(name):
    return [thread for thread in threading.enumerate() if thread.name == f"tqutilities {name}"]


def test_async_with_waits_without_blocking_the_loop_and_holds_on_a_thread_of_its_own(hold):
    name = unique("async")
    holder = hold(name)
    lock = tqutilities.Lock(name)

    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        ticker = asyncio.ensure_future(tick())
        asyncio.get_running_loop().call_later(0.3, holder.let_go)
        async with lock:
            waited_ticks = ticks
            assert lock.held and not holder.holding()
            status, _ = tqlock_try(name)
            assert status == 75, "tqlock took the name while Python held it"
            # The mutex belongs to the thread that took it, not to the loop's.
            with pytest.raises(tqutilities.WrongThread):
                lock.release()
        ticker.cancel()
        return waited_ticks

    waited_ticks = asyncio.run(main())
    assert waited_ticks >= 10, f"the loop ran {waited_ticks} times in 0.3 s of waiting"
    assert not lock.held
    assert_free(name)
    assert not _worker_threads(name)


def test_a_cancelled_async_wait_leaves_nothing_held(hold):
    name = unique("async-cancel")
    holder = hold(name)
    lock = tqutilities.Lock(name)

    async def work():
        async with lock:
            pytest.fail("the lock was taken while the holder held it")

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(work(), 0.2)

    asyncio.run(main())
    assert holder.holding() and not lock.held
    assert not _worker_threads(name), "the waiting thread went on after the cancellation"
    holder.end()
    assert_free(name)


def test_an_async_wait_times_out_with_timeout(hold):
    name = unique("async-timeout")
    holder = hold(name)

    async def main():
        async with tqutilities.lock(name, timeout=0.2):
            pytest.fail("the lock was taken while the holder held it")

    with pytest.raises(tqutilities.Timeout) as timed_out:
        asyncio.run(main())
    assert timed_out.value.holder_pid == holder.pid


def test_an_abandoned_name_is_taken_with_a_warning(hold):
    """The library does not see an abandonment that the platform's wait took: the Lock tells it."""
    name = unique("abandoned")
    holder = hold(name)
    holder.kill()
    with pytest.warns(RuntimeWarning, match=f"^{name} was abandoned: its work may be half done$"):
        with tqutilities.lock(name, timeout=5) as lock:
            assert lock.held
    assert_free(name)
