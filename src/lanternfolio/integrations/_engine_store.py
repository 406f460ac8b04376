"""The framework-neutral core shared by the LangChain and LlamaIndex vector stores.

An ``EngineStore`` owns one ``lanternfolio.Index``. Every framework document (a LangChain
``Document``, a LlamaIndex node) is one engine document holding exactly one chunk: the chunk's
text is the document's text and its metadata holds the filterable fields plus the reserved
fields a framework needs to rebuild its object (always ``_lf_id``, the document id, so documents
can be fetched by id through a ``where`` filter). Because everything lives in the engine, a
store is saved as one engine snapshot: published atomically, checksummed, and readable with
``Index.load`` and ``Index.validate`` like any other.

Thread-safety: the engine fails at once when a writer meets a reader on the same ``Index``;
the store serialises writers and lets readers share through a readers-writer lock, so the
frameworks' executor-based async methods may run concurrently.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from lanternfolio import DimensionMismatchError, Index, TimestampMillis
from lanternfolio._rwlock import ReadWriteLock

ID_FIELD = "_lf_id"
FIELD_NAME_PATTERN = "[A-Za-z_][A-Za-z0-9_]{0,63}"
MAX_ID_BYTES = 512
_FIELD_NAME = re.compile(FIELD_NAME_PATTERN)
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1
# ``$in`` is evaluated by scanning its list, so id look-ups go in batches of this size.
_ID_BATCH = 256

_METRIC_NAMES = {"Cosine": "cosine", "DotProduct": "dot_product"}
_ENCODING_NAMES = {"F32": "f32", "F16": "f16", "BF16": "bf16", "I8ScalarQuantized": "i8"}


def is_field_name(key: object) -> bool:
    """True when ``key`` can be a filterable metadata field."""
    return isinstance(key, str) and _FIELD_NAME.fullmatch(key) is not None


def is_engine_value(value: object) -> bool:
    """True when the engine keeps ``value`` as it is (type and value) in chunk metadata."""
    kind = type(value)
    if kind is bool or isinstance(value, (str, float, TimestampMillis)):
        return True
    return kind is int and _INT64_MIN <= value <= _INT64_MAX  # type: ignore[operator]


def check_where_fields(where: Any, reserved: frozenset[str] = frozenset()) -> None:
    """Reject a ``where`` filter naming a field no document can have.

    The engine treats an unknown field as absent, so a misspelt or unindexable key would
    silently match nothing; this walk turns that into an error that says why.
    """
    if not isinstance(where, dict):
        return  # the engine reports the type error with its own message
    for key, value in where.items():
        if key in ("$and", "$or"):
            if isinstance(value, list):
                for child in value:
                    check_where_fields(child, reserved)
            continue
        if not isinstance(key, str):
            continue
        if key in reserved:
            raise ValueError(f"filter field '{key}' is reserved by LanternFolio and cannot be filtered on")
        if not is_field_name(key):
            raise ValueError(
                f"filter field '{key}' can never match: only metadata keys matching "
                f"{FIELD_NAME_PATTERN} with str, int, float, bool or TimestampMillis values are "
                "filterable (other metadata is kept with the document but not indexed)"
            )


def check_document_id(document_id: object) -> str:
    if not isinstance(document_id, str):
        raise TypeError(f"document ids must be str, not {type(document_id).__name__}")
    size = len(document_id.encode("utf-8", "surrogatepass"))
    if not 1 <= size <= MAX_ID_BYTES:
        raise ValueError(f"document id {document_id!r} must contain 1-{MAX_ID_BYTES} UTF-8 bytes")
    return document_id


@dataclass(frozen=True, slots=True)
class Row:
    """One document on its way into the engine."""

    id: str
    text: str
    embedding: Sequence[float]
    fields: dict[str, Any]


class EngineStore:
    """One ``Index`` with one chunk per document, created when the first embedding fixes its
    dimension (or at once when ``dimension`` is given)."""

    def __init__(self, *, dimension: int | None = None, metric: str = "cosine", encoding: str = "i8") -> None:
        # Constructing the index also validates the metric and encoding names.
        self._index = Index(dimension or 0, metric, encoding)
        self._dimension_fixed = bool(dimension)
        self.metric = metric
        self.encoding = encoding
        self._lock = ReadWriteLock()

    @property
    def index(self) -> Index:
        """The engine index (for advanced use; mutate it only through the store)."""
        return self._index

    @property
    def dimension(self) -> int | None:
        return self._index.dimension if self._dimension_fixed else None

    def count(self) -> int:
        """How many documents the store holds."""
        with self._lock.reading():
            return self._index.active_chunk_count

    # -- writes ---------------------------------------------------------------------------

    def upsert(self, rows: Sequence[Row]) -> None:
        """Add or replace documents by id. Everything is checked before the first change."""
        if not rows:
            return
        for row in rows:
            check_document_id(row.id)
        with self._lock.writing():
            dimension = self._index.dimension if self._dimension_fixed else len(rows[0].embedding)
            if dimension == 0:
                raise ValueError("embeddings must have at least one dimension")
            for row in rows:
                if len(row.embedding) != dimension:
                    raise DimensionMismatchError(
                        f"embedding for document {row.id!r} has {len(row.embedding)} dimensions; "
                        f"this store holds {dimension}-dimensional embeddings"
                    )
            if not self._dimension_fixed:
                self._index = Index(dimension, self.metric, self.encoding)
                self._dimension_fixed = True
            self._index.add(
                [
                    {"id": row.id, "chunks": [{"text": row.text, "embedding": row.embedding, "metadata": row.fields}]}
                    for row in rows
                ]
            )

    def delete(self, ids: Iterable[str]) -> int:
        """Delete documents by id; unknown ids are ignored. Returns how many were deleted."""
        ids = list(ids)
        with self._lock.writing():
            return sum(1 for document_id in ids if self._index.delete_document(document_id) > 0)

    def delete_matching(self, where: dict[str, Any]) -> int:
        """Delete every document matching ``where``, atomically with respect to other writers."""
        with self._lock.writing():
            count = self._index.active_chunk_count
            if not count:
                return 0
            hits = self._index.search(self._probe(), limit=count, where=where)
            return sum(1 for hit in hits if self._index.delete_document(hit["document_id"]) > 0)

    def clear(self) -> None:
        with self._lock.writing():
            self._index = Index(self._index.dimension, self.metric, self.encoding)

    def compact(self) -> dict[str, int]:
        with self._lock.writing():
            return dict(self._index.compact())

    # -- reads ----------------------------------------------------------------------------

    def _probe(self) -> list[float]:
        return [1.0] + [0.0] * (self._index.dimension - 1)

    def get(self, ids: Iterable[str]) -> list[dict[str, Any]]:
        """The hits of the documents with these ids, in the order asked, each once."""
        wanted = list(dict.fromkeys(i for i in ids if isinstance(i, str)))
        found: dict[str, dict[str, Any]] = {}
        with self._lock.reading():
            if not self._index.active_chunk_count:
                return []
            probe = self._probe()
            for start in range(0, len(wanted), _ID_BATCH):
                batch = wanted[start : start + _ID_BATCH]
                for hit in self._index.search(probe, limit=len(batch), where={ID_FIELD: {"$in": batch}}):
                    found[hit["document_id"]] = hit
        return [found[i] for i in wanted if i in found]

    def matching(self, where: dict[str, Any] | None) -> list[dict[str, Any]]:
        """Every live document matching ``where`` (all of them for None), in no useful order."""
        with self._lock.reading():
            count = self._index.active_chunk_count
            if not count:
                return []
            return self._index.search(self._probe(), limit=count, where=where)

    def search(self, embedding: Sequence[float], k: int, where: dict[str, Any] | None) -> list[dict[str, Any]]:
        with self._lock.reading():
            if not self._index.active_chunk_count or k <= 0:
                return []
            return self._index.search(embedding, limit=k, where=where)

    def keyword_search(self, text: str, k: int, where: dict[str, Any] | None) -> list[dict[str, Any]]:
        with self._lock.reading():
            if not self._index.active_chunk_count or k <= 0:
                return []
            return self._index.keyword_search(text, limit=k, where=where)

    def hybrid_search(
        self,
        text: str,
        embedding: Sequence[float],
        k: int,
        where: dict[str, Any] | None,
        *,
        alpha: float,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
    ) -> list[dict[str, Any]]:
        with self._lock.reading():
            if not self._index.active_chunk_count or k <= 0:
                return []
            return self._index.hybrid_search(
                text,
                embedding,
                limit=k,
                where=where,
                alpha=alpha,
                vector_candidates=max(vector_candidates or 50, k),
                keyword_candidates=max(keyword_candidates or 50, k),
            )

    # -- persistence ----------------------------------------------------------------------

    def save(self, path: str | os.PathLike[str]) -> None:
        """Save an engine snapshot into the directory ``path`` (created if missing)."""
        with self._lock.reading():
            self._index.save(path)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> EngineStore:
        """Load a directory written by ``save`` (or by ``Index.save``), fully validated."""
        index = Index.load(path)
        manifest = json.loads((Path(path) / "manifest.json").read_text(encoding="utf-8"))
        store = cls.__new__(cls)
        store._index = index
        store._dimension_fixed = index.dimension > 0
        store.metric = _METRIC_NAMES.get(manifest.get("metric"), "cosine")
        store.encoding = _ENCODING_NAMES.get(manifest.get("vector_encoding"), "i8")
        store._lock = ReadWriteLock()
        return store
