"""A LlamaIndex vector store on the LanternFolio engine: ``pip install "lanternfolio[llama-index]"``.

Each node is one engine document with one chunk: the chunk text is the node's text (indexed for
BM25), and the chunk metadata holds the node's filterable metadata plus LlamaIndex's own
serialised node (``_node_content``), so the store keeps text (``stores_text=True``) and a query
returns whole nodes without a docstore.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

try:
    import fsspec
    from llama_index.core.bridge.pydantic import PrivateAttr
    from llama_index.core.schema import BaseNode, MetadataMode
    from llama_index.core.vector_stores.types import (
        BasePydanticVectorStore,
        FilterCondition,
        FilterOperator,
        MetadataFilter,
        MetadataFilters,
        VectorStoreQuery,
        VectorStoreQueryMode,
        VectorStoreQueryResult,
    )
    from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        'lanternfolio.integrations.llama_index needs llama-index-core: pip install "lanternfolio[llama-index]"'
    ) from error

from lanternfolio.integrations._engine_store import (
    FIELD_NAME_PATTERN,
    ID_FIELD,
    EngineStore,
    Row,
    is_engine_value,
    is_field_name,
)

__all__ = ["LanternFolioVectorStore", "metadata_filters_to_where"]

REF_DOC_FIELD = "ref_doc_id"
# node_to_metadata_dict writes the ref doc id under three names; one is kept and the other two
# are accepted in filters as its aliases.
_REF_DOC_ALIASES = frozenset({"doc_id", "document_id"})
_RESERVED_FIELDS = frozenset({ID_FIELD, "_node_content", "_node_type"})
_DEFAULT_PERSIST_DIR = "./storage"
_PERSIST_NAME = "vector_store.json"  # the file name LlamaIndex's StorageContext.persist uses


# -- filters --------------------------------------------------------------------------------


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _numeric_aliases(value: int | float) -> list[int | float]:
    """The values equal to ``value`` in each numeric type (equality in filters is typed)."""
    aliases: list[int | float] = [value]
    if isinstance(value, int) and float(value) == value:
        aliases.append(float(value))
    elif isinstance(value, float) and value.is_integer():
        aliases.append(int(value))
    return aliases


def _filter_to_where(item: MetadataFilter) -> dict[str, Any]:
    key = REF_DOC_FIELD if item.key in _REF_DOC_ALIASES else item.key
    if key in _RESERVED_FIELDS or not is_field_name(key):
        raise ValueError(
            f"metadata filter key '{item.key}' is not filterable: only metadata keys matching "
            f"{FIELD_NAME_PATTERN} with str, int, float or bool values are indexed"
        )
    operator, value = FilterOperator(item.operator), item.value
    if operator in (FilterOperator.IN, FilterOperator.NIN):
        values = list(value) if isinstance(value, list) else [value]
        if operator is FilterOperator.IN:
            return {key: {"$in": values}}
        return {"$and": [{key: {"$ne": v}} for v in values]}
    if value is None or isinstance(value, list):
        raise ValueError(f"metadata filter '{item.key}' {operator.value} needs a single str or number value")
    if operator is FilterOperator.EQ:
        return {key: value}
    if operator is FilterOperator.NE:
        return {key: {"$ne": value}}
    if operator in (FilterOperator.GT, FilterOperator.GTE, FilterOperator.LT, FilterOperator.LTE):
        if not _is_number(value):
            raise ValueError(
                f"metadata filter '{item.key}' {operator.value} {value!r}: LanternFolio range filters "
                "compare numbers only; store the value as a number (or a TimestampMillis) to range over it"
            )
        bound = "$gte" if operator in (FilterOperator.GT, FilterOperator.GTE) else "$lte"
        if operator in (FilterOperator.GTE, FilterOperator.LTE):
            return {key: {bound: value}}
        # A strict bound is the inclusive one minus every value numerically equal to it.
        return {"$and": [{key: {bound: value}}, *({key: {"$ne": v}} for v in _numeric_aliases(value))]}
    raise ValueError(
        f"metadata filter operator '{operator.value}' is not supported by LanternFolio; use one of "
        "==, !=, >, >=, <, <=, in, nin (combined with and / or)"
    )


def metadata_filters_to_where(filters: MetadataFilters | None) -> dict[str, Any] | None:
    """Translate LlamaIndex ``MetadataFilters`` into a LanternFolio ``where`` filter.

    Supported: ``==``, ``!=``, ``>``, ``>=``, ``<``, ``<=`` (numbers), ``in``, ``nin``, nested
    filters, and the ``and`` / ``or`` conditions. Anything else raises ``ValueError``. Equality
    is typed as in LanternFolio: ``1`` does not equal ``1.0``. Returns None for no filter.
    """
    if filters is None or not filters.filters:
        return None
    parts = []
    for item in filters.filters:
        if isinstance(item, MetadataFilters):
            nested = metadata_filters_to_where(item)
            if nested is not None:
                parts.append(nested)
        else:
            parts.append(_filter_to_where(item))
    if not parts:
        return None
    condition = FilterCondition(filters.condition or FilterCondition.AND)
    if condition is FilterCondition.AND:
        return parts[0] if len(parts) == 1 else {"$and": parts}
    if condition is FilterCondition.OR:
        return parts[0] if len(parts) == 1 else {"$or": parts}
    raise ValueError(
        f"metadata filter condition '{condition.value}' is not supported by LanternFolio; use 'and' or 'or' "
        "(negate single conditions with != or nin)"
    )


def _combine(*wheres: dict[str, Any] | None) -> dict[str, Any] | None:
    parts = [w for w in wheres if w is not None]
    if not parts:
        return None
    return parts[0] if len(parts) == 1 else {"$and": parts}


# -- the store ------------------------------------------------------------------------------


class LanternFolioVectorStore(BasePydanticVectorStore):
    """LlamaIndex vector store with exact vector, BM25 keyword and hybrid search, in process.

    .. code-block:: python

        from llama_index.core import StorageContext, VectorStoreIndex
        from lanternfolio.integrations.llama_index import LanternFolioVectorStore

        store = LanternFolioVectorStore()
        index = VectorStoreIndex(nodes, storage_context=StorageContext.from_defaults(vector_store=store),
                                 embed_model=embed_model)
        index.as_retriever(vector_store_query_mode="hybrid", alpha=0.5, similarity_top_k=5).retrieve("...")

    Query modes: ``default`` (exact vector search), ``sparse`` / ``text_search`` (BM25 over the
    node texts; no embedding needed) and ``hybrid`` (both fused; ``alpha`` weighs the vector side,
    1 = vector only, 0 = keyword only, default 0.6). ``filters`` accepts ``==``, ``!=``, ``>``,
    ``>=``, ``<``, ``<=`` (numbers), ``in``, ``nin`` under ``and`` / ``or``; other operators
    raise ``ValueError``. Only top-level metadata keys matching ``[A-Za-z_][A-Za-z0-9_]{0,63}``
    with str, int, float or bool values are filterable; the whole node, nested metadata
    included, is returned intact.

    Persistence: ``persist(path)`` (also called by ``StorageContext.persist``) writes an engine
    snapshot directory at ``path``; ``from_persist_path(path)`` or ``from_persist_dir(dir)``
    load it. Pass the loaded store to ``StorageContext.from_defaults(vector_store=...)``.
    """

    stores_text: bool = True
    flat_metadata: bool = False
    metric: str = "cosine"
    encoding: str = "i8"
    default_alpha: float = 0.6

    _engine: EngineStore = PrivateAttr()

    def __init__(
        self,
        *,
        metric: str = "cosine",
        encoding: str = "i8",
        dimension: int | None = None,
        default_alpha: float = 0.6,
        **kwargs: Any,
    ) -> None:
        """
        Args:
            metric: ``"cosine"`` (default) or ``"dot_product"``.
            encoding: ``"i8"`` (default), ``"f16"``, ``"bf16"`` or ``"f32"`` vector rows.
            dimension: the embedding size; by default taken from the first node added.
            default_alpha: hybrid weight used when a query gives no ``alpha``.
        """
        super().__init__(metric=metric, encoding=encoding, default_alpha=default_alpha, **kwargs)
        self._engine = EngineStore(dimension=dimension, metric=metric, encoding=encoding)

    @classmethod
    def class_name(cls) -> str:
        return "LanternFolioVectorStore"

    @property
    def client(self) -> Any:
        """The underlying ``lanternfolio.Index``."""
        return self._engine.index

    @property
    def engine(self) -> EngineStore:
        return self._engine

    # -- writing --------------------------------------------------------------------------

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> list[str]:
        """Add nodes (with embeddings); a node id already stored is replaced."""
        rows = []
        for node in nodes:
            metadata = node_to_metadata_dict(node, remove_text=True, flat_metadata=self.flat_metadata)
            fields = {
                key: value
                for key, value in metadata.items()
                if key not in _REF_DOC_ALIASES and is_field_name(key) and is_engine_value(value)
            }
            fields[ID_FIELD] = node.node_id
            rows.append(
                Row(node.node_id, node.get_content(metadata_mode=MetadataMode.NONE), node.get_embedding(), fields)
            )
        self._engine.upsert(rows)
        return [row.id for row in rows]

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Delete every node of the source document ``ref_doc_id``."""
        self._engine.delete_matching({REF_DOC_FIELD: ref_doc_id})

    def delete_nodes(
        self,
        node_ids: list[str] | None = None,
        filters: MetadataFilters | None = None,
        **delete_kwargs: Any,
    ) -> None:
        """Delete nodes by id, by filter, or by both (nodes matching both)."""
        where = metadata_filters_to_where(filters)
        if node_ids is None and where is None:
            raise ValueError("delete_nodes needs node_ids or filters; use clear() to delete every node")
        if where is None:
            self._engine.delete(node_ids or [])
        else:
            by_id = {ID_FIELD: {"$in": list(node_ids)}} if node_ids is not None else None
            self._engine.delete_matching(_combine(where, by_id))

    def clear(self) -> None:
        self._engine.clear()

    # -- reading --------------------------------------------------------------------------

    def get_nodes(
        self, node_ids: list[str] | None = None, filters: MetadataFilters | None = None
    ) -> list[BaseNode]:
        """Nodes by id (in the order asked), by filter, or all of them."""
        where = metadata_filters_to_where(filters)
        if node_ids is not None and where is None:
            hits = self._engine.get(node_ids)
        else:
            hits = self._engine.matching(
                _combine(where, {ID_FIELD: {"$in": list(node_ids)}} if node_ids is not None else None)
            )
        return [metadata_dict_to_node(hit["metadata"], text=hit["text"]) for hit in hits]

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        where = _combine(
            metadata_filters_to_where(query.filters),
            {REF_DOC_FIELD: {"$in": list(query.doc_ids)}} if query.doc_ids else None,
            {ID_FIELD: {"$in": list(query.node_ids)}} if query.node_ids else None,
        )
        mode = VectorStoreQueryMode(query.mode)
        if mode is VectorStoreQueryMode.DEFAULT:
            if query.query_embedding is None:
                raise ValueError("the default query mode needs query_embedding")
            hits = self._engine.search(query.query_embedding, query.similarity_top_k, where)
        elif mode in (VectorStoreQueryMode.SPARSE, VectorStoreQueryMode.TEXT_SEARCH):
            if query.query_str is None:
                raise ValueError(f"the {mode.value} query mode needs query_str")
            hits = self._engine.keyword_search(query.query_str, query.sparse_top_k or query.similarity_top_k, where)
        elif mode is VectorStoreQueryMode.HYBRID:
            alpha = self.default_alpha if query.alpha is None else query.alpha
            if query.query_str is None:
                raise ValueError("the hybrid query mode needs query_str")
            if query.query_embedding is None and alpha != 0:
                raise ValueError("the hybrid query mode needs query_embedding unless alpha is 0")
            limit = query.hybrid_top_k or query.similarity_top_k
            hits = self._engine.hybrid_search(
                query.query_str,
                query.query_embedding or [],
                limit,
                where,
                alpha=alpha,
                vector_candidates=query.similarity_top_k if query.hybrid_top_k else None,
                keyword_candidates=query.sparse_top_k,
            )
        else:
            raise ValueError(
                f"query mode '{mode.value}' is not supported by LanternFolioVectorStore; "
                "use 'default', 'sparse', 'text_search' or 'hybrid'"
            )
        return VectorStoreQueryResult(
            nodes=[metadata_dict_to_node(hit["metadata"], text=hit["text"]) for hit in hits],
            similarities=[hit["score"] for hit in hits],
            ids=[hit["document_id"] for hit in hits],
        )

    # -- persistence ----------------------------------------------------------------------

    @staticmethod
    def _local_path(path: str, fs: fsspec.AbstractFileSystem | None) -> str:
        if fs is not None and "file" not in (fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)):
            raise NotImplementedError("LanternFolioVectorStore persists to the local file system only")
        return os.fspath(path)

    def persist(self, persist_path: str, fs: fsspec.AbstractFileSystem | None = None) -> None:
        """Save an engine snapshot directory at ``persist_path`` (crash-safe, checksummed)."""
        self._engine.save(self._local_path(persist_path, fs))

    @classmethod
    def from_persist_path(
        cls, persist_path: str, fs: fsspec.AbstractFileSystem | None = None, *, default_alpha: float = 0.6
    ) -> LanternFolioVectorStore:
        """Load a store written by ``persist``."""
        engine = EngineStore.load(cls._local_path(persist_path, fs))
        store = cls(metric=engine.metric, encoding=engine.encoding, default_alpha=default_alpha)
        store._engine = engine
        return store

    @classmethod
    def from_persist_dir(
        cls,
        persist_dir: str = _DEFAULT_PERSIST_DIR,
        namespace: str = "default",
        fs: fsspec.AbstractFileSystem | None = None,
    ) -> LanternFolioVectorStore:
        """Load the store ``StorageContext.persist(persist_dir)`` wrote for ``namespace``."""
        return cls.from_persist_path(os.path.join(persist_dir, f"{namespace}__{_PERSIST_NAME}"), fs)
