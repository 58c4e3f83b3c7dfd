"""Where the library's companions are found: the shared objects it links
(NamedMutex, Ulvakit, Kestrum), as the loaded library uses them, so that
their state (handles and holds, preferences, the log) is the library's."""
import ctypes
import os
import sys


def companion(library_path: str, soname: str, dll: str) -> ctypes.CDLL:
    """One of the library's companions (NamedMutex, Ulvakit, Kestrum) as the
    loaded library uses it: on Linux the copy the loader has loaded already
    under its SONAME, else the one in the library's private folder; on
    Windows the DLL beside the library's. Raises OSError when it cannot be
    loaded."""
    if sys.platform == "win32":
        folder = os.path.dirname(library_path)
        return ctypes.CDLL(os.path.join(folder, dll) if folder else dll)
    try:
        return ctypes.CDLL(soname, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError:
        folder = os.path.dirname(os.path.realpath(library_path))
        return ctypes.CDLL(os.path.join(folder, "tqutilities", soname))
