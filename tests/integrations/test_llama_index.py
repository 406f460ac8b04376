"""The LlamaIndex vector store, exercised through VectorStoreIndex and its retrievers."""

import pytest
from llama_index.core import StorageContext, VectorStoreIndex, load_index_from_storage
from llama_index.core.base.embeddings.base import BaseEmbedding
from llama_index.core.schema import NodeRelationship, RelatedNodeInfo, TextNode
from llama_index.core.vector_stores.types import (
    FilterCondition,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
)

from lanternfolio import Index
from lanternfolio.integrations.llama_index import LanternFolioVectorStore, metadata_filters_to_where

from .conftest import word_vector


class WordEmbedding(BaseEmbedding):
    def _get_query_embedding(self, query):
        return word_vector(query)

    def _get_text_embedding(self, text):
        return word_vector(text)

    async def _aget_query_embedding(self, query):
        return word_vector(query)


# id: (ref doc, text, metadata)
CORPUS = {
    "n1": ("doc-a", "comets are icy bodies orbiting the sun", {"year": 2020, "lang": "en", "score": 1.5}),
    "n2": ("doc-a", "asteroids are rocky bodies in the belt", {"year": 2021, "lang": "en", "score": 2.0}),
    "n3": ("doc-b", "les comètes sont des corps glacés", {"year": 2022, "lang": "fr", "score": 3.0}),
    "n4": ("doc-c", "rotate the signing keys every ninety days", {"year": 2021.0, "lang": "en",
                                                                   "tags": ["ops", "keys"], "owner": {"team": "sec"},
                                                                   "bad key": 1, "note": None}),
}


def make_nodes(corpus=CORPUS):
    nodes = []
    for node_id, (ref_doc, text, metadata) in corpus.items():
        node = TextNode(id_=node_id, text=text, metadata=dict(metadata))
        node.relationships[NodeRelationship.SOURCE] = RelatedNodeInfo(node_id=ref_doc)
        nodes.append(node)
    return nodes


@pytest.fixture
def embed_model():
    return WordEmbedding()


@pytest.fixture
def store():
    return LanternFolioVectorStore()


@pytest.fixture
def index(store, embed_model):
    context = StorageContext.from_defaults(vector_store=store)
    return VectorStoreIndex(make_nodes(), storage_context=context, embed_model=embed_model)


def retrieved_ids(index, query, **kwargs):
    return [hit.node.node_id for hit in index.as_retriever(**kwargs).retrieve(query)]


def test_vector_retrieval_returns_whole_nodes(index):
    hits = index.as_retriever(similarity_top_k=2).retrieve("rotate the signing keys")
    assert hits[0].node.node_id == "n4"
    node = hits[0].node
    assert node.text == CORPUS["n4"][1]
    # Nested, None and unfilterable metadata come back intact with the node.
    assert node.metadata == CORPUS["n4"][2]
    assert node.ref_doc_id == "doc-c"
    assert 1.0 >= hits[0].score > hits[1].score


def test_sparse_mode_is_bm25_and_needs_no_embedding(index, store):
    assert retrieved_ids(index, "rocky belt", vector_store_query_mode="sparse", similarity_top_k=3) == ["n2"]
    result = store.query(VectorStoreQuery(query_str="icy comets", mode="text_search", similarity_top_k=5))
    assert result.ids == ["n1"]


def test_hybrid_mode_alpha_spans_keyword_to_vector(index, store, embed_model):
    query = "icy comets bodies"
    keyword = store.query(VectorStoreQuery(query_str=query, mode="sparse", similarity_top_k=4)).ids
    vector = store.query(VectorStoreQuery(query_embedding=embed_model.get_query_embedding(query),
                                          similarity_top_k=4)).ids
    assert retrieved_ids(index, query, vector_store_query_mode="hybrid", alpha=0.0, similarity_top_k=4) == keyword
    assert retrieved_ids(index, query, vector_store_query_mode="hybrid", alpha=1.0, similarity_top_k=4) == vector
    fused = index.as_retriever(vector_store_query_mode="hybrid", alpha=0.5, similarity_top_k=4).retrieve(query)
    assert fused[0].node.node_id == "n1"
    assert all(0.0 <= hit.score <= 1.0 for hit in fused)


def f(key, value, operator="=="):
    return MetadataFilter(key=key, value=value, operator=operator)


@pytest.mark.parametrize(
    ("filters", "expected"),
    [
        (MetadataFilters(filters=[f("lang", "en")]), {"n1", "n2", "n4"}),
        (MetadataFilters(filters=[f("lang", "en", "!=")]), {"n3"}),
        (MetadataFilters(filters=[f("year", 2021, ">")]), {"n3"}),  # 2021.0 is not > 2021
        (MetadataFilters(filters=[f("year", 2021, ">=")]), {"n2", "n3", "n4"}),
        (MetadataFilters(filters=[f("year", 2021.0, "<")]), {"n1"}),
        (MetadataFilters(filters=[f("score", 2, "<=")]), {"n1", "n2"}),
        (MetadataFilters(filters=[f("lang", ["fr", "de"], "in")]), {"n3"}),
        (MetadataFilters(filters=[f("year", [2020, 2022], "nin")]), {"n2", "n4"}),
        (MetadataFilters(filters=[f("year", 2020), f("lang", "fr")], condition="or"), {"n1", "n3"}),
        (MetadataFilters(filters=[f("lang", "en"), MetadataFilters(filters=[f("year", 2020), f("score", 2.0)],
                                                                    condition="or")]), {"n1", "n2"}),
        (MetadataFilters(filters=[f("doc_id", "doc-a")]), {"n1", "n2"}),
    ],
)
def test_metadata_filters(index, filters, expected):
    assert set(retrieved_ids(index, "bodies", similarity_top_k=10, filters=filters)) == expected
    assert set(retrieved_ids(index, "bodies keys", similarity_top_k=10, filters=filters,
                             vector_store_query_mode="hybrid")) <= expected


@pytest.mark.parametrize(
    ("filters", "message"),
    [
        (MetadataFilters(filters=[f("tags", "ops", "contains")]), "operator 'contains' is not supported"),
        (MetadataFilters(filters=[f("lang", "en", "text_match")]), "operator 'text_match' is not supported"),
        (MetadataFilters(filters=[f("lang", "en")], condition=FilterCondition.NOT), "condition 'not'"),
        (MetadataFilters(filters=[f("lang", "en", ">")]), "compare numbers only"),
        (MetadataFilters(filters=[f("bad key", 1)]), "'bad key' is not filterable"),
        (MetadataFilters(filters=[f("_node_content", "x")]), "'_node_content' is not filterable"),
    ],
)
def test_unsupported_filters_are_clear_errors(filters, message):
    with pytest.raises(ValueError, match=message):
        metadata_filters_to_where(filters)


def test_delete_by_ref_doc_and_upsert_by_node_id(index, store, embed_model):
    index.delete_ref_doc("doc-a")
    assert set(retrieved_ids(index, "asteroids comets bodies", similarity_top_k=10)) == {"n3", "n4"}
    replacement = make_nodes({"n3": ("doc-b", "comets replaced text", {"year": 2030, "lang": "fr"})})
    index.insert_nodes(replacement)
    assert store.engine.count() == 2
    assert store.get_nodes(["n3"])[0].text == "comets replaced text"


def test_get_and_delete_nodes(index, store):
    assert [n.node_id for n in store.get_nodes(["n4", "missing", "n1"])] == ["n4", "n1"]
    english = MetadataFilters(filters=[f("lang", "en")])
    assert {n.node_id for n in store.get_nodes(filters=english)} == {"n1", "n2", "n4"}
    store.delete_nodes(filters=MetadataFilters(filters=[f("year", 2021, ">=")]), node_ids=["n1", "n2", "n3"])
    assert {n.node_id for n in store.get_nodes()} == {"n1", "n4"}
    store.delete_nodes(["n1"])
    assert [n.node_id for n in store.get_nodes()] == ["n4"]
    with pytest.raises(ValueError, match="clear"):
        store.delete_nodes()
    store.clear()
    assert store.get_nodes() == [] and store.engine.count() == 0


def test_persist_and_reload_through_storage_context(index, store, embed_model, tmp_path):
    expected = index.as_retriever(vector_store_query_mode="hybrid", similarity_top_k=4).retrieve("comets keys")
    index.storage_context.persist(persist_dir=str(tmp_path))
    Index.validate(tmp_path / "default__vector_store.json")  # an ordinary engine snapshot

    loaded = LanternFolioVectorStore.from_persist_dir(str(tmp_path))
    context = StorageContext.from_defaults(vector_store=loaded, persist_dir=str(tmp_path))
    reloaded = load_index_from_storage(context, embed_model=embed_model)
    again = reloaded.as_retriever(vector_store_query_mode="hybrid", similarity_top_k=4).retrieve("comets keys")
    assert [(h.node.node_id, h.node.text, h.node.metadata, h.score) for h in again] == [
        (h.node.node_id, h.node.text, h.node.metadata, h.score) for h in expected
    ]
    # The reloaded store keeps working: deletes and adds go on from the saved state.
    reloaded.delete_ref_doc("doc-c")
    assert {n.node_id for n in loaded.get_nodes()} == {"n1", "n2", "n3"}


async def test_async_retrieval_and_insert(index, store):
    hits = await index.as_retriever(similarity_top_k=1).aretrieve("rotate signing keys")
    assert hits[0].node.node_id == "n4"
    await index.ainsert_nodes(make_nodes({"n5": ("doc-d", "keys rotate nightly", {"lang": "en"})}))
    assert store.engine.count() == 5


def test_query_mode_errors(store):
    with pytest.raises(ValueError, match="'mmr' is not supported"):
        store.query(VectorStoreQuery(query_embedding=[1.0], mode="mmr"))
    with pytest.raises(ValueError, match="needs query_str"):
        store.query(VectorStoreQuery(query_embedding=[1.0], mode="hybrid"))
