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
uses the same name.

Each acquisition has a thread of its own, its owner, which takes the mutex,
holds it and gives it back; the thread that asked only waits for its owner's
answer. The owner waits in one kernel wait, so it keeps its place in the
mutex's queue of waiters against native programs: in the library's own
TQLocalDatabaseRetain (whose log then tells the wait: its back-offs, an
abandonment, the ceiling), or, with a timeout, first in one wait of the
platform's for that long and then in the library, which finds the thread
owning the mutex and retains it at once. The owner ignores signals; the thread
that asked waits for it in short slices, so its signal handlers (Ctrl+C among
them) run at once.

Whatever a handler raises, wherever it lands, the answer and the give-back
cross between the two threads in single calls of the C-level SimpleQueue, and
Python (3.10 and later) runs handlers only where a call returns or a loop
turns: an order to give back is either not made or made whole. An owner whose
caller gave up gives back whatever it gets, at once.
"""
import sys
from typing import Optional

from . import _library
from ._api import BaseLock
from ._error import LibraryNotFound, NameRefused, NotAcquired, Timeout, WrongThread

if sys.platform == "win32":
    from ._windows import Platform as _Platform
else:
    from ._linux import Platform as _Platform  # type: ignore[assignment]

__all__ = [
    "Lock", "lock", "NotAcquired", "Timeout", "NameRefused", "WrongThread", "LibraryNotFound", "library_path",
]
__version__ = "1.0.0"


class Lock(BaseLock):
    __doc__ = BaseLock.__doc__
    _platform_type = _Platform


def library_path() -> str:
    """The path the library was loaded from (loading it when it is not yet)."""
    return _library.load(_Platform).path


def lock(name: str, timeout: Optional[float] = None, blocking: bool = True) -> Lock:
    """A Lock on name, for `with tqutilities.lock(name):` (or `async with`)."""
    return Lock(name, timeout=timeout, blocking=blocking)
