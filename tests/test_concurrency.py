"""Borrow rules: readers share an index, writers exclude everyone, conflicts fail at once."""

import threading

import pytest

from lanternfolio import _native


def make_index(n=3000, dim=64):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(1)
    index = _native.Index(dim, encoding="f32")
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    index.add([{"id": f"d{i}", "chunks": [{"text": f"word{i % 7} common", "embedding": vectors[i]}]} for i in range(n)])
    return index, vectors


def test_writer_conflicts_with_concurrent_searches():
    index, vectors = make_index()
    stop = threading.Event()
    errors, counts = [], []

    def reader():
        while not stop.is_set():
            try:
                hits = index.search(vectors[0], limit=5)
                counts.append(len(hits))
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    outcomes = set()
    big_batch = [{"id": f"n{i}", "chunks": [{"text": "x", "embedding": vectors[i]} for _ in range(20)]}
                 for i in range(200)]
    for _ in range(30):
        try:
            index.add(big_batch)
            outcomes.add("added")
        except RuntimeError as e:
            outcomes.add(str(e))
    stop.set()
    for t in threads:
        t.join()
    assert outcomes <= {"added", "Already borrowed"}
    assert set(errors) <= {"Already mutably borrowed"}
    assert set(counts) == {5}


def test_search_during_add_fails_fast():
    index, vectors = make_index(200)
    seen = []
    started = threading.Event()

    class Probe:
        """A metadata value whose timestamp hook runs while add holds the exclusive borrow."""

        @property
        def __lanternfolio_timestamp_millis__(self):
            for call in (lambda: index.search(vectors[0]), lambda: index.delete_document("d0"),
                         lambda: index.active_chunk_count):
                try:
                    call()
                    seen.append("ok")
                except RuntimeError as e:
                    seen.append(str(e))
            return 1

    index.add([{"id": "p", "metadata": {"t": Probe()}, "chunks": []}])
    assert seen == ["Already mutably borrowed", "Already borrowed", "Already mutably borrowed"]


def test_parallel_searches_agree():
    index, vectors = make_index()
    expected = (index.search(vectors[5], limit=10), index.keyword_search("word3 common", limit=10),
                index.hybrid_search("word1", vectors[7], limit=10))
    results = []

    def run():
        for _ in range(20):
            results.append((index.search(vectors[5], limit=10), index.keyword_search("word3 common", limit=10),
                            index.hybrid_search("word1", vectors[7], limit=10)))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results) and len(results) == 80
