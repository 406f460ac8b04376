"""Value types shared by the Python surface and the native engine: `TimestampMillis`, the
dictionaries that go in (`Document`, `Chunk`, ...) and the ones that come back (`VectorHit`,
`KeywordHit`, `HybridHit`, reports), as TypedDicts for type checkers."""

import datetime as _dt
from collections.abc import Mapping, Sequence
from typing import Any, NotRequired, Protocol, SupportsFloat, SupportsIndex, TypedDict

__all__ = [
    "AddResult",
    "Bm25Statistics",
    "Chunk",
    "CompactionReport",
    "Document",
    "Embedding",
    "HybridHit",
    "HybridTrace",
    "KeywordHit",
    "Metadata",
    "MetadataInput",
    "MetadataValue",
    "SizeReport",
    "TextChunk",
    "TimestampMillis",
    "VectorHit",
    "VectorTrace",
    "Where",
]

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


class TimestampMillis:
    """A point in time as whole milliseconds since 1970-01-01T00:00:00 UTC.

    Metadata values of this type are kept apart from plain integers: a timestamp never
    equals an int in a ``where`` equality, yet numeric ranges compare it with ints and floats.
    """

    __slots__ = ("_millis",)

    def __init__(self, millis: int) -> None:
        if isinstance(millis, bool) or not isinstance(millis, int):
            millis = int.__index__(millis)  # accepts objects with __index__, rejects others
        millis = int(millis)
        if not _INT64_MIN <= millis <= _INT64_MAX:
            raise OverflowError("TimestampMillis must fit in a signed 64-bit integer")
        self._millis = millis

    @property
    def millis(self) -> int:
        return self._millis

    @property
    def __lanternfolio_timestamp_millis__(self) -> int:
        return self._millis

    @classmethod
    def from_datetime(cls, value: _dt.datetime) -> "TimestampMillis":
        """Converts an aware datetime (a naive one is taken as UTC)."""
        if value.tzinfo is None:
            value = value.replace(tzinfo=_dt.timezone.utc)
        delta = value - _EPOCH
        return cls((delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000)

    def to_datetime(self) -> _dt.datetime:
        """The instant as an aware UTC datetime."""
        return _EPOCH + _dt.timedelta(milliseconds=self._millis)

    def __int__(self) -> int:
        return self._millis

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis == other._millis
        return NotImplemented

    def __lt__(self, other: "TimestampMillis") -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis < other._millis
        return NotImplemented

    def __le__(self, other: "TimestampMillis") -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis <= other._millis
        return NotImplemented

    def __gt__(self, other: "TimestampMillis") -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis > other._millis
        return NotImplemented

    def __ge__(self, other: "TimestampMillis") -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis >= other._millis
        return NotImplemented

    def __hash__(self) -> int:
        return hash((TimestampMillis, self._millis))

    def __repr__(self) -> str:
        return f"TimestampMillis({self._millis})"


class _ArrayLike(Protocol):
    """A one-dimensional numeric array (numpy and the like): anything indexable with a length
    and an `__array__`, whose items are real numbers."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Any: ...
    def __array__(self) -> Any: ...


class _NumpyNumber(Protocol):
    """A numpy bool, integer or floating scalar (`numpy.bool_(True)`, `numpy.int64(3)`,
    `numpy.float32(0.5)`), accepted wherever a bool, int or float is."""

    @property
    def dtype(self) -> Any: ...
    def item(self) -> bool | int | float: ...


#: An embedding: a sequence of real numbers (not a `str`), or a one-dimensional numpy array of
#: any numeric dtype and stride. Each item is narrowed to a 32-bit float.
Embedding = Sequence[SupportsFloat | SupportsIndex] | _ArrayLike
#: A metadata value as stored and returned.
MetadataValue = str | int | float | bool | TimestampMillis
#: A metadata value as accepted: the stored kinds, and numpy bool, integer and floating scalars.
MetadataInput = MetadataValue | _NumpyNumber
#: Metadata as returned in hits: field name to value, in sorted key order.
Metadata = dict[str, MetadataValue]
#: A `where` filter dictionary (see docs/api.md for the grammar).
Where = dict[str, Any]


class Chunk(TypedDict):
    """One chunk of a document given to `Index.add`."""

    text: str
    embedding: Embedding
    metadata: NotRequired[Mapping[str, MetadataInput]]


class Document(TypedDict):
    """One document given to `Index.add`; its `metadata` lies under each chunk's own."""

    id: str
    chunks: list[Chunk]
    metadata: NotRequired[Mapping[str, MetadataInput]]


class TextChunk(TypedDict):
    """One piece returned by `chunk_text`, with its UTF-8 byte span in the input."""

    text: str
    start_byte: int
    end_byte: int


class AddResult(TypedDict):
    """One entry of the list `Index.add` returns, per input document in input order."""

    id: str
    chunk_ids: list[int]


class VectorTrace(TypedDict):
    vector_score: float


class VectorHit(TypedDict):
    """A hit of `Index.search` and `RetrievalDatabase.semantic_search`."""

    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    trace: VectorTrace


class KeywordHit(TypedDict):
    """A hit of `Index.keyword_search` (the score is BM25)."""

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
    """A hit of `hybrid_search`: the fused score and each side's own score and rank."""

    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    vector_score: float | None
    keyword_score: float | None
    matched_terms: list[str]
    trace: HybridTrace


class CompactionReport(TypedDict):
    """What `Index.compact` removed."""

    chunks_before: int
    chunks_after: int
    chunks_removed: int
    estimated_bytes_before: int
    estimated_bytes_after: int
    estimated_bytes_reclaimed: int


class SizeReport(TypedDict):
    """Bytes written by `save`, per file (0 for a file not written)."""

    manifest_bytes: int
    vectors_bytes: int
    chunks_bytes: int
    records_bytes: int
    bm25_bytes: int
    tombstones_bytes: int
    total_bytes: int


class Bm25Statistics(TypedDict):
    """The collection statistics BM25 scores a query with (summed over the shards of a
    sharded index): active chunks, their total token count, and each distinct query term's
    number of active chunks holding it."""

    active_chunk_count: int
    total_active_length: int
    document_frequencies: dict[str, int]
