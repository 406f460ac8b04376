"""Index construction, counts, add / delete_document / compact through the Python surface."""

import pytest

from lanternfolio import _native
from lanternfolio.types import TimestampMillis

Index = _native.Index


def doc(doc_id, *chunks, metadata=None):
    d = {"id": doc_id, "chunks": [{"text": t, "embedding": e, **({"metadata": m} if m else {})} for t, e, m in chunks]}
    if metadata is not None:
        d["metadata"] = metadata
    return d


def chunk(text, embedding, metadata=None):
    return (text, embedding, metadata)


class TestConstruction:
    def test_defaults_and_properties(self):
        index = Index(3)
        assert (index.dimension, index.total_chunk_count, index.active_chunk_count, index.tombstoned_chunk_count) == (
            3, 0, 0, 0)
        assert Index(dimension=0, metric="DOT-Product", encoding="F16").dimension == 0

    @pytest.mark.parametrize(
        "args, exc, message",
        [
            ((3, "cosine "), ValueError, "unsupported metric 'cosine '; expected 'cosine' or 'dot_product'"),
            ((3, "cosine", "f64"), ValueError,
             "unsupported encoding 'f64'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'"),
            ((3, "cosine", "binary"), _native.UnsupportedFormatError, "unsupported vector encoding 'BinaryQuantized'"),
            ((3, "nope", 5), TypeError, "argument 'encoding': "),
            (("3",), TypeError, "argument 'dimension': "),
            ((-1,), OverflowError, ""),
            ((2**64,), OverflowError, ""),
        ],
    )
    def test_errors(self, args, exc, message):
        with pytest.raises(exc) as info:
            Index(*args)
        assert str(info.value).startswith(message)

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"metric": "cos\x00ine"}, "unsupported metric 'cos\x00ine'; expected 'cosine' or 'dot_product'"),
            ({"encoding": "f32\x00"}, "unsupported encoding 'f32\x00'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'"),
        ],
    )
    def test_messages_quote_text_with_nul_exactly(self, kwargs, message):
        for make in (lambda: Index(3, **kwargs), lambda: _native._RetrievalDatabaseBuilder("c", **kwargs)):
            with pytest.raises(ValueError) as info:
                make()
            assert str(info.value) == message

    def test_class_is_final_without_dict(self):
        with pytest.raises(TypeError):
            type("Sub", (Index,), {})
        with pytest.raises(AttributeError):
            Index(1).x = 1


class TestAdd:
    def test_result_shape_and_ids(self):
        index = Index(2, encoding="f32")
        result = index.add([doc("a", chunk("x", [1, 0]), chunk("y", [0, 1])), doc("b", chunk("z", [1, 1]))])
        assert result == [{"id": "a", "chunk_ids": [0, 1]}, {"id": "b", "chunk_ids": [2]}]
        assert [list(r) for r in result] == [["id", "chunk_ids"]] * 2
        assert index.add([]) == []

    def test_replacement_tombstones_previous_chunks(self):
        index = Index(2)
        index.add([doc("a", chunk("x", [1, 0]), chunk("y", [0, 1]))])
        assert index.add([doc("a", chunk("z", [1, 1]))]) == [{"id": "a", "chunk_ids": [2]}]
        assert (index.total_chunk_count, index.active_chunk_count, index.tombstoned_chunk_count) == (3, 1, 2)
        hits = index.search([1, 1], limit=10)
        assert [h["chunk_id"] for h in hits] == [2]

    def test_empty_chunk_list_retires_document(self):
        index = Index(2)
        index.add([doc("a", chunk("x", [1, 0]))])
        assert index.add([doc("a")]) == [{"id": "a", "chunk_ids": []}]
        assert index.active_chunk_count == 0

    @pytest.mark.parametrize(
        "documents, exc, message",
        [
            (({"id": "a", "chunks": []},), TypeError, "documents must be a list of document dictionaries"),
            ([1], TypeError, "each document must be a dictionary"),
            ([{"chunks": []}], KeyError, "missing required key 'id'"),
            ([{"id": "a"}], KeyError, "missing required key 'chunks'"),
            ([{"id": "a", "chunks": ()}], TypeError, "'chunks' must be a list"),
            ([{"id": "a", "chunks": [3]}], TypeError, "each chunk must be a dictionary"),
            ([{"id": "a", "chunks": [{"embedding": [1, 2]}]}], KeyError, "missing required key 'text'"),
            ([{"id": "a", "chunks": [{"text": "t"}]}], KeyError, "missing required key 'embedding'"),
            ([{"id": "a", "chunks": [{"text": "t", "embedding": "ab"}]}], TypeError,
             "'embedding' must be a sequence of floats"),
            ([{"id": "a", "chunks": [{"text": "t", "embedding": [1, "x"]}]}], TypeError,
             "'embedding' must be a sequence of floats"),
            ([{"id": "a", "metadata": None, "chunks": []}], TypeError, "metadata must be a dictionary"),
            ([{"id": "a", "metadata": {1: 2}, "chunks": []}], TypeError, "metadata keys must be strings"),
            ([{"id": "a", "chunks": [{"text": "t", "embedding": [1, 2], "metadata": {"k": None}}]}], TypeError,
             "metadata values must be str, int, float, bool, or TimestampMillis"),
            ([{"id": "a", "metadata": {"k": 2**64}, "chunks": []}], OverflowError, ""),
            ([{"id": 5, "chunks": []}], TypeError, ""),
        ],
    )
    def test_input_errors_leave_index_untouched(self, documents, exc, message):
        index = Index(2)
        good = doc("ok", chunk("x", [1, 0]))
        with pytest.raises(exc) as info:
            index.add([good, *documents] if isinstance(documents, list) else documents)
        text = info.value.args[0] if exc is KeyError else str(info.value)
        assert text.startswith(message)
        assert index.total_chunk_count == 0

    def test_engine_errors_apply_earlier_documents_only(self):
        index = Index(2)
        with pytest.raises(_native.DimensionMismatchError) as info:
            index.add([doc("a", chunk("x", [1, 0])), doc("b", chunk("y", [1, 0]), chunk("z", [1, 0, 0])),
                       doc("c", chunk("w", [0, 1]))])
        assert str(info.value) == (
            "invalid vector dimension: expected 2, got 3; use the same embedding model for indexing and queries")
        assert index.total_chunk_count == 1

    @pytest.mark.parametrize(
        "bad, message",
        [
            (doc(""), "invalid RecordId '': must contain 1-512 UTF-8 bytes"),
            (doc("é" * 257), "invalid RecordId '" + "é" * 257 + "': must contain 1-512 UTF-8 bytes"),
            (doc("a", metadata={"bad-key": 1}), "invalid FieldName 'bad-key': must match [A-Za-z_][A-Za-z0-9_]{0,63}"),
        ],
    )
    def test_invalid_identities(self, bad, message):
        with pytest.raises(_native.InvalidIdentityError, match=None) as info:
            Index(2).add([bad])
        assert str(info.value) == message

    def test_non_finite_document_metadata_is_rejected_but_chunk_metadata_is_not(self):
        index = Index(2)
        with pytest.raises(_native.LanternFolioError) as info:
            index.add([doc("a", metadata={"score": float("nan")})])
        assert str(info.value) == (
            "invalid canonical record value at 'score': non-finite floating-point values are not canonical")
        index.add([doc("b", chunk("x", [1, 0], {"score": float("inf")}))])
        assert index.active_chunk_count == 1

    def test_metadata_merge_and_round_trip(self):
        index = Index(2)
        ts = TimestampMillis(1_700_000_000_000)
        index.add([doc("a", chunk("x", [1, 0], {"z": 1, "shared": "chunk"}),
                       metadata={"shared": "doc", "when": ts, "flag": True, "f": 1.0})])
        (hit,) = index.search([1, 0])
        assert hit["metadata"] == {"f": 1.0, "flag": True, "shared": "chunk", "when": ts, "z": 1}
        assert list(hit["metadata"]) == ["f", "flag", "shared", "when", "z"]
        assert type(hit["metadata"]["when"]) is TimestampMillis
        assert type(hit["metadata"]["f"]) is float and type(hit["metadata"]["z"]) is int

    def test_numpy_embeddings(self):
        np = pytest.importorskip("numpy")
        index = Index(3, encoding="f32", metric="dot_product")
        index.add([doc("a", chunk("x", np.array([1, 2, 3], dtype=np.float64))),
                   doc("b", chunk("y", np.arange(6, dtype=np.float32)[::2]))])
        hits = index.search(np.array([1, 0, 0], dtype=np.float32))
        assert {h["document_id"]: h["score"] for h in hits} == {"a": 1.0, "b": 0.0}


class TestDeleteAndCompact:
    def test_delete_counts_and_unknown_ids(self):
        index = Index(2)
        index.add([doc("a", chunk("x", [1, 0]), chunk("y", [0, 1])), doc("b", chunk("z", [1, 1]))])
        assert index.delete_document("a") == 2
        assert index.delete_document("a") == 0
        assert index.delete_document("") == 0
        assert (index.active_chunk_count, index.tombstoned_chunk_count) == (1, 2)
        with pytest.raises(TypeError, match="^argument 'document_id': "):
            index.delete_document(1)

    def test_compact_reports_and_keeps_chunk_ids(self):
        index = Index(2, encoding="f32")
        index.add([doc("a", chunk("x", [1, 0])), doc("b", chunk("y", [0, 1])), doc("c", chunk("w", [1, 1]))])
        index.delete_document("b")
        report = index.compact()
        assert list(report) == ["chunks_before", "chunks_after", "chunks_removed", "estimated_bytes_before",
                                "estimated_bytes_after", "estimated_bytes_reclaimed"]
        assert (report["chunks_before"], report["chunks_after"], report["chunks_removed"]) == (3, 2, 1)
        assert report["estimated_bytes_reclaimed"] == report["estimated_bytes_before"] - report["estimated_bytes_after"] > 0
        assert sorted(h["chunk_id"] for h in index.search([1, 1])) == [0, 2]
        assert index.add([doc("d", chunk("v", [1, 0]))]) == [{"id": "d", "chunk_ids": [3]}]
        again = index.compact()
        assert again["chunks_removed"] == 0 and again["estimated_bytes_reclaimed"] == 0
        assert again["estimated_bytes_before"] == again["estimated_bytes_after"]


def test_conversion_survives_inputs_that_change_themselves():
    """Timestamp hooks and __float__ run Python code that may empty the containers being read."""
    index = Index(2)
    chunk_metadata = {}
    embedding = []
    document = {"id": "a", "chunks": [{"text": "t", "embedding": embedding, "metadata": chunk_metadata}]}

    class Shrinks(float):
        def __float__(self):
            embedding.clear()
            return 1.0

    class Clears:
        @property
        def __lanternfolio_timestamp_millis__(self):
            chunk_metadata.clear()
            document["chunks"][0].clear()
            return 5

    chunk_metadata.update({"a": Clears(), "b": 1})
    embedding.extend([1.0, Shrinks(2.0), 3.0])
    try:
        index.add([document])
    except (TypeError, KeyError, _native.LanternFolioError):
        pass
    assert index.total_chunk_count in (0, 1)
