"""The package's copies of C facts, checked against the C: the ctypes
structures field by field against the layout the C compiler gives them."""
import ctypes
import subprocess

import pytest

from support import program
from tqutilities import _linux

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
