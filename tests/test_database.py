"""The record-oriented front: _RetrievalDatabaseBuilder and _RetrievalDatabase."""

import json

import pytest

from lanternfolio import _native

Builder = _native._RetrievalDatabaseBuilder
Database = _native._RetrievalDatabase


def record(rid, rtype="Article", fields=None, content=None):
    return {"id": rid, "record_type": rtype, "fields": fields or {}, "content": content}


def element(rid, chunks, projected=None, **record_kwargs):
    out = {"record": record(rid, **record_kwargs), "chunks": chunks}
    if projected is not None:
        out["projected_metadata"] = projected
    return out


def chunk(key, text, embedding, metadata=None):
    out = {"key": key, "text": text, "embedding": embedding}
    if metadata is not None:
        out["metadata"] = metadata
    return out


def add(builder, *elements):
    return builder.add(json.dumps(list(elements)))


class TestBatchFormat:
    def test_object_and_positional_forms(self):
        builder = Builder("news")
        assert builder.add("[]") == []
        text = json.dumps([
            element("a", [chunk("k1", "alpha", [1, 0]), chunk("k2", "beta", [0.5, 0.5], {"n": {"Integer": 3}})],
                    projected={"lang": {"String": "en"}}, fields={"year": {"I64": 2024}}),
            [["b", "Article", {}, None], {}, [["k", "gamma", [0, 1]]]],
        ])
        assert builder.add(text) == [[0, 1], [2]]
        db = builder.build()
        hits = {h["chunk_id"]: h for h in db.semantic_search([1, 1], limit=10)}
        assert hits[1]["metadata"] == {"lang": "en", "n": 3}
        assert hits[2]["document_id"] == "b"

    @pytest.mark.parametrize(
        "text, fragment",
        [
            ("{}", "invalid type: map, expected a sequence"),
            ('[{"record": ' + json.dumps(record("a")) + "}]", "missing field `chunks`"),
            ('[{"chunks": []}]', "missing field `record`"),
            ('[{"record": ' + json.dumps(record("a")) + ', "chunks": [], "chunks": []}]', "duplicate field `chunks`"),
            ('[{"record": ' + json.dumps(record("a", fields={"x": {"Nope": 1}})) + ', "chunks": []}]',
             "unknown variant `Nope`, expected one of `Null`, `Bool`, `I64`, `F64`, `String`, `List`, `Map`"),
            ('[{"record": ' + json.dumps(record("a")) + ', "chunks": [{"key": "k", "text": "t", "embedding": ["x"]}]}]',
             "invalid type: string"),
            ('[{"record": ' + json.dumps(record("a")) + ', "chunks": [], "projected_metadata": {"m": {"Integer": 1.5}}}]',
             "expected i64"),
            ("[] x", "trailing characters"),
        ],
    )
    def test_malformed_batches(self, text, fragment):
        with pytest.raises(ValueError) as info:
            Builder("news").add(text)
        message = str(info.value)
        assert message.startswith("invalid retrieval records: ") and fragment in message, message
        assert " at line " in message

    def test_unknown_members_ignored_and_integer_embeddings(self):
        builder = Builder("c")
        text = json.dumps([{"record": record("a"), "extra": {"nested": [1, 2]}, "chunks": [
            {"key": "k", "text": "t", "embedding": [1, 2, 3], "unknown": True}]}])
        assert builder.add(text) == [[0]]
        assert builder.dimension == 3


class TestBuilderLifecycle:
    def test_pending_records_replayed_when_first_chunked_record_arrives(self, tmp_path):
        builder = Builder("news")
        assert add(builder, element("p1", []), element("p2", []), element("p3", [])) == [[], [], []]
        assert builder.dimension is None
        assert add(builder, element("c", [chunk("k", "text", [1, 0])])) == [[0]]
        assert builder.dimension == 2
        db = builder.build()
        assert builder.dimension is None
        db.save(tmp_path)
        m = json.loads((tmp_path / "manifest.json").read_text())
        assert (m["corpus_id"], m["generation"]) == ("news", 4)

    def test_partial_application_across_elements(self):
        builder = Builder("news")
        with pytest.raises(_native.DimensionMismatchError):
            add(builder, element("a", [chunk("k", "one", [1, 0])]), element("b", [chunk("k", "two", [1, 0, 0])]),
                element("c", [chunk("k", "three", [0, 1])]))
        db = builder.build()
        assert [h["document_id"] for h in db.semantic_search([1, 1])] == ["a"]

    def test_failed_first_chunked_record_keeps_pending(self):
        builder = Builder("news")
        add(builder, element("p", []))
        with pytest.raises(_native.DimensionMismatchError) as info:
            add(builder, element("c", [chunk("a", "x", [1, 2, 3]), chunk("b", "y", [1, 2, 3, 4])]))
        assert str(info.value).startswith("invalid vector dimension: expected 3, got 4")
        assert builder.dimension is None
        add(builder, element("c", [chunk("a", "x", [1, 2])]))
        assert builder.dimension == 2

    @pytest.mark.parametrize(
        "elements, exc, message",
        [
            ([element("a", [chunk("k", "x", [])])], _native.LanternFolioError,
             "missing embedding: embedding must contain at least one value; pass the vector produced by your embedding "
             "model"),
            ([element("a", [chunk("k", "x", [1.0]), chunk("k", "y", [2.0])])], _native.InvalidIdentityError,
             "invalid ChunkKey 'k': must be unique within one record generation"),
        ],
    )
    def test_core_errors(self, elements, exc, message):
        builder = Builder("news")
        with pytest.raises(exc) as info:
            add(builder, *elements)
        assert str(info.value) == message

    def test_binary_encoding_fails_on_first_chunked_record(self):
        builder = Builder("news", encoding="binary")
        add(builder, element("p", []))
        with pytest.raises(_native.UnsupportedFormatError) as info:
            add(builder, element("c", [chunk("k", "x", [1.0])]))
        assert str(info.value) == "unsupported vector encoding 'BinaryQuantized'"
        assert builder.dimension is None

    def test_build_without_searchable_documents_consumes(self):
        builder = Builder("news")
        add(builder, element("p", []))
        with pytest.raises(_native.LanternFolioError) as info:
            builder.build()
        assert str(info.value) == ("missing embedding: at least one searchable document is required before building a "
                                   "retrieval database")
        for call in (builder.build, lambda: builder.add("[]"), lambda: builder.upsert_document("d", "t", {}, [1.0])):
            with pytest.raises(RuntimeError, match="^retrieval builder has already been consumed$"):
                call()
        with pytest.raises(ValueError, match="^invalid retrieval records: "):
            builder.add("not json")

    def test_upsert_document_replaces(self):
        builder = Builder("news")
        assert builder.upsert_document("d", "first text", {"k": "v"}, [1.0, 0.0]) == [0]
        assert builder.upsert_document("d", "second text", {"k": "w"}, [0.0, 1.0]) == [1]
        db = builder.build()
        (hit,) = db.semantic_search([0.0, 1.0])
        assert (hit["chunk_id"], hit["text"], hit["metadata"]) == (1, "second text", {"k": "w"})
        with pytest.raises(TypeError, match="^metadata must be a dictionary$"):
            Builder("x").upsert_document("d", "t", None, [1.0])
        with pytest.raises(TypeError, match="^argument 'embedding': "):
            Builder("x").upsert_document("d", "t", None, "abc")

    @pytest.mark.parametrize("length, ok", [(128, True), (129, False), (0, False)])
    def test_corpus_id_length(self, length, ok):
        if ok:
            Builder("c" * length)
        else:
            with pytest.raises(_native.InvalidIdentityError) as info:
                Builder("c" * length)
            assert str(info.value) == f"invalid CorpusId '{'c' * length}': must contain 1-128 UTF-8 bytes"


class TestDatabase:
    @pytest.fixture
    def db(self):
        builder = Builder("news", metric="dot_product", encoding="f32")
        add(builder, element("a", [chunk("k1", "apple banana", [1, 0], {"t": {"String": "x"}})]),
            element("b", [chunk("k1", "banana bread", [0, 1])]))
        return builder.build()

    def test_searches_match_index(self, db, tmp_path):
        db.save(tmp_path)
        index = _native.Index.load(tmp_path)
        assert db.semantic_search([1, 0.5]) == index.search([1, 0.5])
        assert db.hybrid_search("banana", [1, 0.5], alpha=0.3) == index.hybrid_search("banana", [1, 0.5], alpha=0.3)
        reloaded = Database.load(tmp_path)
        assert reloaded.semantic_search([1, 0.5], where={"t": "x"}) == index.search([1, 0.5], where={"t": "x"})
        assert Database.validate(tmp_path) is None

    def test_index_directory_opens_as_database(self, tmp_path):
        index = _native.Index(2)
        index.add([{"id": "d", "chunks": [{"text": "hello", "embedding": [1, 0]}]}])
        index.save(tmp_path)
        db = Database.load(str(tmp_path))
        assert db.semantic_search([1, 0])[0]["document_id"] == "d"

    def test_close(self, db, tmp_path):
        assert db.closed is False
        assert db.close() is None
        assert db.closed is True and db.close() is None
        with pytest.raises(_native.FilterError):
            db.semantic_search([1, 0], where={})
        with pytest.raises(TypeError, match="^argument 'embedding': "):
            db.semantic_search("x")
        for call in (lambda: db.semantic_search([1, 0]), lambda: db.hybrid_search("x", [1, 0]),
                     lambda: db.save(tmp_path)):
            with pytest.raises(RuntimeError, match="^retrieval database has been closed$"):
                call()

    def test_no_constructor(self):
        with pytest.raises(TypeError):
            Database()
        assert Database.__doc__ is None
