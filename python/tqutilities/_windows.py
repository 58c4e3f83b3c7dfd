"""The named mutex on Windows: the kernel's own mutex calls, which the library
itself makes."""
import ctypes
from typing import Optional, Tuple

from ._api import BasePlatform


class Platform(BasePlatform):
    """The mutex calls (CreateMutexW, WaitForSingleObject, ReleaseMutex, CloseHandle)."""

    def __init__(self, library_path: str) -> None:
        kernel = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
        self._bind(kernel.CreateMutexW, kernel.WaitForSingleObject, kernel.ReleaseMutex, kernel.CloseHandle)

    def last_error(self) -> int:
        return int(ctypes.get_last_error())  # type: ignore[attr-defined]

    def holder(self, units: "ctypes.Array[ctypes.c_uint16]") -> Tuple[Optional[int], int, str]:
        """The Windows kernel does not tell who holds a mutex."""
        return None, 0, ""
