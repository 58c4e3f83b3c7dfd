"""The named mutex on Windows: the kernel's own mutex calls, which the library
itself makes."""
import ctypes
from typing import Optional, Tuple


class Platform:
    """The mutex calls, as the kernel's functions themselves (so that nothing
    runs in Python between deciding to call one and its call)."""

    def __init__(self, library_path: str) -> None:
        kernel = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
        units = ctypes.POINTER(ctypes.c_uint16)
        self.create = kernel.CreateMutexW
        self.create.argtypes = [ctypes.c_void_p, ctypes.c_int, units]
        self.create.restype = ctypes.c_void_p
        self.wait = kernel.WaitForSingleObject
        self.wait.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        self.wait.restype = ctypes.c_uint32
        self.release = kernel.ReleaseMutex
        self.release.argtypes = [ctypes.c_void_p]
        self.release.restype = ctypes.c_int
        self.close = kernel.CloseHandle
        self.close.argtypes = [ctypes.c_void_p]
        self.close.restype = ctypes.c_int

    def last_error(self) -> int:
        return int(ctypes.get_last_error())  # type: ignore[attr-defined]

    def holder(self, units: "ctypes.Array[ctypes.c_uint16]") -> Tuple[Optional[int], int, str]:
        """The Windows kernel does not tell who holds a mutex."""
        return None, 0, ""
