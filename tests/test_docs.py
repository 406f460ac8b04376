"""docs/api.md names every public class, method, property and filter operator, and the stubs
give editors a docstring for each of them."""

import ast
import pathlib

import pytest

import lanternfolio

ROOT = pathlib.Path(__file__).resolve().parent.parent
API = (ROOT / "docs" / "api.md").read_text(encoding="utf-8")
STUB = ast.parse((ROOT / "src" / "lanternfolio" / "_native.pyi").read_text(encoding="utf-8"))

CLASSES = [lanternfolio.Index, lanternfolio.RetrievalDatabaseBuilder, lanternfolio.RetrievalDatabase]


def public_members(cls):
    return sorted(name for name in vars(cls) if not name.startswith("_"))


@pytest.mark.parametrize("name", lanternfolio.__all__)
def test_every_export_is_documented(name):
    assert f"`{name}" in API or f"{name}(" in API or f"## {name}" in API


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_every_member_is_documented(cls):
    for name in public_members(cls):
        assert f"{name}(" in API or f"`{name}`" in API, name


@pytest.mark.parametrize("operator", ["$eq", "$ne", "$in", "$gte", "$lte", "$exists", "$and", "$or"])
def test_every_filter_operator_is_documented(operator):
    assert f'"{operator}"' in API


def stub_definitions():
    for node in STUB.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node
        elif isinstance(node, ast.ClassDef):
            yield node.name, node
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name != "__new__":
                    yield f"{node.name}.{item.name}", item


@pytest.mark.parametrize("name, node", list(stub_definitions()), ids=lambda value: value if isinstance(value, str) else "")
def test_stubs_carry_docstrings(name, node):
    assert ast.get_docstring(node), name


def test_stubs_cover_the_runtime_members():
    stubbed = {name for name, _ in stub_definitions()}
    for cls in CLASSES:
        for name in public_members(cls):
            assert f"{cls.__name__}.{name}" in stubbed
