"""Save and load of a 100,000-chunk index (d=384, i8 and f32) beside two references:

* floor: the least work a checked, compressed, durable save can do with the same bytes: the
  same payloads our save writes (vector rows raw; chunk table, records and BM25 postings through
  zstd level 3), a SHA-256 of each file, write + fsync of each file and of the directory; the
  load floor reads each file, hashes it and decompresses it;
* FAISS write_index / read_index of the vectors (IndexFlatIP for f32, an 8-bit scalar quantizer
  for i8) plus a pickle of ids, texts and metadata (write + fsync).

All three run interleaved round by round in this process, into fresh directories on the same
disk; reported are median seconds, on-disk bytes, and our time over each reference.

    python bench/bench_persist.py
    python bench/bench_persist.py --chunks 20000 --rounds 3
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import pickle
import shutil
import sys
import tempfile
import time
from pathlib import Path

import _common
from _common import log

import numpy as np

COMPRESSED = ("chunks.bin", "records.bin", "bm25.bin")


def directory_bytes(path: Path) -> int:
    return sum(f.stat().st_size for f in path.rglob("*") if f.is_file())


def snapshot_payloads(index_dir: Path) -> dict[str, bytes]:
    """The uncompressed payloads of the snapshot the manifest points to."""
    import zstandard

    manifest = json.loads((index_dir / "manifest.json").read_text())
    snapshot = next(p for p in (index_dir / ".snapshots").iterdir() if p.is_dir() and manifest_names(manifest, p))
    out = {}
    for f in sorted(snapshot.iterdir()):
        raw = f.read_bytes()
        out[f.name] = zstandard.ZstdDecompressor().decompressobj().decompress(raw) if f.name in COMPRESSED else raw
    return out


def manifest_names(manifest: dict, snapshot: Path) -> bool:
    text = json.dumps(manifest)
    return snapshot.name in text


def fsync_write(path: Path, data: bytes) -> None:
    with open(path, "wb") as handle:
        handle.write(data)
        handle.flush()
        os.fsync(handle.fileno())


def fsync_dir(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def floor_save(payloads: dict[str, bytes], target: Path) -> None:
    import zstandard

    target.mkdir()
    digests = {}
    for name, payload in payloads.items():
        data = zstandard.ZstdCompressor(level=3).compress(payload) if name in COMPRESSED else payload
        digests[name] = hashlib.sha256(data).hexdigest()
        fsync_write(target / name, data)
    fsync_write(target / "manifest.json", json.dumps(digests).encode())
    fsync_dir(target)


def floor_load(target: Path) -> dict[str, bytes]:
    import zstandard

    digests = json.loads((target / "manifest.json").read_text())
    out = {}
    for name, digest in digests.items():
        data = (target / name).read_bytes()
        if hashlib.sha256(data).hexdigest() != digest:
            raise RuntimeError("digest mismatch")
        out[name] = zstandard.ZstdDecompressor().decompressobj().decompress(data) if name in COMPRESSED else data
    return out


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chunks", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--encodings", default="i8,f32")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None, help="scratch directory (default: a temporary one)")
    args = parser.parse_args(argv)
    _common.limit_threads()
    import faiss

    import lanternfolio
    from bench_vector import make_embeddings

    rng = np.random.default_rng(3)
    embeddings = make_embeddings(rng, args.chunks, args.dim, 1000)
    texts = _common.synthetic_texts(4, args.chunks)
    scratch = Path(tempfile.mkdtemp(prefix="lf-persist-", dir=args.dir))
    rows = []
    try:
        for encoding in args.encodings.split(","):
            log(f"building {encoding}")
            index = lanternfolio.Index(args.dim, metric="cosine", encoding=encoding)
            docs_all = []
            for first in range(0, args.chunks, 1000):
                docs = _common.documents(first, min(args.chunks, first + 1000), embeddings, texts, 10)
                index.add(docs)
                docs_all.extend({"id": d["id"], "metadata": d["metadata"],
                                 "chunks": [{"text": c["text"], "metadata": c["metadata"]} for c in d["chunks"]]}
                                for d in docs)
            probe = scratch / "probe"
            index.save(str(probe))
            payloads = snapshot_payloads(probe)
            shutil.rmtree(probe)
            if encoding == "f32":
                flat = faiss.IndexFlatIP(args.dim)
            else:
                flat = faiss.IndexScalarQuantizer(args.dim, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_INNER_PRODUCT)
                flat.train(embeddings[:20000])
            flat.add(embeddings)
            counter = [0]

            def fresh(tag: str) -> Path:
                counter[0] += 1
                return scratch / f"{tag}-{counter[0]}"

            last: dict[str, Path] = {}

            def ours_save():
                last["ours"] = fresh("ours")
                index.save(str(last["ours"]))

            def floor_save_run():
                last["floor"] = fresh("floor")
                floor_save(payloads, last["floor"])

            def faiss_save():
                last["faiss"] = target = fresh("faiss")
                target.mkdir()
                faiss.write_index(flat, str(target / "vectors.faiss"))
                fd = os.open(target / "vectors.faiss", os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)
                fsync_write(target / "docs.pickle", pickle.dumps(docs_all, protocol=5))
                fsync_dir(target)

            saves = _common.interleaved({"ours": ours_save, "floor": floor_save_run, "faiss": faiss_save}, args.rounds)
            sizes = {name: directory_bytes(path) for name, path in last.items()}
            loads = _common.interleaved({
                "ours": lambda: lanternfolio.Index.load(str(last["ours"])),
                "floor": lambda: floor_load(last["floor"]),
                "faiss": lambda: (faiss.read_index(str(last["faiss"] / "vectors.faiss")),
                                  pickle.loads((last["faiss"] / "docs.pickle").read_bytes())),
            }, args.rounds)
            loaded = lanternfolio.Index.load(str(last["ours"]))
            assert loaded.active_chunk_count == args.chunks
            for name in ("ours", "floor", "faiss"):
                save_s = _common.median(saves[name])
                load_s = _common.median(loads[name])
                rows.append((encoding, {"ours": "lanternfolio", "floor": "floor (zstd-3 + sha256 + fsync)",
                                        "faiss": "FAISS write/read_index + pickle"}[name],
                             save_s, load_s, sizes[name] / 2**20,
                             _common.median(saves["ours"]) / save_s, _common.median(loads["ours"]) / load_s))
            payload_total = sum(len(p) for p in payloads.values())
            log(f"{encoding}: payload {payload_total / 2**20:.1f} MiB: "
                + ", ".join(f"{k} {len(v) / 2**20:.1f}" for k, v in payloads.items()))
            for path in scratch.iterdir():
                shutil.rmtree(path)
            del index, loaded
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    _common.banner(f"Save and load, {args.chunks:,} chunks, d={args.dim}", ["bench/bench_persist.py", *argv])
    print(_common.table(["encoding", "writer", "save s", "load s", "on disk MiB", "our save / this",
                         "our load / this"], rows))
    print(f"\nmedian of {args.rounds} interleaved rounds; texts ~200 B of Zipf words, 10 chunks per document "
          f"with 2 document and 1 chunk metadata fields; loads read from the page cache")


if __name__ == "__main__":
    main(sys.argv[1:])
