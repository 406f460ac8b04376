"""The shard: one engine `Index` inside a Ray actor.

Every method returns an `Outcome` instead of raising, so that the caller re-raises the engine's
own exception (class, message and notes) rather than Ray's wrapper of it. A shard restarted by
Ray after its process died holds nothing until the coordinator calls `restore` with the shard's
last snapshot; until then every other method answers `needs_restore`, so a restarted shard can
never answer a query or accept a change as if it were whole.

Threads: an actor may run several calls at once (`max_concurrency`). Reads share the index;
a change (add, delete, compact, restore) or a save runs alone, behind a readers-writer lock,
so the engine's borrow check never sees a read beside them. The coordinator sends at most
one change per shard at a time, so changes apply in the order they were sent.

Version: `(instance, changes)` names the state of the index. `instance` is new in every actor
process (a restarted actor gets a new one) and `changes` counts the changes applied, so equal
versions mean the same documents. The coordinator caches collection statistics by version
and scores with them only while the shard is still at that version.
"""

from __future__ import annotations

import os
import time
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from lanternfolio import _native
from lanternfolio._rwlock import ReadWriteLock
from lanternfolio.distributed._merge import gather_complete, hit_key
from lanternfolio.types import Bm25Statistics

CHANGES = frozenset({"add", "delete_document", "compact"})


@dataclass
class Outcome:
    value: Any = None
    error: BaseException | None = None
    needs_restore: bool = False
    stale: bool = False  # the shard is no longer at the version the call was made for


class Shard:
    """State of one shard (the Ray actor class is made from it in `_sharded_index`)."""

    def __init__(self, number: int, dimension: int, metric: str, encoding: str) -> None:
        self.number = number
        self.config = (dimension, metric, encoding)
        self.last_save: dict[str, Any] | None = None
        self.needs_restore = _was_restarted()
        self.index = _native.Index(dimension, metric, encoding)
        # Document checks do not depend on the stored documents; an empty index of the same
        # configuration makes them without borrowing the real one.
        self.checker = _native.Index(dimension, metric, encoding)
        self.lock = ReadWriteLock()
        self.instance = uuid.uuid4().hex
        self.changes = 0
        self.staged: dict[int, list[Any]] = {}

    @property
    def version(self) -> tuple[str, int]:
        return (self.instance, self.changes)

    # ---- plumbing -------------------------------------------------------------------------
    def _read(self, method: str, *args: Any, **kwargs: Any) -> Outcome:
        with self.lock.reading():
            if self.needs_restore:
                return Outcome(needs_restore=True)
            try:
                return Outcome(value=getattr(self.index, method)(*args, **kwargs))
            except Exception as error:  # returned, re-raised by the coordinator as itself
                return Outcome(error=error)

    def _change(self, method: str, *args: Any, **kwargs: Any) -> Outcome:
        with self.lock.writing():
            if self.needs_restore:
                return Outcome(needs_restore=True)
            try:
                return Outcome(value=getattr(self.index, method)(*args, **kwargs))
            except Exception as error:
                return Outcome(error=error)
            finally:
                self.changes += 1  # also after a partial add: documents before a rejection stay

    def call(self, method: str, *args: Any, **kwargs: Any) -> Outcome:
        """Any read or change of the index: search, keyword_search, _keyword_statistics,
        add, delete_document, compact."""
        if method in CHANGES:
            return self._change(method, *args, **kwargs)
        return self._read(method, *args, **kwargs)

    def statistics(self, text: str) -> Outcome:
        """(version, the collection statistics of `text`) read together."""
        with self.lock.reading():
            if self.needs_restore:
                return Outcome(needs_restore=True)
            try:
                return Outcome(value=(self.version, self.index._keyword_statistics(text)))
            except Exception as error:
                return Outcome(error=error)

    # ---- ranked searches -------------------------------------------------------------------
    # A shard answers with its top `limit` under the global tie rule (see `_merge`), so the
    # coordinator merges every shard's list in one round. The engine orders equal scores by
    # chunk id instead; where the engine's list may have cut hits tied with its `limit`-th,
    # the shard asks its index again for more, locally, before ordering them by the rule.
    def _top(self, search: Callable[[int], Sequence[Any]], limit: int) -> list[dict[str, Any]]:
        hits = gather_complete(lambda shards, requested: [list(search(requested))], 1, limit)[0]
        hits.sort(key=lambda hit: hit_key(hit, hit["chunk_id"]))
        del hits[limit:]
        return hits

    def search_top(self, embedding: Any, limit: int, where: Any = None) -> Outcome:
        """The shard's top `limit` vector hits under the global tie rule."""
        with self.lock.reading():
            if self.needs_restore:
                return Outcome(needs_restore=True)
            try:
                return Outcome(value=self._top(lambda n: self.index.search(embedding, limit=n, where=where), limit))
            except Exception as error:
                return Outcome(error=error)

    def keyword_search_at(self, version: tuple[str, int] | None, text: str, statistics: Bm25Statistics,
                          limit: int, where: Any = None) -> Outcome:
        """The shard's top `limit` keyword hits under the global tie rule, scored with
        `statistics`, read when the shard was at `version`; `stale` instead when it has
        changed since (None: score whatever the version)."""
        with self.lock.reading():
            if self.needs_restore:
                return Outcome(needs_restore=True)
            if version is not None and version != self.version:
                return Outcome(stale=True)
            try:
                return Outcome(value=self._top(lambda n: self.index._keyword_search_with_statistics(
                    text, statistics, limit=n, where=where), limit))
            except Exception as error:
                return Outcome(error=error)

    # ---- adding in two phases --------------------------------------------------------------
    def stage(self, token: int, documents: list[Any], embeddings: Any, segments: list[int]) -> Outcome:
        """Checks documents as `add` would and keeps them for `commit`. `embeddings` (or None)
        holds the chunk embeddings as rows, in document and chunk order. `segments` splits the
        documents into the batches they came in (lengths, in order); each batch is checked on
        its own, as its own `add` would be. The value is None when every document would be
        added, else (batch, position, exception, engine_error) of the first failure, in the
        first batch that fails: a conversion failure (its `add` would add nothing) or an
        engine rejection (its `add` would add the documents before it)."""
        if self.needs_restore:
            return Outcome(needs_restore=True)
        if embeddings is not None:
            row = 0
            for document in documents:
                for chunk in document["chunks"]:
                    chunk["embedding"] = embeddings[row]
                    row += 1
        self.staged[token] = documents
        start = 0
        for batch, length in enumerate(segments):
            if length:
                try:
                    failure = self.checker._check_documents(documents[start:start + length])
                except Exception as error:
                    return Outcome(error=error)
                if failure is not None:
                    return Outcome(value=(batch, start + failure[0], failure[1], failure[2]))
            start += length
        return Outcome(value=None)

    def commit(self, token: int, count: int, shard_count: int) -> Outcome:
        """Adds the first `count` staged documents of `token` (as `add`) and forgets the rest.
        The chunk ids in the value are global (local id x `shard_count` + shard number)."""
        documents = self.staged.pop(token, None)
        if documents is None:
            return Outcome(error=RuntimeError(f"shard {self.number} holds no staged batch {token}"))
        if count == 0:
            return Outcome(value=[])
        outcome = self._change("add", documents[:count])
        if outcome.value is not None:
            number = self.number
            for entry in outcome.value:
                entry["chunk_ids"] = [local * shard_count + number for local in entry["chunk_ids"]]
        return outcome

    def discard(self, token: int) -> None:
        self.staged.pop(token, None)

    # ---- whole-shard operations ------------------------------------------------------------
    def restore(self, snapshot: str | None) -> Outcome:
        """Replaces the index by the snapshot (None: an empty index); clears the restart mark."""
        with self.lock.writing():
            try:
                self.index = _native.Index.load(snapshot) if snapshot else _native.Index(*self.config)
            except Exception as error:
                return Outcome(error=error)
            self.changes += 1
            self.staged.clear()
            self.needs_restore = False
            return Outcome(value=True)

    def save(self, path: str) -> Outcome:
        # The engine's save borrows the index exclusively: no search may run beside it.
        with self.lock.writing():
            if self.needs_restore:
                return Outcome(needs_restore=True)
            try:
                report = self.index.save(path)
            except Exception as error:
                return Outcome(error=error)
            self.last_save = {"path": path, "time": time.time(), "bytes": report["total_bytes"]}
            return Outcome(value=report)

    def ping(self) -> None:
        """Nothing: a round trip's cost."""

    def cpu_seconds(self) -> float:
        """CPU time of this actor's process so far (benchmarks split the cost by process)."""
        return time.process_time()

    def info(self, with_bytes: bool = True) -> Outcome:
        """Counts, and (`with_bytes`) the size estimate, which walks the whole index."""
        with self.lock.reading():
            if self.needs_restore:
                return Outcome(needs_restore=True)
            index = self.index
            return Outcome(value={
                "shard": self.number,
                "node": os.uname().nodename,
                "pid": os.getpid(),
                "active_chunk_count": index.active_chunk_count,
                "total_chunk_count": index.total_chunk_count,
                "tombstoned_chunk_count": index.tombstoned_chunk_count,
                "estimated_bytes": index._estimated_bytes() if with_bytes else None,
                "last_save": self.last_save,
            })

    def terminate_for_testing(self) -> None:
        """Ends this actor's process the way a crash would (Ray then restarts it)."""
        os._exit(1)


def _was_restarted() -> bool:
    import warnings
    try:
        import ray
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return bool(ray.get_runtime_context().was_current_actor_reconstructed)
    except Exception:
        return False
