"""A LangChain vector store on the LanternFolio engine: ``pip install "lanternfolio[langchain]"``.

Each LangChain ``Document`` is one engine document with one chunk. Metadata the engine can hold
as it is (keys matching ``[A-Za-z_][A-Za-z0-9_]{0,63}`` with str, int, float, bool or
``TimestampMillis`` values) becomes filterable chunk metadata; everything else (nested dicts,
lists, None, other keys) travels in a reserved JSON field and comes back intact but cannot be
filtered on. Saving writes one engine snapshot, so the text, the full metadata and the vectors
are published together and atomically.
"""

from __future__ import annotations

import json
import os
import uuid
from collections.abc import Callable, Iterable, Sequence
from typing import Any

try:
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.runnables.config import run_in_executor
    from langchain_core.vectorstores import VectorStore, VectorStoreRetriever
    from langchain_core.vectorstores.utils import maximal_marginal_relevance
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        'lanternfolio.integrations.langchain needs langchain-core: pip install "lanternfolio[langchain]"'
    ) from error

from lanternfolio.integrations._engine_store import (
    ID_FIELD,
    EngineStore,
    Row,
    check_where_fields,
    is_engine_value,
    is_field_name,
)

__all__ = ["LanternFolioRetriever", "LanternFolioVectorStore"]

EXTRA_FIELD = "_lf_extra"
RESERVED_FIELDS = frozenset({ID_FIELD, EXTRA_FIELD})


# -- metadata -------------------------------------------------------------------------------


def _plain_scalar(value: Any) -> Any:
    """A numpy scalar as the Python scalar it holds (so ``np.float32(0.5)`` is filterable)."""
    item = getattr(value, "item", None)
    if type(value).__module__ == "numpy" and callable(item) and getattr(value, "ndim", None) == 0:
        return item()
    return value


def _json_value(value: Any, path: str) -> Any:
    """``value`` as plain JSON data, or a TypeError naming where it sits."""
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    if isinstance(value, (list, tuple)):
        return [_json_value(item, f"{path}[{i}]") for i, item in enumerate(value)]
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError(f"metadata at '{path}' has a non-str key {key!r}; only str keys can be stored")
            out[key] = _json_value(item, f"{path}.{key}")
        return out
    plain = _plain_scalar(value)
    if plain is not value:
        return _json_value(plain, path)
    raise TypeError(
        f"metadata value at '{path}' of type {type(value).__name__} cannot be stored: nested or non-filterable "
        "metadata is kept as JSON (str, int, float, bool, None, lists and dicts with str keys); convert it first "
        "(a datetime, for example, to an ISO string, or to TimestampMillis at the top level to make it filterable)"
    )


def encode_metadata(metadata: dict[str, Any]) -> dict[str, Any]:
    """Split LangChain metadata into filterable engine fields and a JSON payload for the rest."""
    if not isinstance(metadata, dict):
        raise TypeError(f"metadata must be a dict, not {type(metadata).__name__}")
    fields: dict[str, Any] = {}
    extra: dict[str, Any] = {}
    for key, value in metadata.items():
        if not isinstance(key, str):
            raise TypeError(f"metadata keys must be str, not {type(key).__name__} ({key!r})")
        value = _plain_scalar(value)
        if key not in RESERVED_FIELDS and is_field_name(key) and is_engine_value(value):
            fields[key] = value
        else:
            extra[key] = _json_value(value, key)
    if extra:
        fields[EXTRA_FIELD] = json.dumps(extra, ensure_ascii=False, separators=(",", ":"))
    return fields


def decode_metadata(fields: dict[str, Any]) -> dict[str, Any]:
    metadata = {key: value for key, value in fields.items() if key not in RESERVED_FIELDS}
    extra = fields.get(EXTRA_FIELD)
    if extra is not None:
        metadata.update(json.loads(extra))
    return metadata


def _document(hit: dict[str, Any]) -> Document:
    return Document(id=hit["document_id"], page_content=hit["text"], metadata=decode_metadata(hit["metadata"]))


def _no_extra_arguments(method: str, kwargs: dict[str, Any]) -> None:
    if kwargs:
        raise TypeError(f"{method}() got unexpected keyword arguments: {', '.join(sorted(kwargs))}")


def _relevance(score: float) -> float:
    """Cosine similarity in [-1, 1] to LangChain's relevance in [0, 1]."""
    return min(1.0, max(0.0, (score + 1.0) / 2.0))


# -- the store ------------------------------------------------------------------------------


class LanternFolioVectorStore(VectorStore):
    """LangChain vector store with exact vector, BM25 keyword and hybrid search, in process.

    Setup:
        .. code-block:: python

            from lanternfolio.integrations.langchain import LanternFolioVectorStore

            store = LanternFolioVectorStore(embeddings)            # any LangChain Embeddings
            store.add_documents(docs)                                # ids kept, generated when absent
            store.similarity_search("rotate keys", k=4, filter={"lang": "en"})
            store.hybrid_search("rotate keys", k=4, alpha=0.5)      # vector + BM25, fused
            store.keyword_search("rotate keys", k=4)                 # BM25 only
            store.save("my-store"); LanternFolioVectorStore.load("my-store", embeddings)

    Documents and ids:
        ``add_texts`` / ``add_documents`` upsert by id: adding an id again replaces that document.
        Ids are str of 1 to 512 UTF-8 bytes; uuid4 strings are generated for missing ids.

    Metadata and filters:
        ``filter=`` takes LanternFolio's ``where`` grammar: ``{"field": value}``, ``$eq``,
        ``$ne``, ``$in``, inclusive ``$gte`` / ``$lte`` (numbers and ``TimestampMillis``),
        ``$exists: True``, ``$and``, ``$or``. Equality is typed: ``1`` does not match ``1.0``.
        Only top-level metadata keys matching ``[A-Za-z_][A-Za-z0-9_]{0,63}`` whose values are
        str, int (64-bit), float, bool or ``TimestampMillis`` are filterable. Other metadata
        (nested dicts, lists, None, other keys, larger ints) is kept with the document as JSON and
        returned intact, but not filterable: a document matches no filter on such a value, and a
        filter naming a key that can never be a field raises ``ValueError``. Keys ``_lf_id`` and ``_lf_extra`` are used internally (a document may still carry
        them; they are then stored as JSON). Key order is not kept: filterable keys come
        back sorted, the others after them.

    Scores:
        ``similarity_search_with_score`` returns the engine's similarity (cosine or dot product,
        higher is better); ``similarity_search_with_relevance_scores`` maps it to [0, 1] with
        ``(1 + s) / 2``, exact for cosine and for unit-length embeddings under ``dot_product``;
        pass ``relevance_score_fn`` to choose another mapping. Hybrid scores are the engine's
        fused scores in [0, 1]; keyword scores are BM25 scores.

    MMR:
        ``max_marginal_relevance_search`` takes the exact top ``fetch_k`` candidates and re-embeds
        their texts with ``embed_documents`` (the engine does not hand stored vectors back), so
        each MMR query costs one embedding call of ``fetch_k`` texts.

    Persistence:
        ``save(path)`` writes an engine snapshot directory (crash-safe, checksummed, readable by
        ``lanternfolio.Index.load``); ``load(path, embedding)`` restores the same Documents.
        Deleted documents stay as tombstones until ``compact()``.

    Threads and async:
        Searches run in parallel; writes wait for running searches. The async methods are
        LangChain's executor-based defaults over these thread-safe methods.
    """

    def __init__(
        self,
        embedding: Embeddings,
        *,
        metric: str = "cosine",
        encoding: str = "i8",
        dimension: int | None = None,
        relevance_score_fn: Callable[[float], float] | None = None,
    ) -> None:
        """
        Args:
            embedding: the LangChain ``Embeddings`` that embeds documents and queries.
            metric: ``"cosine"`` (default) or ``"dot_product"``.
            encoding: how vectors are held: ``"i8"`` (default, exact search over int8 rows,
                a quarter of the memory of f32), ``"f16"``, ``"bf16"`` or ``"f32"``.
            dimension: the embedding size; by default taken from the first embedding added.
            relevance_score_fn: maps a similarity to a relevance in [0, 1].
        """
        self._embedding = embedding
        self._engine = EngineStore(dimension=dimension, metric=metric, encoding=encoding)
        self._relevance_score_fn = relevance_score_fn

    @classmethod
    def _from_engine(
        cls, engine: EngineStore, embedding: Embeddings, relevance_score_fn: Callable[[float], float] | None
    ) -> LanternFolioVectorStore:
        store = cls.__new__(cls)
        store._embedding = embedding
        store._engine = engine
        store._relevance_score_fn = relevance_score_fn
        return store

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    @property
    def engine(self) -> EngineStore:
        """The engine-side store, whose ``index`` is the underlying ``lanternfolio.Index``."""
        return self._engine

    # -- writing --------------------------------------------------------------------------

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str | None] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embed and add texts; an id already in the store is replaced. Returns the ids."""
        texts = list(texts)
        return self.add_embeddings(texts, self._embedding.embed_documents(texts) if texts else [], metadatas,
                                   ids=ids, **kwargs)

    def add_embeddings(
        self,
        texts: Sequence[str],
        embeddings: Sequence[Sequence[float]],
        metadatas: Sequence[dict[str, Any]] | None = None,
        *,
        ids: Sequence[str | None] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Add texts with embeddings computed elsewhere; as ``add_texts`` otherwise."""
        _no_extra_arguments("add_texts", kwargs)
        count = len(texts)
        for name, values in (("embeddings", embeddings), ("metadatas", metadatas), ("ids", ids)):
            if values is not None and len(values) != count:
                raise ValueError(f"got {count} texts but {len(values)} {name}")
        ids = [i if i is not None else str(uuid.uuid4()) for i in (ids or [None] * count)]
        rows = []
        for position, (document_id, text, vector) in enumerate(zip(ids, texts, embeddings)):
            if not isinstance(text, str):
                raise TypeError(f"texts must be str, not {type(text).__name__}")
            fields = encode_metadata(metadatas[position] if metadatas is not None else {})
            fields[ID_FIELD] = document_id
            rows.append(Row(document_id, text, [float(x) for x in vector], fields))
        self._engine.upsert(rows)
        return ids

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool | None:
        """Delete documents by id (unknown ids are ignored); ``ids=None`` deletes everything."""
        _no_extra_arguments("delete", kwargs)
        if ids is None:
            self._engine.clear()
        else:
            self._engine.delete(ids)
        return True

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The documents with these ids, in the order asked; missing ids are skipped."""
        return [_document(hit) for hit in self._engine.get(ids)]

    def compact(self) -> dict[str, int]:
        """Drop deleted and replaced documents' tombstones; returns the engine's report."""
        return self._engine.compact()

    # -- vector search --------------------------------------------------------------------

    def _where(self, filter: dict[str, Any] | None) -> dict[str, Any] | None:
        if filter is not None:
            check_where_fields(filter, RESERVED_FIELDS)
        return filter

    def similarity_search(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter, **kwargs)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """Documents with their similarity (cosine or dot product; higher is more similar)."""
        _no_extra_arguments("similarity_search_with_score", kwargs)
        return self.similarity_search_with_score_by_vector(self._embedding.embed_query(query), k, filter)

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        _no_extra_arguments("similarity_search_by_vector", kwargs)
        return [doc for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter)]

    def similarity_search_with_score_by_vector(
        self, embedding: Sequence[float], k: int = 4, filter: dict[str, Any] | None = None
    ) -> list[tuple[Document, float]]:
        hits = self._engine.search(list(embedding), k, self._where(filter))
        return [(_document(hit), hit["score"]) for hit in hits]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        return self._relevance_score_fn or _relevance

    def max_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        _no_extra_arguments("max_marginal_relevance_search", kwargs)
        return self.max_marginal_relevance_search_by_vector(
            self._embedding.embed_query(query), k, fetch_k, lambda_mult, filter
        )

    def max_marginal_relevance_search_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        """MMR over the exact top ``fetch_k`` candidates, whose texts are re-embedded."""
        _no_extra_arguments("max_marginal_relevance_search_by_vector", kwargs)
        import numpy as np

        hits = self._engine.search(list(embedding), max(fetch_k, k), self._where(filter))
        if not hits:
            return []
        vectors = self._embedding.embed_documents([hit["text"] for hit in hits])
        chosen = maximal_marginal_relevance(np.asarray(embedding, dtype=np.float32), vectors, lambda_mult, k)
        return [_document(hits[i]) for i in chosen]

    # -- keyword and hybrid search --------------------------------------------------------

    def keyword_search(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        """BM25 keyword search over the document texts; no embedding call."""
        return [doc for doc, _ in self.keyword_search_with_score(query, k, filter, **kwargs)]

    def keyword_search_with_score(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """Documents with their BM25 scores, best first."""
        _no_extra_arguments("keyword_search", kwargs)
        hits = self._engine.keyword_search(query, k, self._where(filter))
        return [(_document(hit), hit["score"]) for hit in hits]

    def hybrid_search(
        self,
        query: str,
        k: int = 4,
        filter: dict[str, Any] | None = None,
        *,
        alpha: float = 0.6,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        """Vector and BM25 search fused: ``alpha`` weighs the vector side (1 = vector only,
        0 = keyword only). Each side contributes its best ``*_candidates`` (default 50, at least
        ``k``), min-max normalised."""
        return [
            doc
            for doc, _ in self.hybrid_search_with_score(
                query, k, filter, alpha=alpha, vector_candidates=vector_candidates,
                keyword_candidates=keyword_candidates, **kwargs,
            )
        ]

    def hybrid_search_with_score(
        self,
        query: str,
        k: int = 4,
        filter: dict[str, Any] | None = None,
        *,
        alpha: float = 0.6,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        """Documents with their fused scores in [0, 1], best first."""
        _no_extra_arguments("hybrid_search", kwargs)
        where = self._where(filter)
        # With alpha 0 the engine runs only the keyword side, so the query is not embedded.
        embedding = self._embedding.embed_query(query) if alpha != 0 else []
        hits = self._engine.hybrid_search(
            query, embedding, k, where, alpha=alpha,
            vector_candidates=vector_candidates, keyword_candidates=keyword_candidates,
        )
        return [(_document(hit), hit["score"]) for hit in hits]

    async def akeyword_search(self, query: str, k: int = 4, filter: dict[str, Any] | None = None,
                              **kwargs: Any) -> list[Document]:
        return await run_in_executor(None, self.keyword_search, query, k, filter, **kwargs)

    async def ahybrid_search(self, query: str, k: int = 4, filter: dict[str, Any] | None = None,
                             **kwargs: Any) -> list[Document]:
        return await run_in_executor(None, self.hybrid_search, query, k, filter, **kwargs)

    def search(self, query: str, search_type: str, **kwargs: Any) -> list[Document]:
        """As ``VectorStore.search``, with the search types ``"hybrid"`` and ``"keyword"`` too."""
        if search_type == "hybrid":
            return self.hybrid_search(query, **kwargs)
        if search_type == "keyword":
            return self.keyword_search(query, **kwargs)
        return super().search(query, search_type, **kwargs)

    async def asearch(self, query: str, search_type: str, **kwargs: Any) -> list[Document]:
        if search_type in ("hybrid", "keyword"):
            return await run_in_executor(None, self.search, query, search_type, **kwargs)
        return await super().asearch(query, search_type, **kwargs)

    def as_retriever(self, **kwargs: Any) -> LanternFolioRetriever:
        """A retriever whose ``search_type`` may also be ``"hybrid"`` (with ``alpha`` in
        ``search_kwargs``) or ``"keyword"``."""
        tags = kwargs.pop("tags", None) or [*self._get_retriever_tags()]
        return LanternFolioRetriever(vectorstore=self, tags=tags, **kwargs)

    # -- construction and persistence -----------------------------------------------------

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        metric: str = "cosine",
        encoding: str = "i8",
        dimension: int | None = None,
        relevance_score_fn: Callable[[float], float] | None = None,
        **kwargs: Any,
    ) -> LanternFolioVectorStore:
        store = cls(embedding, metric=metric, encoding=encoding, dimension=dimension,
                    relevance_score_fn=relevance_score_fn)
        store.add_texts(texts, metadatas, ids=ids, **kwargs)
        return store

    def save(self, path: str | os.PathLike[str]) -> None:
        """Save the store into the directory ``path`` as one engine snapshot.

        The snapshot is published atomically (a crash leaves the previous save loadable) and
        holds the vectors, texts, ids and full metadata.
        """
        self._engine.save(path)

    @classmethod
    def load(
        cls,
        path: str | os.PathLike[str],
        embedding: Embeddings,
        *,
        relevance_score_fn: Callable[[float], float] | None = None,
    ) -> LanternFolioVectorStore:
        """Load a store saved with ``save``; ``embedding`` must be the model it was built with."""
        return cls._from_engine(EngineStore.load(path), embedding, relevance_score_fn)


class LanternFolioRetriever(VectorStoreRetriever):
    """``VectorStoreRetriever`` that also accepts ``search_type="hybrid"`` and ``"keyword"``."""

    allowed_search_types = ("similarity", "similarity_score_threshold", "mmr", "hybrid", "keyword")

    def _get_relevant_documents(self, query: str, *, run_manager: Any, **kwargs: Any) -> list[Document]:
        if self.search_type in ("hybrid", "keyword"):
            return self.vectorstore.search(query, self.search_type, **(self.search_kwargs | kwargs))
        return super()._get_relevant_documents(query, run_manager=run_manager, **kwargs)

    async def _aget_relevant_documents(self, query: str, *, run_manager: Any, **kwargs: Any) -> list[Document]:
        if self.search_type in ("hybrid", "keyword"):
            return await self.vectorstore.asearch(query, self.search_type, **(self.search_kwargs | kwargs))
        return await super()._aget_relevant_documents(query, run_manager=run_manager, **kwargs)
