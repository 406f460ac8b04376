"""End-to-end demonstration: `python -m lanternfolio.demo` (run by `make demo`).

Indexes the docstrings of Python's standard library (present on every machine with Python),
chunked with chunk_text and tagged with their module and kind, then shows vector, keyword and
hybrid search with a `where` filter, and a save / load round trip.
"""

from __future__ import annotations

import hashlib
import importlib
import inspect
import math
import re
import tempfile
import time
import warnings

import lanternfolio
from lanternfolio import Index, chunk_text

MODULES = [
    "json", "csv", "pathlib", "os", "re", "datetime", "collections", "itertools", "functools", "heapq",
    "bisect", "random", "statistics", "decimal", "fractions", "string", "textwrap", "shutil", "tempfile",
    "zipfile", "tarfile", "gzip", "hashlib", "hmac", "secrets", "base64", "struct", "array", "queue",
    "threading", "subprocess", "socket", "http.client", "urllib.parse", "email.message", "logging",
    "argparse", "unittest", "doctest", "typing", "dataclasses", "enum", "abc", "contextlib", "inspect",
    "pickle", "copy", "sqlite3", "xml.etree.ElementTree", "html", "difflib", "calendar", "uuid", "ipaddress",
]
DIMENSION = 256
_TOKEN = re.compile(r"[a-z0-9]+")


class HashingEmbedder:
    """A small deterministic embedder: signed feature hashing of words and word pairs.

    It is used when no sentence-embedding model is installed; it captures lexical overlap
    only, which is enough to show the engine at work.
    """

    name = "deterministic hashing embedder (no sentence-embedding model installed)"

    def embed(self, text: str) -> list[float]:
        vector = [0.0] * DIMENSION
        words = _TOKEN.findall(text.lower())
        features = words + [a + " " + b for a, b in zip(words, words[1:])]
        for feature in features:
            digest = hashlib.blake2b(feature.encode(), digest_size=8).digest()
            slot = int.from_bytes(digest[:4], "little") % DIMENSION
            vector[slot] += 1.0 if digest[4] & 1 else -1.0
        return vector


def load_embedder():
    try:  # a real model when one is installed for offline use
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from sentence_transformers import SentenceTransformer  # type: ignore

            model = SentenceTransformer("all-MiniLM-L6-v2", local_files_only=True)

        class ModelEmbedder:
            name = "all-MiniLM-L6-v2"

            def embed(self, text: str) -> list[float]:
                return model.encode(text).tolist()

        return ModelEmbedder()
    except Exception:
        return HashingEmbedder()


def collect_documents():
    documents = []
    for module_name in MODULES:
        try:
            module = importlib.import_module(module_name)
        except Exception:
            continue
        members = [(module_name, "module", module)]
        for name, member in inspect.getmembers(module):
            if name.startswith("_") or getattr(member, "__module__", None) != module.__name__:
                continue
            kind = "class" if inspect.isclass(member) else "function" if callable(member) else None
            if kind:
                members.append((f"{module_name}.{name}", kind, member))
        for qualified, kind, member in members:
            doc = inspect.getdoc(member)
            if doc and len(doc) > 40:
                documents.append((qualified, module_name, kind, doc))
    return documents


def show(title, hits, score_key="score"):
    print(f"\n{title}")
    for hit in hits:
        text = " ".join(hit["text"].split())
        print(f"  {hit[score_key]:7.4f}  {hit['document_id']:<34} {text[:70]}")


def main() -> None:
    embedder = load_embedder()
    documents = collect_documents()
    started = time.perf_counter()
    index = Index(DIMENSION if isinstance(embedder, HashingEmbedder) else 384)
    batch = []
    for qualified, module_name, kind, doc in documents:
        chunks = [
            {"text": piece["text"], "embedding": embedder.embed(piece["text"]), "metadata": {"position": i}}
            for i, piece in enumerate(chunk_text(doc, max_characters=400, overlap_characters=60))
        ]
        batch.append({"id": qualified, "metadata": {"module": module_name, "kind": kind}, "chunks": chunks})
    index.add(batch)
    elapsed = time.perf_counter() - started
    print(f"LanternFolio {lanternfolio.__version__}")
    print(f"Embedder: {embedder.name}")
    print(f"Indexed {len(documents)} standard-library docstrings as {index.active_chunk_count} chunks "
          f"in {elapsed:.2f} s (dimension {index.dimension}, int8 rows)")

    question = "parse a date string into a datetime object"
    query = embedder.embed(question)
    show(f"Vector search: {question!r}", index.search(query, limit=5))
    show("Keyword search: 'temporary directory' where kind == 'function'",
         index.keyword_search("temporary directory", limit=5, where={"kind": "function"}))
    show(f"Hybrid search (alpha 0.5): {question!r} where module in [datetime, time, calendar]",
         index.hybrid_search(question, query, limit=5, alpha=0.5,
                             where={"module": {"$in": ["datetime", "time", "calendar"]}}))

    with tempfile.TemporaryDirectory() as directory:
        report = index.save(directory)
        loaded = Index.load(directory)
        same = loaded.search(query, limit=5) == index.search(query, limit=5)
        print(f"\nSaved to a snapshot directory ({report['total_bytes']:,} bytes on disk); "
              f"reloaded index answers identically: {same}")


if __name__ == "__main__":
    main()
