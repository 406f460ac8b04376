"""Index.save / load / validate: layout, round trips, damaged directories, locking, crashes."""

import fcntl
import hashlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from lanternfolio import _native
from lanternfolio.types import TimestampMillis

Index = _native.Index
PAYLOADS = ["vectors.vec", "chunks.bin", "records.bin", "bm25.bin", "tombstones.bin"]


def build(encoding="i8", metric="cosine"):
    index = Index(3, metric=metric, encoding=encoding)
    index.add([
        {"id": "a", "metadata": {"kind": "x", "when": TimestampMillis(7)},
         "chunks": [{"text": "apple banana", "embedding": [1, 0, 0], "metadata": {"n": -1}},
                    {"text": "banana bread", "embedding": [0.5, 0.5, 0], "metadata": {"f": 2.5}}]},
        {"id": "b", "chunks": [{"text": "cherry pie", "embedding": [0, 1, 0]}]},
        {"id": "c", "chunks": [{"text": "plain", "embedding": [0, 0, 1]}]},
    ])
    index.add([{"id": "b", "chunks": [{"text": "cherry tart", "embedding": [0, 1, 1]}]}])
    index.delete_document("c")
    return index


def answers(index):
    return (
        index.search([1, 1, 0], limit=10),
        index.search([1, 0, 0], limit=10, where={"kind": "x"}),
        index.keyword_search("banana cherry", limit=10),
        index.hybrid_search("banana", [0, 1, 0], limit=10, alpha=0.4),
        (index.dimension, index.total_chunk_count, index.active_chunk_count, index.tombstoned_chunk_count),
    )


def manifest(directory):
    return json.loads((pathlib.Path(directory) / "manifest.json").read_text())


def data_dir(directory):
    return pathlib.Path(directory) / ".snapshots" / manifest(directory)["snapshot_id"]


def payload_bytes(directory):
    return {name: (data_dir(directory) / name).read_bytes() for name in PAYLOADS if (data_dir(directory) / name).exists()}


def rewrite_manifest(directory, **changes):
    m = manifest(directory)
    for key, value in changes.items():
        if value is None:
            m.pop(key, None)
        else:
            m[key] = value
    (pathlib.Path(directory) / "manifest.json").write_text(json.dumps(m, indent=2))


def expect_load_failure(directory, cls, message):
    with pytest.raises(cls) as loaded:
        Index.load(directory)
    with pytest.raises(cls) as validated:
        Index.validate(directory)
    assert str(loaded.value) == str(validated.value)
    if callable(message):
        assert message(str(loaded.value)), str(loaded.value)
    else:
        assert str(loaded.value) == message
    return str(loaded.value)


@pytest.mark.parametrize("encoding", ["f32", "f16", "bf16", "i8"])
@pytest.mark.parametrize("metric", ["cosine", "dot_product"])
def test_round_trip_answers_identically_and_resaves_same_bytes(tmp_path, encoding, metric):
    index = build(encoding, metric)
    report = index.save(tmp_path / "one")
    loaded = Index.load(str(tmp_path / "one"))
    assert answers(loaded) == answers(index)
    loaded.save(tmp_path / "two")
    assert payload_bytes(tmp_path / "one") == payload_bytes(tmp_path / "two")
    m1, m2 = manifest(tmp_path / "one"), manifest(tmp_path / "two")
    assert {k: v for k, v in m1.items() if k != "snapshot_id"} == {k: v for k, v in m2.items() if k != "snapshot_id"}
    assert list(report) == ["manifest_bytes", "vectors_bytes", "chunks_bytes", "records_bytes", "bm25_bytes",
                            "tombstones_bytes", "total_bytes"]
    assert report["total_bytes"] == sum(v for k, v in report.items() if k != "total_bytes")
    # a loaded index keeps mutating where the saved one left off
    assert loaded.add([{"id": "d", "chunks": [{"text": "t", "embedding": [1, 1, 1]}]}])[0]["chunk_ids"] == [5]


def test_layout_manifest_text_and_report(tmp_path):
    index = build()
    report = index.save(tmp_path / "nested" / "dir")
    root = tmp_path / "nested" / "dir"
    assert sorted(os.listdir(root)) == [".save.lock", ".snapshots", "manifest.json"]
    (snapshot,) = os.listdir(root / ".snapshots")
    text = (root / "manifest.json").read_text()
    assert text.startswith('{\n  "format_version": 4,\n  "snapshot_id": "' + snapshot + '",\n  "created_with": "lanternfolio",')
    assert text.endswith('  "normalization": "unit_l2"\n}')
    m = json.loads(text)
    assert list(m) == ["format_version", "snapshot_id", "created_with", "corpus_id", "generation", "dimension",
                       "metric", "vector_count", "active_chunk_count", "retrieval_mode", "has_bm25", "has_records",
                       "vector_encoding", "vector_bytes", "chunk_bytes", "chunk_uncompressed_bytes",
                       "chunk_compression", "records_bytes", "records_uncompressed_bytes", "records_compression",
                       "bm25_bytes", "bm25_uncompressed_bytes", "bm25_compression", "tombstone_bytes", "checksums",
                       "normalization"]
    assert (m["corpus_id"], m["generation"], m["metric"], m["vector_encoding"]) == ("default", 5, "Cosine",
                                                                                   "I8ScalarQuantized")
    assert (m["vector_count"], m["active_chunk_count"], m["has_bm25"], m["has_records"]) == (5, 3, True, True)
    assert '\n    "algorithm": "sha256",\n' in text
    for name, key in [("vectors.vec", "vectors"), ("chunks.bin", "chunks"), ("tombstones.bin", "tombstones")]:
        assert m["checksums"][key] == hashlib.sha256((root / ".snapshots" / snapshot / name).read_bytes()).hexdigest()
    assert (root / ".snapshots" / snapshot / "tombstones.bin").read_bytes() == bytes([0, 0, 1, 1, 0])
    sizes = {name: (root / ".snapshots" / snapshot / name).stat().st_size for name in PAYLOADS}
    assert report == {"manifest_bytes": len(text.encode()), "vectors_bytes": sizes["vectors.vec"],
                      "chunks_bytes": sizes["chunks.bin"], "records_bytes": sizes["records.bin"],
                      "bm25_bytes": sizes["bm25.bin"], "tombstones_bytes": sizes["tombstones.bin"],
                      "total_bytes": len(text.encode()) + sum(sizes.values())}


def test_records_state_is_canonical_json(tmp_path):
    zstandard = pytest.importorskip("zstandard")
    build().save(tmp_path)
    records = zstandard.ZstdDecompressor().decompressobj().decompress((data_dir(tmp_path) / "records.bin").read_bytes())
    state = json.loads(records)
    assert list(state) == ["record_store", "chunk_identities"]
    assert state["record_store"]["corpus_id"] == "default"
    assert state["record_store"]["records"]["a"] == {
        "id": "a", "record_type": "Document", "fields": {"kind": {"String": "x"}, "when": {"I64": 7}}, "content": ""}
    assert state["chunk_identities"] == [[{"record_id": "a", "chunk_key": "ordinal-0"}, 0],
                                         [{"record_id": "a", "chunk_key": "ordinal-1"}, 1],
                                         [{"record_id": "b", "chunk_key": "ordinal-0"}, 4]]
    assert b" " not in records


def test_second_save_replaces_snapshot_and_cleans_up(tmp_path):
    index = build()
    index.save(tmp_path)
    first = manifest(tmp_path)["snapshot_id"]
    (tmp_path / "manifest.1-2-3.tmp").write_text("x")  # a temporary manifest left by a killed save
    (tmp_path / "manifest.tmp").write_text("x")
    (tmp_path / "other.tmp").write_text("x")
    (tmp_path / ".snapshots" / "leftover").mkdir()
    outside = tmp_path.parent / (tmp_path.name + "-outside")
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    os.symlink(outside, tmp_path / ".snapshots" / "link")
    index.save(tmp_path, include_bm25=False)
    second = manifest(tmp_path)["snapshot_id"]
    assert second != first
    assert os.listdir(tmp_path / ".snapshots") == [second]
    assert sorted(os.listdir(tmp_path)) == [".save.lock", ".snapshots", "manifest.json", "other.tmp"]
    assert (outside / "keep.txt").read_text() == "keep"
    m = manifest(tmp_path)
    assert (m["has_bm25"], m["bm25_bytes"], m["bm25_uncompressed_bytes"], m["bm25_compression"]) == (False, 0, 0, "none")
    assert "bm25" not in m["checksums"]
    assert answers(Index.load(tmp_path)) == answers(index)


def test_empty_index_round_trip(tmp_path):
    Index(7, encoding="f16").save(tmp_path)
    loaded = Index.load(tmp_path)
    assert (loaded.dimension, loaded.total_chunk_count, loaded.active_chunk_count) == (7, 0, 0)
    assert (data_dir(tmp_path) / "tombstones.bin").read_bytes() == b""


def test_argument_errors(tmp_path):
    index = build()
    with pytest.raises(TypeError, match="^argument 'include_bm25': "):
        index.save(tmp_path, include_bm25=1)
    with pytest.raises(TypeError, match="^argument 'path': "):
        index.save(3)
    with pytest.raises(_native.PersistenceError) as info:
        Index.load(tmp_path / "missing")
    assert str(info.value).startswith(f"persistence read failed for '{tmp_path / 'missing' / 'manifest.json'}': ")
    (tmp_path / "file").write_text("x")
    with pytest.raises(_native.PersistenceError, match="^persistence create directory failed for "):
        index.save(tmp_path / "file")


def test_save_fails_fast_while_another_save_holds_the_lock(tmp_path):
    build().save(tmp_path)
    before = (tmp_path / "manifest.json").read_bytes()
    with open(tmp_path / ".save.lock", "r+b") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(_native.PersistenceError) as info:
            build().save(tmp_path)
    assert "acquire exclusive save lock because another save may already be running" in str(info.value)
    assert (tmp_path / "manifest.json").read_bytes() == before
    assert len(os.listdir(tmp_path / ".snapshots")) == 1


class TestDamagedDirectories:
    @pytest.fixture
    def saved(self, tmp_path):
        build().save(tmp_path)
        return tmp_path

    def test_truncated_and_flipped_vectors(self, saved):
        path = data_dir(saved) / "vectors.vec"
        original = path.read_bytes()
        path.write_bytes(original[:-1])
        expect_load_failure(saved, _native.UnsupportedFormatError,
                            f"invalid index format: manifest vector bytes {len(original)} do not match '{path}' size "
                            f"{len(original) - 1}")
        path.write_bytes(bytes([original[0] ^ 1]) + original[1:])
        expect_load_failure(saved, _native.CorruptIndexError,
                            lambda m: m.startswith(f"corrupt index file '{path}': SHA-256 checksum mismatch: expected "))

    def test_tombstone_edits(self, saved):
        path = data_dir(saved) / "tombstones.bin"
        path.write_bytes(b"\x00\x00\x01\x01\x00\x00")
        rewrite_manifest(saved, tombstone_bytes=6)
        expect_load_failure(saved, _native.CorruptIndexError, lambda m: "SHA-256 checksum mismatch" in m)
        rewrite_manifest(saved, format_version=2, checksums=None)
        expect_load_failure(saved, _native.UnsupportedFormatError,
                            "invalid index format: tombstone count 6 does not match chunk count 5")
        path.write_bytes(b"\x00\x02\x01\x01\x00")
        rewrite_manifest(saved, tombstone_bytes=5)
        expect_load_failure(saved, _native.CorruptIndexError,
                            f"corrupt index file '{path}': invalid tombstone byte 2 at offset 1; expected 0 or 1. "
                            "Restore the index from a known-good copy, or rebuild and replace the index directory")
        path.write_bytes(b"\x01\x00\x01\x01\x00")
        expect_load_failure(saved, _native.CorruptIndexError,
                            lambda m: m.endswith("': chunk 0 tombstone does not match chunk record. Restore the index "
                                                 "from a known-good copy, or rebuild and replace the index directory"))

    @pytest.mark.parametrize(
        "changes, message",
        [
            ({"format_version": 5}, "unsupported format version 5"),
            ({"format_version": 1, "created_with": "x"}, "legacy format must not reference a snapshot generation"),
            ({"snapshot_id": "a_b"}, "format version 4 requires a safe snapshot_id"),
            ({"snapshot_id": ""}, "format version 4 requires a safe snapshot_id"),
            ({"created_with": "other"}, "unsupported index creator 'other'"),
            ({"format_version": 2}, "checksums require format version 3 or newer"),
            ({"checksums": None}, "format version 4 requires checksums"),
            ({"active_chunk_count": 4}, "manifest active chunk count 4 does not match loaded active chunk count 3"),
            ({"vector_count": 6}, "vector payload size mismatch: expected 42 bytes, got 35"),
            ({"has_bm25": False}, "manifest cannot report bm25 bytes when has_bm25 is false"),
            ({"chunk_uncompressed_bytes": 1}, lambda m: m.startswith("manifest uncompressed file size 1 does not match")),
            ({"dimension": None}, "could not parse '{manifest}': missing field `dimension`"),
            ({"metric": "Euclid"}, "could not parse '{manifest}': unknown variant `Euclid`"),
        ],
    )
    def test_manifest_rules(self, saved, changes, message):
        rewrite_manifest(saved, **changes)
        manifest_path = str(saved / "manifest.json")
        if callable(message):
            expect_load_failure(saved, _native.UnsupportedFormatError,
                                lambda m: message(m.removeprefix("invalid index format: ")))
        else:
            expected = "invalid index format: " + message.replace("{manifest}", manifest_path)
            expect_load_failure(saved, _native.UnsupportedFormatError, lambda m: m.startswith(expected))

    def test_duplicate_manifest_member(self, saved):
        text = (saved / "manifest.json").read_text().replace('"dimension": 3,', '"dimension": 3,\n  "dimension": 3,')
        (saved / "manifest.json").write_text(text)
        expect_load_failure(saved, _native.UnsupportedFormatError,
                            lambda m: "duplicate field `dimension`" in m and m.startswith("invalid index format: could not parse"))

    def test_inconsistent_record_state(self, saved):
        zstandard = pytest.importorskip("zstandard")
        path = data_dir(saved) / "records.bin"
        state = json.loads(zstandard.ZstdDecompressor().decompressobj().decompress(path.read_bytes()))
        state["chunk_identities"].append(state["chunk_identities"][0])
        raw = json.dumps(state, separators=(",", ":")).encode()
        stored = zstandard.ZstdCompressor(level=3).compress(raw)
        path.write_bytes(stored)
        rewrite_manifest(saved, format_version=2, checksums=None, records_bytes=len(stored),
                         records_uncompressed_bytes=len(raw))
        expect_load_failure(saved, _native.UnsupportedFormatError,
                            "invalid index format: canonical record payload repeats chunk identity a/ordinal-0")
        state["chunk_identities"].pop()
        state["record_store"]["corpus_id"] = "elsewhere"
        raw = json.dumps(state, separators=(",", ":")).encode()
        stored = zstandard.ZstdCompressor(level=3).compress(raw)
        path.write_bytes(stored)
        rewrite_manifest(saved, records_bytes=len(stored), records_uncompressed_bytes=len(raw))
        expect_load_failure(saved, _native.UnsupportedFormatError,
                            "invalid index format: canonical record corpus does not match the index corpus")

    def test_validate_leaves_files_untouched(self, saved):
        before = {p: p.read_bytes() for p in saved.rglob("*") if p.is_file()}
        assert Index.validate(saved) is None
        assert {p: p.read_bytes() for p in saved.rglob("*") if p.is_file()} == before
        assert Index.validate.__doc__ == "Verifies a saved index without changing it."


def test_legacy_layout_loads_and_is_migrated(tmp_path):
    index = build()
    index.save(tmp_path / "src", include_bm25=False)
    legacy = tmp_path / "legacy"
    legacy.mkdir()
    for name in PAYLOADS:
        source = data_dir(tmp_path / "src") / name
        if source.exists():
            (legacy / name).write_bytes(source.read_bytes())
    m = manifest(tmp_path / "src")
    for key in ["snapshot_id", "checksums", "has_records", "records_bytes", "records_uncompressed_bytes",
                "records_compression"]:
        m.pop(key)
    m["format_version"] = 1
    (legacy / "records.bin").unlink()
    (legacy / "manifest.json").write_text(json.dumps(m))
    loaded = Index.load(legacy)
    assert answers(loaded)[:4] == answers(index)[:4]
    loaded.save(legacy)
    assert sorted(os.listdir(legacy)) == [".save.lock", ".snapshots", "manifest.json"]
    assert answers(Index.load(legacy))[:4] == answers(index)[:4]


CHILD = r"""
import sys
from lanternfolio import _native
path = sys.argv[1]
for round in range(10**6):
    index = _native.Index(2)
    index.add([{"id": f"d{i}", "chunks": [{"text": f"t{round}", "embedding": [1, i]}]} for i in range(round % 7 + 1)])
    index.save(path)
    print(round, flush=True)
"""


def test_killed_saver_always_leaves_a_loadable_directory(tmp_path):
    target = tmp_path / "crash"
    deadline = time.monotonic() + 20
    kills = 0
    while kills < 12 and time.monotonic() < deadline:
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(target)], stdout=subprocess.PIPE)
        child.stdout.readline()  # at least one save completed
        time.sleep(0.005 * (kills % 5))
        child.send_signal(signal.SIGKILL)
        child.wait()
        kills += 1
        loaded = Index.load(target)
        assert loaded.active_chunk_count in range(1, 8)
        assert loaded.search([1, 0])[0]["text"].startswith("t")
    assert kills >= 3


def test_randomly_damaged_payloads_fail_cleanly(tmp_path):
    """Without checksums damaged bytes reach every decoder: each load must succeed or raise."""
    zstandard = pytest.importorskip("zstandard")
    import random
    import shutil

    build("f16").save(tmp_path / "src")
    m = manifest(tmp_path / "src")
    raw = {}
    for name in PAYLOADS:
        data = (data_dir(tmp_path / "src") / name).read_bytes()
        if name in ("chunks.bin", "records.bin", "bm25.bin"):
            data = zstandard.ZstdDecompressor().decompressobj().decompress(data)
        raw[name] = data
    m.update(format_version=2, chunk_compression="none", records_compression="none", bm25_compression="none",
             chunk_uncompressed_bytes=0, records_uncompressed_bytes=0, bm25_uncompressed_bytes=0)
    m.pop("checksums")
    size_keys = {"vectors.vec": "vector_bytes", "chunks.bin": "chunk_bytes", "records.bin": "records_bytes",
                 "bm25.bin": "bm25_bytes", "tombstones.bin": "tombstone_bytes"}
    rng = random.Random(7)
    outcomes = set()
    for n in range(400):
        target = tmp_path / "damaged"
        shutil.rmtree(target, ignore_errors=True)
        snapshot = target / ".snapshots" / m["snapshot_id"]
        snapshot.mkdir(parents=True)
        victim = rng.choice(PAYLOADS)
        data = bytearray(raw[victim])
        for _ in range(rng.randint(1, 3)):
            if rng.random() < 0.7 and data:
                data[rng.randrange(len(data))] = rng.randrange(256)
            else:
                del data[rng.randrange(len(data) + 1):]
        for name in PAYLOADS:
            content = bytes(data) if name == victim else raw[name]
            (snapshot / name).write_bytes(content)
            m[size_keys[name]] = len(content)
        (target / "manifest.json").write_text(json.dumps(m))
        try:
            loaded = Index.load(target)
            loaded.search([1, 1, 1])
            loaded.keyword_search("banana")
            loaded.compact()
            outcomes.add("loaded")
        except (_native.UnsupportedFormatError, _native.CorruptIndexError) as error:
            outcomes.add(type(error).__name__)
    assert {"loaded", "UnsupportedFormatError", "CorruptIndexError"} <= outcomes


def keyword_payload(terms, lengths, active):
    """A keyword-state payload: {term: {chunk id: tf}}, {chunk id: length}, active ids, all sorted."""
    import struct

    out = bytearray(b"VKBM" + struct.pack("<II", 1, len(terms)))
    for term in sorted(terms):
        encoded = term.encode()
        out += struct.pack("<I", len(encoded)) + encoded + struct.pack("<I", len(terms[term]))
        for chunk_id in sorted(terms[term]):
            out += struct.pack("<QI", chunk_id, terms[term][chunk_id])
    out += struct.pack("<I", len(lengths))
    for chunk_id in sorted(lengths):
        out += struct.pack("<QI", chunk_id, lengths[chunk_id])
    out += struct.pack("<I", len(active))
    for chunk_id in sorted(active):
        out += struct.pack("<Q", chunk_id)
    return bytes(out)


def test_keyword_postings_that_differ_from_the_texts_keep_the_statistics_of_the_postings(tmp_path):
    """A snapshot whose keyword postings do not match its chunk texts (written without checksums):
    deleting a document updates the statistics of the postings the index holds, whatever the text
    says, so searches score as an index built from those postings would."""
    zstandard = pytest.importorskip("zstandard")
    index = Index(2, metric="cosine", encoding="f32")
    ids = {r["id"]: r["chunk_ids"][0] for r in index.add([
        {"id": "a", "chunks": [{"text": "apple", "embedding": [1, 0]}]},
        {"id": "b", "chunks": [{"text": "banana", "embedding": [0, 1]}]},
        {"id": "c", "chunks": [{"text": "apple banana", "embedding": [1, 1]}]},
    ])}
    index.save(tmp_path)
    # The postings of a and b swapped: a holds "banana", b holds "apple".
    swapped = keyword_payload({"apple": {ids["b"]: 1, ids["c"]: 1}, "banana": {ids["a"]: 1, ids["c"]: 1}},
                              {ids["a"]: 1, ids["b"]: 1, ids["c"]: 2}, set(ids.values()))
    snapshot = data_dir(tmp_path)
    changes = {"format_version": 2, "checksums": None}
    for name, key in (("chunks.bin", "chunk"), ("records.bin", "records"), ("bm25.bin", "bm25")):
        path = snapshot / name
        if not path.exists():
            continue
        data = swapped if name == "bm25.bin" else zstandard.ZstdDecompressor().decompressobj().decompress(path.read_bytes())
        path.write_bytes(data)
        size_key = {"chunk": "chunk_bytes", "records": "records_bytes", "bm25": "bm25_bytes"}[key]
        changes.update({f"{key}_compression": "none", f"{key}_uncompressed_bytes": 0, size_key: len(data)})
    rewrite_manifest(tmp_path, **changes)

    loaded = Index.load(tmp_path)
    assert {hit["chunk_id"] for hit in loaded.keyword_search("apple")} == {ids["b"], ids["c"]}
    assert loaded.delete_document("a") == 1
    # What the postings now say: b holds "apple", c "apple banana", a is gone.
    reference = Index(2, metric="cosine", encoding="f32")
    ref = {r["id"]: r["chunk_ids"][0] for r in reference.add([
        {"id": "b", "chunks": [{"text": "apple", "embedding": [0, 1]}]},
        {"id": "c", "chunks": [{"text": "apple banana", "embedding": [1, 1]}]},
    ])}
    as_loaded = {ref["b"]: ids["b"], ref["c"]: ids["c"]}
    for query in ("apple", "banana", "apple banana"):
        expected = [(as_loaded[h["chunk_id"]], h["score"]) for h in reference.keyword_search(query)]
        assert [(h["chunk_id"], h["score"]) for h in loaded.keyword_search(query)] == expected, query
