"""Exact top-10 vector search, single thread: lanternfolio in every encoding beside numpy,
FAISS IndexFlatIP and usearch exact search on the same synthetic embeddings.

Every contender answers the same queries one at a time (no batching), interleaved round by
round in this one process; the table reports median queries/s, the ratio to FAISS flat f32,
and recall@10 against exact float64 cosine ground truth.

    python bench/bench_vector.py                    # 100,000 chunks, d=384
    python bench/bench_vector.py --chunks 1000000   # the large run
    python bench/bench_vector.py --baseline DIR --peers faiss   # before/after in one process

--baseline DIR also times the extension module `_native*.so` found in DIR (a copy of another
build's `lanternfolio/_native...so`, e.g. of main) as "baseline <encoding>", side by side with
this build, so a change is measured against its parent in the same rounds.
"""

from __future__ import annotations

import argparse
import sys
import time

import _common
from _common import log

import numpy as np


def make_embeddings(rng: np.random.Generator, count: int, dim: int, clusters: int) -> np.ndarray:
    """Unit vectors drawn around random centroids: closer to sentence embeddings than noise."""
    centroids = rng.standard_normal((clusters, dim), dtype=np.float32)
    out = np.empty((count, dim), dtype=np.float32)
    step = 65536
    for start in range(0, count, step):
        stop = min(count, start + step)
        labels = rng.integers(0, clusters, stop - start)
        block = centroids[labels] + rng.standard_normal((stop - start, dim), dtype=np.float32) * 0.9
        block /= np.linalg.norm(block, axis=1, keepdims=True)
        out[start:stop] = block
    return out


def bf16_bits(rows: np.ndarray) -> np.ndarray:
    """The bfloat16 bits of float32 rows (round to nearest even), as uint16 for usearch's BF16 kind."""
    bits = np.ascontiguousarray(rows, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def quantize_rows_i8(rows: np.ndarray) -> np.ndarray:
    """Symmetric per-row int8: cosine ignores the per-row scale, so this is the best int8 input."""
    scale = 127.0 / np.maximum(np.abs(rows).max(axis=1, keepdims=True), 1e-30)
    return np.clip(np.rint(rows * scale), -127, 127).astype(np.int8)


def ground_truth(data: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    data64 = data.astype(np.float64)
    data64 /= np.linalg.norm(data64, axis=1, keepdims=True)
    q64 = queries.astype(np.float64)
    q64 /= np.linalg.norm(q64, axis=1, keepdims=True)
    truth = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 64):
        scores = q64[start:start + 64] @ data64.T
        part = np.argpartition(-scores, k, axis=1)[:, :k]
        truth[start:start + 64] = part
    return truth


def recall(found: list[np.ndarray], truth: np.ndarray) -> float:
    k = truth.shape[1]
    return float(np.mean([len(set(f.tolist()) & set(t.tolist())) / k for f, t in zip(found, truth)]))


def load_baseline(directory: str):
    """The extension module of another build, loaded beside this one under its own name."""
    import glob
    import importlib.util
    import types

    found = sorted(glob.glob(f"{directory}/_native*.so"))
    if not found:
        raise SystemExit(f"--baseline: no _native*.so in {directory}")
    # The module's init function is named after the last component, `_native`.
    sys.modules.setdefault("lanternfolio_baseline", types.ModuleType("lanternfolio_baseline"))
    location = importlib.util.spec_from_file_location("lanternfolio_baseline._native", found[0])
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def build_ours(encoding: str, data: np.ndarray, batch: int, native=None):
    if native is None:
        import lanternfolio as native

    index = native.Index(data.shape[1], metric="cosine", encoding=encoding)
    start = time.perf_counter()
    for first in range(0, len(data), batch):
        docs = [{"id": f"d{i}", "metadata": {}, "chunks": [{"text": "", "embedding": data[i], "metadata": {}}]}
                for i in range(first, min(len(data), first + batch))]
        index.add(docs)
    return index, time.perf_counter() - start


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chunks", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=100, help="queries per round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--clusters", type=int, default=1000)
    parser.add_argument("--encodings", default="f32,f16,bf16,i8")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--peers", default="numpy,faiss,usearch",
                        help="peers to time beside lanternfolio (FAISS always runs: it is the ratio base)")
    parser.add_argument("--baseline", metavar="DIR", help="also time the _native*.so in DIR (see above)")
    args = parser.parse_args(argv)
    peers_wanted = set(args.peers.split(","))
    baseline = load_baseline(args.baseline) if args.baseline else None
    _common.limit_threads()
    import faiss
    import usearch.index as uindex

    rng = np.random.default_rng(args.seed)
    k = 10
    log(f"generating {args.chunks} x {args.dim}")
    data = make_embeddings(rng, args.chunks, args.dim, args.clusters)
    # Queries are stored rows with a little noise, so they sit in the data's clusters.
    picks = rng.integers(0, args.chunks, args.queries)
    queries = data[picks] + rng.standard_normal((args.queries, args.dim), dtype=np.float32) * 0.05
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    queries = np.ascontiguousarray(queries, dtype=np.float32)
    log("ground truth")
    truth = ground_truth(data, queries, k)

    contenders: dict[str, object] = {}
    found: dict[str, list[np.ndarray]] = {}
    build_seconds: dict[str, float] = {}

    builds = [("lanternfolio", None)] + ([("baseline", baseline)] if baseline is not None else [])
    for encoding in args.encodings.split(","):
        for label, native in builds:
            name = f"{label} {encoding}"
            log(f"building {name}")
            index, seconds = build_ours(encoding, data, 1000, native)
            build_seconds[name] = seconds
            # Chunk ids are assigned in insertion order; the document id carries the row to check it.
            probe = index.search(queries[0], limit=k)
            assert all(int(h["document_id"][1:]) == h["chunk_id"] for h in probe), "chunk ids are not row numbers"

            def run(index=index):
                return [np.fromiter((h["chunk_id"] for h in index.search(q, limit=k)), dtype=np.int64) for q in queries]

            contenders[name] = run

    def numpy_run():
        out = []
        for q in queries:
            scores = data @ q
            top = np.argpartition(-scores, k)[:k]
            out.append(top[np.argsort(-scores[top], kind="stable")])
        return out

    if "numpy" in peers_wanted:
        contenders["numpy f32 matmul"] = numpy_run

    log("building faiss")
    start = time.perf_counter()
    flat = faiss.IndexFlatIP(args.dim)
    flat.add(data)
    build_seconds["faiss flat f32"] = time.perf_counter() - start

    def faiss_run():
        return [flat.search(q[None, :], k)[1][0] for q in queries]

    contenders["faiss flat f32"] = faiss_run

    data_f16 = data.astype(np.float16)
    queries_f16 = queries.astype(np.float16)
    data_bf16 = bf16_bits(data)
    queries_bf16 = bf16_bits(queries)
    data_i8 = quantize_rows_i8(data)
    queries_i8 = quantize_rows_i8(queries)
    cos = uindex.MetricKind.Cos

    def usearch_run(rows, qs, dtype=None):
        return lambda: [uindex.search(rows, q, k, cos, exact=True, threads=1, dtype=dtype).keys.astype(np.int64)
                        for q in qs]

    if "usearch" in peers_wanted:
        contenders["usearch exact f32"] = usearch_run(data, queries)
        contenders["usearch exact f16"] = usearch_run(data_f16, queries_f16)
        contenders["usearch exact bf16"] = usearch_run(data_bf16, queries_bf16, uindex.ScalarKind.BF16)
        contenders["usearch exact i8"] = usearch_run(data_i8, queries_i8)

    log("warm-up and recall")
    for name, fn in contenders.items():
        found[name] = fn()
    for encoding in args.encodings.split(","):
        if baseline is not None:
            same = all(np.array_equal(a, b) for a, b in zip(found[f"lanternfolio {encoding}"], found[f"baseline {encoding}"]))
            log(f"{encoding}: results {'identical to' if same else 'DIFFER from'} the baseline's")
    log(f"timing {args.rounds} rounds x {args.queries} queries")
    times = _common.interleaved(contenders, args.rounds)

    qps = {name: args.queries / _common.median(t) for name, t in times.items()}
    faiss_qps = qps["faiss flat f32"]
    peers = {"f32": "usearch exact f32", "f16": "usearch exact f16", "bf16": "usearch exact bf16", "i8": "usearch exact i8"}
    rows = []
    for name in contenders:
        precision = name.split()[-1]
        peer = peers.get(precision)
        ours = name.startswith(("lanternfolio", "baseline"))
        vs_usearch = qps[name] / qps[peer] if ours and peer and peer in qps else float("nan")
        rows.append((name, qps[name], 1000.0 / qps[name], qps[name] / faiss_qps, vs_usearch,
                     recall(found[name], truth), build_seconds.get(name, float("nan"))))
    _common.banner(f"Vector top-{k}, {args.chunks:,} chunks, d={args.dim}, single thread", ["bench/bench_vector.py", *argv])
    print(_common.table(["contender", "queries/s", "ms/query", "vs FAISS flat f32", "vs usearch same precision",
                         "recall@10", "build s"], rows))
    print()
    print(f"median of {args.rounds} interleaved rounds of {args.queries} single queries each; "
          f"peak RSS {_common.max_rss_mib():,.0f} MiB")


if __name__ == "__main__":
    main(sys.argv[1:])
