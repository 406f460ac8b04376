"""Vector, keyword and hybrid search through the Python surface."""

import math
import struct

import pytest

from lanternfolio import _native
from lanternfolio.types import TimestampMillis

Index = _native.Index


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def add(index, doc_id, text, embedding, **metadata):
    return index.add([{"id": doc_id, "chunks": [{"text": text, "embedding": embedding, "metadata": metadata}]}])


@pytest.fixture
def fruit():
    """Five chunks whose BM25 and dot-product scores can be worked out by hand."""
    index = Index(2, metric="dot_product", encoding="f32")
    add(index, "d0", "apple banana", [1.0, 0.0], kind="fruit", n=1, price=1.5)
    add(index, "d1", "apple", [0.0, 1.0], kind="fruit", n=2, price=2.5)
    add(index, "d2", "cherry pie", [0.5, 0.5], kind="dessert", n=3, when=TimestampMillis(5))
    add(index, "d3", "banana bread", [2.0, 0.0], kind="dessert", n=4)
    add(index, "d4", "plain text", [0.0, 0.0], flag=True)
    return index


class TestVectorSearch:
    def test_order_scores_and_shape(self, fruit):
        hits = fruit.search([1.0, 0.0], limit=3)
        assert [(h["chunk_id"], h["score"]) for h in hits] == [(3, 2.0), (0, 1.0), (2, 0.5)]
        assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "trace"]
        assert hits[0]["trace"] == {"vector_score": 2.0} and hits[0]["document_id"] == "d3"

    def test_ties_keep_smaller_chunk_ids_at_the_limit(self):
        index = Index(2, encoding="f32")
        for i in range(5):
            add(index, f"d{i}", "t", [1.0, 1.0])
        assert [h["chunk_id"] for h in index.search([1.0, 1.0], limit=3)] == [0, 1, 2]

    def test_limits(self, fruit):
        assert fruit.search([1.0, 0.0], limit=0) == []
        assert len(fruit.search([1.0, 0.0], limit=10**18)) == 5
        with pytest.raises(_native.DimensionMismatchError):
            fruit.search([1.0], limit=0)
        with pytest.raises(OverflowError):
            fruit.search([1.0, 0.0], limit=-1)
        with pytest.raises(TypeError, match="^argument 'embedding': "):
            fruit.search("ab")

    def test_cosine_normalizes_rows_and_queries(self):
        index = Index(2, encoding="f32")
        add(index, "a", "t", [3.0, 4.0])
        (hit,) = index.search([30.0, 40.0])
        assert hit["score"] == pytest.approx(1.0, abs=1e-6)
        zero = Index(2, encoding="f32")
        add(zero, "z", "t", [0.0, 0.0])
        assert zero.search([1.0, 0.0])[0]["score"] == 0.0

    def test_i8_scores_follow_the_quantization_rule(self):
        index = Index(3)  # cosine, i8
        add(index, "a", "t", [0.6, -0.8, 0.0])
        (hit,) = index.search([0.6, -0.8, 0.0])
        scale = f32(f32(0.8) / 127.0)
        # codes: round(0.6 / scale) = 95, -127, 0 for both row and query
        dot = 95 * 95 + 127 * 127
        assert hit["score"] == f32(scale * f32(f32(dot) * scale))

    def test_tombstoned_chunks_never_appear(self, fruit):
        fruit.delete_document("d3")
        assert 3 not in [h["chunk_id"] for h in fruit.search([1.0, 0.0])]
        assert 3 not in [h["chunk_id"] for h in fruit.search([1.0, 0.0], where={"kind": "dessert"})]

    def test_where_none_equals_absent(self, fruit):
        assert fruit.search([1.0, 1.0], where=None) == fruit.search([1.0, 1.0])


class TestFilters:
    @pytest.mark.parametrize(
        "where, expected",
        [
            ({"kind": "fruit"}, [0, 1]),
            ({"kind": {"$eq": "dessert"}}, [2, 3]),
            ({"kind": {"$ne": "fruit"}}, [2, 3, 4]),
            ({"kind": {"$in": ["dessert", "x"]}}, [2, 3]),
            ({"kind": {"$in": []}}, []),
            ({"n": 1}, [0]),
            ({"n": 1.0}, []),
            ({"flag": 1}, []),
            ({"flag": True}, [4]),
            ({"n": {"$gte": 2, "$lte": 3.5}}, [1, 2]),
            ({"price": {"$gte": 2}}, [1]),
            ({"when": 5}, []),
            ({"when": TimestampMillis(5)}, [2]),
            ({"when": {"$gte": 0, "$lte": 10}}, [2]),
            ({"n": {"$gte": 5, "$lte": 1}}, []),
            ({"n": {"$gte": float("-inf")}}, [0, 1, 2, 3]),
            ({"kind": {"$exists": True}}, [0, 1, 2, 3]),
            ({"$and": []}, [0, 1, 2, 3, 4]),
            ({"$or": []}, []),
            ({"$or": [{"n": 1}, {"flag": True}]}, [0, 4]),
            ({"$and": [{"kind": "dessert"}, {"n": {"$lte": 3}}]}, [2]),
            ({"kind": "dessert", "n": 4}, [3]),
            ({"n": {"$eq": 2, "$gte": 1}}, [1]),
            ({"$not": 1}, []),
        ],
    )
    def test_matching(self, fruit, where, expected):
        hits = fruit.search([1.0, 1.0], limit=10, where=where)
        assert sorted(h["chunk_id"] for h in hits) == expected

    @pytest.mark.parametrize(
        "where, exc, message",
        [
            ([], TypeError, "where must be a dictionary"),
            ({}, _native.FilterError, "where filter cannot be empty"),
            ({1: 2}, TypeError, "filter keys must be strings"),
            ({"k": {}}, _native.FilterError, "field filter cannot be empty"),
            ({"k": {1: 2}}, TypeError, "filter operators must be strings"),
            ({"k": {"$gt": 1}}, _native.FilterError, "unsupported filter operator '$gt'"),
            ({"k": {"$in": (1,)}}, _native.FilterError, "$in value must be a list"),
            ({"k": {"$exists": False}}, _native.FilterError,
             "$exists: false is not supported by LanternFolio V1 filters"),
            ({"k": {"$exists": 1}}, _native.FilterError, "$exists value must be a boolean"),
            ({"$and": {}}, _native.FilterError, "$and must be a list"),
            ({"$or": [{}]}, _native.FilterError, "where filter cannot be empty"),
            ({"$or": [1]}, TypeError, "where must be a dictionary"),
            ({"k": None}, TypeError, "metadata values must be str, int, float, bool, or TimestampMillis"),
            ({"a": {"$gt": 1}, "b": {}}, _native.FilterError, "unsupported filter operator '$gt'"),
            ({"n": {"$gte": "a"}}, _native.FilterError, "invalid range filter for metadata field 'n'"),
            ({"absent": {"$lte": True}}, _native.FilterError, "invalid range filter for metadata field 'absent'"),
            # every child of an $or is planned, even after one that cannot be planned (an infinite
            # bound); evaluation alone would never reach the second child here
            ({"$or": [{"n": {"$gte": float("-inf")}}, {"absent": {"$lte": True}}]}, _native.FilterError,
             "invalid range filter for metadata field 'absent'"),
            ({"$or": [{"$or": [{"n": {"$lte": float("inf")}}]}, {"kind": "fruit"}, {"absent": {"$gte": "z"}}]},
             _native.FilterError, "invalid range filter for metadata field 'absent'"),
        ],
    )
    def test_errors(self, fruit, where, exc, message):
        with pytest.raises(exc) as info:
            fruit.search([1.0, 1.0], where=where)
        assert str(info.value) == message


class TestKeywordSearch:
    def test_worked_example(self):
        index = Index(1)
        add(index, "a", "apple banana", [1.0])
        add(index, "b", "apple", [1.0])
        (hit,) = index.keyword_search("banana")
        assert list(hit) == ["chunk_id", "document_id", "text", "metadata", "score", "matched_terms"]
        assert hit["score"] == pytest.approx(0.609969, abs=1e-6) and hit["matched_terms"] == ["banana"]
        hits = index.keyword_search("Banana, APPLE banana!")
        assert [(h["chunk_id"], h["matched_terms"]) for h in hits] == [(0, ["apple", "banana"]), (1, ["apple"])]
        assert hits[0]["score"] == pytest.approx(0.770413, abs=1e-6)
        assert hits[1]["score"] == pytest.approx(0.211109, abs=1e-6)

    def test_limits_and_empty_queries(self, fruit):
        assert fruit.keyword_search("apple", limit=0) == []
        assert fruit.keyword_search("...  !") == []
        assert [h["chunk_id"] for h in fruit.keyword_search("apple", limit=1)] == [1]

    def test_filtered_search_returns_the_true_best_matches(self):
        # The plan for this filter (an $and whose range child cannot be planned) is wider than
        # the filter; the best `limit` matching chunks must still come back.
        index = Index(1)
        for i in range(6):
            add(index, f"d{i}", "word " * (1 + i % 3), [1.0], group="g", n=float(i))
        where = {"$and": [{"group": "g"}, {"n": {"$gte": 3, "$lte": float("inf")}}]}
        hits = index.keyword_search("word", limit=2, where=where)
        expected = [h["chunk_id"] for h in index.keyword_search("word", limit=10) if h["chunk_id"] >= 3][:2]
        assert [h["chunk_id"] for h in hits] == expected

    def test_filter_with_empty_plan(self, fruit):
        assert fruit.keyword_search("apple", where={"kind": "none"}) == []


class TestHybridSearch:
    def test_trace_and_fusion(self, fruit):
        hits = fruit.hybrid_search("banana", [1.0, 0.0], limit=10, alpha=0.5)
        assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "vector_score",
                                 "keyword_score", "matched_terms", "trace"]
        assert list(hits[0]["trace"]) == ["alpha", "vector_rank", "keyword_rank", "normalized_vector_score",
                                          "normalized_keyword_score", "matched_terms"]
        by_id = {h["chunk_id"]: h for h in hits}
        # d3 has the best vector score and a keyword match
        assert hits[0]["chunk_id"] == 3
        only_vector = by_id[1]
        assert only_vector["keyword_score"] is None and only_vector["matched_terms"] == []
        assert only_vector["trace"]["keyword_rank"] is None
        for h in hits:
            nv = h["trace"]["normalized_vector_score"] or 0.0
            nk = h["trace"]["normalized_keyword_score"] or 0.0
            assert h["score"] == f32(f32(0.5 * nv) + f32(0.5 * nk))

    def test_alpha_handling(self, fruit):
        (hit, *_) = fruit.hybrid_search("banana", [1.0, 0.0])
        assert hit["trace"]["alpha"] == f32(0.6) != 0.6
        vector_only = fruit.hybrid_search("anything at all", [1.0, 0.0], alpha=1)
        assert all(h["keyword_score"] is None for h in vector_only) and vector_only
        keyword_only = fruit.hybrid_search("banana", [1.0, 2.0, 3.0], alpha=0)
        assert {h["chunk_id"] for h in keyword_only} == {0, 3}
        with pytest.raises(ValueError) as info:
            fruit.hybrid_search("x", [1.0, 0.0], alpha=1.5)
        assert str(info.value) == ("invalid query parameter 'alpha': alpha must be finite and between 0 and 1; use 1 "
                                   "for vector-only or 0 for BM25-only")
        assert not isinstance(info.value, _native.LanternFolioError)
        with pytest.raises(TypeError, match="^argument 'alpha': "):
            fruit.hybrid_search("x", [1.0, 0.0], alpha=None)
        # a malformed where is reported before an out-of-range alpha
        with pytest.raises(_native.FilterError):
            fruit.hybrid_search("x", [1.0, 0.0], where={}, alpha=2.0)

    def test_candidate_counts(self, fruit):
        hits = fruit.hybrid_search("zzz", [1.0, 0.0], vector_candidates=2, keyword_candidates=None)
        assert [h["chunk_id"] for h in hits] == [3, 0]
        assert fruit.hybrid_search("apple", [1.0, 0.0], limit=0) == []
        with pytest.raises(_native.DimensionMismatchError):
            fruit.hybrid_search("apple", [1.0], limit=0)

    def test_single_candidate_on_both_sides(self):
        index = Index(2)
        add(index, "a", "solo", [1.0, 0.0])
        (hit,) = index.hybrid_search("solo", [1.0, 0.0], alpha=0.5)
        assert hit["score"] == 1.0
        assert hit["trace"]["normalized_vector_score"] == hit["trace"]["normalized_keyword_score"] == 1.0
