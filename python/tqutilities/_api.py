"""The lock on both platforms, over the mutex calls a platform module gives
(see BasePlatform), and the threads that own its holds."""
import _thread
import asyncio
import ctypes
import math
import signal
import threading
import time
import warnings
from queue import Empty, SimpleQueue
from types import TracebackType
from typing import Any, Callable, Dict, Optional, Tuple, Type

from . import _library, _log
from ._error import NotAcquired, Timeout, WrongThread
from ._name import ERROR_INVALID_NAME, refused, units
from ._words import held_by, printable, shown


class BasePlatform:
    """The named mutex of a platform: its four calls (create, wait, release,
    close), which take the same arguments and give the same results on both
    platforms, the error code of the last one, and who holds a name."""

    def __init__(self, library_path: str) -> None:
        raise NotImplementedError

    def _bind(self, create: Any, wait: Any, release: Any, close: Any) -> None:
        """Gives the four calls their types and keeps them as they are:
        nothing runs in Python between deciding to make one of these calls
        and the call."""
        create.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_uint16)]
        create.restype = ctypes.c_void_p
        wait.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        wait.restype = ctypes.c_uint32
        for call in (release, close):
            call.argtypes = [ctypes.c_void_p]
            call.restype = ctypes.c_int
        self.create, self.wait, self.release, self.close = create, wait, release, close

    def last_error(self) -> int:
        """The error code of this thread's last mutex call (the Windows values on both)."""
        raise NotImplementedError

    def holder(self, units: "ctypes.Array[ctypes.c_uint16]") -> Tuple[Optional[int], int, str]:
        """Who holds the name: (process id, milliseconds held, command line);
        (None, 0, "") when nobody does or it cannot be told."""
        raise NotImplementedError


# Wait results of both platforms.
_WAIT_OBJECT_0 = 0x00000000
_WAIT_ABANDONED = 0x00000080
_WAIT_TIMEOUT = 0x00000102
_INFINITE = 0xFFFFFFFF

# How long the asking thread waits for its owner before Python looks at its
# signals again (where a signal reached another thread, or on Windows).
_SLICE_SECONDS = 0.02
# The library's schedule: it gives up once its next wait would reach five
# minutes, after 2 + 4 + ... + 256 = 510 s.
_SCHEDULE_SECONDS = 510.0
# A limit meaning "without limit".
_FOREVER = -1.0

# The one order an owner gets: give the mutex back (or, when it has not got
# it yet, give it back as soon as it has it).
_GIVE_BACK = "give back"
# What an owner answers: taken (with whether it was abandoned), not taken
# (with the exception), given back.
_TAKEN = "taken"
_NOT_TAKEN = "not taken"
_GIVEN_BACK = "given back"


# ------------------------------------------------------------ arguments
def _checked_timeout(timeout: Any) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    if math.isnan(timeout):
        raise ValueError("timeout must be a number of seconds, not NaN")
    return float(timeout)


def _checked_blocking(blocking: Any, optional: bool) -> Optional[bool]:
    if blocking is None and optional:
        return None
    if not isinstance(blocking, bool):
        raise TypeError(f"blocking must be True or False{' or None' if optional else ''}, "
                        f"not {type(blocking).__name__}")
    return blocking


# ------------------------------------------------------------ the owner
class _Hold:
    """One acquisition: the owner's order queue, how the owner's answers come
    back, and how many times its thread (or task) took it."""
    __slots__ = ("orders", "answers", "count", "done")

    def __init__(self, answers: Optional["SimpleQueue[Tuple[Any, ...]]"]) -> None:
        self.orders: "SimpleQueue[str]" = SimpleQueue()
        self.answers = answers
        self.count = 1
        self.done: Optional["asyncio.Future[None]"] = None


def _ignore_signals() -> None:
    """The owner's signals go to the other threads: a signal sent to the
    process reaches the thread that waits for the owner."""
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())


def _serve(lock: "BaseLock", limit: Optional[float], started: float, orders: "SimpleQueue[str]",
           answer: Callable[[Tuple[Any, ...]], bool], given_back: Callable[[], None]) -> None:
    """The owner thread: takes the mutex, answers, waits for the order to give
    it back (which may have come already), gives it back. No signal handler
    runs on this thread, so nothing interrupts it."""
    handle = None
    try:
        _ignore_signals()
        handle, abandoned = lock._obtain(limit, started)
        outcome: Tuple[Any, ...] = (_TAKEN, abandoned)
    except BaseException as error:
        outcome = (_NOT_TAKEN, error)
    delivered = answer(outcome)
    if handle is None:
        return
    if delivered:
        orders.get()
    lock._loaded().library.TQLocalDatabaseRelease(handle)
    given_back()


class _Answer:
    """Puts an answer (the one given, or a fixed one) where the asking thread waits for it."""
    __slots__ = ("_answers", "_fixed")

    def __init__(self, answers: "SimpleQueue[Tuple[Any, ...]]", fixed: Optional[Tuple[Any, ...]] = None) -> None:
        self._answers = answers
        self._fixed = fixed

    def __call__(self, outcome: Optional[Tuple[Any, ...]] = None) -> bool:
        self._answers.put(self._fixed if outcome is None else outcome)
        return True


def _wait_for_answer(answers: "SimpleQueue[Tuple[Any, ...]]") -> Tuple[Any, ...]:
    """The owner's answer, waited for in slices so that signal handlers run."""
    while True:
        try:
            return answers.get(True, _SLICE_SECONDS)
        except Empty:
            pass


# ------------------------------------------------------------ the lock
class BaseLock:
    """The named mutex, taken by acquire() (or `with`, or `async with`) and given back by release().

    timeout: seconds to wait in all before Timeout is raised (0 tries once, a
    negative value waits without limit); None waits as the library does, up
    to 510 s. blocking=False tries once, whatever the timeout.

    One Lock serves every thread of a program: each thread (each task, for
    `async with`) takes it in its turn, and may take it again while it holds
    it; it is given back with the last release.
    """

    def __init__(self, name: str, timeout: Optional[float] = None, blocking: bool = True) -> None:
        self._units = units(name)
        self.name = name
        self.timeout = _checked_timeout(timeout)
        self.blocking = _checked_blocking(blocking, False)
        # The holds by thread (or asyncio task). A hold is put here as the
        # last step of its acquire and taken out as the first step of its
        # release: the Lock knows what it holds from the moment it holds it.
        self._holds: Dict[Any, _Hold] = {}

    # The platform's mutex calls: set by the class that the package exports.
    _platform_type: Type[BasePlatform]

    @classmethod
    def _loaded(cls) -> _library.Loaded:
        """The library and the platform's calls, loaded at the first call."""
        return _library.load(cls._platform_type)

    @property
    def held(self) -> bool:
        """Whether this Lock holds the mutex (on any thread)."""
        return bool(self._holds)

    @property
    def is_locked(self) -> bool:
        """The same as held."""
        return bool(self._holds)

    def acquire(self, timeout: Optional[float] = None, blocking: Optional[bool] = None) -> "BaseLock":
        """Waits for the mutex; timeout and blocking, when given, stand for the Lock's own.

        A thread that holds it already takes it once more (release it as many
        times). Raises Timeout when it stays held elsewhere, NameRefused when
        the system refuses the name, NotAcquired when the wait fails.
        """
        limit = self._limit(timeout, blocking)
        key = threading.current_thread()
        hold = self._holds.get(key)
        if hold is not None:
            hold.count += 1
            return self
        self._take(key, limit)
        return self

    def release(self) -> None:
        """Gives the mutex back (with the last of a thread's acquisitions); only on the thread that acquired it."""
        self._release(threading.current_thread())

    def __enter__(self) -> "BaseLock":
        return self.acquire()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> bool:
        self.release()
        return False

    async def __aenter__(self) -> "BaseLock":
        limit = self._limit(None, None)
        key = asyncio.current_task()
        hold = self._holds.get(key)
        if hold is not None:
            hold.count += 1
            return self
        if not self.name:
            raise refused(self.name, ERROR_INVALID_NAME)
        loop = asyncio.get_running_loop()
        taken: "asyncio.Future[Tuple[Any, ...]]" = loop.create_future()
        hold = _Hold(None)
        hold.done = loop.create_future()
        done = hold.done

        def answer(outcome: Tuple[Any, ...]) -> bool:
            return _settle(loop, taken, outcome)

        def given_back() -> None:
            _settle(loop, done, None)
        self._loaded()
        try:
            _thread.start_new_thread(_serve, (self, limit, time.monotonic(), hold.orders, answer, given_back))
            outcome = await taken
            if outcome[0] is not _TAKEN:
                raise outcome[1]
            if outcome[1]:
                self._warn_abandoned()
            self._holds[key] = hold
        except BaseException:
            # Cancelled (asyncio.wait_for, task.cancel) or not taken: the
            # owner gives back whatever it has or gets.
            hold.orders.put(_GIVE_BACK)
            raise
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> bool:
        hold = self._release(asyncio.current_task())
        if hold is not None and hold.done is not None:
            await asyncio.shield(hold.done)
        return False

    def __repr__(self) -> str:
        return f"<tqutilities.Lock {shown(self.name)!r} {'held' if self.held else 'not held'}>"

    def __del__(self) -> None:
        # A Lock nobody can release any more gives back what it holds.
        for hold in list(getattr(self, "_holds", {}).values()):
            hold.orders.put(_GIVE_BACK)

    # -------------------------------------------------------- the steps
    def _limit(self, timeout: Any, blocking: Any) -> Optional[float]:
        """Seconds to wait in all: None for the library's schedule, _FOREVER without limit."""
        blocking = _checked_blocking(blocking, True)
        timeout = _checked_timeout(timeout)
        if blocking is None:
            blocking = self.blocking
        if timeout is None:
            timeout = self.timeout
        if not blocking:
            return 0.0
        if timeout is None:
            return None
        if timeout < 0 or math.isinf(timeout):
            return _FOREVER
        return timeout

    def _take(self, key: Any, limit: Optional[float]) -> None:
        """Has an owner take the mutex and waits for its answer. Whatever
        raises here, the owner is told to give back before this returns or
        raises, unless the hold is in _holds."""
        if not self.name:
            # The platform would make a private mutex of an empty name.
            raise refused(self.name, ERROR_INVALID_NAME)
        self._loaded()
        answers: "SimpleQueue[Tuple[Any, ...]]" = SimpleQueue()
        hold = _Hold(answers)
        try:
            _thread.start_new_thread(_serve, (self, limit, time.monotonic(), hold.orders, _Answer(answers),
                                              _Answer(answers, (_GIVEN_BACK,))))
            outcome = _wait_for_answer(answers)
            if outcome[0] is not _TAKEN:
                raise outcome[1]
            if outcome[1]:
                self._warn_abandoned()
            # The last step: from here on the Lock knows it holds the mutex.
            self._holds[key] = hold
        except BaseException:
            # One call: once it has returned, the owner gives back.
            hold.orders.put(_GIVE_BACK)
            raise

    def _release(self, key: Any) -> Optional[_Hold]:
        """Counts one release of key's; with the last, tells the owner to give
        back and, for a thread, waits until it has. Returns the hold given back."""
        hold = self._holds.get(key)
        if hold is None:
            if self._holds:
                raise WrongThread(
                    f"the lock {shown(self.name)!r} belongs to the thread that acquired it; "
                    f"release it there, not on thread {threading.get_ident()}")
            raise RuntimeError(f"the lock {shown(self.name)!r} is not held")
        if hold.count > 1:
            hold.count -= 1
            return None
        # Forgotten, then ordered back: nothing runs between the two.
        del self._holds[key]
        hold.orders.put(_GIVE_BACK)
        if hold.answers is not None:
            # The owner gives back within microseconds; another process can
            # take the name as soon as this returns.
            hold.answers.get()
        return hold

    def _warn_abandoned(self) -> None:
        warnings.warn(f"{shown(self.name)}{_log.ABANDONED}", RuntimeWarning, stacklevel=4)

    # -------------------------------------------------------- on the owner's thread
    def _obtain(self, limit: Optional[float], started: float) -> Tuple[int, bool]:
        """Takes the mutex on this thread: (the library's handle, whether it
        was abandoned). Raises when it is not taken, holding nothing."""
        loaded = self._loaded()
        platform, library = loaded.platform, loaded.library
        slot = ctypes.c_void_p()
        if limit is None:
            # The library's own schedule: its log tells every step.
            if library.TQLocalDatabaseRetain(self._units, ctypes.byref(slot)):
                return slot.value, False
            waited = time.monotonic() - started
            own = platform.create(None, 0, self._units)
            if not own:
                raise refused(self.name, platform.last_error())
            platform.close(own)
            if waited >= _SCHEDULE_SECONDS - 1:
                raise self._timeout(platform.holder(self._units), waited, False)
            raise NotAcquired(f"{shown(self.name)}: the wait failed (the diagnostic log has the error)", self.name)
        own = platform.create(None, 0, self._units)
        if not own:
            raise refused(self.name, platform.last_error())
        try:
            # The library does not see this wait: with logging on, this
            # module's own lines tell it, as tqlock's tell tqlock's.
            log = _log.writer(loaded.path)
            result = int(platform.wait(own, 0))
            waits = result == _WAIT_TIMEOUT and limit != 0
            if waits:
                if log:
                    log.waiting(self.name, platform.holder(self._units))
                result = self._wait_once(platform, own, limit, started)
            if result == _WAIT_TIMEOUT:
                waited = time.monotonic() - started
                holder = platform.holder(self._units)
                if log:
                    log.gave_up(self.name, int(waited * 1000), holder)
                raise self._timeout(holder, waited, limit == 0)
            if result not in (_WAIT_OBJECT_0, _WAIT_ABANDONED):
                raise NotAcquired(f"{shown(self.name)}: the wait failed (error {platform.last_error()})", self.name)
            abandoned = result == _WAIT_ABANDONED
            if log and abandoned:
                log.abandoned(self.name)
            if log and (waits or abandoned):
                log.took(self.name, int((time.monotonic() - started) * 1000), abandoned)
            # This thread owns the mutex: the library's wait succeeds at once.
            retained = library.TQLocalDatabaseRetain(self._units, ctypes.byref(slot))
            # Only the library's hold stays.
            platform.release(own)
            if not retained:
                raise NotAcquired(f"{shown(self.name)}: the library could not retain it "
                                  "(the diagnostic log has the error)", self.name)
            return slot.value, abandoned
        finally:
            platform.close(own)

    @staticmethod
    def _wait_once(platform: Any, own: int, limit: float, started: float) -> int:
        """One wait of the platform's for what is left of limit (without limit
        for _FOREVER); a limit beyond the platform's longest wait, 49.7 days,
        takes more than one."""
        if limit < 0:
            return int(platform.wait(own, _INFINITE))
        while True:
            left = max(0, math.ceil((limit - (time.monotonic() - started)) * 1000))
            result = int(platform.wait(own, min(left, _INFINITE - 1)))
            if result != _WAIT_TIMEOUT or left < _INFINITE - 1:
                return result

    def _timeout(self, holder: Tuple[Optional[int], int, str], waited: float, once: bool) -> Timeout:
        pid, held_ms, command = holder
        holding = held_by(pid, held_ms)
        name = shown(self.name)
        message = f"{name}: {holding}" if once else f"{name}: still {holding}, after waiting {waited:.2f} s"
        if command:
            message += f"\nholder of {name}: {printable(command)}"
        return Timeout(message, self.name, waited, pid, command)


def _settle(loop: asyncio.AbstractEventLoop, future: "asyncio.Future[Any]", value: Any) -> bool:
    """Sets future to value from another thread; False when the loop is gone."""
    def settle() -> None:
        if not future.done():
            future.set_result(value)
    try:
        loop.call_soon_threadsafe(settle)
    except RuntimeError:
        return False
    return True
