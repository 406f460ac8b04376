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
from lanternfolio._native import _RetrievalDatabase as RetrievalDatabase
from lanternfolio._native import _RetrievalDatabaseBuilder as RetrievalDatabaseBuilder
from lanternfolio.types import TimestampMillis

__all__ = [
    "CorruptIndexError",
    "DimensionMismatchError",
    "FilterError",
    "Index",
    "InvalidIdentityError",
    "LanternFolioError",
    "PersistenceError",
    "RetrievalCapabilityUnavailableError",
    "RetrievalDatabase",
    "RetrievalDatabaseBuilder",
    "TimestampMillis",
    "UnsupportedFormatError",
    "chunk_text",
]
__version__ = "0.1.0"
