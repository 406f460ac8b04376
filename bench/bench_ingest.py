"""Ingestion throughput and memory of Index.add, in batches of 1,000 chunks.

Each configuration runs in a fresh process (so resident memory is not blurred by an earlier
index): it makes the same synthetic embeddings (d=384, unit vectors) and Zipf-word texts
(28 words, ~200 bytes; --words sets the count), then adds them in batches of 1,000 chunks
(documents of 10 chunks with a little metadata) and reports chunks/s, the ratio of total times
between sizes (10 for linear ingestion from 100k to 1M), and resident growth per chunk against
the payload it holds (encoded vector row + text bytes).

    python bench/bench_ingest.py                          # 100k and 1M chunks, i8
    python bench/bench_ingest.py --sizes 20000,200000     # quick run
"""

from __future__ import annotations

import argparse
import multiprocessing
import sys
import time

import _common
from _common import log

ROW_BYTES = {"f32": 4, "f16": 2, "bf16": 2, "i8": 1}


def run_one(size: int, dim: int, encoding: str, as_lists: bool, batch: int, per_doc: int, words: int) -> dict:
    import numpy as np

    import lanternfolio
    from bench_vector import make_embeddings

    rng = np.random.default_rng(5)
    embeddings = make_embeddings(rng, size, dim, 1000)
    texts = _common.synthetic_texts(6, size, words)
    text_bytes = sum(len(t.encode()) for t in texts)
    index = lanternfolio.Index(dim, metric="cosine", encoding=encoding)
    rss_before = _common.current_rss_mib()
    spent = 0.0
    segments = []
    segment_spent = 0.0
    for first in range(0, size, batch):
        docs = _common.documents(first, min(size, first + batch), embeddings, texts, per_doc, as_lists)
        start = time.perf_counter()
        index.add(docs)
        took = time.perf_counter() - start
        spent += took
        segment_spent += took
        if (first + batch) % 100_000 == 0 or first + batch >= size:
            segments.append(segment_spent)
            segment_spent = 0.0
        del docs
    rss_after = _common.current_rss_mib()
    assert index.active_chunk_count == size
    payload = size * dim * ROW_BYTES[encoding] + text_bytes
    return {"size": size, "seconds": spent, "rss_growth": (rss_after - rss_before) * 2**20,
            "payload": payload, "text_bytes": text_bytes, "peak_rss": _common.max_rss_mib(),
            "segments": segments}


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--encoding", default="i8")
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--chunks-per-document", type=int, default=10)
    parser.add_argument("--words", type=int, default=28, help="words per chunk text")
    parser.add_argument("--repeat-small", type=int, default=3, help="runs of the smallest size (median)")
    args = parser.parse_args(argv)
    sizes = [int(s) for s in args.sizes.split(",")]
    ctx = multiprocessing.get_context("spawn")
    results = []
    with ctx.Pool(1, maxtasksperchild=1) as pool:
        jobs = []
        for size in sizes:
            repeats = args.repeat_small if size == sizes[0] else 1
            for _ in range(repeats):
                jobs.append((size, False))
        jobs.append((sizes[0], True))
        for size, as_lists in jobs:
            log(f"{size} chunks, {'lists' if as_lists else 'numpy rows'}")
            r = pool.apply(run_one, (size, args.dim, args.encoding, as_lists, args.batch, args.chunks_per_document,
                                        args.words))
            r["input"] = "Python lists" if as_lists else "numpy float32 rows"
            results.append(r)

    _common.banner(f"Ingestion, d={args.dim}, encoding {args.encoding}, batches of {args.batch} chunks",
                   ["bench/bench_ingest.py", *argv])
    rows = []
    by_size: dict[tuple[int, str], list[dict]] = {}
    for r in results:
        by_size.setdefault((r["size"], r["input"]), []).append(r)
    base = None
    for (size, kind), runs in by_size.items():
        seconds = _common.median(r["seconds"] for r in runs)
        r = runs[0]
        if base is None:
            base = (size, seconds)
        ratio = seconds / base[1] if kind == "numpy float32 rows" else float("nan")
        rows.append((f"{size:,}", kind, len(runs), seconds, size / seconds, ratio, size / base[0],
                     r["rss_growth"] / size, r["payload"] / size, r["rss_growth"] / r["payload"]))
    print(_common.table(["chunks", "embeddings as", "runs", "add s (median)", "chunks/s", "time ratio",
                         "size ratio", "RSS growth B/chunk", "payload B/chunk", "RSS / payload"], rows))
    big = [r for r in results if r["size"] == sizes[-1] and r["input"] == "numpy float32 rows"][0]
    if len(big["segments"]) > 1:
        print("\nthroughput per 100k-chunk stretch of the largest run (chunks/s): "
              + ", ".join(f"{100_000 / s:,.0f}" for s in big["segments"]))
    print(f"\npayload = {args.dim} x {ROW_BYTES[args.encoding]} B vector row + text bytes "
          f"(~{big['text_bytes'] / big['size']:.0f} B); RSS growth = current resident after minus before the adds")


if __name__ == "__main__":
    main(sys.argv[1:])
