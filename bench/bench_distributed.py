"""ShardedIndex on a local Ray cluster against one in-process Index.

Builds the same synthetic corpus (unit vectors, Zipf-word texts, a little metadata) into an
in-process Index and into ShardedIndex with 1 and 2 shards (each shard one actor process, one
CPU), then reports:
  - ingestion: chunks/s of add_batches (the coordinator checks and routes batch i+1 while the
    shards apply batch i) against Index.add;
  - sequential queries: median latency of search, keyword_search and hybrid_search, and the
    fan-out overhead per query (sharded latency minus in-process latency);
  - concurrent queries: queries/s with several client threads, 1 shard against 2.
Contenders run side by side in one process, interleaved round by round; nothing asserts a time.

    python bench/bench_distributed.py                       # 40k chunks, d=384
    python bench/bench_distributed.py --chunks 10000 --queries 50
"""

from __future__ import annotations

import argparse
import concurrent.futures
import time

import _common


def corpus(chunks: int, dim: int, per_doc: int, seed: int):
    import numpy as np

    rng = np.random.default_rng(seed)
    vocabulary = [f"w{i}" for i in range(5000)]
    ranks = np.arange(1, len(vocabulary) + 1)
    p = (1.0 / ranks) / np.sum(1.0 / ranks)
    vectors = rng.standard_normal((chunks, dim)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    words = rng.choice(len(vocabulary), size=(chunks, 30), p=p)
    documents = []
    for d in range(chunks // per_doc):
        rows = range(d * per_doc, (d + 1) * per_doc)
        documents.append({
            "id": f"doc-{d:07d}",
            "metadata": {"group": f"g{d % 8}", "year": 1990 + d % 40},
            "chunks": [{"text": " ".join(vocabulary[w] for w in words[r]), "embedding": vectors[r]} for r in rows],
        })
    queries = [(" ".join(vocabulary[w] for w in rng.choice(len(vocabulary), size=3, p=p)),
                rng.standard_normal(dim).astype(np.float32)) for _ in range(200)]
    return documents, queries


def batches(documents, size):
    return [documents[i:i + size] for i in range(0, len(documents), size)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chunks", type=int, default=40000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--per-doc", type=int, default=4)
    parser.add_argument("--batch", type=int, default=250, help="documents per add batch")
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4, help="client threads for the concurrent runs")
    args = parser.parse_args()
    _common.limit_threads()

    import ray

    from lanternfolio import Index
    from lanternfolio.distributed import ShardedIndex

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    import subprocess
    import sys
    _common.banner("ShardedIndex on a local Ray cluster", sys.argv)
    cpu = subprocess.run("lscpu | grep 'Model name'", shell=True, capture_output=True, text=True).stdout.strip()
    print(f"{cpu}\n")
    documents, queries = corpus(args.chunks, args.dim, args.per_doc, 1)
    parts = batches(documents, args.batch)

    # ---- ingestion, interleaved over rounds (each round builds fresh indexes) -------------
    ingest: dict[str, list[float]] = {"in-process Index": [], "1 shard": [], "2 shards": []}
    kept: dict[str, object] = {}
    for r in range(args.rounds):
        for name in list(ingest)[r % 3:] + list(ingest)[:r % 3]:
            if name == "in-process Index":
                index = Index(args.dim)
                start = time.perf_counter()
                for part in parts:
                    index.add(part)
            else:
                shards = 1 if name == "1 shard" else 2
                if name in kept:
                    kept.pop(name).close()  # type: ignore[attr-defined]
                # Logical CPUs: three indexes' actors are alive at once on the 2-CPU cluster.
                index = ShardedIndex(args.dim, shards=shards, shard_options={"num_cpus": 0.5})
                start = time.perf_counter()
                index.add_batches(parts)
            ingest[name].append(time.perf_counter() - start)
            kept[name] = index
    rows = []
    base = _common.median(ingest["1 shard"])
    for name, times in ingest.items():
        t = _common.median(times)
        rows.append([name, f"{args.chunks / t:,.0f}", f"{t:.2f}", f"{base / t:.2f}x"])
    print(f"\nIngestion: {args.chunks:,} chunks, d={args.dim}, i8, batches of {args.batch} documents")
    print(_common.table(["index", "chunks/s", "seconds", "vs 1 shard"], rows))

    # ---- sequential queries: latency and fan-out overhead -----------------------------------
    single = kept["in-process Index"]
    one, two = kept["1 shard"], kept["2 shards"]
    qs = queries[:args.queries]
    kinds = {
        "search": lambda ix, q: ix.search(q[1], limit=10),
        "keyword_search": lambda ix, q: ix.keyword_search(q[0], limit=10),
        "hybrid_search": lambda ix, q: ix.hybrid_search(q[0], q[1], limit=10),
    }
    print(f"\nSequential queries (median ms per query over {len(qs)} queries x {args.rounds} rounds)")
    rows = []
    for kind, run in kinds.items():
        contenders = {name: (lambda ix=ix, run=run: [run(ix, q) for q in qs])
                      for name, ix in (("in-process", single), ("1 shard", one), ("2 shards", two))}
        times = _common.interleaved(contenders, args.rounds)
        ms = {name: 1000 * _common.median(t) / len(qs) for name, t in times.items()}
        rows.append([kind, f"{ms['in-process']:.2f}", f"{ms['1 shard']:.2f}", f"{ms['2 shards']:.2f}",
                     f"{ms['1 shard'] - ms['in-process']:.2f}"])
    print(_common.table(["query", "in-process", "1 shard", "2 shards", "fan-out overhead (1 shard - in-process)"], rows))
    actor = one._actors[0]  # type: ignore[attr-defined]
    bare = _common.interleaved({"round trip": lambda: [ray.get(actor.ping.remote()) for _ in qs]}, args.rounds)
    print(f"\nA bare Ray round trip to a shard actor (a call that does nothing): "
          f"{1000 * _common.median(bare['round trip']) / len(qs):.2f} ms")

    # ---- concurrent queries: throughput -----------------------------------------------------
    print(f"\nConcurrent queries ({args.threads} client threads, queries/s)")
    rows = []
    with concurrent.futures.ThreadPoolExecutor(args.threads) as pool:
        for kind, run in kinds.items():
            def burst(ix, run=run):
                list(pool.map(lambda q: run(ix, q), qs))
            times = _common.interleaved({"1 shard": lambda: burst(one), "2 shards": lambda: burst(two)}, args.rounds)
            qps = {name: len(qs) / _common.median(t) for name, t in times.items()}
            rows.append([kind, f"{qps['1 shard']:,.0f}", f"{qps['2 shards']:,.0f}",
                         f"{qps['2 shards'] / qps['1 shard']:.2f}x"])
    print(_common.table(["query", "1 shard", "2 shards", "2 vs 1"], rows))
    one.close()  # type: ignore[attr-defined]
    two.close()  # type: ignore[attr-defined]
    ray.shutdown()


if __name__ == "__main__":
    main()
