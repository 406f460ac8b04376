"""The C++ engine. Import its names from `lanternfolio`; docs/api.md is the full reference."""

import os
from collections.abc import Mapping, Sequence
from typing import Literal, final

from lanternfolio.types import (
    AddResult,
    Bm25Statistics,
    CompactionReport,
    Document,
    Embedding,
    HybridHit,
    KeywordHit,
    MetadataInput,
    SizeReport,
    TextChunk,
    VectorHit,
    Where,
)

_StrPath = str | os.PathLike[str]

@final
class Index:
    """An in-memory index of chunks: exact vector search, BM25 keyword search and their hybrid.

    `metric` is "cosine" (rows and queries normalized to unit length) or "dot_product";
    `encoding` is "i8" (int8 codes with one scale per row, the default), "f32", "f16" or
    "bf16" (names are ASCII case-insensitive). "binary" is listed by the error message but
    not implemented: it raises UnsupportedFormatError.

    One object may be searched from many threads at once; a change (`add`,
    `delete_document`, `compact`, `save`) while another call runs on the same object fails at
    once with RuntimeError "Already borrowed" / "Already mutably borrowed" instead of waiting.
    Guard an index shared by writers and readers with one `threading.Lock`.
    """

    def __new__(cls, dimension: int, metric: str = "cosine", encoding: str = "i8") -> Index: ...
    @property
    def dimension(self) -> int:
        """The length every embedding of this index must have."""
    @property
    def total_chunk_count(self) -> int:
        """Chunk rows, tombstoned ones included."""
    @property
    def active_chunk_count(self) -> int:
        """Searchable chunks."""
    @property
    def tombstoned_chunk_count(self) -> int:
        """Replaced or deleted chunks that `compact` would remove."""
    def add(self, documents: list[Document]) -> list[AddResult]:
        """Inserts or replaces documents; returns one {"id", "chunk_ids"} per document, in order.

        `add` is an upsert: a document whose id is already present (even earlier in the same
        list) replaces it, its old chunks being tombstoned; an empty "chunks" list removes a
        document's chunks. Document-level metadata keys must match
        `[A-Za-z_][A-Za-z0-9_]{0,63}` (InvalidIdentityError otherwise) and lie under each
        chunk's own metadata. Values are str, int, float, bool, TimestampMillis or numpy
        bool, integer and floating scalars.

        The whole list is checked first (TypeError, KeyError, OverflowError: nothing is
        added); then documents are applied in order and the first engine error (for example
        DimensionMismatchError) stops the call with the earlier documents kept. Errors carry a
        note such as "while adding document 17 (id 'guide.md'), chunk 3".
        """
    def delete_document(self, document_id: str) -> int:
        """Tombstones a document's chunks; returns how many (0 for an unknown id)."""
    def compact(self) -> CompactionReport:
        """Drops tombstoned chunks and reports the rows and estimated bytes reclaimed."""
    def search(self, embedding: Embedding, *, limit: int = 10, where: Where | None = ...) -> list[VectorHit]:
        """Exact nearest-neighbour search: the `limit` best chunks, best first, ties by chunk id.

        Raises DimensionMismatchError for an embedding of the wrong length, FilterError or
        TypeError for a malformed `where`.
        """
    def keyword_search(self, text: str, *, limit: int = 10, where: Where | None = ...) -> list[KeywordHit]:
        """BM25 keyword search (k1 1.2, b 0.75) over lower-cased Unicode words, best first."""
    def hybrid_search(
        self,
        text: str,
        embedding: Embedding,
        *,
        limit: int = 10,
        where: Where | None = ...,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[HybridHit]:
        """Vector and keyword candidates (50 each by default), min-max normalized and fused as
        `alpha * vector + (1 - alpha) * keyword`. `alpha` is between 0 and 1 (ValueError
        otherwise): 1 runs only the vector side, 0 only the keyword side.
        """
    def save(self, path: _StrPath, *, include_bm25: bool = True) -> SizeReport:
        """Writes a crash-safe snapshot directory with checksums; returns the bytes per file.
        Without the keyword index (`include_bm25=False`) `load` rebuilds it from the texts.

        PersistenceError for file-system failures, including another save of the same
        directory holding its lock.
        """
    @staticmethod
    def load(path: _StrPath) -> Index:
        """Loads and fully validates a directory written by `save`.

        PersistenceError, CorruptIndexError or UnsupportedFormatError when it is missing,
        damaged or of an unknown format.
        """
    @staticmethod
    def validate(path: _StrPath) -> None:
        """Verifies a saved index without changing it."""
    # For lanternfolio.distributed (a collection split over several indexes).
    def _check_documents(self, documents: list[Document]) -> tuple[int, BaseException, bool] | None:
        """What `add(documents)` would raise, without changing anything: None, or (position,
        exception, engine_error); an engine error means `add` applies the documents before."""
    def _keyword_statistics(self, text: str) -> Bm25Statistics:
        """N, the total active length and each distinct query term's document frequency."""
    def _keyword_search_with_statistics(
        self, text: str, statistics: Bm25Statistics, *, limit: int = 10, where: Where | None = ...
    ) -> list[KeywordHit]:
        """`keyword_search` scoring with the given collection statistics."""
    def _estimated_bytes(self) -> int:
        """The in-memory size estimate (the compaction report's)."""
    @staticmethod
    def _fuse_hybrid(
        candidates: Sequence[tuple[float | None, float | None, int | None, int | None]], alpha: float, limit: int
    ) -> list[tuple[int, float, float | None, float | None]]:
        """The hybrid fusion and order of (vector score, keyword score, vector rank, keyword rank)
        candidates: (position, fused, normalized vector, normalized keyword), best first."""
@final
class _RetrievalDatabaseBuilder:
    """Builds a `RetrievalDatabase` from canonical records (`add`) or documents
    (`upsert_document`) of one corpus; the dimension is fixed by the first embedding.
    `build` consumes the builder: any later call raises RuntimeError.
    """

    def __new__(cls, corpus_id: str, metric: str = "cosine", encoding: str = "i8") -> _RetrievalDatabaseBuilder: ...
    @property
    def dimension(self) -> int | None:
        """The dimension once the first embedding arrived; None before and after `build`."""
    def add(self, records_json: str) -> list[list[int]]:
        """Adds a JSON array of {"record", "projected_metadata"?, "chunks"} elements; returns the
        chunk ids per element. ValueError "invalid retrieval records: ..." for malformed JSON;
        an engine error stops at its element (noted "while adding record 2 (id 'a1')"), the
        earlier ones staying applied.
        """
    def upsert_document(
        self, document_id: str, text: str, metadata: Mapping[str, MetadataInput], embedding: Embedding
    ) -> list[int]:
        """Inserts or replaces one single-chunk document; returns its chunk ids."""
    def build(self) -> _RetrievalDatabase:
        """The searchable database; LanternFolioError when nothing searchable was added."""

@final
class _RetrievalDatabase:
    """A searchable record database from `RetrievalDatabaseBuilder.build` or `load`; its
    directory format is the one of `Index.save`. After `close` searches and saves raise
    RuntimeError.
    """

    @staticmethod
    def load(path: _StrPath) -> _RetrievalDatabase:
        """Loads a directory written by `save` or `Index.save`."""
    @staticmethod
    def validate(path: _StrPath) -> None:
        """Verifies a saved directory without changing it."""
    @property
    def closed(self) -> bool:
        """True once `close` has run."""
    def save(self, path: _StrPath) -> SizeReport:
        """Saves as `Index.save` does, the keyword index included."""
    def semantic_search(self, embedding: Embedding, *, limit: int = 10, where: Where | None = ...) -> list[VectorHit]:
        """As `Index.search`."""
    def hybrid_search(
        self,
        text: str,
        embedding: Embedding,
        *,
        limit: int = 10,
        where: Where | None = ...,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[HybridHit]:
        """As `Index.hybrid_search`."""
    def close(self) -> None:
        """Releases the database's memory; closing twice does nothing."""

def chunk_text(
    text: str,
    *,
    max_characters: int,
    overlap_characters: int = 0,
    strategy: Literal["sentence", "fixed"] | str = "sentence",
) -> list[TextChunk]:
    """Splits text into pieces of at most `max_characters` code points that overlap by
    `overlap_characters`, cut after a sentence end or white space ("sentence") or at the
    limit ("fixed"); `start_byte` / `end_byte` are UTF-8 offsets into `text`."""

class LanternFolioError(Exception):
    """Base class of the engine's errors (query parameter errors are plain ValueError)."""

class DimensionMismatchError(LanternFolioError):
    """An embedding whose length differs from the index dimension."""

class PersistenceError(LanternFolioError):
    """A file-system failure while saving or loading, or a save lock held by another save."""

class FilterError(LanternFolioError):
    """A malformed `where` filter, or a range bound that is not a number or timestamp."""

class UnsupportedFormatError(LanternFolioError):
    """An unsupported encoding, or saved files of an unknown or malformed format."""

class CorruptIndexError(LanternFolioError):
    """Saved files whose checksum does not match, or a damaged tombstones file."""

class InvalidIdentityError(LanternFolioError):
    """An invalid document or record id, corpus id, chunk key or metadata field name."""

class RetrievalCapabilityUnavailableError(LanternFolioError):
    """A search needing state the index does not have."""
