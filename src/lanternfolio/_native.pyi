import os
from collections.abc import Sequence
from typing import Any, Literal, TypedDict, final

from lanternfolio.types import TimestampMillis

MetadataValue = str | int | float | bool | TimestampMillis
Metadata = dict[str, MetadataValue]
Where = dict[str, Any]
Embedding = Sequence[float]
StrPath = str | os.PathLike[str]

class TextChunk(TypedDict):
    text: str
    start_byte: int
    end_byte: int

class VectorTrace(TypedDict):
    vector_score: float

class VectorHit(TypedDict):
    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    trace: VectorTrace

class KeywordHit(TypedDict):
    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    matched_terms: list[str]

class HybridTrace(TypedDict):
    alpha: float
    vector_rank: int | None
    keyword_rank: int | None
    normalized_vector_score: float | None
    normalized_keyword_score: float | None
    matched_terms: list[str]

class HybridHit(TypedDict):
    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    vector_score: float | None
    keyword_score: float | None
    matched_terms: list[str]
    trace: HybridTrace

class AddResult(TypedDict):
    id: str
    chunk_ids: list[int]

class CompactionReport(TypedDict):
    chunks_before: int
    chunks_after: int
    chunks_removed: int
    estimated_bytes_before: int
    estimated_bytes_after: int
    estimated_bytes_reclaimed: int

class SizeReport(TypedDict):
    manifest_bytes: int
    vectors_bytes: int
    chunks_bytes: int
    records_bytes: int
    bm25_bytes: int
    tombstones_bytes: int
    total_bytes: int

@final
class Index:
    def __init__(self, dimension: int, metric: str = "cosine", encoding: str = "i8") -> None: ...
    @property
    def dimension(self) -> int: ...
    @property
    def total_chunk_count(self) -> int: ...
    @property
    def active_chunk_count(self) -> int: ...
    @property
    def tombstoned_chunk_count(self) -> int: ...
    def add(self, documents: list[dict[str, Any]]) -> list[AddResult]: ...
    def delete_document(self, document_id: str) -> int: ...
    def compact(self) -> CompactionReport: ...
    def search(self, embedding: Embedding, *, limit: int = 10, where: Where | None = ...) -> list[VectorHit]: ...
    def keyword_search(self, text: str, *, limit: int = 10, where: Where | None = ...) -> list[KeywordHit]: ...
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
    ) -> list[HybridHit]: ...
    def save(self, path: StrPath, *, include_bm25: bool = True) -> SizeReport: ...
    @staticmethod
    def load(path: StrPath) -> Index: ...
    @staticmethod
    def validate(path: StrPath) -> None: ...

@final
class _RetrievalDatabaseBuilder:
    def __init__(self, corpus_id: str, metric: str = "cosine", encoding: str = "i8") -> None: ...
    @property
    def dimension(self) -> int | None: ...
    def add(self, records_json: str) -> list[list[int]]: ...
    def upsert_document(self, document_id: str, text: str, metadata: Metadata, embedding: Embedding) -> list[int]: ...
    def build(self) -> _RetrievalDatabase: ...

@final
class _RetrievalDatabase:
    @staticmethod
    def load(path: StrPath) -> _RetrievalDatabase: ...
    @staticmethod
    def validate(path: StrPath) -> None: ...
    @property
    def closed(self) -> bool: ...
    def save(self, path: StrPath) -> SizeReport: ...
    def semantic_search(self, embedding: Embedding, *, limit: int = 10, where: Where | None = ...) -> list[VectorHit]: ...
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
    ) -> list[HybridHit]: ...
    def close(self) -> None: ...

def chunk_text(
    text: str,
    *,
    max_characters: int,
    overlap_characters: int = 0,
    strategy: Literal["sentence", "fixed"] | str = "sentence",
) -> list[TextChunk]: ...

class LanternFolioError(Exception): ...
class DimensionMismatchError(LanternFolioError): ...
class PersistenceError(LanternFolioError): ...
class FilterError(LanternFolioError): ...
class UnsupportedFormatError(LanternFolioError): ...
class CorruptIndexError(LanternFolioError): ...
class InvalidIdentityError(LanternFolioError): ...
class RetrievalCapabilityUnavailableError(LanternFolioError): ...
