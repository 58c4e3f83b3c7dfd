"""Take turns on a shared local database with the other processes of this machine.

    import tqutilities

    with tqutilities.lock("mydb"):              # waits for up to 510 s
        ...                                     # work on the database

    with tqutilities.lock("mydb", timeout=30):  # or raises Timeout after 30 s
        ...

    async with tqutilities.lock("mydb"):        # in an asyncio program
        ...

The lock is the TQUtilities library's named mutex (TQLocalDatabaseRetain and
TQLocalDatabaseRelease, through ctypes), shared with every native program that
uses the same name. It belongs to the thread that took it: releasing it on
another thread raises WrongThread and leaves it held.

A Lock waits with the platform's own mutex calls, in slices of 50 ms, so that
Python runs its signal handlers (Ctrl+C among them) while it waits. Once the
thread owns the mutex, the library retains it at once and writes its handle
straight into the Lock; the platform's own hold is then given back. Whatever a
signal handler raises, wherever it lands, a Lock afterwards either holds the
mutex and knows it, or the name is free: an acquire that raises has given back
everything it took. That rests on Python (3.10 and later) running signal
handlers only where a call returns or a loop turns: each mark is set or
cleared right before the call it stands for, with nothing between.
"""
import asyncio
import ctypes
import sys
import threading
import time
import warnings
from types import TracebackType
from typing import Any, Callable, Optional, Type

from . import _library
from ._library import LibraryNotFound, library_path
from ._words import held_by, printable, refusal_reason

__all__ = [
    "Lock", "lock", "NotAcquired", "Timeout", "NameRefused", "WrongThread", "LibraryNotFound", "library_path",
]
__version__ = "1.0.0"

# Wait results of both platforms.
_WAIT_OBJECT_0 = 0x00000000
_WAIT_ABANDONED = 0x00000080
_WAIT_TIMEOUT = 0x00000102

# How long one wait lasts before Python looks at its signals again.
_SLICE_MS = 50
# The library's schedule: it gives up once its next wait would reach five
# minutes, after 2 + 4 + ... + 256 = 510 s.
_SCHEDULE_SECONDS = 510.0
# The library's code for a name with nothing in it.
_ERROR_INVALID_NAME = 123


class NotAcquired(Exception):
    """The mutex was not taken: it stayed held elsewhere, or the name was refused."""

    def __init__(self, message: str, name: str) -> None:
        super().__init__(message)
        self.name = name


class Timeout(NotAcquired):
    """The mutex stayed held elsewhere for the whole wait (or, with
    blocking=False, was held elsewhere). holder_pid and holder_command tell who
    held it when that can be told (on Linux), else they are None and ""."""

    def __init__(self, message: str, name: str, waited: float, holder_pid: Optional[int],
                 holder_command: str) -> None:
        super().__init__(message, name)
        self.waited = waited
        self.holder_pid = holder_pid
        self.holder_command = holder_command


class NameRefused(NotAcquired):
    """The system refused the name; error is its code (the Windows values on both platforms)."""

    def __init__(self, message: str, name: str, error: int, reason: str) -> None:
        super().__init__(message, name)
        self.error = error
        self.reason = reason


class WrongThread(RuntimeError):
    """A lock was released on another thread than the one that took it."""


class _Stopped(Exception):
    """An asynchronous wait was cancelled: its thread stops waiting."""


# ------------------------------------------------------------ the name
def _units(name: str) -> "ctypes.Array[ctypes.c_uint16]":
    """The name as a NUL-terminated array of UTF-16 units."""
    if not isinstance(name, str):
        raise TypeError(f"the name is a str, not {type(name).__name__}")
    if "\0" in name:
        # The library reads up to the first NUL: the rest would name another mutex.
        raise ValueError("the name holds a NUL character")
    # Characters beyond U+FFFF become surrogate pairs; a lone surrogate in the
    # str stays the one unit it is.
    data = name.encode("utf-16-le" if sys.byteorder == "little" else "utf-16-be", "surrogatepass")
    count = len(data) // 2
    array = (ctypes.c_uint16 * (count + 1))()
    ctypes.memmove(array, data, len(data))
    return array


def _refused(name: str, error: int) -> NameRefused:
    reason = refusal_reason(error, name.startswith("Global\\"))
    return NameRefused(f"{name}: {reason} (error {error})", name, error, reason)


# ------------------------------------------------------------ the lock
class Lock:
    """The named mutex, taken by acquire() (or `with`, or `async with`) and given back by release().

    timeout: seconds to wait in all before Timeout is raised (0 tries once, a
    negative value waits without limit); None waits as the library does, up
    to 510 s. blocking=False tries once, whatever the timeout.
    """

    def __init__(self, name: str, timeout: Optional[float] = None, blocking: bool = True) -> None:
        self.name = name
        self.timeout = timeout
        self.blocking = blocking
        self._units = _units(name)
        # The library writes the handle here itself: the Lock knows it holds
        # the mutex from the moment the library returns.
        self._slot = ctypes.c_void_p()
        self._slot_address = ctypes.byref(self._slot)
        self._owner: Optional[int] = None
        # The platform's own handle to the mutex, opened at the first acquire
        # and kept until the Lock goes; and whether this thread may hold the
        # mutex through it (set before each wait, cleared before the hold is
        # given back), so that whatever interrupts acquire knows what to undo.
        self._own: Optional[int] = None
        self._own_hold = False
        self._worker: Optional[_Worker] = None

    @property
    def held(self) -> bool:
        """Whether this Lock holds the mutex."""
        return self._slot.value is not None

    @property
    def is_locked(self) -> bool:
        """The same as held."""
        return self._slot.value is not None

    def acquire(self, timeout: Optional[float] = None, blocking: Optional[bool] = None) -> "Lock":
        """Waits for the mutex; timeout and blocking, when given, stand for the Lock's own.

        Raises Timeout when it stays held elsewhere, NameRefused when the system
        refuses the name, NotAcquired when the wait fails.
        """
        self._check_not_held()
        try:
            self._take(timeout, blocking, None)
        except BaseException:
            self._give_back()
            raise
        return self

    def release(self) -> None:
        """Gives the mutex back; only on the thread that acquired it."""
        handle = self._slot.value
        if handle is None:
            raise RuntimeError(f"the lock {self.name!r} is not held")
        if threading.get_ident() != self._owner:
            raise WrongThread(
                f"the lock {self.name!r} belongs to the thread that acquired it (id {self._owner}); "
                f"release it there, not on thread {threading.get_ident()}")
        release = _library.load().library.TQLocalDatabaseRelease
        # Forgotten, then given back: nothing runs between the two.
        self._slot.value = None
        release(handle)

    def __enter__(self) -> "Lock":
        self._check_not_held()
        try:
            self.acquire()
        except BaseException:
            # Also what lands after acquire has returned.
            self._give_back()
            raise
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> bool:
        self.release()
        return False

    async def __aenter__(self) -> "Lock":
        self._check_not_held()
        worker = _Worker(self, asyncio.get_running_loop())
        self._worker = worker
        try:
            await worker.taken
        except BaseException:
            # Cancelled (asyncio.wait_for, task.cancel) or not taken: the
            # thread stops within a slice, giving back what it took.
            worker.stop()
            try:
                await asyncio.shield(worker.finished)
            finally:
                self._worker = None
            raise
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> bool:
        worker = self._worker
        if worker is None:
            raise RuntimeError(f"the lock {self.name!r} is not held by async with")
        worker.stop()
        try:
            await asyncio.shield(worker.finished)
        finally:
            self._worker = None
        return False

    def __repr__(self) -> str:
        return f"<tqutilities.Lock {self.name!r} {'held' if self.held else 'not held'}>"

    def __del__(self) -> None:
        # The Lock's own handle; a hold the Lock still has stays with its
        # thread, as a closed handle does not give up ownership.
        own = getattr(self, "_own", None)
        loaded = _library.load_if_loaded()
        if own is not None and loaded is not None:
            self._own = None
            loaded.platform.close(own)

    # -------------------------------------------------------- the steps
    def _check_not_held(self) -> None:
        if self._slot.value is not None or self._worker is not None:
            raise RuntimeError(f"the lock {self.name!r} is held already; take it again with a new Lock")

    def _limit(self, timeout: Optional[float], blocking: Optional[bool]) -> Optional[float]:
        """Seconds to wait in all; None without limit."""
        if blocking is None:
            blocking = self.blocking
        if timeout is None:
            timeout = self.timeout
        if not blocking:
            return 0.0
        if timeout is None:
            return _SCHEDULE_SECONDS
        if timeout < 0:
            return None
        return float(timeout)

    def _take(self, timeout: Optional[float], blocking: Optional[bool],
              stop: Optional[Callable[[], bool]]) -> None:
        """Takes the mutex with the platform's calls, then has the library
        retain it. Raises with whatever it took still recorded in the Lock,
        for _give_back."""
        loaded = _library.load()
        platform, library = loaded.platform, loaded.library
        limit = self._limit(timeout, blocking)
        if not self.name:
            # The platform would make a private mutex of an empty name.
            raise _refused(self.name, _ERROR_INVALID_NAME)
        self._owner = threading.get_ident()
        if self._own is None:
            own = platform.create(None, 0, self._units)
            if not own:
                raise _refused(self.name, platform.last_error())
            self._own = own
        own = self._own
        wait = platform.wait
        started = time.monotonic()
        while True:
            left = _SLICE_MS if limit is None else (limit - (time.monotonic() - started)) * 1000
            milliseconds = max(0, min(_SLICE_MS, int(left)))
            self._own_hold = True
            result = wait(own, milliseconds)
            if result != _WAIT_TIMEOUT:
                break
            self._own_hold = False
            if limit is not None and time.monotonic() - started >= limit:
                raise self._timeout(platform, time.monotonic() - started, limit == 0)
            if stop is not None and stop():
                raise _Stopped()
        if result not in (_WAIT_OBJECT_0, _WAIT_ABANDONED):
            error = platform.last_error()
            self._own_hold = False
            raise NotAcquired(f"{self.name}: the wait failed (error {error})", self.name)
        # This thread owns the mutex: the library's wait succeeds at once.
        retained = library.TQLocalDatabaseRetain(self._units, self._slot_address)
        # Only the library's hold stays.
        self._own_hold = False
        platform.release(own)
        if not retained:
            raise NotAcquired(f"{self.name}: the library could not retain it (the diagnostic log has the error)",
                              self.name)
        if result == _WAIT_ABANDONED:
            # The library did not see it: the platform's wait took the abandoned mutex.
            warnings.warn(f"{self.name} was abandoned: its work may be half done", RuntimeWarning, stacklevel=3)

    def _timeout(self, platform: Any, waited: float, once: bool) -> Timeout:
        pid, held_ms, command = platform.holder(self._units)
        holding = held_by(pid, held_ms)
        message = f"{self.name}: {holding}" if once else f"{self.name}: still {holding}, after waiting {waited:.2f} s"
        if command:
            message += f"\nholder of {self.name}: {printable(command)}"
        return Timeout(message, self.name, waited, pid, command)

    def _give_back(self) -> None:
        """Gives back whatever an interrupted acquire took: the library's hold
        and the platform's own. Each step is marked done before it is made, so
        a further exception that lands here only makes the rest run again."""
        loaded = _library.load_if_loaded()
        if loaded is None:
            return
        release, platform_release = loaded.library.TQLocalDatabaseRelease, loaded.platform.release
        while True:
            try:
                handle = self._slot.value
                if handle is not None:
                    self._slot.value = None
                    release(handle)
                if self._own_hold:
                    self._own_hold = False
                    platform_release(self._own)
                return
            except BaseException:
                continue


class _Worker:
    """The thread that takes, holds and gives back the mutex of one `async
    with`: the mutex belongs to the thread that took it, and the event loop's
    thread must not wait. The loop awaits two futures that the thread settles:
    taken (the mutex is held, or the exception that kept it) and finished
    (the thread has given back everything and ends)."""

    def __init__(self, lock: Lock, loop: asyncio.AbstractEventLoop) -> None:
        self._lock = lock
        self._loop = loop
        self._stop = threading.Event()
        self.taken: "asyncio.Future[None]" = loop.create_future()
        self.finished: "asyncio.Future[None]" = loop.create_future()
        # A daemon: a program that ends while holding it does not wait for it.
        self._thread = threading.Thread(target=self._run, name=f"tqutilities {lock.name}", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        """Stops the wait within a slice, or gives the mutex back."""
        self._stop.set()

    def _run(self) -> None:
        lock = self._lock
        try:
            self._acquire()
        except BaseException as error:
            self._settle(self.taken, error)
            self._settle(self.finished, None)
            return
        if not self._settle(self.taken, None):
            # The loop is gone: nobody would give it back.
            self._stop.set()
        self._stop.wait()
        try:
            lock.release()
        finally:
            self._settle(self.finished, None)

    def _acquire(self) -> None:
        lock = self._lock
        try:
            lock._take(None, None, self._stop.is_set)
        except BaseException:
            lock._give_back()
            raise

    def _settle(self, future: "asyncio.Future[None]", error: Optional[BaseException]) -> bool:
        def settle() -> None:
            if future.done():
                return
            if error is None:
                future.set_result(None)
            else:
                future.set_exception(error)
        try:
            self._loop.call_soon_threadsafe(settle)
        except RuntimeError:
            return False
        return True


def lock(name: str, timeout: Optional[float] = None, blocking: bool = True) -> Lock:
    """A Lock on name, for `with tqutilities.lock(name):` (or `async with`)."""
    return Lock(name, timeout=timeout, blocking=blocking)
