"""The module's own lines in the diagnostic log, for a wait it makes itself (a
lock with a timeout, or one that tries once): the platform's call waits, and
the library then retains the name at once, so the library's own lines would
say the call waited 0 ms. These lines tell the wait as tqlock tells its own
(tools/common/OwnWaitLines.h), through the library's log client (Kestrum),
and only when logging is on for this program, decided as the library's
switch decides it (TQUtilities/src/TQLogSwitch.cpp): the "ShouldLog"
preference in the main bundle identifier's domain, else in the program
name's, read through the library's object framework (Ulvakit)."""
import ctypes
import threading
from typing import Any, Optional, Tuple

from . import _companion
from ._words import held_by, printable

# ------------------------------------------------------------ copies of C facts
# Each is checked against its header by tests/python/test_mirrors.py.

# TQUtilities/words/TQLogTexts.h: every entry's facility and severity, and
# the preference that turns logging on.
FACILITY = "TQLog"
SEVERITY = 5
PREFERENCE_KEY = "ShouldLog"

# TQUtilities/words/TQLogFields.h: each field's key in the store and name in the journal.
FIELD_MUTEX = ("mutex", "TQ_MUTEX")
FIELD_WAITED_MS = ("waitedMs", "TQ_WAITED_MS")
FIELD_ABANDONED = ("abandoned", "TQ_ABANDONED")

# TQUtilities/words/TQLogWords.h: the levels, and the level each word of
# "ShouldLog" gives (levelStringTable, in its order).
LEVEL_NONE = 0
LEVEL_UNRESOLVED = 999
LEVEL_WORDS = (
    ("true", 3), ("yes", 3), ("1", 3),
    ("false", 0), ("no", 0), ("0", 0),
    ("none", 0), ("error", 1), ("warning", 2),
    ("debug", 3),
)

# tools/common/OwnWaitLines.h: the pieces of the lines.
PREFIX = "python: "
WAITING_FOR = "waiting for "
ABANDONED = " was abandoned: its work may be half done"
TOOK = "took "
GAVE_UP_ON = "gave up on "
AFTER_WAITING = " after waiting "
SECONDS = " s"

# Kestrum/include/Kestrum/Kestrum.h
KS_ENTRY_PLAIN = 0
# Ulvakit/include/Ulvakit/Ulvakit.h
UK_KIND_TEXT = 1
UK_KIND_BOOLEAN = 2
UK_KIND_NUMBER = 3
UK_COMPARE_IGNORING_CASE = 1
UK_ORDER_SAME = 0

_KESTRUM = ("libKestrum.so.1", "Kestrum.dll")
_ULVAKIT = ("libUlvakit.so.1", "Ulvakit.dll")


# ------------------------------------------------------------ the switch
def _typed(call: Any, result: Any, *arguments: Any) -> Any:
    call.restype = result
    call.argtypes = list(arguments)
    return call


class _Framework:
    """The object framework's calls that the switch makes."""

    def __init__(self, module: ctypes.CDLL) -> None:
        v, int64 = ctypes.c_void_p, ctypes.POINTER(ctypes.c_int64)
        self.drop = _typed(module.uk_value_drop, None, v)
        self.kind = _typed(module.uk_value_kind, ctypes.c_int, v)
        self._text = _typed(module.uk_text_create_utf8, v, v, ctypes.c_char_p, ctypes.c_int32)
        self.compare = _typed(module.uk_text_compare, ctypes.c_int32, v, v, ctypes.c_uint32)
        self.truth = _typed(module.uk_boolean_truth, ctypes.c_uint8, v)
        self.integer = _typed(module.uk_number_integer, ctypes.c_uint8, v, int64)
        self.main_bundle = _typed(module.uk_bundle_get_main, v)
        self.identifier = _typed(module.uk_bundle_get_identifier, v, v)
        self.program_name = _typed(module.uk_program_name, ctypes.POINTER(ctypes.c_char_p))
        self.preference = _typed(module.uk_preferences_copy_value, v, v, v)

    def text(self, value: bytes) -> Optional[int]:
        """A new text of UTF-8 bytes (drop it), or None when they are not UTF-8."""
        return self._text(None, value, len(value))


def _level_of_word(framework: _Framework, text: int) -> int:
    """TQLogLevelFromString: the level of a word of the table, compared whole, ignoring case."""
    for word, level in reversed(LEVEL_WORDS):
        other = framework.text(word.encode())
        same = framework.compare(text, other, UK_COMPARE_IGNORING_CASE) == UK_ORDER_SAME
        framework.drop(other)
        if same:
            return level
    return LEVEL_UNRESOLVED


def _level_of_spelling(framework: _Framework, spelling: str) -> int:
    text = framework.text(spelling.encode())
    if not text:
        return LEVEL_UNRESOLVED
    try:
        return _level_of_word(framework, text)
    finally:
        framework.drop(text)


def _level_of_value(framework: _Framework, value: int) -> int:
    """TQLogLevelOfValue: a text by the table, a boolean as "true" or "false",
    an integer as its decimal text, anything else unresolved."""
    kind = framework.kind(value)
    if kind == UK_KIND_TEXT:
        return _level_of_word(framework, value)
    if kind == UK_KIND_BOOLEAN:
        return _level_of_spelling(framework, "true" if framework.truth(value) else "false")
    if kind == UK_KIND_NUMBER:
        integer = ctypes.c_int64()
        if not framework.integer(value, ctypes.byref(integer)):
            return LEVEL_UNRESOLVED
        return _level_of_spelling(framework, str(integer.value))
    return LEVEL_UNRESOLVED


def _level_in(framework: _Framework, domain: int) -> int:
    key = framework.text(PREFERENCE_KEY.encode())
    value = framework.preference(key, domain)
    framework.drop(key)
    if not value:
        return LEVEL_UNRESOLVED
    try:
        return _level_of_value(framework, value)
    finally:
        framework.drop(value)


def _level_of_program(framework: _Framework) -> int:
    """TQLogLevelOfProgram: the main bundle identifier's domain; only when
    that gives no level, the program name's; none when neither does."""
    level = LEVEL_UNRESOLVED
    bundle = framework.main_bundle()
    if bundle:
        identifier = framework.identifier(bundle)
        if identifier:
            level = _level_in(framework, identifier)
    if level == LEVEL_UNRESOLVED:
        name = framework.program_name()
        if name and name[0] is not None:
            domain = framework.text(name[0])
            if domain:
                level = _level_in(framework, domain)
                framework.drop(domain)
    return LEVEL_NONE if level == LEVEL_UNRESOLVED else level


# ------------------------------------------------------------ the lines
def _quoted(name: str) -> str:
    """name in single quotes, as a POSIX shell reads it back."""
    return "'" + name.replace("'", "'\\''") + "'"


def _seconds(waited_ms: int) -> str:
    return f"{waited_ms / 1000:.2f}"


def why(holder: Tuple[Optional[int], int, str]) -> str:
    """Who holds the name, for a line: "held by process 4242 for 3 s (its
    command: sync --all)", or "held by another process"."""
    pid, held_ms, command = holder
    words = held_by(pid, held_ms)
    return f"{words} (its command: {printable(command)})" if pid and command else words


class Writer:
    """Writes the lines of one program's own waits (logging is on)."""

    def __init__(self, client_module: ctypes.CDLL) -> None:
        ks = client_module
        v = ctypes.c_void_p
        for name, result, arguments in (
                ("ks_client_open", v, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32]),
                ("ks_entry_new", v, [ctypes.c_uint32]),
                ("ks_entry_add_text", ctypes.c_int, [v, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]),
                ("ks_entry_add_integer", ctypes.c_int, [v, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64]),
                ("ks_entry_add_boolean", ctypes.c_int, [v, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
                # Variadic: "%s" and the line, the one way this module calls it.
                ("ks_write", ctypes.c_int, [v, v, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]),
                ("ks_entry_free", None, [v]),
                ("ks_client_close", None, [v])):
            call = getattr(ks, name)
            call.restype, call.argtypes = result, arguments
        self._ks = ks

    def _write(self, line: str, name: str, ended: Optional[Tuple[int, bool]] = None) -> None:
        """One entry: the line, the field mutex, and for a line that ends a
        wait (ended: milliseconds waited, whether it found the name abandoned)
        waitedMs and abandoned, in the order the library adds them."""
        ks = self._ks
        client = ks.ks_client_open(None, FACILITY.encode(), 0)
        entry = ks.ks_entry_new(KS_ENTRY_PLAIN)
        ks.ks_entry_add_text(entry, FIELD_MUTEX[0].encode(), FIELD_MUTEX[1].encode(),
                             name.encode("utf-8", "surrogatepass"))
        if ended is not None:
            ks.ks_entry_add_integer(entry, FIELD_WAITED_MS[0].encode(), FIELD_WAITED_MS[1].encode(), max(ended[0], 0))
            ks.ks_entry_add_boolean(entry, FIELD_ABANDONED[0].encode(), FIELD_ABANDONED[1].encode(), int(ended[1]))
        ks.ks_write(client, entry, SEVERITY, b"%s", (PREFIX + line).encode("utf-8", "surrogatepass"))
        ks.ks_entry_free(entry)
        ks.ks_client_close(client)

    def waiting(self, name: str, holder: Tuple[Optional[int], int, str]) -> None:
        """The wait begins: "python: waiting for 'NAME': held by process 4242 for 3 s"."""
        self._write(f"{WAITING_FOR}{_quoted(name)}: {why(holder)}", name)

    def abandoned(self, name: str) -> None:
        """"python: 'NAME' was abandoned: its work may be half done"."""
        self._write(f"{_quoted(name)}{ABANDONED}", name)

    def took(self, name: str, waited_ms: int, abandoned: bool) -> None:
        """"python: took 'NAME' after waiting 1.25 s"; the library's retain follows at once."""
        self._write(f"{TOOK}{_quoted(name)}{AFTER_WAITING}{_seconds(waited_ms)}{SECONDS}", name,
                    (waited_ms, abandoned))

    def gave_up(self, name: str, waited_ms: int, holder: Tuple[Optional[int], int, str]) -> None:
        """"python: gave up on 'NAME' after waiting 30.00 s: held by process 4242 for 2 min 5 s"."""
        self._write(f"{GAVE_UP_ON}{_quoted(name)}{AFTER_WAITING}{_seconds(waited_ms)}{SECONDS}: {why(holder)}",
                    name, (waited_ms, False))


_decided = False
_writer: Optional[Writer] = None
_deciding = threading.Lock()


def writer(library_path: str) -> Optional[Writer]:
    """The writer of this program's lines when logging is on for it, else
    None; decided once, at the first call (as the library decides once per
    load). None too when the library's helpers cannot be loaded: no line can
    be written then."""
    global _decided, _writer
    with _deciding:
        if not _decided:
            try:
                framework = _Framework(_companion.companion(library_path, *_ULVAKIT))
                if _level_of_program(framework) != LEVEL_NONE:
                    _writer = Writer(_companion.companion(library_path, *_KESTRUM))
            except (OSError, AttributeError):
                _writer = None
            _decided = True
        return _writer
