"""Bytes a chunk that the keyword postings of a saved index would take in other layouts.

Reads bm25.bin of the snapshot an index directory's manifest names and prints, per chunk:
the postings as the live index holds them (a u32 slot and a u32 term frequency, 8 bytes a
posting), as delta + varint (the gap between consecutive chunk ids, then the frequency), and
with the gaps bit-packed in blocks of 128 at the block's widest gap (one byte a block for the
width; frequencies as varints).

    python bench/keyword_postings_size.py INDEX_DIRECTORY
"""

from __future__ import annotations

import json
import struct
import sys
from pathlib import Path

import numpy as np
import zstandard


def varint_bytes(values: np.ndarray) -> int:
    values = values.astype(np.uint64)
    lengths = np.ones(values.shape, dtype=np.int64)
    for k in range(1, 10):
        lengths += (values >= (np.uint64(1) << np.uint64(7 * k))).astype(np.int64)
    return int(lengths.sum())


def main(directory: Path) -> None:
    manifest = json.loads((directory / "manifest.json").read_text())
    stored = (directory / ".snapshots" / manifest["snapshot_id"] / "bm25.bin").read_bytes()
    data = zstandard.ZstdDecompressor().decompressobj().decompress(stored)
    position = 8  # magic, version
    (term_count,) = struct.unpack_from("<I", data, position)
    position += 4
    record = np.dtype([("id", "<u8"), ("tf", "<u4")])
    postings = gap_bytes = packed_bits = tf_bytes = 0
    for _ in range(term_count):
        (length,) = struct.unpack_from("<I", data, position)
        position += 4 + length
        (count,) = struct.unpack_from("<I", data, position)
        position += 4
        rows = np.frombuffer(data, dtype=record, count=count, offset=position)
        position += record.itemsize * count
        gaps = np.diff(np.concatenate(([0], rows["id"].astype(np.int64)))).astype(np.uint64)
        postings += count
        gap_bytes += varint_bytes(gaps)
        tf_bytes += varint_bytes(rows["tf"])
        for first in range(0, count, 128):
            block = gaps[first : first + 128]
            packed_bits += int(block.max()).bit_length() * len(block) + 8
    (chunks,) = struct.unpack_from("<I", data, position)
    print(f"{postings} postings over {chunks} chunks ({postings / chunks:.1f} a chunk), bytes a chunk:")
    print(f"  u32 slot + u32 tf:                 {8 * postings / chunks:.0f}")
    print(f"  delta + varint (gap, tf):          {(gap_bytes + tf_bytes) / chunks:.0f}")
    print(f"  gaps bit-packed by 128, varint tf: {(packed_bits / 8 + tf_bytes) / chunks:.0f}")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
