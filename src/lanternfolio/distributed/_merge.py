"""Merging per-shard ranked lists into the ranking one index over all documents gives.

Scores are 32-bit floats (widened exactly to Python floats) compared by the IEEE 754 totalOrder
relation, highest first. Ties between equal scores follow the global tie rule: ascending
document id (code point order, which is UTF-8 byte order), then ascending position of the
chunk within its document. A document lives on one shard, and the live chunks of a document
have ascending chunk ids in position order there, so the shard's chunk id stands for the
position.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Sequence
from typing import Any

_FLOAT32 = struct.Struct("<f")
_INT32 = struct.Struct("<i")


def float32(value: float) -> float:
    """`value` rounded to the nearest 32-bit float (as the engine narrows it)."""
    return float(_FLOAT32.unpack(_FLOAT32.pack(value))[0])


def total_order_key(score: float) -> int:
    """An int that orders 32-bit float scores by IEEE 754 totalOrder (NaNs and zeros included)."""
    bits = int(_INT32.unpack(_FLOAT32.pack(score))[0])
    return bits ^ 0x7FFFFFFF if bits < 0 else bits


def hit_key(hit: dict[str, Any], local_chunk_id: int) -> tuple[int, str, int]:
    """Sort key: best score first, then the global tie rule."""
    return (-total_order_key(hit["score"]), hit["document_id"], local_chunk_id)


def shard_list_complete(hits: Sequence[dict[str, Any]], requested: int, limit: int) -> bool:
    """Whether a shard's answer to a request for `requested` hits holds every hit that can be
    among the global top `limit`: the shard ran out, or its last hit scores strictly below its
    `limit`-th (so no hit tied with that one was cut off by the shard's own chunk-id tie-break)."""
    if len(hits) < requested or limit == 0:
        return True
    return total_order_key(hits[-1]["score"]) < total_order_key(hits[limit - 1]["score"])


def gather_complete(fetch: Callable[[list[int], int], list[list[dict[str, Any]]]], shard_count: int,
                    limit: int) -> list[list[dict[str, Any]]]:
    """Per shard, hits enough to merge the global top `limit` exactly under the tie rule (a
    shard runs it over its own index, with `shard_count` 1, before it answers).

    `fetch(shards, requested)` asks the given shards for `requested` hits each (in parallel).
    The first request is for `limit + 1`: the extra hit shows whether the shard's `limit`-th
    is tied with what it left out. A shard whose list may have cut such a tie is asked again
    for twice as many; with distinct scores (the usual case) one round suffices."""
    results: list[list[dict[str, Any]]] = [[] for _ in range(shard_count)]
    pending = list(range(shard_count))
    requested = limit + 1
    while pending:
        answers = fetch(pending, requested)
        still: list[int] = []
        for shard, hits in zip(pending, answers):
            results[shard] = hits
            if not shard_list_complete(hits, requested, limit):
                still.append(shard)
        pending = still
        requested *= 2
    return results


def merge_ranked(per_shard: Sequence[Sequence[dict[str, Any]]], limit: int,
                 global_id: Callable[[int, int], int]) -> list[tuple[int, int, dict[str, Any]]]:
    """The global top `limit` as (shard, local chunk id, hit) with hit["chunk_id"] made global."""
    entries = [(hit_key(hit, hit["chunk_id"]), shard, hit["chunk_id"], hit)
               for shard, hits in enumerate(per_shard) for hit in hits]
    entries.sort(key=lambda entry: entry[0])
    merged = []
    for _, shard, local_id, hit in entries[:limit]:
        hit = dict(hit)
        hit["chunk_id"] = global_id(shard, local_id)
        merged.append((shard, local_id, hit))
    return merged
