"""Filtered against unfiltered search, single thread: vector, keyword and hybrid queries with
`where` filters that match from ~1 % to all of the chunks, interleaved with the same queries
unfiltered on the same index. The ratio (filtered time / unfiltered time) is the figure to
read; a filter should cost little more than no filter when it matches most chunks and less
when it matches few.

Metadata per chunk: `lang` ("en" on 98 %, else "fr" or "de"), `ts` (a timestamp that grows with
the chunk), `bucket` (an integer 0-99, uniform). Texts are ~50 Zipf-distributed words.
"""

from __future__ import annotations

import argparse
import sys

import _common  # noqa: F401  (pins thread pools before numpy loads)
import numpy as np

FILTERS = {
    "lang == en (98 %)": {"lang": "en"},
    "lang $ne fr (99 %)": {"lang": {"$ne": "fr"}},
    "ts $exists (100 %)": {"ts": {"$exists": True}},
    "ts range (90 %)": None,  # filled in from the corpus size
    "bucket < 75 (75 %)": {"bucket": {"$lte": 74}},
    "bucket < 50 (50 %)": {"bucket": {"$lte": 49}},
    "bucket < 25 (25 %)": {"bucket": {"$lte": 24}},
    "bucket in 10 (10 %)": {"bucket": {"$in": list(range(10))}},
    "bucket == 7 (1 %)": {"bucket": 7},
    "$and lang, bucket (49 %)": {"$and": [{"lang": "en"}, {"bucket": {"$lte": 49}}]},
}


def build(args, rng):
    import lanternfolio
    from lanternfolio import TimestampMillis

    vocabulary = [f"w{i}" for i in range(20_000)]
    weights = 1.0 / np.arange(1, len(vocabulary) + 1)
    weights /= weights.sum()
    words = rng.choice(len(vocabulary), size=(args.chunks, 50), p=weights)
    data = rng.standard_normal((args.chunks, args.dim)).astype(np.float32)
    langs = rng.choice(["en", "fr", "de"], size=args.chunks, p=[0.98, 0.01, 0.01])
    buckets = rng.integers(0, 100, size=args.chunks)
    index = lanternfolio.Index(args.dim, metric="cosine", encoding=args.encoding)
    for first in range(0, args.chunks, 2000):
        docs = []
        for i in range(first, min(args.chunks, first + 2000)):
            text = " ".join(vocabulary[w] for w in words[i])
            metadata = {"lang": str(langs[i]), "ts": TimestampMillis(1_700_000_000_000 + 1000 * i),
                        "bucket": int(buckets[i])}
            docs.append({"id": f"d{i}", "metadata": {},
                         "chunks": [{"text": text, "embedding": data[i], "metadata": metadata}]})
        index.add(docs)
    return index, vocabulary, words


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chunks", type=int, default=20_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--encoding", default="i8")
    parser.add_argument("--queries", type=int, default=50, help="queries per round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--paths", default="vector,keyword,hybrid")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)
    _common.limit_threads()
    from lanternfolio import TimestampMillis

    rng = np.random.default_rng(args.seed)
    index, vocabulary, words = build(args, rng)
    filters = dict(FILTERS)
    filters["ts range (90 %)"] = {"ts": {"$gte": TimestampMillis(1_700_000_000_000 + 1000 * (args.chunks // 10))}}
    queries = rng.standard_normal((args.queries, args.dim)).astype(np.float32)
    # Two words from a random chunk: one common, one rarer, as a user would type.
    texts = []
    for _ in range(args.queries):
        row = words[rng.integers(0, args.chunks)]
        texts.append(f"{vocabulary[row.min()]} {vocabulary[row.max()]}")

    paths = {
        "vector": lambda where: lambda: [index.search(q, limit=10, where=where) for q in queries],
        "keyword": lambda where: lambda: [index.keyword_search(t, limit=10, where=where) for t in texts],
        "hybrid": lambda where: lambda: [index.hybrid_search(t, q, limit=10, where=where)
                                         for t, q in zip(texts, queries)],
    }
    print(f"{args.chunks:,} chunks, d={args.dim}, {args.encoding}, top-10; {args.queries} queries per round, "
          f"median of {args.rounds} interleaved rounds")
    for path in args.paths.split(","):
        contenders = {"no filter": paths[path](None)}
        for name, where in filters.items():
            contenders[name] = paths[path](where)
        times = _common.interleaved(contenders, args.rounds)
        base = _common.median(times["no filter"])
        rows = []
        for name in contenders:
            med = _common.median(times[name])
            hits = len(contenders[name]()[0])
            rows.append((name, 1000.0 * med / args.queries, med / base, hits))
        print(f"\n{path}")
        print(_common.table(["filter", "ms/query", "vs no filter", "hits of query 0"], rows))


if __name__ == "__main__":
    main(sys.argv[1:])
