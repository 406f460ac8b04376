"""Keyword (BM25) and hybrid top-10 search, single thread, on real text: lanternfolio beside
bm25s, tantivy and (on a subset, as a floor) rank-bm25; hybrid beside FAISS flat + bm25s with
the same min-max fusion.

Corpus: the Python standard library sources and the text under /usr/share/doc (copyright
files, READMEs and gzip'd changelogs), cut with lanternfolio.chunk_text, then lower-cased and
reduced to ASCII letters, digits and spaces so that every engine's tokenizer sees the same
words. BM25 parameters are k1=1.2, b=0.75 with the ln(1 + (N - df + 0.5) / (df + 0.5)) idf
everywhere. Queries are 1-4 words drawn from random chunks.

    python bench/bench_keyword.py                     # >= 200,000 chunks, 300 queries
    python bench/bench_keyword.py --chunks 20000      # quick run
"""

from __future__ import annotations

import argparse
import gzip
import os
import re
import sys
import sysconfig
import time
from pathlib import Path

import _common
from _common import log

import numpy as np

NON_WORD = re.compile(r"[^a-z0-9]+")
K = 10


def iter_texts(roots: list[str]):
    for root in roots:
        for directory, _, files in sorted(os.walk(root)):
            for name in sorted(files):
                path = os.path.join(directory, name)
                try:
                    if name.endswith(".gz"):
                        if os.path.getsize(path) > 2_000_000:
                            continue
                        with gzip.open(path, "rb") as handle:
                            raw = handle.read(4_000_000)
                    elif name.endswith((".py", ".txt", ".rst", ".md")) or name in ("copyright", "README", "NEWS"):
                        with open(path, "rb") as handle:
                            raw = handle.read(4_000_000)
                    else:
                        continue
                except (OSError, EOFError, gzip.BadGzipFile):
                    continue
                if b"\0" in raw[:4096]:
                    continue
                yield raw.decode("utf-8", "replace")


def build_corpus(target: int, max_characters: int) -> list[str]:
    import lanternfolio

    roots = [sysconfig.get_paths()["stdlib"], "/usr/lib/python3", "/usr/share/doc", "/usr/lib/python3.11"]
    roots = [r for r in dict.fromkeys(roots) if os.path.isdir(r)]
    chunks: list[str] = []
    seen: set[str] = set()
    for text in iter_texts(roots):
        for piece in lanternfolio.chunk_text(text, max_characters=max_characters):
            norm = " ".join(NON_WORD.sub(" ", piece["text"].lower()).split())
            if len(norm) < 20 or norm in seen:
                continue
            seen.add(norm)
            chunks.append(norm)
            if len(chunks) >= target:
                return chunks
    return chunks


def make_queries(rng: np.random.Generator, chunks: list[str], count: int) -> list[str]:
    queries = []
    while len(queries) < count:
        words = chunks[int(rng.integers(len(chunks)))].split()
        n = int(rng.integers(1, 5))
        # Distinct words: a repeated query word counts once here but twice in bm25s.
        picks = dict.fromkeys(words[int(i)] for i in rng.integers(0, len(words), n))
        queries.append(" ".join(picks))
    return queries


def minmax_fuse(vector: list[tuple[int, float]], keyword: list[tuple[int, float]], alpha: float, limit: int):
    """The engine's fusion rule: per-side min-max over the candidates, weights alpha / 1 - alpha,
    ties by vector rank, keyword rank (present first), then chunk id."""
    cands: dict[int, list] = {}
    for rank, (cid, score) in enumerate(vector, 1):
        cands.setdefault(cid, [None, None, None, None])[0:2] = [score, rank]
    for rank, (cid, score) in enumerate(keyword, 1):
        cands.setdefault(cid, [None, None, None, None])[2:4] = [score, rank]

    def norm(values):
        if not values:
            return lambda s: None
        lo, hi = min(values), max(values)
        span = np.float32(hi) - np.float32(lo)
        return (lambda s: float((np.float32(s) - np.float32(lo)) / span)) if span > 1.1920929e-7 else (lambda s: 1.0)

    nv = norm([c[0] for c in cands.values() if c[0] is not None])
    nk = norm([c[2] for c in cands.values() if c[2] is not None])
    w_v, w_k = np.float32(alpha), np.float32(1) - np.float32(alpha)
    scored = []
    for cid, (vs, vr, ks, kr) in cands.items():
        a = nv(vs) if vs is not None else 0.0
        b = nk(ks) if ks is not None else 0.0
        fused = float(w_v * np.float32(a) + w_k * np.float32(b))
        scored.append((-fused, vr if vr is not None else 1 << 30, kr if kr is not None else 1 << 30, cid))
    scored.sort()
    return [s[3] for s in scored[:limit]]


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chunks", type=int, default=200_000)
    parser.add_argument("--max-characters", type=int, default=300)
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dim", type=int, default=384, help="embedding size for the hybrid comparison")
    parser.add_argument("--floor-chunks", type=int, default=20_000, help="subset size for rank-bm25")
    parser.add_argument("--floor-queries", type=int, default=20)
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args(argv)
    _common.limit_threads()
    import bm25s
    import faiss
    import lanternfolio
    import tantivy
    from bench_vector import make_embeddings

    rng = np.random.default_rng(args.seed)
    log("reading corpus")
    start = time.perf_counter()
    chunks = build_corpus(args.chunks, args.max_characters)
    log(f"{len(chunks)} chunks, {sum(map(len, chunks)) / 1e6:.1f} MB, {time.perf_counter() - start:.1f} s")
    queries = make_queries(rng, chunks, args.queries)
    tokenized = [c.split() for c in chunks]
    embeddings = make_embeddings(rng, len(chunks), args.dim, 1000)
    query_vectors = make_embeddings(rng, len(queries), args.dim, 1000)
    builds: dict[str, float] = {}

    log("building lanternfolio")
    start = time.perf_counter()
    ours = lanternfolio.Index(args.dim, metric="cosine", encoding="f32")
    for first in range(0, len(chunks), 1000):
        ours.add([{"id": f"d{i}", "metadata": {}, "chunks": [{"text": chunks[i], "embedding": embeddings[i], "metadata": {}}]}
                  for i in range(first, min(len(chunks), first + 1000))])
    builds["lanternfolio"] = time.perf_counter() - start

    log("building bm25s")
    start = time.perf_counter()
    bm = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
    bm.index(tokenized, show_progress=False)
    builds["bm25s"] = time.perf_counter() - start
    # With numba installed bm25s has a compiled backend whose retrieve() is its fastest path.
    bm_numba = None
    try:
        import numba  # noqa: F401
    except ImportError:
        log("numba is not installed: bm25s runs with its numpy backend only")
    else:
        log("building bm25s (numba backend)")
        start = time.perf_counter()
        bm_numba = bm25s.BM25(k1=1.2, b=0.75, method="lucene", backend="numba")
        bm_numba.index(tokenized, show_progress=False)
        builds["bm25s numba"] = time.perf_counter() - start

    log("building tantivy")
    start = time.perf_counter()
    schema_builder = tantivy.SchemaBuilder()
    schema_builder.add_text_field("body", stored=False, tokenizer_name="plain")
    schema = schema_builder.build()
    tindex = tantivy.Index(schema)
    tindex.register_tokenizer("plain", tantivy.TextAnalyzerBuilder(tantivy.Tokenizer.simple())
                              .filter(tantivy.Filter.lowercase()).build())
    writer = tindex.writer(heap_size=500_000_000, num_threads=1)
    for text in chunks:
        writer.add_document(tantivy.Document(body=text))
    writer.commit()
    writer.wait_merging_threads()
    tindex.reload()
    searcher = tindex.searcher()
    builds["tantivy"] = time.perf_counter() - start
    log(f"tantivy segments: {searcher.num_segments}")
    # One segment with documents in insertion order: the doc number is the row.
    single_segment = searcher.num_segments == 1

    log("building faiss")
    flat = faiss.IndexFlatIP(args.dim)
    flat.add(embeddings)

    def ours_kw():
        return [[(h["chunk_id"], h["score"]) for h in ours.keyword_search(q, limit=K)] for q in queries]

    # bm25s's Lucene variant leaves out the (k1 + 1) factor of the numerator; scores are scaled
    # back so they compare with ours. retrieve() costs ~4 ms of set-up per call, so single
    # queries go through get_scores + argpartition, the fastest way to ask it one query.
    def bm25s_top(q: str, k: int) -> list[tuple[int, float]]:
        scores = bm.get_scores(q.split())
        k = min(k, len(scores) - 1)
        top = np.argpartition(-scores, k)[:k]
        top = top[np.lexsort((top, -scores[top]))]
        return [(int(d), float(scores[d]) * 2.2) for d in top if scores[d] > 0]

    def bm25s_kw():
        return [bm25s_top(q, K) for q in queries]

    def bm25s_numba_top(q: str, k: int) -> list[tuple[int, float]]:
        documents, scores = bm_numba.retrieve([q.split()], k=k, show_progress=False, n_threads=1)
        return [(int(d), float(x) * 2.2) for d, x in zip(documents[0], scores[0]) if x > 0]

    def bm25s_numba_kw():
        return [bm25s_numba_top(q, K) for q in queries]

    # The hybrid peer takes its keyword candidates from the fastest bm25s at hand.
    peer_keyword_top = bm25s_top if bm_numba is None else bm25s_numba_top

    def tantivy_kw():
        out = []
        for q in queries:
            hits = searcher.search(tindex.parse_query(q, ["body"]), K, count=False).hits
            out.append([(addr.doc, score) for score, addr in hits])
        return out

    def ours_hybrid():
        return [[h["chunk_id"] for h in ours.hybrid_search(q, v, limit=K)] for q, v in zip(queries, query_vectors)]

    def peer_hybrid():
        out = []
        for q, v in zip(queries, query_vectors):
            scores, ids = flat.search(v[None, :], 50)
            vector = [(int(i), float(s)) for i, s in zip(ids[0], scores[0]) if i >= 0]
            keyword = peer_keyword_top(q, 50)
            out.append(minmax_fuse(vector, keyword, 0.6, K))
        return out

    contenders = {"lanternfolio keyword": ours_kw, "bm25s": bm25s_kw, "tantivy": tantivy_kw,
                  "lanternfolio hybrid": ours_hybrid, "faiss flat + bm25s hybrid": peer_hybrid}
    keyword_peers = ["bm25s", "tantivy"]
    if bm_numba is not None:
        contenders["bm25s numba"] = bm25s_numba_kw
        keyword_peers.insert(1, "bm25s numba")
    log("warm-up and agreement")
    results = {name: fn() for name, fn in contenders.items()}
    log(f"timing {args.rounds} rounds x {len(queries)} queries")
    times = _common.interleaved(contenders, args.rounds)
    qps = {name: len(queries) / _common.median(t) for name, t in times.items()}

    def top1_agreement(name: str) -> tuple[float, float]:
        same_id = same_score = total = 0
        for mine, theirs in zip(results["lanternfolio keyword"], results[name]):
            if not mine and not theirs:
                continue
            total += 1
            if mine and theirs:
                same_id += mine[0][0] == theirs[0][0]
                same_score += abs(mine[0][1] - theirs[0][1]) <= 1e-4 * max(1.0, abs(theirs[0][1]))
        return same_id / max(total, 1), same_score / max(total, 1)

    def overlap(a: list[list[int]], b: list[list[int]]) -> float:
        return float(np.mean([len(set(x) & set(y)) / max(len(x), 1) for x, y in zip(a, b)]))

    # rank-bm25 scores every document in Python: measured on a subset against our index of it.
    sub = min(args.floor_chunks, len(chunks))
    log(f"rank-bm25 floor on {sub} chunks")
    from rank_bm25 import BM25Okapi

    small = lanternfolio.Index(args.dim, metric="cosine", encoding="f32")
    for first in range(0, sub, 1000):
        small.add([{"id": f"d{i}", "metadata": {}, "chunks": [{"text": chunks[i], "embedding": embeddings[i], "metadata": {}}]}
                   for i in range(first, min(sub, first + 1000))])
    okapi = BM25Okapi(tokenized[:sub], k1=1.2, b=0.75)
    floor_queries = make_queries(rng, chunks[:sub], args.floor_queries)
    floor_times = _common.interleaved({
        "lanternfolio": lambda: [small.keyword_search(q, limit=K) for q in floor_queries],
        "rank-bm25": lambda: [np.argsort(-okapi.get_scores(q.split()))[:K] for q in floor_queries],
    }, 3)
    floor_qps = {name: len(floor_queries) / _common.median(t) for name, t in floor_times.items()}

    _common.banner(f"Keyword and hybrid top-{K}, {len(chunks):,} chunks, single thread", ["bench/bench_keyword.py", *argv])
    print(f"corpus: {len(chunks):,} chunks, {sum(map(len, chunks)) / 1e6:.1f} MB of text; "
          f"{len(queries)} queries of 1-4 words; median of {args.rounds} interleaved rounds\n")
    fastest_kw = max(qps[name] for name in keyword_peers)
    rows = []
    for name in ("lanternfolio keyword", *keyword_peers):
        same_id, same_score = top1_agreement(name) if name != "lanternfolio keyword" else (1.0, 1.0)
        rows.append((name, qps[name], 1000 / qps[name], qps["lanternfolio keyword"] / qps[name],
                     same_id, same_score, builds.get(name, float("nan"))))
    print(_common.table(["keyword", "queries/s", "ms/query", "ours / this", "top-1 same chunk as ours",
                         "top-1 same score as ours", "build s"], rows))
    print(f"\nours vs fastest keyword peer: {qps['lanternfolio keyword'] / fastest_kw:.2f}x"
          + ("" if single_segment else " (tantivy had several segments)"))
    print()
    hybrid_overlap = overlap(results["lanternfolio hybrid"], results["faiss flat + bm25s hybrid"])
    print(_common.table(["hybrid (alpha 0.6, 50 + 50 candidates)", "queries/s", "ms/query", "ours / this",
                         "top-10 overlap with ours"], [
        ("lanternfolio hybrid", qps["lanternfolio hybrid"], 1000 / qps["lanternfolio hybrid"], 1.0, 1.0),
        (f"faiss flat f32 + bm25s{'' if bm_numba is None else ' numba'} + min-max fusion", qps["faiss flat + bm25s hybrid"],
         1000 / qps["faiss flat + bm25s hybrid"], qps["lanternfolio hybrid"] / qps["faiss flat + bm25s hybrid"],
         hybrid_overlap)]))
    print()
    print(_common.table([f"floor: {sub:,} chunks, {len(floor_queries)} queries", "queries/s", "ours / this"], [
        ("lanternfolio keyword", floor_qps["lanternfolio"], 1.0),
        ("rank-bm25 BM25Okapi (own idf)", floor_qps["rank-bm25"], floor_qps["lanternfolio"] / floor_qps["rank-bm25"])]))
    print(f"\npeak RSS {_common.max_rss_mib():,.0f} MiB")


if __name__ == "__main__":
    main(sys.argv[1:])
