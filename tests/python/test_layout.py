"""The package's declarations agree with the public header, record by record."""

from __future__ import annotations

import shutil
import subprocess

import pytest

from qord import ROOT
from qor._ffi import ffi

RECORDS = [
    "Dependency", "Property", "Manpage", "Doclink", "PropertyGroup", "PGTemplate", "PropTemplate",
    "PropChange", "Decoration", "QorError", "ExtendedState", "LogInfo", "StructService",
    "StructInstance", "StateChange", "Addition", "Removal",
]


def test_record_sizes_and_offsets_match_the_header(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    lines, expected = [], []
    for record in RECORDS:
        ctype = ffi.typeof(f"qor_{record}_t")
        lines.append(f'printf("%zu\\n", sizeof(qor_{record}_t));')
        expected.append(ffi.sizeof(ctype))
        for name, field in ctype.fields:
            lines.append(f'printf("%zu\\n", offsetof(qor_{record}_t, {name}));')
            expected.append(field.offset)
    source = tmp_path / "layout.c"
    source.write_text("#include <stddef.h>\n#include <stdio.h>\n#include <qor_client.h>\n"
                      "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n")
    program = tmp_path / "layout"
    subprocess.run([compiler, "-std=c11", "-I", str(ROOT / "include"), "-I",
                    str(ROOT / "platform" / "include"), str(source), "-o", str(program)],
                   check=True)
    measured = [int(x) for x in subprocess.run([str(program)], check=True, capture_output=True,
                                               text=True).stdout.split()]
    assert measured == expected
