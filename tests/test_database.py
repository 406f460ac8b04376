"""The record-oriented front: _RetrievalDatabaseBuilder and _RetrievalDatabase."""

import json
import struct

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

    def test_message_quotes_text_with_nul_exactly(self):
        text = '[{"record": ' + json.dumps(record("a", fields={"x": {"No\u0000pe": 1}})) + ', "chunks": []}]'
        with pytest.raises(ValueError) as info:
            Builder("news").add(text)
        assert str(info.value).startswith("invalid retrieval records: unknown variant `No\x00pe`, expected one of ")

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


class TestEverythingAcceptedStaysSaveable:
    """What a batch may carry is exactly what a save can write and a load can read back."""

    @staticmethod
    def nested(levels, container, leaf):
        value = leaf
        for _ in range(levels):
            value = {"List": [value]} if container == "List" else {"Map": {"k": value}}
        return value

    @pytest.mark.parametrize("container", ["List", "Map"])
    @pytest.mark.parametrize("leaf", ["Null", {"I64": 1}])
    @pytest.mark.parametrize("levels", [1, 60, 61, 62, 63, 200])
    def test_record_value_nesting(self, tmp_path, levels, container, leaf):
        builder = Builder("news")
        value = self.nested(levels, container, leaf)
        text = json.dumps([element("deep", [chunk("k", "text", [1, 0])], fields={"v": value})])
        if levels > 61:
            with pytest.raises(ValueError) as info:
                builder.add(text)
            message = str(info.value)
            assert message.startswith("invalid retrieval records: record value lists and maps may nest at most 61 "
                                      "levels deep at line 1 column "), message
            assert builder.dimension is None
            return
        assert builder.add(text) == [[0]]
        builder.build().save(tmp_path)
        assert Database.load(tmp_path).semantic_search([1, 0])[0]["document_id"] == "deep"
        assert _native.Index.load(tmp_path).search([1, 0])[0]["document_id"] == "deep"

    @pytest.mark.parametrize(
        "elements, message",
        [
            ([element("", [chunk("k", "x", [1.0])])], "invalid RecordId '': must contain 1-512 UTF-8 bytes"),
            ([element("r" * 513, [])], f"invalid RecordId '{'r' * 513}': must contain 1-512 UTF-8 bytes"),
            ([element("a", [], rtype="news-item")],
             "invalid RecordType 'news-item': must match [A-Za-z_][A-Za-z0-9_]{0,63}"),
            ([element("a", [chunk("k", "x", [1.0])], fields={"1st": {"I64": 1}})],
             "invalid FieldName '1st': must match [A-Za-z_][A-Za-z0-9_]{0,63}"),
            ([element("a", [chunk("", "x", [1.0])])], "invalid ChunkKey '': must contain 1-512 UTF-8 bytes"),
        ],
    )
    def test_identifiers_are_checked_as_add_checks_them(self, elements, message):
        builder = Builder("news")
        add(builder, element("ok", [chunk("k", "x", [1.0])]))
        with pytest.raises(_native.InvalidIdentityError) as info:
            add(builder, *elements)
        assert str(info.value) == message
        assert [h["document_id"] for h in builder.build().semantic_search([1.0])] == ["ok"]

    def test_deleting_a_record_with_an_invalid_id_leaves_the_index_saveable(self, tmp_path):
        # Such records can only come from snapshots written before batches checked identifiers:
        # rename the record "a" to "" in a saved directory.
        zstandard = pytest.importorskip("zstandard")
        builder = Builder("news", metric="dot_product", encoding="f32")
        add(builder, element("a", [chunk("k", "zebra text", [1, 0])]), element("b", [chunk("k", "other", [0, 1])]))
        builder.build().save(tmp_path / "old")
        root = tmp_path / "old"
        m = json.loads((root / "manifest.json").read_text())
        data = root / ".snapshots" / m["snapshot_id"]

        def rewrite(name, edit, prefix):
            raw = edit(zstandard.ZstdDecompressor().decompressobj().decompress((data / name).read_bytes()))
            stored = zstandard.ZstdCompressor(level=3).compress(raw)
            (data / name).write_bytes(stored)
            m[f"{prefix}_bytes"], m[f"{prefix}_uncompressed_bytes"] = len(stored), len(raw)

        text = b"zebra text"
        rewrite("chunks.bin", lambda raw: raw.replace(
            struct.pack("<I", 1) + b"a" + struct.pack("<I", len(text)) + text,
            struct.pack("<I", 0) + struct.pack("<I", len(text)) + text), "chunk")

        def rename_record(raw):
            state = json.loads(raw)
            records = state["record_store"]["records"]
            records[""] = dict(records.pop("a"), id="")
            for identity, _ in state["chunk_identities"]:
                if identity["record_id"] == "a":
                    identity["record_id"] = ""
            return json.dumps(state, separators=(",", ":")).encode()

        rewrite("records.bin", rename_record, "records")
        m["format_version"] = 2
        m.pop("checksums")
        (root / "manifest.json").write_text(json.dumps(m, indent=2))

        assert [h["document_id"] for h in Database.load(root).semantic_search([1, 0], limit=1)] == [""]
        index = _native.Index.load(root)
        assert [h["document_id"] for h in index.search([1, 0], limit=1)] == [""]
        assert index.delete_document("") == 1
        index.save(tmp_path / "new")
        reloaded = _native.Index.load(tmp_path / "new")
        assert [h["document_id"] for h in reloaded.search([1, 1])] == ["b"]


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
