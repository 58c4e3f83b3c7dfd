"""Take turns on a shared local database with the other processes of this machine.

    import tqutilities

    with tqutilities.lock("mydb"):   # waits for up to 510 s
        ...                          # work on the database

The lock is the TQUtilities library's named mutex (TQLocalDatabaseRetain and
TQLocalDatabaseRelease, through ctypes), shared with every native program that
uses the same name. It belongs to the thread that took it: releasing it on
another thread raises WrongThread and leaves it held.
"""
import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading

__all__ = ["Lock", "lock", "NotAcquired", "WrongThread", "LibraryNotFound", "library_path"]
__version__ = "1.0.0"


class NotAcquired(Exception):
    """The mutex stayed held elsewhere for 510 s, or the system refused the name."""


class WrongThread(RuntimeError):
    """A lock was released on another thread than the one that took it."""


class LibraryNotFound(OSError):
    """The TQUtilities library could not be loaded from any of the places tried."""


# ------------------------------------------------------------ the library
_SONAME = "libTQUtilities.so.1"
_loaded = None
_loaded_path = None
_loading = threading.Lock()


def _candidates():
    """Where the library is looked for, in order, as (path, where) pairs."""
    if sys.platform == "win32":
        # ctypes (Python 3.8 and later) does not look on PATH for a bare DLL name:
        # find it there first.
        found = ctypes.util.find_library("TQUtilities")
        return [(found or "TQUtilities.dll", "PATH" if found else "the DLL search path")]
    found = [(_SONAME, "the system's library path (the .deb's library, LD_LIBRARY_PATH, ldconfig)")]
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    prefixes = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local"):
        if prefix not in prefixes:
            prefixes.append(prefix)
    for prefix in prefixes:
        for libdir in (["lib/" + multiarch] if multiarch else []) + ["lib", "lib64"]:
            found.append((os.path.join(prefix, libdir, _SONAME), "the prefix " + prefix))
    return found


def _load():
    global _loaded, _loaded_path
    with _loading:
        if _loaded is not None:
            return _loaded
        explicit = os.environ.get("TQUTILITIES_LIBRARY")
        if explicit:
            tries = [(explicit, "TQUTILITIES_LIBRARY")]
        else:
            tries = _candidates()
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
            _loaded, _loaded_path = library, path
            return library
        hint = ("" if explicit else
                "; install the tqutilities package, or set TQUTILITIES_LIBRARY to the library's path")
        raise LibraryNotFound("cannot load the TQUtilities library; tried " + "; ".join(failures) + hint)


def library_path():
    """The path the library was loaded from (loading it when it is not yet)."""
    _load()
    return _loaded_path


# ------------------------------------------------------------ the lock
def _units(name):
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


class Lock:
    """The named mutex, taken by acquire() (or `with`) and given back by release()."""

    def __init__(self, name):
        self.name = name
        self._units = _units(name)
        self._handle = None
        self._owner = None

    @property
    def held(self):
        """Whether this Lock holds the mutex."""
        return self._handle is not None

    def acquire(self):
        """Waits for the mutex (at most 510 s); raises NotAcquired when it stays held."""
        if self._handle is not None:
            raise RuntimeError(f"the lock {self.name!r} is held already; take it again with a new Lock")
        library = _load()
        handle = ctypes.c_void_p()
        if library.TQLocalDatabaseRetain(self._units, ctypes.byref(handle)) != 1:
            raise NotAcquired(f"could not acquire {self.name!r}: held elsewhere for 510 s, or refused")
        self._handle = handle.value
        self._owner = threading.get_ident()
        return self

    def release(self):
        """Gives the mutex back; only on the thread that acquired it."""
        if self._handle is None:
            raise RuntimeError(f"the lock {self.name!r} is not held")
        if threading.get_ident() != self._owner:
            raise WrongThread(
                f"the lock {self.name!r} belongs to the thread that acquired it (id {self._owner}); "
                f"release it there, not on thread {threading.get_ident()}")
        handle, self._handle, self._owner = self._handle, None, None
        _load().TQLocalDatabaseRelease(handle)

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exception):
        self.release()
        return False

    def __repr__(self):
        return f"<tqutilities.Lock {self.name!r} {'held' if self.held else 'not held'}>"


def lock(name):
    """A Lock on name, for `with tqutilities.lock(name):`."""
    return Lock(name)
