"""LanternFolio: in-process exact vector, BM25 keyword and hybrid retrieval."""

from lanternfolio._native import (
    CorruptIndexError,
    DimensionMismatchError,
    FilterError,
    Index,
    InvalidIdentityError,
    LanternFolioError,
    PersistenceError,
    RetrievalCapabilityUnavailableError,
    UnsupportedFormatError,
    chunk_text,
)
from lanternfolio import _pickle_support  # noqa: F401  (lets the exception classes pickle)
from lanternfolio._native import _RetrievalDatabase as RetrievalDatabase
from lanternfolio._native import _RetrievalDatabaseBuilder as RetrievalDatabaseBuilder
from lanternfolio.types import (
    AddResult,
    Chunk,
    CompactionReport,
    Document,
    Embedding,
    HybridHit,
    HybridTrace,
    KeywordHit,
    Metadata,
    MetadataInput,
    MetadataValue,
    SizeReport,
    TextChunk,
    TimestampMillis,
    VectorHit,
    VectorTrace,
    Where,
)

__all__ = [
    "AddResult",
    "Chunk",
    "CompactionReport",
    "CorruptIndexError",
    "DimensionMismatchError",
    "Document",
    "Embedding",
    "FilterError",
    "HybridHit",
    "HybridTrace",
    "Index",
    "InvalidIdentityError",
    "KeywordHit",
    "LanternFolioError",
    "Metadata",
    "MetadataInput",
    "MetadataValue",
    "PersistenceError",
    "RetrievalCapabilityUnavailableError",
    "RetrievalDatabase",
    "RetrievalDatabaseBuilder",
    "SizeReport",
    "TextChunk",
    "TimestampMillis",
    "UnsupportedFormatError",
    "VectorHit",
    "VectorTrace",
    "Where",
    "chunk_text",
]
__version__ = "0.1.0"
