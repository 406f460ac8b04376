"""Behaviour of the LangChain store beyond LangChain's standard suite: metadata kept intact,
filters, hybrid and keyword search, MMR, relevance scores, persistence and threads."""

import math
import subprocess
import sys
import threading
from datetime import datetime

import numpy as np
import pytest
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings

from lanternfolio import DimensionMismatchError, Index, TimestampMillis
from lanternfolio.integrations.langchain import LanternFolioVectorStore

from .conftest import word_vector


class WordEmbeddings(Embeddings):
    """Bag-of-words vectors (see conftest), counting how many texts each call embeds."""

    def __init__(self):
        self.documents_embedded = 0
        self.queries_embedded = 0

    def embed_documents(self, texts):
        self.documents_embedded += len(texts)
        return [word_vector(t) for t in texts]

    def embed_query(self, text):
        self.queries_embedded += 1
        return word_vector(text)


DOCS = [
    Document(id="comet", page_content="comets are icy bodies orbiting the sun",
             metadata={"topic": "space", "year": 2020}),
    Document(id="asteroid", page_content="asteroids are rocky bodies in the belt",
             metadata={"topic": "space", "year": 2021}),
    Document(id="keys", page_content="rotate the signing keys every ninety days",
             metadata={"topic": "ops", "year": 2022}),
    Document(id="part", page_content="order spare part XJ900 for the pump", metadata={"topic": "ops", "year": 2023}),
]


@pytest.fixture
def embeddings():
    return WordEmbeddings()


@pytest.fixture
def store(embeddings):
    store = LanternFolioVectorStore(embeddings)
    store.add_documents(DOCS)
    return store


def ids(documents):
    return [d.id for d in (d[0] if isinstance(d, tuple) else d for d in documents)]


RICH_METADATA = {
    "plain": "text",
    "count": 3,
    "ratio": 0.25,
    "flag": False,
    "when": TimestampMillis(1_700_000_000_000),
    "nested": {"a": [1, {"b": None}], "c": "ü"},
    "tags": ["x", "y"],
    "none": None,
    "bad key": 1,
    "x" * 65: "long key",
    "huge": 2**70,
    "_lf_id": "user value under a reserved name",
    "_lf_extra": {"also": "user data"},
    "empty": {},
}


def test_metadata_comes_back_intact_from_every_path(embeddings, tmp_path):
    store = LanternFolioVectorStore(embeddings)
    store.add_texts(["alpha beta"], [RICH_METADATA], ids=["rich"])
    from_search = store.similarity_search("alpha beta", k=1)[0]
    from_get = store.get_by_ids(["rich"])[0]
    store.save(tmp_path / "s")
    from_load = LanternFolioVectorStore.load(tmp_path / "s", embeddings).get_by_ids(["rich"])[0]
    for document in (from_search, from_get, from_load):
        assert document.metadata == RICH_METADATA
        assert document.page_content == "alpha beta" and document.id == "rich"
        assert type(document.metadata["count"]) is int and type(document.metadata["flag"]) is bool
        assert isinstance(document.metadata["when"], TimestampMillis)


def test_non_finite_floats_survive_and_numpy_scalars_become_python_values(embeddings):
    store = LanternFolioVectorStore(embeddings)
    store.add_texts(["a"], [{"top": float("nan"), "deep": {"v": float("-inf"), "n": np.int64(7)},
                             "score": np.float32(0.5), "count": np.int64(3)}])
    metadata = store.similarity_search("a", k=1)[0].metadata
    assert math.isnan(metadata["top"]) and metadata["deep"] == {"v": float("-inf"), "n": 7}
    assert metadata["score"] == 0.5 and type(metadata["count"]) is int
    assert len(store.similarity_search("a", filter={"count": 3, "score": {"$gte": 0.5}})) == 1


@pytest.mark.parametrize(
    ("metadata", "message"),
    [
        ({"nested": {"when": datetime(2024, 1, 1)}}, r"'nested\.when' of type datetime"),
        ({"nested": {1: "int key"}}, "non-str key 1"),
        ({"items": [object()]}, r"'items\[0\]' of type object"),
        ({1: "x"}, "metadata keys must be str"),
    ],
)
def test_unstorable_metadata_is_refused_before_any_change(store, metadata, message):
    with pytest.raises(TypeError, match=message):
        store.add_texts(["new", "other"], [{"ok": 1}, metadata], ids=["new", "other"])
    assert store.get_by_ids(["new", "other"]) == []


def test_filters_use_the_where_grammar(store):
    assert set(ids(store.similarity_search("bodies", k=10, filter={"topic": "space"}))) == {"comet", "asteroid"}
    assert set(ids(store.similarity_search("x", k=10, filter={"year": {"$gte": 2021, "$lte": 2022}}))) == {
        "asteroid", "keys"}
    assert set(ids(store.similarity_search("x", k=10, filter={"$or": [{"year": 2020}, {"topic": {"$in": ["ops"]}}]}))) \
        == {"comet", "keys", "part"}
    assert set(ids(store.keyword_search("bodies", k=10, filter={"year": {"$ne": 2020}}))) == {"asteroid"}
    # Typed equality: an int filter does not match a float value.
    assert store.similarity_search("x", k=10, filter={"year": 2020.0}) == []


@pytest.mark.parametrize("field", ["bad key", "_lf_extra", "$gt"])
def test_filters_on_unindexable_keys_are_errors(store, field):
    with pytest.raises(ValueError, match="filter field"):
        store.similarity_search("x", filter={"$and": [{"topic": "ops"}, {field: 1}]})


def test_relevance_scores_are_in_unit_range(store):
    scored = store.similarity_search_with_relevance_scores("rocky asteroids belt", k=4)
    assert scored[0][0].id == "asteroid"
    assert all(0.0 <= score <= 1.0 for _, score in scored)
    assert [s for _, s in scored] == sorted((s for _, s in scored), reverse=True)
    raw = dict((d.id, s) for d, s in store.similarity_search_with_score("rocky asteroids belt", k=4))
    assert scored[0][1] == pytest.approx((1 + raw["asteroid"]) / 2)
    high = store.similarity_search_with_relevance_scores("rocky asteroids belt", k=4, score_threshold=0.75)
    assert ids(high) == ["asteroid"]


def test_keyword_search_needs_no_embedding_and_finds_exact_terms(store, embeddings):
    before = embeddings.queries_embedded
    hits = store.keyword_search_with_score("XJ900", k=3)
    assert ids(hits) == ["part"] and hits[0][1] > 0
    assert store.hybrid_search("XJ900", k=2, alpha=0.0)[0].id == "part"
    assert embeddings.queries_embedded == before


def test_hybrid_alpha_spans_keyword_to_vector(store):
    query = "icy bodies keys"
    assert ids(store.hybrid_search(query, k=4, alpha=1.0)) == ids(store.similarity_search(query, k=4))
    assert ids(store.hybrid_search(query, k=4, alpha=0.0)) == ids(store.keyword_search(query, k=4))
    fused = store.hybrid_search_with_score(query, k=4, alpha=0.5, filter={"topic": "space"})
    assert set(ids(fused)) == {"comet", "asteroid"} and all(0.0 <= s <= 1.0 for _, s in fused)
    with pytest.raises(ValueError, match="alpha"):
        store.hybrid_search(query, alpha=1.5)


def test_retriever_search_types(store):
    assert store.as_retriever(search_type="keyword", search_kwargs={"k": 1}).invoke("XJ900")[0].id == "part"
    hybrid = store.as_retriever(search_type="hybrid", search_kwargs={"k": 2, "alpha": 0.3})
    assert hybrid.invoke("rotate keys")[0].id == "keys"
    assert store.as_retriever(search_kwargs={"k": 1, "filter": {"topic": "ops"}}).invoke("bodies")[0].id in {
        "keys", "part"}
    assert store.as_retriever(search_type="mmr", search_kwargs={"k": 2}).invoke("bodies")[0].id in {
        "comet", "asteroid"}


async def test_async_hybrid_keyword_and_retriever(store):
    assert (await store.asearch("XJ900", "keyword", k=1))[0].id == "part"
    assert (await store.ahybrid_search("rotate keys", k=1, alpha=0.5))[0].id == "keys"
    retriever = store.as_retriever(search_type="hybrid", search_kwargs={"k": 1})
    assert (await retriever.ainvoke("icy comets"))[0].id == "comet"


def test_mmr_prefers_diverse_candidates(embeddings):
    store = LanternFolioVectorStore(embeddings)
    store.add_texts(["apple banana", "apple banana", "apple banana", "apple cherry"], ids=["d1", "d2", "d3", "c"])
    assert set(ids(store.similarity_search("apple banana", k=2))) <= {"d1", "d2", "d3"}
    before = embeddings.documents_embedded
    chosen = store.max_marginal_relevance_search("apple banana", k=2, fetch_k=4, lambda_mult=0.25)
    assert ids(chosen)[0] in {"d1", "d2", "d3"} and ids(chosen)[1] == "c"
    assert embeddings.documents_embedded - before == 4  # the fetch_k candidates are re-embedded
    assert ids(store.max_marginal_relevance_search("apple", k=2, filter={"x": 1})) == []


def test_upsert_delete_clear_and_compact(store):
    store.add_texts(["comets replaced"], [{"topic": "new"}], ids=["comet"])
    assert store.get_by_ids(["comet"]) == [Document(id="comet", page_content="comets replaced",
                                                    metadata={"topic": "new"})]
    store.delete(["comet", "never-added", ""])
    assert store.get_by_ids(["comet", "asteroid"])[0].id == "asteroid"
    assert store.compact()["chunks_after"] == 3
    store.delete()
    assert store.similarity_search("bodies") == [] and store.engine.count() == 0


def test_bad_input_is_refused_before_any_change(store):
    with pytest.raises(ValueError, match="1-512 UTF-8 bytes"):
        store.add_texts(["a", "b"], ids=["fine", ""])
    with pytest.raises(ValueError, match="1-512 UTF-8 bytes"):
        store.add_texts(["a"], ids=["é" * 257])
    with pytest.raises(ValueError, match="2 texts but 1 metadatas"):
        store.add_texts(["a", "b"], [{}])
    with pytest.raises(DimensionMismatchError):
        store.add_embeddings(["a", "b"], [[1.0] * 32, [1.0] * 5], ids=["fine", "short"])
    with pytest.raises(TypeError, match="unexpected keyword arguments: filters"):
        store.similarity_search("a", filters={"topic": "ops"})
    assert store.get_by_ids(["fine", "short"]) == [] and store.engine.count() == len(DOCS)


def test_save_and_load_round_trip(store, embeddings, tmp_path):
    path = tmp_path / "store"
    store.save(path)
    Index.validate(path)  # an ordinary engine snapshot
    loaded = LanternFolioVectorStore.load(path, embeddings)
    query = "icy rocky bodies"
    assert loaded.similarity_search_with_score(query, k=4) == store.similarity_search_with_score(query, k=4)
    assert loaded.hybrid_search_with_score(query, k=4) == store.hybrid_search_with_score(query, k=4)
    assert loaded.get_by_ids([d.id for d in DOCS]) == DOCS
    # Saving again over the same directory publishes the new state.
    loaded.delete(["comet"])
    loaded.add_texts(["new text"], ids=["new"])
    loaded.save(path)
    again = LanternFolioVectorStore.load(path, embeddings)
    assert {d.id for d in again.get_by_ids(["comet", "new", "keys"])} == {"new", "keys"}


def test_empty_store_and_metric_survive_save(embeddings, tmp_path):
    LanternFolioVectorStore(embeddings, metric="dot_product", encoding="f32").save(tmp_path / "empty")
    loaded = LanternFolioVectorStore.load(tmp_path / "empty", embeddings)
    assert loaded.similarity_search("anything") == []
    assert (loaded.engine.metric, loaded.engine.encoding) == ("dot_product", "f32")
    loaded.add_texts(["now it has a dimension"])
    assert loaded.engine.dimension == 32


def test_from_texts_and_from_documents(embeddings):
    store = LanternFolioVectorStore.from_texts(["one", "two"], embeddings, [{"n": 1}, {"n": 2}], ids=["1", "2"],
                                               encoding="f32")
    assert store.similarity_search("two", k=1) == [Document(id="2", page_content="two", metadata={"n": 2})]
    store = LanternFolioVectorStore.from_documents(DOCS, embeddings)
    assert store.get_by_ids(["keys"]) == [DOCS[2]]


def test_concurrent_writers_and_readers(embeddings):
    # The engine refuses a write while a search runs on the same index (and the reverse); the
    # store must make them wait instead, as LangChain's executor-based async methods overlap.
    store = LanternFolioVectorStore(embeddings)
    store.add_embeddings([f"seed {i}" for i in range(20_000)], [word_vector(f"seed {i}") for i in range(20_000)])
    errors = []

    def write(worker):
        try:
            for i in range(20):
                store.add_texts([f"worker {worker} text {i} {j}" for j in range(50)])
                store.delete([f"missing-{i}"])
        except Exception as error:  # noqa: BLE001 - collected for the assertion below
            errors.append(error)

    def read():
        try:
            for _ in range(40):
                store.similarity_search("worker text", k=50)
                store.keyword_search("worker seed", k=5)
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(2)] + [
        threading.Thread(target=read) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert store.engine.count() == 20_000 + 2 * 20 * 50


def test_importing_lanternfolio_imports_no_framework():
    code = (
        "import sys, lanternfolio, lanternfolio.integrations;"
        "loaded = [m for m in sys.modules if m.split('.')[0] in ('langchain_core', 'llama_index')];"
        "assert not loaded, loaded"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
