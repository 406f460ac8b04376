"""The typed surface: the TypedDicts are importable from the package and describe what the
engine returns, and the typed usage example runs (make test also checks it with mypy --strict
and the stubs with stubtest)."""

import importlib.util
import pathlib
import typing

import lanternfolio
from lanternfolio import types

EXAMPLE = pathlib.Path(__file__).parent / "typing" / "typed_usage.py"


def test_typed_usage_example_runs():
    module_spec = importlib.util.spec_from_file_location("typed_usage", EXAMPLE)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    module.main()


def keys(typed_dict):
    return list(typing.get_type_hints(typed_dict))


def test_typed_dicts_describe_the_returned_dictionaries(tmp_path):
    index = lanternfolio.Index(2)
    (added,) = index.add([{"id": "a", "metadata": {"k": 1}, "chunks": [{"text": "red apple", "embedding": [1, 0]}]}])
    assert list(added) == keys(types.AddResult)
    (vector_hit,) = index.search([1, 0])
    assert list(vector_hit) == keys(types.VectorHit)
    assert list(vector_hit["trace"]) == keys(types.VectorTrace)
    (keyword_hit,) = index.keyword_search("apple")
    assert list(keyword_hit) == keys(types.KeywordHit)
    (hybrid_hit,) = index.hybrid_search("apple", [1, 0])
    assert list(hybrid_hit) == keys(types.HybridHit)
    assert list(hybrid_hit["trace"]) == keys(types.HybridTrace)
    assert list(index.compact()) == keys(types.CompactionReport)
    assert list(index.save(tmp_path / "i")) == keys(types.SizeReport)
    assert list(lanternfolio.chunk_text("a b", max_characters=5)[0]) == keys(types.TextChunk)


def test_input_typed_dicts_and_exports():
    assert types.Document.__required_keys__ == {"id", "chunks"}
    assert types.Document.__optional_keys__ == {"metadata"}
    assert types.Chunk.__required_keys__ == {"text", "embedding"}
    for name in ["Document", "Chunk", "VectorHit", "KeywordHit", "HybridHit", "SizeReport", "Metadata", "Where"]:
        assert getattr(lanternfolio, name) is getattr(types, name)
        assert name in lanternfolio.__all__
