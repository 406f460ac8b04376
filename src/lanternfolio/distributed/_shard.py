"""The shard: one engine `Index` inside a Ray actor.

Every method returns an `Outcome` instead of raising, so that the caller re-raises the engine's
own exception (class, message and notes) rather than Ray's wrapper of it. A shard restarted by
Ray after its process died holds nothing until the coordinator calls `restore` with the shard's
last snapshot; until then every other method answers `NEEDS_RESTORE`, so a restarted shard can
never answer a query or accept a change as if it were whole.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from typing import Any

from lanternfolio import _native

NEEDS_RESTORE = "needs-restore"


@dataclass
class Outcome:
    value: Any = None
    error: BaseException | None = None
    needs_restore: bool = False


class Shard:
    """State of one shard (the Ray actor class is made from it in `_sharded_index`)."""

    def __init__(self, number: int, dimension: int, metric: str, encoding: str) -> None:
        self.number = number
        self.config = (dimension, metric, encoding)
        self.last_save: dict[str, Any] | None = None
        self.needs_restore = _was_restarted()
        self.index = _native.Index(dimension, metric, encoding)

    # ---- plumbing -------------------------------------------------------------------------
    def _run(self, method: str, *args: Any, **kwargs: Any) -> Outcome:
        if self.needs_restore:
            return Outcome(needs_restore=True)
        try:
            return Outcome(value=getattr(self.index, method)(*args, **kwargs))
        except Exception as error:  # returned, re-raised by the coordinator as itself
            return Outcome(error=error)

    def call(self, method: str, *args: Any, **kwargs: Any) -> Outcome:
        """Any read or change of the index: search, keyword_search, _keyword_statistics,
        _keyword_search_with_statistics, add, delete_document, compact."""
        return self._run(method, *args, **kwargs)

    def add_packed(self, documents: list[Any], embeddings: Any) -> Outcome:
        """`add` of documents whose chunk embeddings travel as the rows of one array (in
        document and chunk order), which Ray passes through its object store without a copy."""
        if self.needs_restore:
            return Outcome(needs_restore=True)
        row = 0
        for document in documents:
            for chunk in document["chunks"]:
                chunk["embedding"] = embeddings[row]
                row += 1
        return self._run("add", documents)

    def restore(self, snapshot: str | None) -> Outcome:
        """Replaces the index by the snapshot (None: an empty index); clears the restart mark."""
        try:
            self.index = _native.Index.load(snapshot) if snapshot else _native.Index(*self.config)
        except Exception as error:
            return Outcome(error=error)
        self.needs_restore = False
        return Outcome(value=True)

    def save(self, path: str) -> Outcome:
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

    def info(self, with_bytes: bool = True) -> Outcome:
        """Counts, and (`with_bytes`) the size estimate, which walks the whole index."""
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
