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
from support import assert_free, mine, settled, state_of, threads, tqlock_try, unique, wait_for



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
    # The owner that waited takes the name once the holder lets go, and gives it back at once.
    assert wait_for(lambda: not mine(name), 5)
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


class _Points:
    """Signals at chosen places of this thread's run, where Python runs signal
    handlers: the entry of a Python function, and where a call has returned.
    The first signal comes at the first-th such place where counted() holds
    (a trace function sees each function's entry and each instruction after
    a call); the second at the second-th place after the first signal's
    handler raised (a profile function, which sees each entry and each
    return from a built-in function): in the recovery from the first. Each
    is a real signal sent to this thread; its handler runs there and raises."""

    def __init__(self, first, second, counted=lambda: True, signals=(signal.SIGINT, signal.SIGTERM)):
        self.first, self.second, self.counted = first, second, counted
        self.signals = signals
        self.seen = self.after = 0
        self.fired = []
        self._after_call = {}

    def _landings(self, code):
        if code not in self._after_call:
            import dis
            instructions = list(dis.get_instructions(code))
            self._after_call[code] = {following.offset for call, following in zip(instructions, instructions[1:])
                                      if call.opname == "CALL"}
        return self._after_call[code]

    def _trace(self, frame, event, argument):
        frame.f_trace_opcodes = True
        if self.fired or not (event == "call" or (event == "opcode" and frame.f_lasti in self._landings(frame.f_code))):
            return self._trace
        if self.counted():
            self.seen += 1
            if self.seen == self.first:
                self.fired.append("first")
                signal.pthread_kill(threading.get_ident(), self.signals[0])
        return self._trace

    def _profile(self, frame, event, argument):
        if self.fired == ["first"] and event in ("call", "c_return"):
            self.after += 1
            if self.after == self.second:
                self.fired.append("second")
                signal.pthread_kill(threading.get_ident(), self.signals[1])

    def run(self, action):
        """action() under the two signals; what it raised (None when nothing)."""
        sys.setprofile(self._profile)
        sys.settrace(self._trace)
        try:
            action()
        except BaseException as error:
            return error
        finally:
            # The profile function first: its own call is the last it sees.
            sys.setprofile(None)
            sys.settrace(None)
        return None


@pytest.fixture
def two_handlers(handlers):
    """Ctrl+C as Python has it, SIGTERM that exits, SIGALRM that raises TimeoutError."""
    handlers(signal.SIGINT, signal.default_int_handler)
    handlers(signal.SIGTERM, _raise(SystemExit))
    handlers(signal.SIGALRM, _raise(TimeoutError))


def _held_and_known_or_free(lock, baseline):
    """After the signals: this process holds the name exactly when the Lock
    says so; the Lock gives back what it holds, and the name is then free,
    not abandoned, and the Lock takes it again."""
    assert settled(lock, baseline), f"this process holds the name: {mine(lock.name)}, the Lock says held: {lock.held}"
    while lock.held:
        lock.release()
    assert state_of(lock.name) == 0, "the name is not free after the Lock gave back what it held"
    with lock:
        assert mine(lock.name)
    assert state_of(lock.name) == 0


def _with(lock):
    with lock:
        pass


def _acquire_release(lock):
    lock.acquire()
    lock.release()


# Where two signals land around lock.acquire(): the first at the n-th place
# after this process has the name (the wait for it ended; the first place is
# where this thread learns it), the second at the m-th place after the
# first's handler raised, inside the recovery from it. Each row with a free
# name and with one taken after waiting for another process.
TWO_SIGNALS = [
    pytest.param(1, 1, (signal.SIGINT, signal.SIGTERM), id="as-it-is-taken,-first-place-of-the-recovery"),
    pytest.param(1, 2, (signal.SIGALRM, signal.SIGINT), id="as-it-is-taken,-second-place-of-the-recovery"),
    pytest.param(2, 1, (signal.SIGTERM, signal.SIGALRM), id="just-after-it-is-taken,-first-place-of-the-recovery"),
]


@pytest.mark.parametrize("waits", [False, True], ids=["free", "after-waiting"])
@pytest.mark.parametrize("first, second, signals", TWO_SIGNALS)
def test_two_signals_at_chosen_places_leave_the_lock_holding_and_knowing_it_or_the_name_free(
        hold, two_handlers, waits, first, second, signals):
    name = unique("two-signals")
    lock = tqutilities.Lock(name)
    if waits:
        holder = hold(name)
        threading.Timer(0.2, holder.let_go).start()
    baseline = threads()
    points = _Points(first, second, lambda: mine(name), signals)
    raised = points.run(lambda: _acquire_release(lock))
    # The second comes unless the recovery has fewer places than that.
    assert points.fired[:1] == ["first"], points.fired
    assert isinstance(raised, (KeyboardInterrupt, SystemExit, TimeoutError)), raised
    if waits:
        # The timer that let the holder go has ended.
        wait_for(lambda: threads() <= baseline - 1 + (1 if lock.held else 0), 5)
        baseline -= 1
    _held_and_known_or_free(lock, baseline)
    assert_free(name)


def _count_places(action):
    points = _Points(0, 0)
    assert points.run(action) is None
    return points.seen


@pytest.mark.parametrize("action", [_with, _acquire_release], ids=["with", "acquire-release"])
@pytest.mark.parametrize("blocking", [True, False], ids=["library-schedule", "try-once"])
def test_two_signals_anywhere_leave_the_lock_holding_and_knowing_it_or_the_name_free(
        two_handlers, blocking, action):
    """Every place of `with lock: pass` (and of acquire() and release())
    where a handler can run, the second signal at the first place after the
    first's handler raised."""
    name = unique("everywhere")
    lock = tqutilities.Lock(name, blocking=blocking)
    baseline = threads()
    # Counted with everything loaded already.
    action(lock)
    places = _count_places(lambda: action(lock))
    assert places > 5, places
    for first in range(1, places + 1):
        points = _Points(first, 1)
        raised = points.run(lambda: action(lock))
        assert points.fired[:1] == ["first"], (first, points.fired)
        assert isinstance(raised, (KeyboardInterrupt, SystemExit)), (first, raised)
        _held_and_known_or_free(lock, baseline)
    assert_free(name)


CONTENDER = """
import sys, time, tqutilities
lock = tqutilities.Lock(sys.argv[1])
while True:
    with lock:
        time.sleep(0.0005)
    time.sleep(0.0005)
"""


def test_signals_in_close_pairs_at_random_moments_never_leave_a_hold_the_lock_does_not_know(handlers):
    """Repeated trials for 3 s: another process takes and gives back the name
    all the time, this thread takes it with `with`, and a third process sends
    SIGALRM, SIGINT and SIGTERM in close pairs whose handlers raise at
    whatever moment they come. After each round, with the handlers disarmed,
    this process holds the name exactly when the Lock says it is held."""
    name = unique("random")
    armed = [False]

    def arming(kind):
        def handler(number, frame):
            if armed[0]:
                raise kind(f"signal {number}")
        return handler
    handlers(signal.SIGALRM, arming(TimeoutError))
    handlers(signal.SIGINT, arming(KeyboardInterrupt))
    handlers(signal.SIGTERM, arming(SystemExit))
    contender = subprocess.Popen([sys.executable, "-c", CONTENDER, name])
    sender = subprocess.Popen([sys.executable, "-c", "import os, random, signal, sys, time\n"
                               "kinds = [signal.SIGALRM, signal.SIGINT, signal.SIGTERM]\n"
                               "while True:\n"
                               "    time.sleep(random.uniform(0.0002, 0.003))\n"
                               "    first, second = random.sample(kinds, 2)\n"
                               "    os.kill(int(sys.argv[1]), first)\n"
                               "    time.sleep(random.uniform(0, 0.0002))\n"
                               "    os.kill(int(sys.argv[1]), second)\n", str(os.getpid())])
    lock = tqutilities.Lock(name)
    rounds = landed = 0
    wrong = []
    baseline = threads()
    until = time.monotonic() + 3
    try:
        while time.monotonic() < until:
            # Armed, then disarmed as the first step after the `with` (no
            # handler runs between an exception's landing and its except).
            armed[0] = True
            try:
                with lock:
                    time.sleep(0.0002)
                armed[0] = False
            except (KeyboardInterrupt, SystemExit, TimeoutError):
                armed[0] = False
                landed += 1
            rounds += 1
            if not settled(lock, baseline):
                wrong.append((rounds, lock.held))
            while lock.held:
                lock.release()
    finally:
        armed[0] = False
        sender.kill()
        sender.wait()
        contender.kill()
        contender.wait()
    assert not wrong, f"{len(wrong)} of {rounds} rounds: (round, held) {wrong[:5]}"
    assert landed > 50, f"only {landed} of {rounds} rounds were interrupted"
    # The contender was killed, perhaps holding the name: it is abandoned then.
    status, error = tqlock_try(name)
    assert status == 0, error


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


# The longest name the system takes is 32766 UTF-16 units, its prefix included.
@pytest.mark.parametrize("name", ["\\leading", "a\\b", "Global", "Local\\",
                                  pytest.param("x" * 32767, id="32767 units")])
def test_a_refused_name_raises_name_refused_in_tqlocks_words(name):
    with pytest.raises(tqutilities.NameRefused) as refused:
        tqutilities.Lock(name).acquire()
    status, error = tqlock_try(name)
    assert status == 75
    assert refused.value.name == name and f"(error {refused.value.error})" in str(refused.value)
    if len(name) <= 64:
        assert error == f"tqlock: {refused.value}\n"
    else:
        # A long name is shown by its first 64 units and its length.
        assert str(refused.value) == f"{name[:64]}... ({len(name)} units): {refused.value.reason} (error 206)"
        assert error.endswith(f": {refused.value.reason} (error 206)\n")


def test_an_empty_name_is_refused_as_the_library_refuses_it():
    with pytest.raises(tqutilities.NameRefused) as refused:
        tqutilities.Lock("").acquire()
    assert refused.value.error == 123 and "an invalid name" in refused.value.reason


# ------------------------------------------------------------ asyncio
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
    # The owner that waited takes the name once the holder lets go, and gives it back at once.
    holder.end()
    assert wait_for(lambda: not mine(name), 5)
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
