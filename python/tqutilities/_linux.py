"""The named mutex on Linux: the NamedMutex module that the library itself
uses, and what it tells about a name's holder."""
import ctypes
from typing import Optional, Tuple

from ._api import BasePlatform
from ._companion import companion

_SONAME = "libNamedMutex.so.1"

_STATE_HELD = 1


class _ObjectInfo(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_uint16 * 256),
        ("global_", ctypes.c_uint32),
        ("state", ctypes.c_uint32),
        ("ownerThread", ctypes.c_uint32),
        ("ownerProcess", ctypes.c_uint32),
        ("heldMilliseconds", ctypes.c_uint64),
        ("waiters", ctypes.c_uint32),
        ("nameUnits", ctypes.c_uint32),
    ]


def _module(library_path: str) -> ctypes.CDLL:
    """The NamedMutex copy that the loaded library uses, so that handles and
    holds are the library's own."""
    return companion(library_path, _SONAME, "")


class Platform(BasePlatform):
    """The mutex calls (nm_create, nm_wait, nm_release, nm_close) and what the
    module tells about a name's holder."""

    def __init__(self, library_path: str) -> None:
        module = _module(library_path)
        self._bind(module.nm_create, module.nm_wait, module.nm_release, module.nm_close)
        self._last_error = module.nm_last_error
        self._last_error.argtypes = []
        self._last_error.restype = ctypes.c_uint32
        self._inspect = module.nm_inspect
        self._inspect.argtypes = [ctypes.POINTER(ctypes.c_uint16), ctypes.POINTER(_ObjectInfo)]
        self._inspect.restype = ctypes.c_uint32

    def last_error(self) -> int:
        return int(self._last_error())

    def holder(self, units: "ctypes.Array[ctypes.c_uint16]") -> Tuple[Optional[int], int, str]:
        """Who holds the name: (process id, milliseconds held, command line);
        (None, 0, "") when nobody does or it cannot be told."""
        info = _ObjectInfo()
        if self._inspect(units, ctypes.byref(info)) != 0 or info.state != _STATE_HELD or not info.ownerProcess:
            return None, 0, ""
        return int(info.ownerProcess), int(info.heldMilliseconds), _command_line(info.ownerProcess)


def _command_line(pid: int) -> str:
    """The process's arguments joined by spaces, from /proc; empty when it cannot be read."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            data = file.read(65536)
    except OSError:
        return ""
    return data.rstrip(b"\0").replace(b"\0", b" ").decode("utf-8", "replace")
