"""ShardedIndex on a local Ray cluster against one in-process Index.

Builds the same synthetic corpus (unit vectors, Zipf-word texts, a little metadata) into an
in-process Index and into ShardedIndex with 1 and 2 shards (each shard one actor process, one
CPU), then reports:
  - ingestion: chunks/s of add_batches (the coordinator checks and routes batch i+1 while the
    shards apply batch i) against Index.add;
  - sequential queries: median latency of search, keyword_search and hybrid_search, and the
    fan-out overhead per query (sharded latency minus in-process latency);
  - concurrent queries: queries/s with several client threads, 1 shard against 2;
  - where the CPU went in the sharded runs, read from /proc: the coordinator (this process,
    with Ray's threads in it), the shard actors, Ray's other processes (raylet, GCS, idle
    workers) and the rest of the machine (other work sharing the cores).
Contenders run side by side in one process, interleaved round by round; nothing asserts a time.

    python bench/bench_distributed.py                       # 40k chunks, d=384
    python bench/bench_distributed.py --chunks 10000 --queries 50
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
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


def process_cpu() -> dict[int, tuple[float, bytes]]:
    """CPU seconds (user + system) and command line of every process, from /proc."""
    ticks = os.sysconf("SC_CLK_TCK")
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                text = stat.read()
            with open(f"/proc/{name}/cmdline", "rb") as cmdline:
                command = cmdline.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        out[int(name)] = ((int(fields[11]) + int(fields[12])) / ticks, command)
    return out


CPU_CLASSES = ("coordinator", "shards", "ray (other)", "rest of machine")


def cpu_split(before, after, shard_pids) -> dict[str, float]:
    """CPU seconds spent between two `process_cpu` readings, by class of process."""
    split = dict.fromkeys(CPU_CLASSES, 0.0)
    me = os.getpid()
    for pid, (seconds, command) in after.items():
        spent = seconds - before.get(pid, (0.0, b""))[0]
        if pid == me:
            split["coordinator"] += spent
        elif pid in shard_pids:
            split["shards"] += spent
        elif b"ray" in command:
            split["ray (other)"] += spent
        else:
            split["rest of machine"] += spent
    return split


def shard_pids(index) -> set[int]:
    return {entry["pid"] for entry in index._shard_info(with_bytes=False)}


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
    parser.add_argument("--shard-concurrency", type=int, default=1, help="calls one shard runs at once")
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
    ingest_cpu: dict[str, list[dict[str, float]]] = {"1 shard": [], "2 shards": []}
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
                index = ShardedIndex(args.dim, shards=shards, shard_options={"num_cpus": 0.5},
                                     shard_concurrency=args.shard_concurrency)
                pids = shard_pids(index)
                before = process_cpu()
                start = time.perf_counter()
                index.add_batches(parts)
                ingest_cpu[name].append(cpu_split(before, process_cpu(), pids))
            ingest[name].append(time.perf_counter() - start)
            kept[name] = index
    rows = []
    base = _common.median(ingest["1 shard"])
    for name, times in ingest.items():
        t = _common.median(times)
        rows.append([name, f"{args.chunks / t:,.0f}", f"{t:.2f}", f"{base / t:.2f}x"])
    print(f"\nIngestion: {args.chunks:,} chunks, d={args.dim}, i8, batches of {args.batch} documents")
    print(_common.table(["index", "chunks/s", "seconds", "vs 1 shard"], rows))
    print(f"\nCPU seconds during ingestion (median over {args.rounds} rounds)")
    rows = [[name, f"{_common.median(ingest[name]):.2f}"]
            + [f"{_common.median(split[c] for split in splits):.2f}" for c in CPU_CLASSES]
            for name, splits in ingest_cpu.items()]
    print(_common.table(["index", "wall"] + list(CPU_CLASSES), rows))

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
    cpu_rows = []
    pids = {"1 shard": shard_pids(one), "2 shards": shard_pids(two)}
    with concurrent.futures.ThreadPoolExecutor(args.threads) as pool:
        for kind, run in kinds.items():
            splits: dict[str, list[dict[str, float]]] = {"1 shard": [], "2 shards": []}

            def burst(name, ix, run=run, splits=splits):
                before = process_cpu()
                list(pool.map(lambda q: run(ix, q), qs))
                splits[name].append(cpu_split(before, process_cpu(), pids[name]))
            times = _common.interleaved({"1 shard": lambda: burst("1 shard", one),
                                         "2 shards": lambda: burst("2 shards", two)}, args.rounds)
            qps = {name: len(qs) / _common.median(t) for name, t in times.items()}
            rows.append([kind, f"{qps['1 shard']:,.0f}", f"{qps['2 shards']:,.0f}",
                         f"{qps['2 shards'] / qps['1 shard']:.2f}x"])
            for name in splits:
                cpu_rows.append([kind, name] + [f"{1000 * _common.median(s[c] for s in splits[name]) / len(qs):.2f}"
                                                for c in CPU_CLASSES])
    print(_common.table(["query", "1 shard", "2 shards", "2 vs 1"], rows))
    print("\nCPU ms per concurrent query (median over rounds)")
    print(_common.table(["query", "index"] + list(CPU_CLASSES), cpu_rows))
    one.close()  # type: ignore[attr-defined]
    two.close()  # type: ignore[attr-defined]
    ray.shutdown()


if __name__ == "__main__":
    main()
