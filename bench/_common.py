"""Shared helpers of the Python benchmarks: single-thread setup, interleaved timing, tables.

The machine these run on is small and shared, so every comparison runs all contenders in one
process, interleaved round by round over the same inputs, and reports medians and ratios.
Nothing here asserts a timing.
"""

from __future__ import annotations

import os

# Pin every native thread pool to one thread before numpy or a peer library loads one.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "RAYON_NUM_THREADS",
              "NUMBA_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import gc
import resource
import statistics
import sys
import time
from typing import Callable, Iterable, Sequence


def limit_threads() -> None:
    """Keeps BLAS and OpenMP pools at one thread for the rest of the process."""
    try:
        from threadpoolctl import threadpool_limits

        threadpool_limits(1)
    except ImportError:
        pass
    try:
        import faiss

        faiss.omp_set_num_threads(1)
    except ImportError:
        pass


def interleaved(contenders: dict[str, Callable[[], object]], rounds: int) -> dict[str, list[float]]:
    """Runs each contender once per round, in rotating order, and returns its wall times."""
    names = list(contenders)
    times: dict[str, list[float]] = {name: [] for name in names}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            gc.collect()
            start = time.perf_counter()
            contenders[name]()
            times[name].append(time.perf_counter() - start)
    return times


def median(values: Iterable[float]) -> float:
    return statistics.median(list(values))


def max_rss_mib() -> float:
    """Peak resident set of this process so far (Linux reports ru_maxrss in KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def current_rss_mib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def table(headers: Sequence[str], rows: Iterable[Sequence[object]]) -> str:
    """A Markdown table; floats get a precision fit for their size."""

    def cell(value: object) -> str:
        if isinstance(value, float):
            if value != value:
                return "-"
            if abs(value) >= 100:
                return f"{value:,.0f}"
            if abs(value) >= 10:
                return f"{value:.1f}"
            return f"{value:.3g}" if abs(value) < 1 else f"{value:.2f}"
        return str(value)

    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    lines += ["| " + " | ".join(cell(v) for v in row) + " |" for row in rows]
    return "\n".join(lines)


def log(*parts: object) -> None:
    print(*parts, file=sys.stderr, flush=True)


def banner(title: str, argv: Sequence[str]) -> None:
    import platform

    print(f"## {title}\n")
    print(f"command: `python {' '.join(argv)}`  ")
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, "
          f"{platform.processor() or platform.machine()}\n")


def synthetic_texts(seed: int, count: int, words: int = 28, vocabulary: int = 50_000) -> list[str]:
    """Deterministic English-like chunk texts: Zipf-distributed pseudo-words (~200 bytes each)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    letters = np.array(list("etaoinshrdlucmfwypvbgkjqxz"))
    vocab = ["".join(letters[rng.integers(0, 26, int(rng.integers(2, 10)))]) for _ in range(vocabulary)]
    out: list[str] = []
    for start in range(0, count, 100_000):
        n = min(count, start + 100_000) - start
        ids = np.minimum(rng.zipf(1.2, size=(n, words)), vocabulary) - 1
        out.extend(" ".join(vocab[i] for i in row) for row in ids.tolist())
    return out


def documents(first: int, stop: int, embeddings, texts: list[str], chunks_per_document: int,
              as_lists: bool = False) -> list[dict]:
    """Documents of `chunks_per_document` chunks covering rows first..stop of the inputs."""
    docs = []
    for start in range(first, stop, chunks_per_document):
        end = min(stop, start + chunks_per_document)
        docs.append({
            "id": f"doc-{start // chunks_per_document}",
            "metadata": {"source": f"s{(start // chunks_per_document) % 17}", "year": 2000 + start % 25},
            "chunks": [{"text": texts[i], "embedding": embeddings[i].tolist() if as_lists else embeddings[i],
                        "metadata": {"position": i - start}} for i in range(start, end)],
        })
    return docs
