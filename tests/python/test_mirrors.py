"""The package's copies of C facts, checked against the C: the ctypes
structures field by field against the layout the C compiler gives them, the
refusal words against the tools' table, the log's facts against their
headers, and the printable text against the tools' own over a table of
hard texts."""
import ctypes
import os
import pathlib
import re
import subprocess

import pytest

from support import program
from tqutilities import _linux, _log, _words

# The C structure each ctypes structure mirrors.
MIRRORS = {"nm_object_info": _linux._ObjectInfo}


def _c_layout():
    """{structure: ([(field, offset, size)], sizeof)} from the C program."""
    lines = subprocess.run([program("TQ_LAYOUT")], capture_output=True, text=True, check=True,
                           timeout=30).stdout.splitlines()
    layout = {}
    for line in lines:
        structure, field, *numbers = line.split()
        fields, size = layout.setdefault(structure, ([], None))
        if field == "sizeof":
            layout[structure] = (fields, int(numbers[0]))
        else:
            fields.append((field, int(numbers[0]), int(numbers[1])))
    return layout


def _python_layout(structure):
    # A field whose C name is a Python keyword ends in "_".
    return [(name.rstrip("_"), getattr(structure, name).offset, getattr(structure, name).size)
            for name, *_ in structure._fields_]


@pytest.mark.parametrize("c_name", sorted(MIRRORS))
def test_each_ctypes_structure_matches_its_c_structure_field_by_field(c_name):
    layout = _c_layout()
    assert set(layout) == set(MIRRORS), "the C program and the mirrors name different structures"
    fields, size = layout[c_name]
    assert fields, f"the C program printed no field of {c_name}"
    assert _python_layout(MIRRORS[c_name]) == fields
    assert ctypes.sizeof(MIRRORS[c_name]) == size
    # No field after the last one printed: only its alignment's padding follows it.
    name, offset, field_size = fields[-1]
    assert size - (offset + field_size) < max(ctypes.alignment(MIRRORS[c_name]), 1)


def _source(path):
    root = os.environ.get("TQ_SOURCE_DIR")
    if not root:
        pytest.skip("TQ_SOURCE_DIR is not set")
    return (pathlib.Path(root) / path).read_text()


def _c_strings(expression):
    """The text of adjacent C string literals (only \\\\ and \\" escaped)."""
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', expression)
    assert parts, expression
    return "".join(re.sub(r"\\(.)", r"\1", part) for part in parts)


def _c_refusal_words():
    """{error code or None for the rest: (words when global, words when not)}
    from the switch of tools/common/ErrorWords.h."""
    codes = {name: int(value) for name, value in
             re.findall(r"\b(kTQError\w+)\s*=\s*(\d+)", _source("TQUtilities/kernel/TQKernel.h"))}
    text = _source("tools/common/ErrorWords.h")
    body = text[text.index("switch (error) {"):]
    table, pending = {}, []
    for label, expression in re.findall(r'(case\s+\w+\s*:|default\s*:)|return\s+((?:[^;"]|"(?:[^"\\]|\\.)*")*);',
                                        body):
        if label:
            pending.append(None if label.startswith("default") else codes[label.split()[1].rstrip(":")])
            continue
        match = re.fullmatch(r'\s*global\s*\?(.*?"\s*):(.*)', expression, re.S)
        words = (_c_strings(match[1]), _c_strings(match[2])) if match else (_c_strings(expression),) * 2
        assert pending, f"a return without a case: {expression}"
        table.update((code, words) for code in pending)
        pending = []
    return table


def test_the_refusal_words_are_the_tools_words():
    table = _c_refusal_words()
    assert None in table and len(table) > 5, table
    # Every code the tools know, one they do not, and both scopes.
    for code in sorted(c for c in table if c is not None) + [99999]:
        global_words, local_words = table.get(code, table[None])
        assert _words.refusal_reason(code, True) == global_words, code
        assert _words.refusal_reason(code, False) == local_words, code


# The log's facts that tqutilities._log copies: (its name there, the header, the C name).
LOG_FACTS = [
    ("FACILITY", "TQUtilities/words/TQLogTexts.h", "kTQLogFacility"),
    ("SEVERITY", "TQUtilities/words/TQLogTexts.h", "kTQLogSeverity"),
    ("PREFERENCE_KEY", "TQUtilities/words/TQLogTexts.h", "kTQLogPreferenceKey"),
    ("FIELD_MUTEX", "TQUtilities/words/TQLogFields.h", ("kTQLogFieldMutex", "kTQLogJournalMutex")),
    ("FIELD_WAITED_MS", "TQUtilities/words/TQLogFields.h", ("kTQLogFieldWaitedMs", "kTQLogJournalWaitedMs")),
    ("FIELD_ABANDONED", "TQUtilities/words/TQLogFields.h", ("kTQLogFieldAbandoned", "kTQLogJournalAbandoned")),
    ("LEVEL_NONE", "TQUtilities/words/TQLogWords.h", "kTQLogLevelNone"),
    ("LEVEL_UNRESOLVED", "TQUtilities/words/TQLogWords.h", "kTQLogLevelUnresolved"),
    ("PREFIX", "tools/common/OwnWaitLines.h", "kTQOwnWaitPythonPrefix"),
    ("WAITING_FOR", "tools/common/OwnWaitLines.h", "kTQOwnWaitWaitingFor"),
    ("ABANDONED", "tools/common/OwnWaitLines.h", "kTQOwnWaitAbandoned"),
    ("TOOK", "tools/common/OwnWaitLines.h", "kTQOwnWaitTook"),
    ("GAVE_UP_ON", "tools/common/OwnWaitLines.h", "kTQOwnWaitGaveUpOn"),
    ("AFTER_WAITING", "tools/common/OwnWaitLines.h", "kTQOwnWaitAfterWaiting"),
    ("SECONDS", "tools/common/OwnWaitLines.h", "kTQOwnWaitSeconds"),
    ("KS_ENTRY_PLAIN", "Kestrum/include/Kestrum/Kestrum.h", "KS_ENTRY_PLAIN"),
    ("UK_KIND_TEXT", "Ulvakit/include/Ulvakit/Ulvakit.h", "UK_KIND_TEXT"),
    ("UK_KIND_BOOLEAN", "Ulvakit/include/Ulvakit/Ulvakit.h", "UK_KIND_BOOLEAN"),
    ("UK_KIND_NUMBER", "Ulvakit/include/Ulvakit/Ulvakit.h", "UK_KIND_NUMBER"),
    ("UK_COMPARE_IGNORING_CASE", "Ulvakit/include/Ulvakit/Ulvakit.h", "UK_COMPARE_IGNORING_CASE"),
    ("UK_ORDER_SAME", "Ulvakit/include/Ulvakit/Ulvakit.h", "UK_ORDER_SAME"),
]


def _c_value(header, name):
    """A C name's value in header: a #define's string literals joined, or its
    number (casts aside), or an enumerator's number."""
    text = _source(header)
    match = re.search(rf"^#define\s+{name}\s+(.+)$", text, re.M)
    if match:
        body = match[1].strip()
        if '"' in body:
            return _c_strings(body)
        return int(re.fullmatch(r"[(\w\s)]*?\(?(-?\d+)\)*", body)[1])
    match = re.search(rf"\b{name}\s*=\s*(-?\d+)", text)
    assert match, f"{name} is not in {header}"
    return int(match[1])


@pytest.mark.parametrize("python_name, header, c_name", LOG_FACTS, ids=[fact[0] for fact in LOG_FACTS])
def test_each_log_fact_of_the_module_is_its_headers(python_name, header, c_name):
    copy = getattr(_log, python_name)
    if isinstance(c_name, tuple):
        assert copy == tuple(_c_value(header, name) for name in c_name)
    else:
        assert copy == _c_value(header, c_name)


def test_the_words_of_should_log_are_the_librarys_table_in_its_order():
    text = _source("TQUtilities/words/TQLogWords.h")
    levels = {name: int(value) for name, value in re.findall(r"\b(kTQLogLevel\w+)\s*=\s*(\d+)", text)}
    table = text[text.index("levelStringTable"):]
    table = table[:table.index("};")]
    rows = [(word, levels[level]) for word, level in re.findall(r'\{"([^"]*)",\s*(kTQLogLevel\w+)\}', table)]
    assert len(rows) == int(re.search(r"levelStringTable\[(\d+)\]", text)[1])
    assert list(_log.LEVEL_WORDS) == rows

# Texts whose printable form is easy to get wrong, as bytes: what a name or a
# command line may hold, well-formed or not.
HARD_TEXTS = {
    "empty": b"",
    "plain": b"sync-db nightly --all",
    "every C0 control": bytes(range(0x20)),
    "a terminal's escape sequence": b"db\x1b]0;owned\x07\x1b[2J",
    "line ends and tabs": b"one\ntwo\r\nthree\tfour",
    "DEL": b"a\x7fb",
    "C1 controls (NEL, CSI, APC, the last)": "a\u0085b\u009b31mc\u009fd\u0080e".encode(),
    "the first character after the C1 controls": "\u00a0\u00a1".encode(),
    "bidi controls, which are shown": "\u202eevil\u202c \u2066x\u2069 \u200f\u061c".encode(),
    "characters beyond U+FFFF and U+FFFD itself": "\U0001f600 \U0010ffff \ufffd \ufeff".encode(),
    "every byte": bytes(range(256)),
    "a C1 control's lead byte alone, at the end": b"x\xc2",
    "a lone continuation byte": b"a\x80b",
    "an overlong slash": b"\xc0\xaf",
    "a three-byte character cut short": b"\xe2\x82x",
    "a four-byte character cut short, at the end": b"\xf0\x9f\x98",
    "an encoded surrogate": b"\xed\xa0\x80",
    "beyond U+10FFFF": b"\xf4\x90\x80\x80",
    "bytes that never start UTF-8": b"\xf5\xfe\xff",
    "ill-formed bytes beside controls": b"\x1b\xff\x85\xc2\x85\xc2",
    "a long text": ("name-\u00e9\u65e5\x1b" * 5000).encode() + b"\xff" + "\u0085".encode() * 1000,
}


def _c_printable(texts):
    """TextLayer's printable of each text, by the C program."""
    lines = "".join(text.hex() + "\n" for text in texts)
    done = subprocess.run([program("TQ_PRINTABLE")], input=lines, capture_output=True, text=True, check=True,
                          timeout=30)
    shown = [bytes.fromhex(line) for line in done.stdout.splitlines()]
    assert len(shown) == len(texts), done.stderr
    return shown


def test_printable_shows_every_hard_text_as_the_tools_do():
    names = sorted(HARD_TEXTS)
    c_shown = _c_printable([HARD_TEXTS[name] for name in names])
    for name, c in zip(names, c_shown):
        # A str holds bytes that are not UTF-8 as Python's own decoding of
        # arguments, paths and the environment keeps them.
        python = _words.printable(HARD_TEXTS[name].decode("utf-8", "surrogateescape"))
        assert python.encode("utf-8", "backslashreplace") == c, name


def test_printable_shows_a_lone_surrogate_as_one_question_mark():
    # From UTF-16 (a Windows command line), not from bytes: one ill-formed part each.
    assert _words.printable("a\ud800b\udfffc\udbff") == "a?b?c?"
