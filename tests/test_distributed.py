"""ShardedIndex on a local Ray cluster against one Index over the same documents.

One cluster and one sharded index per module (actors start in about a second each). Scores must
be bit-identical; the order of equal scores follows the documented global tie rule (document id,
then the chunk's position in its document), so the single index's lists are re-ordered by that
rule before comparing.
"""

import os
import random
import struct

import pytest

np = pytest.importorskip("numpy")
ray = pytest.importorskip("ray")

from lanternfolio import _native  # noqa: E402
from lanternfolio.distributed import ShardedIndex, ShardRestartedError, shard_of  # noqa: E402
from lanternfolio.distributed._merge import total_order_key  # noqa: E402

DIM = 12
SHARDS = 3
WORDS = [f"w{i}" for i in range(60)] + ["apple", "banana", "cherry", "river", "stone"]
GROUPS = ["red", "green", "blue", "gold"]


@pytest.fixture(scope="module")
def cluster():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    yield
    ray.shutdown()


def make_documents(rng, gen, ids, version):
    documents = []
    for doc_id in ids:
        chunks = []
        for position in range(rng.randint(1, 3)):
            words = [rng.choice(WORDS[:20] if rng.random() < 0.5 else WORDS) for _ in range(rng.randint(2, 9))]
            chunk = {"text": " ".join(words + [f"p{position}", f"v{version}"]),
                     "embedding": gen.standard_normal(DIM).astype(np.float32)}
            if rng.random() < 0.3:
                chunk["metadata"] = {"flag": rng.random() < 0.5}
            chunks.append(chunk)
        documents.append({"id": doc_id, "metadata": {"group": rng.choice(GROUPS), "year": rng.randint(1990, 2030),
                                                      "weight": rng.random()}, "chunks": chunks})
    # Exact ties across documents and shards: equal texts and equal embeddings.
    for d in documents[::23]:
        d["chunks"][0] = {"text": "apple banana river p0", "embedding": np.ones(DIM, dtype=np.float32)}
    return documents


@pytest.fixture(scope="module")
def pair(cluster):
    """(single Index, ShardedIndex) after the same adds, deletes and re-adds."""
    rng, gen = random.Random(7), np.random.default_rng(7)
    single = _native.Index(DIM)
    sharded = ShardedIndex(DIM, shards=SHARDS, shard_options={"num_cpus": 0.1}, max_restarts=3)
    ids = [f"doc-{i:05d}" for i in range(2400)]
    batches = [make_documents(rng, gen, ids[i:i + 400], 1) for i in range(0, len(ids), 400)]
    for batch in batches:
        single.add(batch)
    assert sharded.add_batches(batches) == len(ids)
    for doc_id in ids[::7]:
        assert sharded.delete_document(doc_id) == single.delete_document(doc_id)
    readd = make_documents(rng, gen, ids[::5], 2)
    single.add(readd)
    sharded.add(readd)
    yield single, sharded
    sharded.close()


def exact(score):
    return None if score is None else struct.pack("<d", score)


def by_tie_rule(hits):
    """Hits in score order, equal scores by document id, then position (the p{i} word)."""
    def position(hit):
        return int(next(w for w in hit["text"].split() if w.startswith("p") and w[1:].isdigit())[1:])
    return sorted(hits, key=lambda h: (-total_order_key(h["score"]), h["document_id"], position(h)))


def comparable(hit):
    out = {k: v for k, v in hit.items() if k != "chunk_id"}
    out["score"] = exact(hit["score"])
    return out


QUERIES = ["apple banana", "river w3 w7", "w1 w2 w3 w4 w5", "stone", "cherry p1 v2", "nothing-here", "p0"]
FILTERS = [None, {"group": "red"}, {"year": {"$gte": 2010}},
           {"$or": [{"group": "gold"}, {"flag": True}]}, {"group": {"$in": ["blue", "green"]}, "weight": {"$lte": 0.5}}]


@pytest.mark.parametrize("where", FILTERS)
def test_vector_and_keyword_search_equal_a_single_index(pair, where):
    single, sharded = pair
    total = single.total_chunk_count
    gen = np.random.default_rng(1)
    embeddings = [gen.standard_normal(DIM).astype(np.float32) for _ in range(4)] + [np.ones(DIM, dtype=np.float32)]
    for embedding in embeddings:
        for limit in (1, 10, 37):
            expected = by_tie_rule(single.search(embedding, limit=total, where=where))[:limit]
            got = sharded.search(embedding, limit=limit, where=where)
            assert [comparable(h) for h in got] == [comparable(h) for h in expected]
    for text in QUERIES:
        for limit in (1, 10, 37):
            expected = by_tie_rule(single.keyword_search(text, limit=total, where=where))[:limit]
            got = sharded.keyword_search(text, limit=limit, where=where)
            assert [comparable(h) for h in got] == [comparable(h) for h in expected]


@pytest.mark.parametrize("where", FILTERS[:3])
def test_hybrid_search_equals_a_single_index(pair, where):
    single, sharded = pair
    total = single.total_chunk_count
    gen = np.random.default_rng(2)
    direct = 0
    for text in QUERIES:
        embedding = gen.standard_normal(DIM).astype(np.float32)
        for alpha, vc, kc, limit in [(0.6, None, None, 10), (0.3, 7, 20, 25), (1.0, 5, 5, 5), (0.0, 5, 30, 12)]:
            got = sharded.hybrid_search(text, embedding, limit=limit, where=where, alpha=alpha,
                                        vector_candidates=vc, keyword_candidates=kc)
            vc_n, kc_n = vc or 50, kc or 50
            vector = by_tie_rule(single.search(embedding, limit=total, where=where))[:vc_n] if alpha > 0 else []
            keyword = by_tie_rule(single.keyword_search(text, limit=total, where=where))[:kc_n] if alpha < 1 else []
            own_vector = single.search(embedding, limit=vc_n, where=where) if alpha > 0 else []
            own_keyword = single.keyword_search(text, limit=kc_n, where=where) if alpha < 1 else []
            if ({h["chunk_id"] for h in vector} == {h["chunk_id"] for h in own_vector} and
                    [h["chunk_id"] for h in keyword] == [h["chunk_id"] for h in own_keyword] and
                    [h["chunk_id"] for h in vector] == [h["chunk_id"] for h in own_vector]):
                # No tie at a cut-off: the single index picks the same candidates in the same
                # order, so its own hybrid search must give exactly our hits and traces.
                expected = single.hybrid_search(text, embedding, limit=limit, where=where, alpha=alpha,
                                                vector_candidates=vc, keyword_candidates=kc)
                direct += 1
                assert [comparable_hybrid(h) for h in got] == [comparable_hybrid(h) for h in expected]
            # Always: every fused hit carries the single index's per-side scores for its chunk.
            vector_scores = {(h["document_id"], h["text"]): h["score"] for h in vector}
            keyword_scores = {(h["document_id"], h["text"]): h["score"] for h in keyword}
            for hit in got:
                key = (hit["document_id"], hit["text"])
                assert exact(hit["vector_score"]) == exact(vector_scores.get(key))
                assert exact(hit["keyword_score"]) == exact(keyword_scores.get(key))
    assert direct > 0


def comparable_hybrid(hit):
    out = comparable(hit)
    for key in ("vector_score", "keyword_score"):
        out[key] = exact(hit[key])
    trace = dict(hit["trace"])
    for key in ("alpha", "normalized_vector_score", "normalized_keyword_score"):
        trace[key] = exact(trace[key])
    out["trace"] = trace
    return out


def test_counts_info_and_routing(pair):
    single, sharded = pair
    assert sharded.active_chunk_count == single.active_chunk_count
    assert sharded.total_chunk_count == single.total_chunk_count
    assert sharded.tombstoned_chunk_count == single.tombstoned_chunk_count
    info = sharded.info()
    assert info["shard_count"] == SHARDS and len(info["shards"]) == SHARDS
    assert all(s["active_chunk_count"] > 0 and s["estimated_bytes"] > 0 for s in info["shards"])
    assert info["estimated_bytes"] == sum(s["estimated_bytes"] for s in info["shards"])
    # Routing is a pure function of the id and the shard count.
    assert [shard_of(f"doc-{i}", 3) for i in range(6)] == [shard_of(f"doc-{i}", 3) for i in range(6)]
    assert {shard_of(f"doc-{i}", 3) for i in range(100)} == {0, 1, 2}


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    error = info.value
    return type(error), str(error), getattr(error, "__notes__", [])


ERROR_CASES = [
    ("search", lambda ix: ix.search([1.0, 2.0])),
    ("search-text", lambda ix: ix.search("abc")),
    ("search-limit", lambda ix: ix.search([0.0] * DIM, limit=-1)),
    ("search-where", lambda ix: ix.search([0.0] * DIM, where="bad")),
    ("search-where-in", lambda ix: ix.search([0.0] * DIM, where={"group": {"$in": "red"}})),
    ("search-nan", lambda ix: ix.search([float("nan")] * DIM)),
    ("keyword-text", lambda ix: ix.keyword_search(5)),
    ("keyword-where", lambda ix: ix.keyword_search("apple", where={"year": {"$gte": "x"}})),
    ("hybrid-alpha", lambda ix: ix.hybrid_search("apple", [0.0] * DIM, alpha=1.5)),
    ("hybrid-alpha-none", lambda ix: ix.hybrid_search("apple", [0.0] * DIM, alpha=None)),
    ("hybrid-dimension", lambda ix: ix.hybrid_search("apple", [0.0] * 3)),
    ("hybrid-candidates", lambda ix: ix.hybrid_search("apple", [0.0] * DIM, vector_candidates=-2)),
    ("delete-type", lambda ix: ix.delete_document(3)),
    ("add-tuple", lambda ix: ix.add(())),
    ("add-no-id", lambda ix: ix.add([{"id": "ok-1", "chunks": []}, {"chunks": []}])),
    ("add-bad-chunk", lambda ix: ix.add([{"id": "ok-2", "chunks": [{"text": "x", "embedding": "abc"}]}])),
    ("add-bad-id", lambda ix: ix.add([{"id": "", "chunks": []}])),
]


@pytest.mark.parametrize("name,call", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors_are_the_single_index_errors(pair, name, call):
    single, sharded = pair
    assert raised(lambda: call(sharded)) == raised(lambda: call(single))


def test_add_stops_at_the_first_rejected_document_like_index(cluster):
    documents = [{"id": f"e{i}", "chunks": [{"text": f"t{i}", "embedding": [float(i + 1)] * (DIM if i != 2 else 3)}]}
                 for i in range(6)]
    single = _native.Index(DIM)
    with ShardedIndex(DIM, shards=2, shard_options={"num_cpus": 0.1}) as sharded:
        assert raised(lambda: sharded.add(documents)) == raised(lambda: single.add(documents))
        assert sharded.active_chunk_count == single.active_chunk_count == 2
        assert {h["document_id"] for h in sharded.keyword_search("t0 t1 t3 t4 t5")} == {"e0", "e1"}


def test_save_load_round_trip_and_failed_save_keeps_the_previous_one(pair, tmp_path, monkeypatch):
    single, sharded = pair
    report = sharded.save(tmp_path / "ix")
    assert report["total_bytes"] == sum(report[k] for k in ("manifest_bytes", "vectors_bytes", "chunks_bytes",
                                                              "records_bytes", "bm25_bytes", "tombstones_bytes"))
    assert len(report["shards"]) == SHARDS
    embedding = np.random.default_rng(5).standard_normal(DIM).astype(np.float32)
    before = (sharded.search(embedding, limit=20), sharded.keyword_search("river w3", limit=20),
              sharded.hybrid_search("apple w5", embedding, limit=20, where={"group": "red"}))
    loaded = ShardedIndex.load(tmp_path / "ix", shard_options={"num_cpus": 0.1})
    try:
        after = (loaded.search(embedding, limit=20), loaded.keyword_search("river w3", limit=20),
                 loaded.hybrid_search("apple w5", embedding, limit=20, where={"group": "red"}))
        assert after == before
        # A shard that fails to save fails the whole save, naming the shard; the previous save
        # stays the one that loads.
        loaded.add([{"id": "after-save", "chunks": [{"text": "zebra", "embedding": [1.0] * DIM}]}])
        blocker = tmp_path / "blocker"
        blocker.write_text("not a directory")
        normal = loaded._shard_directory
        monkeypatch.setattr(loaded, "_shard_directory",
                            lambda generation, n: str(blocker / "shard-0001") if n == 1 else normal(generation, n))
        kind, message, notes = raised(lambda: loaded.save(tmp_path / "ix"))
        monkeypatch.undo()
        assert kind is _native.PersistenceError
        assert any("shard 1 of 3" in note for note in notes)
        assert os.listdir(tmp_path / "ix" / ".generations") == [os.path.basename(
            os.path.dirname(report_dir(tmp_path / "ix")))]
        again = ShardedIndex.load(tmp_path / "ix", shard_options={"num_cpus": 0.1})
        try:
            assert again.keyword_search("zebra") == []
            assert again.search(embedding, limit=20) == before[0]
        finally:
            again.close()
    finally:
        loaded.close()


def report_dir(root):
    import json
    return os.path.join(root, json.loads((root / "sharding.json").read_text())["shards"][0])


def test_load_refuses_a_damaged_manifest(cluster, tmp_path):
    with pytest.raises(_native.PersistenceError):
        ShardedIndex.load(tmp_path / "missing")
    (tmp_path / "sharding.json").write_text('{"format": "something else"}')
    with pytest.raises(_native.UnsupportedFormatError):
        ShardedIndex.load(tmp_path)


def test_a_restarted_shard_names_the_documents_to_add_again(cluster, tmp_path):
    rng, gen = random.Random(3), np.random.default_rng(3)
    with ShardedIndex(DIM, shards=2, shard_options={"num_cpus": 0.1}, max_restarts=2) as sharded:
        base = make_documents(rng, gen, [f"r{i}" for i in range(60)], 1)
        sharded.add(base)
        sharded.save(tmp_path / "ix")
        later = make_documents(rng, gen, [f"s{i}" for i in range(20)], 1)
        sharded.add(later)
        sharded.delete_document("r1")
        expected_lost = {d["id"]: "add" for d in later if shard_of(d["id"], 2) == 1}
        if shard_of("r1", 2) == 1:
            expected_lost["r1"] = "delete"
        answer = sharded.keyword_search("w1 w2 apple", limit=50)
        sharded._terminate_shard_for_testing(1)
        with pytest.raises(ShardRestartedError) as info:
            sharded.keyword_search("w1 w2 apple", limit=50)
        assert info.value.documents == expected_lost
        assert info.value.shards == [1]
        with pytest.raises(ShardRestartedError):  # never an answer that silently misses them
            sharded.search([1.0] * DIM)
        sharded.add([d for d in later if d["id"] in expected_lost])
        if "r1" in expected_lost:
            sharded.delete_document("r1")
        assert sharded.lost_documents == {}
        assert ([comparable(h) for h in sharded.keyword_search("w1 w2 apple", limit=50)]
                == [comparable(h) for h in answer])


def test_one_round_per_side_without_ties():
    from lanternfolio.distributed._merge import gather_complete

    calls = []

    def fetch(shards, requested):
        calls.append((list(shards), requested))
        return [[{"score": float(100 - i)} for i in range(requested)] for _ in shards]

    gather_complete(fetch, 3, 10)
    assert calls == [([0, 1, 2], 11)]

    calls.clear()
    tied = [{"score": 1.0}] * 40

    def fetch_ties(shards, requested):
        calls.append((list(shards), requested))
        return [tied[:requested] if shard == 1 else [] for shard in shards]

    result = gather_complete(fetch_ties, 2, 5)
    assert calls == [([0, 1], 6), ([1], 12), ([1], 24), ([1], 48)]
    assert len(result[1]) == 40


@pytest.mark.parametrize("concurrency", [1, 3])
def test_searches_and_changes_from_several_threads(cluster, tmp_path, concurrency):
    import concurrent.futures

    with ShardedIndex(DIM, shards=2, shard_options={"num_cpus": 0.1}, shard_concurrency=concurrency) as sharded:
        rng, gen = random.Random(9), np.random.default_rng(9)
        sharded.add(make_documents(rng, gen, [f"t{i}" for i in range(40)], 1))

        def work(i):
            if i % 4 == 0:
                return sharded.delete_document(f"t{i}")
            if i % 4 == 1:
                return len(sharded.add(make_documents(random.Random(i), np.random.default_rng(i), [f"u{i}"], 1)))
            if i % 4 == 2:
                return len(sharded.keyword_search("apple w3", limit=5))
            if i % 8 == 7:
                sharded.save(tmp_path / "ix")
            return len(sharded.hybrid_search("apple w3", [1.0] * DIM, limit=5))

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(work, range(40)))
        # No call failed on another's borrow; every delete found its document, every add added.
        assert all(r >= 1 for r in results[0::4]) and results[1::4] == [1] * 10
        assert all(0 < r <= 5 for r in results[2::4] + results[3::4])


@pytest.mark.parametrize("as_", [lambda v: v.astype(np.float64), lambda v: v.tolist(), lambda v: v[::-1][::-1]])
def test_embeddings_of_every_accepted_form_score_as_in_an_index(cluster, as_):
    gen = np.random.default_rng(4)
    documents = [{"id": f"f{i}", "chunks": [{"text": f"x{i} p{p}", "embedding": as_(gen.standard_normal(DIM).astype(
        np.float32) * 3)} for p in range(2)]} for i in range(30)]
    documents[3]["chunks"][1]["embedding"] = [0.5] * DIM  # a list among arrays
    single = _native.Index(DIM, "dot_product", "f32")
    single.add(documents)
    with ShardedIndex(DIM, shards=2, metric="dot_product", encoding="f32", shard_options={"num_cpus": 0.1}) as sharded:
        sharded.add(documents)
        query = gen.standard_normal(DIM)
        expected = by_tie_rule(single.search(query, limit=100))
        assert [comparable(h) for h in sharded.search(query, limit=100)] == [comparable(h) for h in expected]


def keyword_answers(index, queries, limit=40):
    return [[comparable(h) for h in by_tie_rule(index.keyword_search(text, limit=limit))] for text in queries]


def test_cached_statistics_follow_every_change(cluster, tmp_path):
    """Repeated keyword searches skip the statistics round, yet every answer after an add, a
    delete, a compact, a change made past the coordinator, or a restart equals a fresh single
    index's, to the bit."""
    rng, gen = random.Random(11), np.random.default_rng(11)
    queries = ["apple banana", "river w3 w7", "stone p1", "w1 w2 w3 w4"]
    single = _native.Index(DIM)
    with ShardedIndex(DIM, shards=2, shard_options={"num_cpus": 0.1}, max_restarts=2) as sharded:
        def check():
            assert keyword_answers(sharded, queries) == keyword_answers(single, queries)
            assert all(not sharded._start_statistics(text).refs for text in queries)  # now all cached

        first = make_documents(rng, gen, [f"c{i}" for i in range(80)], 1)
        for index in (single, sharded):
            index.add(first)
        check()
        changes = [
            lambda ix: ix.add(make_documents(random.Random(1), np.random.default_rng(1), ["c3", "n1", "n2"], 2)),
            lambda ix: ix.delete_document("c5"),
            lambda ix: ix.delete_document(next(d["id"] for d in first if shard_of(d["id"], 2) == 1)),
            lambda ix: ix.compact(),
        ]
        for change in changes:
            for index in (single, sharded):
                change(index)
            check()
        # A change the coordinator did not send (so did not forget its cache for): the shard's
        # version tells the search its cached statistics are stale.
        extra = make_documents(random.Random(2), np.random.default_rng(2), ["apple-0", "apple-1"], 3)
        for document in extra:
            single.add([document])
            shard = shard_of(document["id"], 2)
            assert ray.get(sharded._actors[shard].call.remote("add", [document])).error is None
        check()
        # A restart with nothing lost since the last save: the restored shard is a new version.
        sharded.save(tmp_path / "ix")
        sharded._terminate_shard_for_testing(0)
        check()


def test_add_across_shards_follows_index_add_rule(cluster):
    """The first failure over the whole batch decides, wherever its document lives: a
    conversion failure anywhere adds nothing, an engine rejection keeps the documents before
    it on every shard."""
    def document(i, embedding=None, **extra):
        return {"id": f"m{i}", "chunks": [{"text": f"t{i} shared", "embedding": embedding or [float(i + 1)] * DIM}],
                **extra}

    ids = [f"m{i}" for i in range(12)]
    on_one = [i for i, d in enumerate(ids) if shard_of(d, 2) == 1]
    on_zero = [i for i, d in enumerate(ids) if shard_of(d, 2) == 0]
    assert on_one and on_zero
    cases = {
        # engine rejection (wrong dimension) on one shard, conversion failure later on the other
        "rejection-then-conversion": {on_one[0]: [1.0] * 3, on_zero[-1]: "not a vector"},
        # conversion failure first, rejection later
        "conversion-then-rejection": {on_zero[0]: "not a vector", on_one[-1]: [1.0] * 3},
        # rejections on both shards: the earlier one counts
        "two-rejections": {on_one[1]: [float("nan")] * DIM, on_zero[1]: [1.0] * 5},
    }
    for name, bad in cases.items():
        documents = [document(i, bad.get(i)) for i in range(12)]
        single = _native.Index(DIM)
        with ShardedIndex(DIM, shards=2, shard_options={"num_cpus": 0.1}) as sharded:
            assert raised(lambda: sharded.add(documents)) == raised(lambda: single.add(documents)), name
            assert sharded.active_chunk_count == single.active_chunk_count, name
            expected = sorted(h["document_id"] for h in single.keyword_search("shared", limit=20))
            assert sorted(h["document_id"] for h in sharded.keyword_search("shared", limit=20)) == expected, name
            # add_batches: the batches before the failing one stay, the failing one as add.
            single.add([document(20 + i) for i in range(3)])
            assert raised(lambda: sharded.add_batches([[document(20 + i) for i in range(3)], documents])) == \
                raised(lambda: single.add(documents)), name
            assert sharded.active_chunk_count == single.active_chunk_count, name


def test_add_returns_the_chunk_ids_searches_report(cluster):
    documents = [{"id": f"g{i}", "chunks": [{"text": f"only{i}x{p} common", "embedding": [float(i + p + 1)] * DIM}
                                            for p in range(1 + i % 3)]} for i in range(10)]
    with ShardedIndex(DIM, shards=3, shard_options={"num_cpus": 0.1}) as sharded:
        added = sharded.add(documents[:4])
        assert sharded.add_batches([documents[4:7], documents[7:]]) == 6
        added += sharded.add(documents[4:])  # re-adds: new chunk ids
        assert [entry["id"] for entry in added] == [d["id"] for d in documents[:4] + documents[4:]]
        ids = [c for entry in added for c in entry["chunk_ids"]]
        assert len(set(ids)) == len(ids) == sum(len(d["chunks"]) for d in documents)
        for entry in added:
            position = int(entry["id"][1:])
            for p, chunk_id in enumerate(entry["chunk_ids"]):
                [hit] = sharded.keyword_search(f"only{position}x{p}", limit=5)
                assert hit["chunk_id"] == chunk_id and hit["document_id"] == entry["id"]


def test_add_batches_stops_at_the_first_failing_batch(cluster):
    """Small batches travel together, yet the outcome is that of adding them one by one to an
    Index until one raises: the batches before it stay, the failing one keeps what its own add
    keeps, the rest are not added."""
    def batch(first, count, bad=None, embedding=None):
        documents = [{"id": f"b{first + i}", "chunks": [{"text": f"t{first + i} shared",
                                                          "embedding": [float(first + i + 1)] * DIM}]}
                     for i in range(count)]
        if bad is not None:
            documents[bad]["chunks"][0]["embedding"] = embedding
        return documents

    def reference(batches):
        single = _native.Index(DIM)
        try:
            for b in batches:
                single.add(b)
        except Exception as error:
            return single, (type(error), str(error), getattr(error, "__notes__", []))
        return single, None

    def failing_iterator():
        yield batch(0, 5)
        yield batch(5, 5)
        raise LookupError("the source ran dry")

    cases = {
        "rejection-then-conversion": [batch(0, 6), batch(6, 6, 3, [1.0] * 3), batch(12, 6, 1, "x"), batch(18, 4)],
        "conversion-then-rejection": [batch(0, 6), batch(6, 6, 4, "x"), batch(12, 6, 0, [2.0])],
        "not-a-list": [batch(0, 6), ("not", "a", "list"), batch(12, 3)],
        "no-id": [batch(0, 6), batch(6, 3) + [{"chunks": []}], batch(12, 3)],
        "all-good": [batch(0, 6), batch(6, 6), batch(12, 6)],
    }
    for name, batches in cases.items():
        single, expected_error = reference(batches)
        with ShardedIndex(DIM, shards=2, shard_options={"num_cpus": 0.1}) as sharded:
            if expected_error is None:
                assert sharded.add_batches(batches) == single.active_chunk_count, name
            else:
                assert raised(lambda: sharded.add_batches(batches)) == expected_error, name
            assert sharded.active_chunk_count == single.active_chunk_count, name
            expected = sorted(h["document_id"] for h in single.keyword_search("shared", limit=50))
            assert sorted(h["document_id"] for h in sharded.keyword_search("shared", limit=50)) == expected, name
    with ShardedIndex(DIM, shards=2, shard_options={"num_cpus": 0.1}) as sharded:
        with pytest.raises(LookupError):
            sharded.add_batches(failing_iterator())
        assert sharded.active_chunk_count == 10
