"""Exception notes (PEP 678) that say where a batch failed, which field a value belongs to, and
what to pass instead; and numpy scalars accepted wherever int, float and bool are. Every
message is the fixed one; the help lives only in `__notes__`."""

import datetime
import json

import numpy as np
import pytest

import lanternfolio
from lanternfolio import DimensionMismatchError, FilterError, Index, TimestampMillis, UnsupportedFormatError

BINARY_NOTE = "the 'binary' encoding is not implemented yet; use encoding 'i8' (the default), 'f32', 'f16' or 'bf16'"


def notes(info):
    return getattr(info.value, "__notes__", [])


def good_chunk(text="x"):
    return {"text": text, "embedding": [1.0, 0.0, 0.0]}


class TestBatchLocations:
    def test_missing_key_in_a_late_chunk(self):
        documents = [{"id": f"d{i}", "chunks": [good_chunk()]} for i in range(17)]
        documents.append({"id": "guide.md", "chunks": [good_chunk(), good_chunk(), good_chunk(), {"text": "y"}]})
        index = Index(3)
        with pytest.raises(KeyError) as info:
            index.add(documents)
        assert info.value.args == ("missing required key 'embedding'",)
        assert notes(info) == ["while adding document 17 (id 'guide.md'), chunk 3"]
        assert index.total_chunk_count == 0

    def test_document_level_failures_name_the_document(self):
        index = Index(3)
        with pytest.raises(TypeError) as info:
            index.add([{"id": "a", "chunks": []}, {"id": 7, "chunks": []}])
        assert str(info.value) == "expected str, got 'int'"
        assert notes(info) == ["while adding document 1"]
        with pytest.raises(TypeError) as info:
            index.add([{"id": "a", "chunks": []}, "not a dict"])
        assert str(info.value) == "each document must be a dictionary"
        assert notes(info) == ["while adding document 1"]
        with pytest.raises(KeyError) as info:
            index.add([{"id": "a"}])
        assert notes(info) == ["while adding document 0 (id 'a')"]
        with pytest.raises(TypeError) as info:
            index.add([{"id": "a", "chunks": ()}])
        assert str(info.value) == "'chunks' must be a list"
        assert notes(info) == ["while adding document 0 (id 'a')"]

    def test_engine_error_names_the_document_and_keeps_earlier_ones(self):
        index = Index(3)
        documents = [
            {"id": "a", "chunks": [good_chunk()]},
            {"id": "b", "chunks": [good_chunk(), {"text": "short", "embedding": [1.0, 0.0]}]},
            {"id": "c", "chunks": [good_chunk()]},
        ]
        with pytest.raises(DimensionMismatchError) as info:
            index.add(documents)
        assert str(info.value).startswith("invalid vector dimension: expected 3, got 2")
        assert notes(info) == ["while adding document 1 (id 'b')"]
        assert index.active_chunk_count == 1

    def test_record_batch_element(self):
        def record(record_id, dimension):
            return {
                "record": {"id": record_id, "record_type": "Article", "fields": {}, "content": None},
                "chunks": [{"key": "p1", "text": "t", "embedding": [0.5] * dimension}],
            }

        builder = lanternfolio.RetrievalDatabaseBuilder("news")
        with pytest.raises(DimensionMismatchError) as info:
            builder.add(json.dumps([record("a1", 3), record("a2", 2), record("a3", 3)]))
        assert notes(info) == ["while adding record 1 (id 'a2')"]
        assert builder.dimension == 3

    def test_no_note_on_success_paths_and_messages_unchanged(self):
        index = Index(3)
        with pytest.raises(TypeError) as info:
            index.add(("not", "a list"))
        assert str(info.value) == "documents must be a list of document dictionaries"
        assert notes(info) == []


class TestNumpyScalars:
    METADATA = {
        "count": np.int64(3),
        "small": np.uint8(7),
        "ratio": np.float32(0.5),
        "half": np.float16(0.25),
        "wide": np.float64(1.5),
        "flag": np.bool_(True),
    }

    @pytest.fixture
    def index(self):
        index = Index(3)
        index.add([{"id": "n", "metadata": self.METADATA, "chunks": [{"text": "hello", "embedding": np.ones(3)}]}])
        return index

    def test_metadata_values_become_python_values(self, index):
        (hit,) = index.search(np.ones(3, dtype=np.float32))
        assert hit["metadata"] == {"count": 3, "small": 7, "ratio": 0.5, "half": 0.25, "wide": 1.5, "flag": True}
        assert [type(v) for v in hit["metadata"].values()] == [int, bool, float, float, int, float]

    @pytest.mark.parametrize(
        "where",
        [
            {"count": np.int64(3)},
            {"count": {"$eq": np.int32(3)}},
            {"ratio": np.float32(0.5)},
            {"flag": np.bool_(True)},
            {"count": {"$in": [np.int16(1), np.int64(3)]}},
            {"count": {"$gte": np.float32(2.5), "$lte": np.uint64(3)}},
            {"count": {"$exists": np.bool_(True)}},
            {"flag": {"$ne": np.bool_(False)}},
        ],
    )
    def test_where_values(self, index, where):
        assert len(index.search(np.ones(3), where=where)) == 1

    def test_kinds_stay_strict(self, index):
        # np.bool_ is a Boolean, not an Integer; np.float32(3) is a Float, not an Integer.
        assert index.search(np.ones(3), where={"flag": np.int64(1)}) == []
        assert index.search(np.ones(3), where={"count": np.float32(3)}) == []
        assert index.search(np.ones(3), where={"count": np.bool_(True)}) == []

    def test_flag_arguments(self, index, tmp_path):
        report = index.save(tmp_path / "i", include_bm25=np.bool_(False))
        assert report["bm25_bytes"] == 0
        with pytest.raises(FilterError, match=r"^\$exists: false is not supported"):
            index.search(np.ones(3), where={"count": {"$exists": np.bool_(False)}})

    def test_out_of_range_numpy_integer(self):
        with pytest.raises(OverflowError) as info:
            Index(3).add([{"id": "a", "metadata": {"big": np.uint64(2**64 - 1)}, "chunks": []}])
        assert notes(info) == ["metadata field 'big' has a value of type 'numpy.uint64'", "while adding document 0 (id 'a')"]

    @pytest.mark.parametrize(
        "value, type_name",
        [
            (None, "NoneType"),
            (datetime.date(2024, 1, 2), "datetime.date"),
            (np.datetime64("2024-01-02"), "numpy.datetime64"),
            (np.complex64(1), "numpy.complex64"),
            (b"bytes", "bytes"),
        ],
    )
    def test_other_types_keep_their_error_and_get_a_note(self, value, type_name):
        index = Index(3)
        with pytest.raises(TypeError) as info:
            index.add([{"id": "a", "chunks": [{"text": "x", "embedding": [1, 2, 3], "metadata": {"when": value}}]}])
        assert str(info.value) == "metadata values must be str, int, float, bool, or TimestampMillis"
        assert notes(info) == [
            f"metadata field 'when' has a value of type '{type_name}'",
            "while adding document 0 (id 'a'), chunk 0",
        ]
        with pytest.raises(TypeError) as info:
            index.search([1, 2, 3], where={"when": {"$gte": value}})
        assert str(info.value) == "metadata values must be str, int, float, bool, or TimestampMillis"
        assert notes(info) == [f"where field 'when' has a value of type '{type_name}'"]

    def test_list_as_an_equality_value_suggests_in(self):
        with pytest.raises(TypeError) as info:
            Index(3).search([1, 2, 3], where={"tag": ["a", "b"]})
        assert notes(info) == [
            "where field 'tag' has a value of type 'list'",
            "to match any of several values, write {'tag': {'$in': [...]}}",
        ]

    def test_timestamps_and_subclasses_keep_their_meaning(self):
        index = Index(3)
        index.add([{"id": "t", "metadata": {"at": TimestampMillis(5), "f": np.float64(2.0)}, "chunks": [good_chunk()]}])
        (hit,) = index.search([1, 0, 0])
        assert hit["metadata"] == {"at": TimestampMillis(5), "f": 2.0}


class TestWhatToPassInstead:
    def test_binary_encoding(self):
        with pytest.raises(UnsupportedFormatError) as info:
            Index(3, encoding="binary")
        assert str(info.value) == "unsupported vector encoding 'BinaryQuantized'"
        assert notes(info) == [BINARY_NOTE]
        builder = lanternfolio.RetrievalDatabaseBuilder("c", encoding="binary")
        with pytest.raises(UnsupportedFormatError) as info:
            builder.upsert_document("d", "text", {}, [1.0])
        assert notes(info) == [BINARY_NOTE]

    def test_unknown_encoding(self):
        with pytest.raises(ValueError) as info:
            Index(3, encoding="f64")
        assert str(info.value) == "unsupported encoding 'f64'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'"
        assert notes(info) == [BINARY_NOTE]

    @pytest.mark.parametrize(
        "call, name, value",
        [
            (lambda: Index(-3), "dimension", "-3"),
            (lambda: Index(2**64), "dimension", str(2**64)),
            (lambda: Index(3).search([1, 2, 3], limit=-1), "limit", "-1"),
            (lambda: Index(3).keyword_search("x", limit=-2), "limit", "-2"),
            (lambda: Index(3).hybrid_search("x", [1, 2, 3], vector_candidates=-1), "vector_candidates", "-1"),
            (lambda: Index(3).hybrid_search("x", [1, 2, 3], keyword_candidates=-5), "keyword_candidates", "-5"),
            (lambda: lanternfolio.chunk_text("x", max_characters=-1), "max_characters", "-1"),
            (lambda: lanternfolio.chunk_text("x", max_characters=5, overlap_characters=-1), "overlap_characters", "-1"),
        ],
    )
    def test_negative_sizes(self, call, name, value):
        with pytest.raises(OverflowError) as info:
            call()
        assert notes(info) == [f"argument '{name}' takes an int from 0 to 18446744073709551615 (2**64 - 1), got {value}"]
