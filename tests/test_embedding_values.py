"""Embedding values: NaN, infinities and doubles beyond the 32-bit float range are refused at
ingestion and in queries on both fronts; binary16 rows round as the f16 encoding prescribes."""

import hashlib
import json
import math
import pathlib

import numpy as np
import pytest

from lanternfolio import _native

Index = _native.Index
Builder = _native._RetrievalDatabaseBuilder

NAN, INF = float("nan"), float("inf")
# Values that are not finite once narrowed to a 32-bit float: 1e39 is a finite double.
BAD_VALUES = [NAN, INF, -INF, 1e39, -1e39]
ENCODINGS = ["f32", "f16", "bf16", "i8"]
SUFFIX = "is not a finite 32-bit float; embeddings must not hold NaN, infinity or values beyond the 32-bit float range"


def ingest_message(doc_id, chunk, element):
    return f"invalid embedding for document '{doc_id}' chunk {chunk}: element {element} {SUFFIX}"


def query_message(element):
    return f"invalid embedding of the query: element {element} {SUFFIX}"


def batch(rid, *embeddings):
    return json.dumps([{"record": {"id": rid, "record_type": "Doc", "fields": {}},
                        "chunks": [{"key": f"k{i}", "text": "t", "embedding": e} for i, e in enumerate(embeddings)]}])


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("bad", BAD_VALUES)
class TestIngestion:
    def test_index_add_names_document_chunk_and_element(self, encoding, bad):
        index = Index(3, metric="dot_product", encoding=encoding)
        documents = [
            {"id": "good", "chunks": [{"text": "t", "embedding": [1, 0, 0]}]},
            {"id": "bad", "chunks": [{"text": "t", "embedding": [1, 0, 0]}, {"text": "t", "embedding": [0, 1, bad]}]},
            {"id": "later", "chunks": [{"text": "t", "embedding": [0, 0, 1]}]},
        ]
        with pytest.raises(_native.DimensionMismatchError) as info:
            index.add(documents)
        assert str(info.value) == ingest_message("bad", 1, 2)
        # The failing document is not applied at all, later ones are not reached.
        assert index.total_chunk_count == 1
        assert [h["document_id"] for h in index.search([1, 1, 1])] == ["good"]

    def test_index_add_from_a_float64_array(self, encoding, bad):
        index = Index(2, encoding=encoding)
        with pytest.raises(_native.DimensionMismatchError) as info:
            index.add([{"id": "d", "chunks": [{"text": "t", "embedding": np.array([bad, 1.0])}]}])
        assert str(info.value) == ingest_message("d", 0, 0)

    def test_retrieval_builder(self, encoding, bad):
        builder = Builder("c", metric="dot_product", encoding=encoding)
        builder.add(batch("good", [1, 0]))
        with pytest.raises(_native.DimensionMismatchError) as info:
            builder.upsert_document("doc", "text", {}, [bad, 1.0])
        assert str(info.value) == ingest_message("doc", 0, 0)
        db = builder.build()
        assert [h["document_id"] for h in db.semantic_search([1, 1])] == ["good"]

    def test_retrieval_builder_before_its_index_exists(self, encoding, bad):
        # The first chunked record creates the index; its failure leaves the builder without one.
        builder = Builder("c", encoding=encoding)
        with pytest.raises(_native.DimensionMismatchError) as info:
            builder.upsert_document("doc", "text", {}, [1.0, bad])
        assert str(info.value) == ingest_message("doc", 0, 1)
        assert builder.dimension is None


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("bad", [1e39, -1e39, 1e300])
def test_json_batches_refuse_values_beyond_the_float_range(encoding, bad):
    builder = Builder("c", encoding=encoding)
    builder.add(batch("good", [1, 0]))
    with pytest.raises(_native.DimensionMismatchError) as info:
        builder.add(batch("bad", [1, 0], [0.5, bad]))
    assert str(info.value) == ingest_message("bad", 1, 1)
    assert [h["document_id"] for h in builder.build().semantic_search([1, 1])] == ["good"]


@pytest.fixture(params=ENCODINGS)
def fronts(request):
    index = Index(2, metric="dot_product", encoding=request.param)
    index.add([{"id": "a", "chunks": [{"text": "apple", "embedding": [1, 0]}]},
               {"id": "b", "chunks": [{"text": "banana", "embedding": [0, 1]}]}])
    builder = Builder("c", metric="dot_product", encoding=request.param)
    builder.add(batch("a", [1, 0]))
    return index, builder.build()


@pytest.mark.parametrize("bad", BAD_VALUES)
def test_queries_are_refused_on_both_fronts(fronts, bad):
    index, db = fronts
    calls = [
        lambda e, **kw: index.search(e, **kw),
        lambda e, **kw: index.hybrid_search("apple", e, **kw),
        lambda e, **kw: db.semantic_search(e, **kw),
        lambda e, **kw: db.hybrid_search("apple", e, **kw),
    ]
    for call in calls:
        for limit in (10, 0):
            with pytest.raises(_native.DimensionMismatchError) as info:
                call([0.5, bad], limit=limit)
            assert str(info.value) == query_message(1)
    # A keyword-only hybrid search does not use the embedding at all, as with its length.
    assert [h["document_id"] for h in index.hybrid_search("apple", [bad], alpha=0)] == ["a"]
    assert [h["document_id"] for h in db.hybrid_search("t", [bad], alpha=0)] == ["a"]


def test_largest_finite_float_is_accepted():
    index = Index(1, metric="dot_product", encoding="f32")
    largest = float(np.finfo(np.float32).max)
    index.add([{"id": "d", "chunks": [{"text": "t", "embedding": [largest]}]}])
    assert index.search([-1.0])[0]["score"] == -largest


def test_snapshots_holding_non_finite_rows_still_load(tmp_path):
    index = Index(2, metric="dot_product", encoding="f32")
    index.add([{"id": "a", "chunks": [{"text": "t", "embedding": [1, 2]}]}])
    index.save(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    vectors = tmp_path / ".snapshots" / manifest["snapshot_id"] / "vectors.vec"
    vectors.write_bytes(np.array([np.nan, 2.0], dtype="<f4").tobytes())
    manifest["checksums"]["vectors"] = hashlib.sha256(vectors.read_bytes()).hexdigest()
    (tmp_path / "manifest.json").write_text(json.dumps(manifest, indent=2))
    loaded = Index.load(tmp_path)
    assert loaded.active_chunk_count == 1
    assert math.isnan(loaded.search([1.0, 0.0])[0]["score"])


class TestBinary16Rows:
    """A one-dimensional f16 dot-product index scores a query of 1.0 as exactly the stored value
    (the sign of a zero is not observable this way)."""

    @staticmethod
    def stored(value):
        index = Index(1, metric="dot_product", encoding="f16")
        index.add([{"id": "d", "chunks": [{"text": "t", "embedding": [value]}]}])
        return index.search([1.0])[0]["score"]

    @pytest.mark.parametrize(
        "value",
        [1.0, -2.5, 65504.0, 2.0**-14, 2.0**-24, -(2.0**-24), 2.0**-25, -(2.0**-25), 2.0**-26, 1.5 * 2.0**-24,
         3 * 2.0**-25 * 1.25, 0.1, -0.3333],
    )
    def test_agrees_with_numpy_away_from_ties(self, value):
        assert self.stored(value) == float(np.float16(np.float32(value)))

    @pytest.mark.parametrize(
        "value, expected",
        [
            # Below the smallest subnormal: a signed zero (round-to-nearest would give 2^-24).
            (1.5 * 2.0**-25, 0.0),
            (-(1.75 * 2.0**-25), 0.0),
            (float(np.nextafter(np.float32(2.0**-24), np.float32(0))), 0.0),
            # Ties round away from zero, not to even.
            (2.5 * 2.0**-24, 3 * 2.0**-24),
            (-(2.5 * 2.0**-24), -3 * 2.0**-24),
            (1.0 + 2.0**-11, 1.0 + 2.0**-10),
        ],
    )
    def test_follows_the_encoding_rule_where_numpy_differs(self, value, expected):
        assert float(np.float16(np.float32(value))) != expected
        assert self.stored(value) == expected
