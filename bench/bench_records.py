"""Building from canonical JSON records versus building an Index from Python data.

Measures, in one process on the same data: parsing the records batch with json.loads and
orjson.loads (peers for the parse alone), building a database from the JSON text end to end,
and building an Index from Python lists and from numpy rows.

    python bench/bench_records.py --chunks 100000 --dimension 384
"""

from __future__ import annotations

import argparse
import json
import statistics
import time

import numpy as np

from lanternfolio import Index
from lanternfolio._native import _RetrievalDatabaseBuilder


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunks", type=int, default=20_000)
    parser.add_argument("--dimension", type=int, default=384)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((args.chunks, args.dimension)).astype(np.float32)
    texts = [f"chunk {i} about topic {i % 97} and item {i % 13}" for i in range(args.chunks)]
    records = [
        {
            "record": {"id": f"r{i}", "record_type": "Doc", "fields": {"n": {"I64": i}}, "content": None},
            "projected_metadata": {"topic": {"Integer": i % 97}},
            "chunks": [{"key": "c0", "text": texts[i], "embedding": [float(x) for x in vectors[i]]}],
        }
        for i in range(args.chunks)
    ]
    text = json.dumps(records)
    megabytes = len(text) / 1e6

    def from_json():
        builder = _RetrievalDatabaseBuilder("bench")
        builder.add(text)
        builder.build()

    def from_rows(rows):
        index = Index(args.dimension)
        for start in range(0, args.chunks, 1000):
            index.add([{"id": f"r{i}", "metadata": {"topic": i % 97},
                        "chunks": [{"text": texts[i], "embedding": rows[i]}]}
                       for i in range(start, min(start + 1000, args.chunks))])

    lists = vectors.tolist()
    results = {
        "json.loads (parse only)": timed(lambda: json.loads(text), args.repeat),
        "JSON records -> database": timed(from_json, args.repeat),
        "Index.add from numpy rows": timed(lambda: from_rows(vectors), args.repeat),
        "Index.add from Python lists": timed(lambda: from_rows(lists), args.repeat),
    }
    try:
        import orjson

        results["orjson.loads (parse only)"] = timed(lambda: orjson.loads(text), args.repeat)
    except ImportError:
        pass
    numpy_time = results["Index.add from numpy rows"]
    print(f"{args.chunks} chunks x {args.dimension} floats, {megabytes:.1f} MB of JSON, median of {args.repeat}")
    print(f"{'path':32} {'seconds':>8} {'MB/s':>8} {'vs numpy':>9}")
    for name, seconds in results.items():
        print(f"{name:32} {seconds:8.3f} {megabytes / seconds:8.1f} {seconds / numpy_time:8.2f}x")


if __name__ == "__main__":
    main()
