"""A name as the library and the platform take it, and how a refused one is told."""
import ctypes
import sys

from ._error import NameRefused
from ._words import refusal_reason, shown

# The library's code for a name with nothing in it.
ERROR_INVALID_NAME = 123


def units(name: str) -> "ctypes.Array[ctypes.c_uint16]":
    """The name as a NUL-terminated array of UTF-16 units."""
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if "\0" in name:
        # The library reads up to the first NUL: the rest would name another mutex.
        raise ValueError("name holds a NUL character")
    # Characters beyond U+FFFF become surrogate pairs; a lone surrogate in the
    # str stays the one unit it is.
    data = name.encode("utf-16-le" if sys.byteorder == "little" else "utf-16-be", "surrogatepass")
    count = len(data) // 2
    array = (ctypes.c_uint16 * (count + 1))()
    ctypes.memmove(array, data, len(data))
    return array


def refused(name: str, error: int) -> NameRefused:
    reason = refusal_reason(error, name.startswith("Global\\"))
    return NameRefused(f"{shown(name)}: {reason} (error {error})", name, error, reason)
