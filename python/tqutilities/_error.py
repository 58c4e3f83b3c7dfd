"""The exceptions the package raises."""
from typing import Optional


class LibraryNotFound(OSError):
    """The TQUtilities library could not be loaded from any of the places tried."""


class NotAcquired(Exception):
    """The mutex was not taken: it stayed held elsewhere, or the name was refused."""

    def __init__(self, message: str, name: str) -> None:
        super().__init__(message)
        self.name = name


class Timeout(NotAcquired, TimeoutError):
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
