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


def _is_terminal_control(code_point: int) -> bool:
    """Whether a terminal may obey the character instead of showing it: C0
    controls, DEL, and C1 controls (U+0080 to U+009F)."""
    return code_point < 0x20 or 0x7F <= code_point < 0xA0


def _controls_shown(text: str) -> str:
    return "".join("?" if _is_terminal_control(ord(c)) else c for c in text)


def _printable_bytes(data: bytes) -> str:
    """Bytes as UTF-8, each control character and each maximal ill-formed
    subpart (what Python's decoder reports as one error) shown as '?'."""
    out = []
    while True:
        try:
            out.append(_controls_shown(data.decode("utf-8")))
            return "".join(out)
        except UnicodeDecodeError as error:
            out.append(_controls_shown(data[:error.start].decode("utf-8")) + "?")
            data = data[error.end:]


def printable(text: str) -> str:
    """Text for a terminal or a log, as the tools show a name or a command line
    (TextLayer/include/TextLayer/Printable.h, which the tests compare with
    this): each control character a terminal obeys shown as '?', and each
    ill-formed part too. In a str those are its lone surrogates: bytes that
    were not UTF-8, as the "surrogateescape" error handler keeps them
    (U+DC80 to U+DCFF), are shown one '?' for each maximal ill-formed subpart,
    as the bytes themselves are; any other lone surrogate is one '?'."""
    out, escaped = [], bytearray()
    for c in text:
        code_point = ord(c)
        if 0xDC80 <= code_point <= 0xDCFF:
            escaped.append(code_point - 0xDC00)
            continue
        if escaped:
            out.append(_printable_bytes(bytes(escaped)))
            escaped.clear()
        out.append("?" if _is_terminal_control(code_point) or 0xD800 <= code_point <= 0xDFFF else c)
    if escaped:
        out.append(_printable_bytes(bytes(escaped)))
    return "".join(out)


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
