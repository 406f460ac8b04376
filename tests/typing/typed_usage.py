"""A typed program using the public surface; `make test` checks it with `mypy --strict`, and
tests/test_typing.py runs it."""

import json
import tempfile
import threading
from pathlib import Path

import numpy as np

import lanternfolio
from lanternfolio import (
    Chunk,
    Document,
    HybridHit,
    Index,
    KeywordHit,
    Metadata,
    RetrievalDatabaseBuilder,
    SizeReport,
    TimestampMillis,
    VectorHit,
    chunk_text,
)


def embed(text: str) -> np.ndarray:
    vector = np.zeros(8, dtype=np.float32)
    for word in text.lower().split():
        vector[hash(word) % 8] += 1.0
    vector[0] += 0.5
    return vector


def build_index() -> Index:
    index = Index(8, metric="cosine", encoding="f16")
    text = "Keys are rotated every night. Old keys stay readable for a week. New keys sign everything."
    chunks: list[Chunk] = [
        {"text": piece["text"], "embedding": embed(piece["text"]), "metadata": {"start": piece["start_byte"]}}
        for piece in chunk_text(text, max_characters=40, overlap_characters=5)
    ]
    document: Document = {
        "id": "guide.md",
        "metadata": {"lang": "en", "version": np.int64(3), "updated": TimestampMillis(1_700_000_000_000)},
        "chunks": chunks,
    }
    row: list[float] = [0.25] * 8
    results = index.add([document, {"id": "notes.md", "chunks": [{"text": "rotate keys", "embedding": row}]}])
    assert [result["id"] for result in results] == ["guide.md", "notes.md"]
    return index


def query(index: Index) -> tuple[list[VectorHit], list[KeywordHit], list[HybridHit]]:
    where = {"lang": "en", "version": {"$gte": np.float32(2.0)}}
    vector_hits = index.search(embed("rotate keys"), limit=3, where=where)
    keyword_hits = index.keyword_search("rotate keys", limit=3)
    hybrid_hits = index.hybrid_search("rotate keys", embed("rotate keys").astype(np.float64), alpha=0.5,
                                      vector_candidates=10)
    for hit in vector_hits:
        metadata: Metadata = hit["metadata"]
        assert isinstance(metadata["lang"], str)
        assert hit["trace"]["vector_score"] == hit["score"]
    for keyword_hit in keyword_hits:
        assert all(isinstance(term, str) for term in keyword_hit["matched_terms"])
    for hybrid_hit in hybrid_hits:
        rank: int | None = hybrid_hit["trace"]["vector_rank"]
        assert rank is None or rank >= 1
    return vector_hits, keyword_hits, hybrid_hits


def persist(index: Index, directory: Path) -> Index:
    report: SizeReport = index.save(directory / "index", include_bm25=True)
    assert report["total_bytes"] > 0
    Index.validate(str(directory / "index"))
    return Index.load(directory / "index")


def records(directory: Path) -> int:
    builder = RetrievalDatabaseBuilder("news")
    batch = [{
        "record": {"id": "a1", "record_type": "Article", "fields": {"year": {"I64": 2024}}, "content": None},
        "chunks": [{"key": "p1", "text": "Comets are icy bodies", "embedding": [0.1, 0.3, 0.2]}],
    }]
    chunk_ids: list[list[int]] = builder.add(json.dumps(batch))
    builder.upsert_document("b2", "Asteroids are rocky", {"section": "science"}, np.array([0.2, 0.1, 0.3]))
    database = builder.build()
    hits = database.semantic_search([0.1, 0.3, 0.2], limit=2)
    database.save(directory / "records")
    database.close()
    return len(hits) + len(chunk_ids)


def rejected(index: Index) -> None:
    """Never called: each line is wrong, and mypy --strict (with warn_unused_ignores) fails if
    the stubs stop rejecting it."""
    index.search("rotate keys")  # type: ignore[arg-type]
    index.search([0.5] * 8, limit="3")  # type: ignore[arg-type]
    index.add([{"id": 1, "chunks": []}])  # type: ignore[typeddict-item]
    index.add([{"id": "a"}])  # type: ignore[typeddict-item]
    index.add([{"id": "a", "chunks": [{"text": "x", "embedding": [1.0], "metadata": {"k": None}}]}])  # type: ignore[dict-item]
    index.hybrid_search("x", [1.0], alpha=None)  # type: ignore[arg-type]
    index.save(b"dir")  # type: ignore[arg-type]
    hits = index.search([0.5] * 8)
    hits[0]["no_such_key"]  # type: ignore[typeddict-item]


def main() -> None:
    index = build_index()
    lock = threading.Lock()  # one lock around every call when writers and readers share an index
    with lock:
        vector_hits, keyword_hits, hybrid_hits = query(index)
    assert vector_hits and keyword_hits and hybrid_hits
    try:
        Index(3, encoding="binary")
    except lanternfolio.UnsupportedFormatError as error:
        assert error.__notes__
    with tempfile.TemporaryDirectory() as tmp:
        loaded = persist(index, Path(tmp))
        assert loaded.active_chunk_count == index.active_chunk_count
        assert records(Path(tmp)) == 3


if __name__ == "__main__":
    main()
