"""Retrieval quality: recall@10 and MRR of keyword, vector and hybrid search on a labelled set.

The corpus is the demo's: the docstrings of the public functions, classes and methods of about
sixty standard-library modules (every machine with Python has them), chunked as the demo chunks
them. The questions (bench/retrieval_questions.tsv) are written from those docstrings in a user's
words, each with the function(s) that answer it. A search returns chunks; they are collapsed to
their documents in rank order, and a question scores at the rank of the first right document
among the first ten.

    python bench/eval_retrieval.py [--alphas 0.3,0.5,0.6,0.7,0.8] [--markdown] [--no-hashing]

Reports recall@1, recall@10 and MRR@10 for keyword (BM25), vector and hybrid search with the
default embedder (all-MiniLM-L6-v2), and, as a baseline, with the word-hashing stand-in the demo
used before the real model.
"""

from __future__ import annotations

import argparse
import platform
import sys
import time
from pathlib import Path

from lanternfolio import Index, chunk_text
from lanternfolio.demo import collect_docstrings
from lanternfolio.embeddings import HashingEmbedder, default_embedder

QUESTIONS = Path(__file__).with_name("retrieval_questions.tsv")
CANDIDATES = 60  # chunks fetched per search before collapsing to documents
TOP = 10


def load_questions(known: set[str]) -> tuple[list[tuple[str, set[str]]], list[str]]:
    questions, dropped = [], []
    for line in QUESTIONS.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        text, answers = line.split("\t")
        targets = {a.strip() for a in answers.split(",") if a.strip() in known}
        if targets:
            questions.append((text.strip(), targets))
        else:
            dropped.append(text)
    return questions, dropped


def build(documents, embedder, vectors_for_chunks):
    index = Index(embedder.dimension)
    batch = []
    row = 0
    for qualified, module, kind, pieces in documents:
        chunks = []
        for piece in pieces:
            chunks.append({"text": piece, "embedding": vectors_for_chunks[row]})
            row += 1
        batch.append({"id": qualified, "metadata": {"module": module, "kind": kind}, "chunks": chunks})
    index.add(batch)
    return index


def first_relevant_rank(hits, targets) -> int | None:
    seen = []
    for hit in hits:
        doc = hit["document_id"]
        if doc in seen:
            continue
        seen.append(doc)
        if doc in targets:
            return len(seen)
        if len(seen) == TOP:
            break
    return None


def score(ranks: list[int | None]) -> dict:
    n = len(ranks)
    return {
        "recall@1": sum(1 for r in ranks if r == 1) / n,
        "recall@10": sum(1 for r in ranks if r is not None) / n,
        "mrr@10": sum(1.0 / r for r in ranks if r is not None) / n,
    }


def evaluate(index, questions, query_vectors, alphas) -> dict[str, dict]:
    results: dict[str, list[int | None]] = {"keyword (BM25)": [], "vector": []}
    for alpha in alphas:
        results[f"hybrid alpha={alpha:g}"] = []
    for (question, targets), vector in zip(questions, query_vectors):
        results["keyword (BM25)"].append(first_relevant_rank(index.keyword_search(question, limit=CANDIDATES), targets))
        results["vector"].append(first_relevant_rank(index.search(vector, limit=CANDIDATES), targets))
        for alpha in alphas:
            hits = index.hybrid_search(question, vector, limit=CANDIDATES, alpha=alpha)
            results[f"hybrid alpha={alpha:g}"].append(first_relevant_rank(hits, targets))
    return {name: score(ranks) | {"ranks": ranks} for name, ranks in results.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--alphas", default="0.3,0.5,0.6,0.7,0.8")
    parser.add_argument("--markdown", action="store_true", help="print a table for docs/benchmarks.md")
    parser.add_argument("--no-hashing", action="store_true", help="skip the hashing baseline")
    parser.add_argument("--misses", action="store_true", help="list the questions hybrid search misses")
    args = parser.parse_args()
    alphas = [float(a) for a in args.alphas.split(",")]

    started = time.perf_counter()
    documents = [(q, m, k, [p["text"] for p in chunk_text(doc, max_characters=600, overlap_characters=80)])
                 for q, m, k, doc in collect_docstrings()]
    texts = [t for *_, pieces in documents for t in pieces]
    questions, dropped = load_questions({d[0] for d in documents})
    print(f"corpus: {len(documents)} docstrings, {len(texts)} chunks; {len(questions)} questions"
          f" ({len(dropped)} dropped: answer not in this Python's corpus); Python {platform.python_version()}",
          file=sys.stderr)
    for text in dropped:
        print(f"  dropped: {text}", file=sys.stderr)

    table = {}
    embedders = [("all-MiniLM-L6-v2", default_embedder())]
    if not args.no_hashing:
        embedders.append(("hashing stand-in", HashingEmbedder(256)))
    for label, embedder in embedders:
        step = time.perf_counter()
        vectors = embedder.encode(texts, batch_size=32, show_progress=sys.stderr.isatty())
        index = build(documents, embedder, vectors)
        query_vectors = embedder.encode([q for q, _ in questions])
        print(f"{label}: embedded and indexed in {time.perf_counter() - step:.1f} s", file=sys.stderr)
        for name, metrics in evaluate(index, questions, query_vectors, alphas).items():
            if label != embedders[0][0] and name.startswith("keyword"):
                continue  # keyword search does not depend on the embedder
            table[(label, name)] = metrics
            if args.misses and label == embedders[0][0] and name == "hybrid alpha=0.6":
                for (question, targets), rank in zip(questions, metrics["ranks"]):
                    if rank is None:
                        print(f"  miss: {question}  ->  {sorted(targets)}", file=sys.stderr)

    if args.markdown:
        print("| search | embedder | recall@1 | recall@10 | MRR@10 |")
        print("|---|---|---|---|---|")
    else:
        print(f"{'search':<20} {'embedder':<18} {'recall@1':>9} {'recall@10':>10} {'MRR@10':>8}")
    for (label, name), metrics in table.items():
        embedder = "-" if name.startswith("keyword") else label
        if args.markdown:
            print(f"| {name} | {embedder} | {metrics['recall@1']:.3f} | {metrics['recall@10']:.3f} | "
                  f"{metrics['mrr@10']:.3f} |")
        else:
            print(f"{name:<20} {embedder:<18} {metrics['recall@1']:>9.3f} {metrics['recall@10']:>10.3f} "
                  f"{metrics['mrr@10']:>8.3f}")
    print(f"({len(questions)} questions; {time.perf_counter() - started:.0f} s)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
