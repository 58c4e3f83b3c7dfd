"""What the exceptions say, in the words tqlock uses for the same cases."""
from typing import Optional


def refusal_reason(error: int, global_name: bool) -> str:
    """Why the system refused a name, by the platform's error code (the Windows
    values on both): the words of tools/common/ErrorWords.h, which the tests
    compare with these."""
    if error in (2, 3):
        return "a backslash in the wrong place (only Global\\, Local\\ or Session\\ may lead)"
    if error == 5:
        return "another user's global object" if global_name else "not permitted for this user"
    return {
        6: "a reserved word (Global, Local and Session name namespaces), or not a mutex",
        8: "the system ran out of memory or handles",
        11: "an object of another layout or build (32- and 64-bit differ), of another PID namespace, or one "
            "being replaced",
        123: "an invalid name (nothing, or an empty part, after the prefix)",
        161: "an invalid name (it may not begin with a backslash)",
        206: "too long",
    }.get(error, "refused by the system")


def duration(milliseconds: int) -> str:
    """A duration for people: 45 s, 12 min 5 s, 3 h 20 min."""
    s = milliseconds // 1000
    if s < 60:
        return f"{s} s"
    if s < 3600:
        return f"{s // 60} min {s % 60} s"
    return f"{s // 3600} h {s % 3600 // 60} min"


def held_by(pid: Optional[int], held_ms: int) -> str:
    """"held by process 1234 for 3 s", or "held by another process" where it cannot be told."""
    if not pid:
        return "held by another process"
    return f"held by process {pid} for {duration(held_ms)}"


def printable(text: str) -> str:
    """Text for a terminal or a log: control characters become '?'."""
    return "".join("?" if ord(c) < 0x20 or ord(c) == 0x7F else c for c in text)


# How much of a name a message shows.
_SHOWN_UNITS = 64


def shown(name: str) -> str:
    """A name for a message: whole up to 64 UTF-16 units, else its first 64
    units (a pair that would be cut stays out) and its length."""
    units = len(name) + sum(1 for c in name if ord(c) > 0xFFFF)
    if units <= _SHOWN_UNITS:
        return name
    head, count = [], 0
    for c in name:
        count += 2 if ord(c) > 0xFFFF else 1
        if count > _SHOWN_UNITS:
            break
        head.append(c)
    return f"{''.join(head)}... ({units} units)"
