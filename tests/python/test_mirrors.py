"""The package's copies of C facts, checked against the C: the ctypes
structures field by field against the layout the C compiler gives them, and
the refusal words against the tools' table, the log's facts against their headers."""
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
