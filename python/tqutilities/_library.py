"""Finding and loading the TQUtilities library, with the platform's mutex calls beside it."""
import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from typing import Any, List, Optional, Tuple

from ._error import LibraryNotFound


_SONAME = "libTQUtilities.so.1"


class Loaded:
    """The library, the path it was loaded from, and the platform's mutex calls."""

    def __init__(self, library: ctypes.CDLL, path: str, platform: Any) -> None:
        self.library = library
        self.path = path
        self.platform = platform


_loaded: Optional[Loaded] = None
_loading = threading.Lock()


def _candidates() -> List[Tuple[str, str]]:
    """Where the library is looked for, in order, as (path, where) pairs."""
    if sys.platform == "win32":
        # ctypes (Python 3.8 and later) does not look on PATH for a bare DLL name:
        # find it there first.
        found = ctypes.util.find_library("TQUtilities")
        return [(found or "TQUtilities.dll", "PATH" if found else "the DLL search path")]
    places = [(_SONAME, "the system's library path (the .deb's library, LD_LIBRARY_PATH, ldconfig)")]
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    prefixes: List[str] = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local"):
        if prefix not in prefixes:
            prefixes.append(prefix)
    for prefix in prefixes:
        for libdir in (["lib/" + multiarch] if multiarch else []) + ["lib", "lib64"]:
            places.append((os.path.join(prefix, libdir, _SONAME), "the prefix " + prefix))
    return places


def load(platform_type: Any) -> Loaded:
    """The library, loaded at the first call, with platform_type's mutex
    calls (platform_type is called with the library's path)."""
    global _loaded
    with _loading:
        if _loaded is not None:
            return _loaded
        explicit = os.environ.get("TQUTILITIES_LIBRARY")
        tries = [(explicit, "TQUTILITIES_LIBRARY")] if explicit else _candidates()
        failures = []
        for path, where in tries:
            if os.path.isabs(path) and not os.path.exists(path):
                failures.append(f"{path} ({where}): no such file")
                continue
            try:
                library = ctypes.CDLL(path)
            except OSError as error:
                failures.append(f"{path} ({where}): {error}")
                continue
            library.TQLocalDatabaseRetain.argtypes = [ctypes.POINTER(ctypes.c_uint16), ctypes.POINTER(ctypes.c_void_p)]
            library.TQLocalDatabaseRetain.restype = ctypes.c_ubyte
            library.TQLocalDatabaseRelease.argtypes = [ctypes.c_void_p]
            library.TQLocalDatabaseRelease.restype = None
            _loaded = Loaded(library, path, platform_type(path))
            return _loaded
        hint = ("" if explicit else
                "; install the tqutilities package, or set TQUTILITIES_LIBRARY to the library's path")
        raise LibraryNotFound("cannot load the TQUtilities library; tried " + "; ".join(failures) + hint)


def load_if_loaded() -> Optional[Loaded]:
    return _loaded
