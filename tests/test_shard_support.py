"""The Index members a sharded collection is built on, checked against the specified methods
they mirror (no Ray needed)."""

import struct

import pytest

from lanternfolio import _native

DOCS = [
    {"id": "a", "metadata": {"g": "x"}, "chunks": [{"text": "apple banana", "embedding": [1.0, 0.0]},
                                                  {"text": "apple", "embedding": [0.0, 1.0]}]},
    {"id": "b", "metadata": {"g": "y"}, "chunks": [{"text": "banana cherry cherry", "embedding": [0.6, 0.8]}]},
    {"id": "c", "metadata": {"g": "x"}, "chunks": [{"text": "cherry river stone", "embedding": [-1.0, 0.2]}]},
]


@pytest.fixture
def index():
    ix = _native.Index(2)
    ix.add(DOCS)
    ix.delete_document("c")
    return ix


def bits(value):
    return None if value is None else struct.pack("<d", value)


def test_statistics_count_active_chunks_only(index):
    assert index._keyword_statistics("Cherry APPLE apple durian") == {
        "active_chunk_count": 3, "total_active_length": 6,
        "document_frequencies": {"apple": 2, "cherry": 1, "durian": 0}}


@pytest.mark.parametrize("where", [None, {"g": "x"}, {"g": {"$ne": "x"}}])
def test_search_with_its_own_statistics_is_keyword_search(index, where):
    for text in ["apple", "banana cherry", "apple banana cherry river"]:
        statistics = index._keyword_statistics(text)
        assert (index._keyword_search_with_statistics(text, statistics, limit=5, where=where)
                == index.keyword_search(text, limit=5, where=where))


def test_supplied_statistics_change_the_scores(index):
    statistics = index._keyword_statistics("banana")
    statistics["active_chunk_count"] += 10
    statistics["total_active_length"] += 100
    own = index.keyword_search("banana")
    other = index._keyword_search_with_statistics("banana", statistics)
    assert [h["chunk_id"] for h in other] == [h["chunk_id"] for h in own]
    assert all(o["score"] != s["score"] for o, s in zip(other, own))


@pytest.mark.parametrize("statistics,error", [
    ({"active_chunk_count": 1, "total_active_length": 3, "document_frequencies": {"apple": 2}}, ValueError),
    ({"active_chunk_count": 3, "document_frequencies": {}}, TypeError),
    ({"active_chunk_count": 3, "total_active_length": 3, "document_frequencies": {"apple": "2"}}, TypeError),
    ([], TypeError),
])
def test_malformed_statistics_are_refused(index, statistics, error):
    with pytest.raises(error):
        index._keyword_search_with_statistics("apple", statistics)


@pytest.mark.parametrize("alpha", [0.6, 0.25, 1.0, 0.0])
def test_fusion_of_the_two_lists_is_hybrid_search(index, alpha):
    query, embedding = "apple cherry", [0.8, 0.6]
    vector = index.search(embedding, limit=50) if alpha > 0 else []
    keyword = index.keyword_search(query, limit=50) if alpha < 1 else []
    candidates = {}
    for rank, hit in enumerate(vector, 1):
        candidates[hit["chunk_id"]] = [hit["score"], None, rank, None]
    for rank, hit in enumerate(keyword, 1):
        candidates.setdefault(hit["chunk_id"], [None, None, None, None])[1::2] = [hit["score"], rank]
    ids = sorted(candidates)
    fused = _native.Index._fuse_hybrid([tuple(candidates[i]) for i in ids], alpha, 10)
    expected = index.hybrid_search(query, embedding, alpha=alpha)
    assert [ids[p] for p, *_ in fused] == [h["chunk_id"] for h in expected]
    for (_, score, nv, nk), hit in zip(fused, expected):
        assert (bits(score), bits(nv), bits(nk)) == (bits(hit["score"]), bits(hit["trace"]["normalized_vector_score"]),
                                                      bits(hit["trace"]["normalized_keyword_score"]))
    with pytest.raises(ValueError, match="alpha"):
        _native.Index._fuse_hybrid([], 1.5, 10)


def outcome(call):
    try:
        call()
    except Exception as error:
        return type(error), str(error), getattr(error, "__notes__", [])
    return None


@pytest.mark.parametrize("documents", [
    [],
    [{"id": "x", "chunks": [{"text": "t", "embedding": [1.0, 2.0]}]}],
    ({"id": "x", "chunks": []},),
    [{"id": "x", "chunks": []}, {"chunks": []}],
    [{"id": "x", "chunks": []}, {"id": "y", "chunks": [{"text": "t", "embedding": [1.0]}]}, 5],
    [{"id": "x", "chunks": []}, {"id": "y", "chunks": [{"text": "t", "embedding": [1.0]}]}],
    [{"id": "x", "chunks": []}, {"id": "", "chunks": []}],
    [{"id": "x", "metadata": {"bad key": 1}, "chunks": []}],
    [{"id": "x", "chunks": [{"text": "t", "embedding": [1.0, float("inf")]}]}],
])
def test_check_documents_predicts_add(documents):
    checker, adder = _native.Index(2), _native.Index(2)
    result = checker._check_documents(documents)
    assert checker.total_chunk_count == 0 and checker._estimated_bytes() == _native.Index(2)._estimated_bytes()
    raised = outcome(lambda: adder.add(documents))
    if result is None:
        assert raised is None
        return
    position, error, engine_error = result
    assert (type(error), str(error), getattr(error, "__notes__", [])) == raised
    # An engine rejection leaves the documents before it added; a conversion error none.
    assert adder.total_chunk_count == (sum(len(d["chunks"]) for d in documents[:position]) if engine_error else 0)
