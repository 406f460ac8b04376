"""tools/check_layering.py: the C++ tree keeps the layering docs/architecture.md draws, and the
checker catches each kind of fault it promises to."""

import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("check_layering", ROOT / "tools" / "check_layering.py")
check_layering = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layering)

TABLE = """# doc

| folder | may include |
|---|---|
| core/base | |
| core/json | core/base |
| core/records | core/json, core/base |
| python | core/records, core/json, core/base |

| other | table |
"""


def make_tree(tmp_path, files, table=TABLE):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "architecture.md").write_text(table)
    for name, text in {"cpp/core/base/error.h": "#include <string>\n", **files}.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return check_layering.check(tmp_path)


def test_the_repository_keeps_its_layering():
    assert check_layering.check(ROOT) == []


def test_downward_and_same_folder_includes_pass(tmp_path):
    assert make_tree(tmp_path, {
        "cpp/core/records/record.cc": '#include "core/records/record.h"\n#include "core/json/json_reader.h"\n',
        "cpp/python/module.cc": '#include <Python.h>\n#include "core/records/record.h"\n',
        "cpp/core/json/CMakeLists.txt": "target_link_libraries(lf_json PUBLIC lf_base absl::btree)\n",
    }) == []


@pytest.mark.parametrize("files, table, fault", [
    ({"cpp/core/json/json_reader.h": '#include "core/base/error.h"\n#include "core/records/record.h"\n'}, TABLE,
     "cpp/core/json/json_reader.h:2: core/json may not include core/records/record.h"),
    ({"cpp/core/base/x.cc": '  #  include "python/module_state.h"\n'}, TABLE,
     "cpp/core/base/x.cc:1: core/base may not include python/module_state.h"),
    ({"cpp/core/json/x.h": "#include <Python.h>\n"}, TABLE, "cpp/core/json/x.h:1: only cpp/python may include Python.h"),
    ({"cpp/core/json/CMakeLists.txt": "target_link_libraries(lf_json\n  PUBLIC lf_records lf_base)\n"}, TABLE,
     "cpp/core/json/CMakeLists.txt: core/json may not link lf_records"),
    ({"cpp/core/extra/x.cc": "int x;\n"}, TABLE, "cpp/core/extra/x.cc: folder core/extra has no row"),
    ({}, TABLE.replace("| core/base | |", "| core/base | core/records |"), "the layering table has a cycle"),
    ({}, TABLE.replace("| core/json | core/base |", "| core/json | core/base, core/nowhere |"),
     "core/json names core/nowhere, which has no row"),
    ({}, "# no table\n", "no layering table found"),
], ids=["upward", "into-binding", "python-header", "link", "unknown-folder", "cycle", "unknown-name", "no-table"])
def test_each_fault_is_reported(tmp_path, files, table, fault):
    faults = make_tree(tmp_path, files, table)
    assert any(fault in line for line in faults), faults
