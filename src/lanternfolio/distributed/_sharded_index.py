"""ShardedIndex: one engine index per Ray actor, answers equal to a single index's.

Documents go to the shard given by a stable hash of their id, so a re-add (upsert) or delete
always reaches the shard holding the id. Searches fan out to every shard in parallel and are
merged exactly (see `_merge`); keyword scores use the collection statistics summed over all
shards, so each equals, to the bit, the score one index over every document gives.
"""

from __future__ import annotations

import bisect
import errno
import fcntl
import hashlib
import itertools
import json
import operator
import os
import shutil
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any

from lanternfolio import _native
from lanternfolio.distributed._merge import float32, merge_ranked
from lanternfolio.distributed._shard import Outcome, Shard

__all__ = ["ShardedIndex", "ShardRestartedError"]

MANIFEST_NAME = "sharding.json"
MANIFEST_FORMAT = "lanternfolio-sharded-index"
MANIFEST_VERSION = 1
GENERATIONS_DIR = ".generations"
LOCK_NAME = ".sharding.lock"
ROUTING = "blake2b-64 of the UTF-8 document id, little-endian, modulo shard_count"

_save_counter = itertools.count()
_stage_tokens = itertools.count()
# Documents add_batches sends in one call per shard, joining smaller batches.
_GROUP_DOCUMENTS = 1_000
# Terms kept per shard in the statistics cache before it starts over.
_CACHED_TERMS_PER_SHARD = 100_000


class ShardRestartedError(_native.LanternFolioError):
    """A shard's process died and Ray restarted it from the shard's last snapshot.

    `documents` maps each document id changed on that shard since the snapshot to the change
    that was lost ("add" or "delete"). Searches, saves and further changes raise this error
    until every listed document has been added (or deleted) again, or the losses are accepted
    with `ShardedIndex.discard_lost_documents()`; so no answer silently misses them.
    """

    def __init__(self, message: str, shards: Sequence[int] = (), documents: dict[str, str] | None = None):
        super().__init__(message)
        self.shards = list(shards)
        self.documents = dict(documents or {})


def shard_of(document_id: str, shard_count: int) -> int:
    """The shard holding `document_id`: stable across processes, machines and Python versions."""
    digest = hashlib.blake2b(document_id.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shard_count


class ShardedIndex:
    """An index split over `shards` Ray actors, with the methods and results of `Index`.

    `ShardedIndex(dimension, shards=2, metric="cosine", encoding="i8")` starts a local Ray
    cluster when none is running (`ray.init()`); call `ray.init(address=...)` first to use an
    existing one. `shard_options` are passed to each actor (`num_cpus`, `memory`, `resources`,
    `scheduling_strategy`...); `max_restarts` is how often Ray restarts a dead shard.
    `shard_concurrency` is how many calls one shard runs at once: searches run side by side
    (each on its own core), a change runs alone. Give a shard that many CPUs
    (`shard_options={"num_cpus": ...}`).

    Chunk ids in hits are global: shard-local id x shard count + shard number. Among hits with
    equal scores the order is by document id, then by the chunk's position in its document.
    """

    def __init__(self, dimension: int, shards: int = 2, metric: str = "cosine", encoding: str = "i8", *,
                 shard_options: dict[str, Any] | None = None, max_restarts: int = -1,
                 shard_concurrency: int = 1, start_timeout: float = 300.0) -> None:
        # The same checks and messages as Index(dimension, metric, encoding); this empty local
        # index also checks every call's arguments exactly as an Index would.
        self._validator = _native.Index(dimension, metric, encoding)
        # delete_document takes an index's exclusive borrow, which would fail searches running
        # on the shared validator in other threads; deletes are checked on their own one.
        self._delete_validator = _native.Index(dimension, metric, encoding)
        shard_count = operator.index(shards)
        if shard_count < 1:
            raise ValueError(f"shards must be at least 1, got {shard_count}")
        self._config = (self._validator.dimension, metric, encoding)
        self._shard_options = dict(shard_options or {})
        self._max_restarts = max_restarts
        self._concurrency = operator.index(shard_concurrency)
        if self._concurrency < 1:
            raise ValueError(f"shard_concurrency must be at least 1, got {self._concurrency}")
        self._lock = threading.RLock()
        self._snapshots: list[str | None] = [None] * shard_count
        self._changed: list[dict[str, str]] = [{} for _ in range(shard_count)]
        self._lost: dict[str, str] = {}
        self._statistics_lock = threading.Lock()
        self._statistics_cache: list[_ShardStatistics | None] = [None] * shard_count
        self._actors = [self._start_actor(number) for number in range(shard_count)]
        self._wait_started(start_timeout)

    def _wait_started(self, timeout: float) -> None:
        """Waits until every shard actor runs. An actor whose resources the cluster cannot give
        would otherwise leave every later call waiting without a word."""
        import ray
        pending = [actor.ping.remote() for actor in self._actors]
        ready, waiting = ray.wait(pending, num_returns=len(pending), timeout=timeout)
        if waiting:
            self.close()
            raise RuntimeError(
                f"{len(waiting)} of {len(pending)} shard actors did not start within {timeout:g} s; the cluster may "
                f"not have the resources asked for each shard ({ {'num_cpus': 1, **self._shard_options} }, "
                f"available: {ray.available_resources()})")

    # ---- shards ---------------------------------------------------------------------------
    def _start_actor(self, number: int) -> Any:
        import ray
        if not ray.is_initialized():
            ray.init()
        options = {"num_cpus": 1, **self._shard_options, "max_restarts": self._max_restarts, "max_task_retries": 0,
                   "max_concurrency": self._concurrency}
        actor_class = ray.remote(Shard)
        return actor_class.options(**options).remote(number, *self._config)

    @property
    def shard_count(self) -> int:
        return len(self._actors)

    def _global_id(self, shard: int, local_id: int) -> int:
        return local_id * len(self._actors) + shard

    def _gather(self, refs: dict[int, Any]) -> dict[int, Any]:
        """Values by shard. Re-raises the first shard's (lowest number) error as itself; a shard
        that died or was restarted is restored from its snapshot (ShardRestartedError when that
        lost changes)."""
        outcomes = _outcomes(refs)
        restarted = [shard for shard, outcome in outcomes.items() if outcome is None or outcome.needs_restore]
        if restarted:
            self._restore(restarted)
        for shard in sorted(outcomes):
            outcome = outcomes[shard]
            if outcome is not None and outcome.error is not None:
                raise outcome.error
        if restarted:
            raise _RetryAfterRestore()
        if any(outcome is not None and outcome.stale for outcome in outcomes.values()):
            raise _StaleStatistics()
        return {shard: outcome.value for shard, outcome in outcomes.items() if outcome is not None}

    def _call_all(self, method: str, *args: Any, shards: Iterable[int] | None = None, **kwargs: Any) -> dict[int, Any]:
        """`method` on the given shards (all by default) in parallel; a read retried once after a
        restart that lost nothing."""
        return self._invoke("call", shards, lambda shard: ((method, *args), kwargs))

    def _invoke(self, actor_method: str, shards: Iterable[int] | None,
                arguments: Callable[[int], tuple[tuple[Any, ...], dict[str, Any]]],
                submitted: dict[int, Any] | None = None) -> dict[int, Any]:
        """The actor method on the given shards (all by default) in parallel, each with its
        `arguments(shard)`; retried once after a restart that lost nothing. `submitted`: the
        calls of the first attempt, already sent."""
        targets = list(range(len(self._actors))) if shards is None else list(shards)
        for attempt in range(2):
            refs = submitted if submitted is not None else self._send(actor_method, targets, arguments)
            submitted = None
            try:
                return self._gather(refs)
            except _RetryAfterRestore:
                if attempt == 1:
                    raise RuntimeError("a shard was restarted twice during one call") from None
        raise AssertionError("unreachable")

    def _send(self, actor_method: str, shards: Iterable[int],
              arguments: Callable[[int], tuple[tuple[Any, ...], dict[str, Any]]]) -> dict[int, Any]:
        refs = {}
        for shard in shards:
            args, kwargs = arguments(shard)
            refs[shard] = getattr(self._actors[shard], actor_method).remote(*args, **kwargs)
        return refs

    def _ranked(self, query: _RankedQuery, count: int, first: dict[int, Any] | None = None) -> list[dict[str, Any]]:
        """The global top `count` hits of a per-shard ranked query: every shard's top `count`
        under the tie rule, merged. `first`: the round, already sent (`_send_first`)."""
        values = self._invoke(query.method, None, lambda shard: query.arguments(shard, count), first)
        per_shard = [values[shard] for shard in range(len(self._actors))]
        return [hit for _, _, hit in merge_ranked(per_shard, count, self._global_id)]

    def _send_first(self, query: _RankedQuery, count: int) -> dict[int, Any]:
        """The round of `_ranked(query, count)`, sent now."""
        return self._send(query.method, range(len(self._actors)), lambda shard: query.arguments(shard, count))

    def _restore(self, shards: list[int]) -> None:
        with self._lock:
            self._restore_locked(shards)

    def _restore_locked(self, shards: list[int]) -> None:
        import ray
        self._forget_statistics(shards)
        for shard in shards:
            snapshot = self._snapshots[shard]
            try:
                outcome = ray.get(self._actors[shard].restore.remote(snapshot))
            except (ray.exceptions.RayActorError, ray.exceptions.ActorUnavailableError):
                # Ray gave up restarting it: start a new actor for the shard.
                self._actors[shard] = self._start_actor(shard)
                outcome = ray.get(self._actors[shard].restore.remote(snapshot))
            if outcome.error is not None:
                outcome.error.add_note(f"while restoring shard {shard} from {snapshot!r}")
                raise outcome.error
            self._lost.update(self._changed[shard])
            self._changed[shard] = {}
        if self._lost:
            raise self._lost_error(shards)

    def _lost_error(self, shards: Sequence[int] = ()) -> ShardRestartedError:
        which = f"shard {', '.join(map(str, shards))} was restarted from its last snapshot; " if shards else ""
        sample = ", ".join(repr(d) for d in itertools.islice(self._lost, 10))
        more = f" and {len(self._lost) - 10} more" if len(self._lost) > 10 else ""
        return ShardRestartedError(
            f"{which}{len(self._lost)} document(s) changed since that snapshot must be added or deleted again "
            f"(or call discard_lost_documents()): {sample}{more}", shards, self._lost)

    def _check_usable(self) -> None:
        if self._lost:
            raise self._lost_error()

    @property
    def lost_documents(self) -> dict[str, str]:
        """Documents lost by a shard restart, with the change to make again ("add" or "delete")."""
        return dict(self._lost)

    def discard_lost_documents(self) -> None:
        """Accepts the losses of a shard restart: the index answers again without them."""
        with self._lock:
            self._lost.clear()

    # ---- counts -----------------------------------------------------------------------------
    @property
    def dimension(self) -> int:
        return self._config[0]

    def _sum(self, key: str) -> int:
        return sum(entry[key] for entry in self._shard_info(with_bytes=False))

    @property
    def total_chunk_count(self) -> int:
        return self._sum("total_chunk_count")

    @property
    def active_chunk_count(self) -> int:
        return self._sum("active_chunk_count")

    @property
    def tombstoned_chunk_count(self) -> int:
        return self._sum("tombstoned_chunk_count")

    def _shard_info(self, with_bytes: bool) -> list[dict[str, Any]]:
        for attempt in range(2):
            try:
                refs = {n: actor.info.remote(with_bytes) for n, actor in enumerate(self._actors)}
                return sorted(self._gather(refs).values(), key=lambda entry: entry["shard"])
            except _RetryAfterRestore:
                continue
        raise RuntimeError("a shard was restarted twice during one call")

    def info(self) -> dict[str, Any]:
        """Per-shard counts, estimated in-memory bytes (a walk of each shard's index), node,
        process and last save, and their totals."""
        with self._lock:
            shards = self._shard_info(with_bytes=True)
            total = {key: sum(entry[key] for entry in shards)
                     for key in ("active_chunk_count", "total_chunk_count", "tombstoned_chunk_count",
                                 "estimated_bytes")}
            return {"shard_count": len(self._actors), **total, "lost_documents": len(self._lost), "shards": shards}

    # ---- changes ----------------------------------------------------------------------------
    # An add runs in two phases so that the shards, not the coordinator, convert and check the
    # documents, in parallel, and `Index.add`'s rule still holds across shards: each shard
    # stages its part (conversion and every engine check, nothing changed); the coordinator
    # finds the first failure over the whole batch; then each shard commits the documents
    # before it (none after a conversion failure, all when nothing failed). `add_batches`
    # stages several small batches as one group (one call per shard instead of one per batch);
    # the shards check each batch of a group on its own, so the first failing batch decides
    # exactly as if the batches had been added one after the other.
    def add(self, documents: list[Any]) -> list[dict[str, Any]]:
        """`Index.add`: the same checks and errors; documents before an engine rejection are
        applied, the rejected one and later ones are not. Chunk ids are global. Allowed while
        documents are lost to a shard restart (that is how they are added again)."""
        with self._lock:
            staged = self._resolve(self._stage([documents]))
            self._finish(staged, self._commit(staged))
            return [entry for entry in staged.results if entry is not None]

    def add_batches(self, batches: Iterable[list[Any]], *, show_progress: bool = False,
                    total: int | None = None) -> int:
        """Adds each batch as `add` would, in order, and stops at the first batch that fails
        (raising its error, with the documents before the failure added, as `add` leaves
        them); returns the number of documents added. Small batches travel together (groups
        of about 1,000 documents); the next group is staged on the shards while they apply the
        current one. `total` (documents) sizes the progress bar when given."""
        from lanternfolio._progress import progress
        added = 0
        with self._lock, progress(total, "adding", enabled=show_progress, unit="documents") as advance:
            committing: tuple[_Staged, dict[int, Any]] | None = None
            groups = _grouped(batches, _GROUP_DOCUMENTS)
            while True:
                try:
                    group = next(groups, None)
                    staged = self._stage(group) if group is not None else None
                except BaseException:
                    if committing is not None:
                        self._finish(*committing)
                    raise
                if committing is not None:
                    # A group is committed only after the one before it has been applied.
                    try:
                        count = self._finish(*committing)
                    except BaseException:
                        if staged is not None:
                            self._discard(staged.token, staged.refs)
                        raise
                    added += count
                    advance(count)
                    committing = None
                if staged is None:
                    break
                staged = self._resolve(staged)
                committing = (staged, self._commit(staged))
                if staged.error is not None:
                    self._finish(*committing)  # raises the error
        return added

    def _local_failure(self, documents: Any) -> tuple[int, BaseException, bool] | None:
        """What `Index.add(documents)` raises, from the local empty index: (position, error,
        engine_error) or None."""
        return self._validator._check_documents(documents)

    def _stage(self, batches: list[Any]) -> _Staged:
        """Routes the batches' documents and sends each shard its part to check (nothing waits).
        A batch that cannot be routed (not a list, or a document without a str id) fails
        converting in `Index.add`; the batches before it are staged, and its error is raised
        after them unless one of them fails first."""
        n = len(self._actors)
        documents: list[Any] = []
        bounds = [0]
        parts: dict[int, list[int]] = {}
        unroutable: tuple[int, BaseException] | None = None
        for number, batch in enumerate(batches):
            routed: list[tuple[int, int]] = []
            if isinstance(batch, list):
                for document in batch:
                    document_id = document.get("id") if isinstance(document, dict) else None
                    if not isinstance(document_id, str):
                        break
                    routed.append((shard_of(document_id, n), len(documents) + len(routed)))
                else:
                    for shard, position in routed:
                        parts.setdefault(shard, []).append(position)
                    documents.extend(batch)
                    bounds.append(len(documents))
                    continue
            failure = self._local_failure(batch)
            if failure is None or failure[2]:
                failure = (0, TypeError("documents must be a list of document dictionaries with a str 'id'"), False)
            unroutable = (number, failure[1])
            break
        staged = self._send_stage(documents, bounds, parts)
        staged.unroutable = unroutable
        return staged

    def _send_stage(self, documents: list[Any], bounds: list[int], parts: dict[int, list[int]]) -> _Staged:
        token = next(_stage_tokens)
        refs: dict[int, Any] = {}
        try:
            for shard, positions in parts.items():
                part = [documents[p] for p in positions]
                # How many of the shard's documents each batch holds.
                segments = [bisect.bisect_left(positions, bounds[b + 1]) - bisect.bisect_left(positions, bounds[b])
                            for b in range(len(bounds) - 1)]
                packed = _pack_embeddings(part)
                refs[shard] = self._actors[shard].stage.remote(token, *(packed or (part, None)), segments)
        except Exception:
            # Sending failed (an object Ray cannot serialize, say): the conversion error
            # Index.add gives for its batch, if any, else the sending error itself.
            self._discard(token, refs)
            for b in range(len(bounds) - 1):
                failure = self._local_failure(documents[bounds[b]:bounds[b + 1]])
                if failure is not None and not failure[2]:
                    raise failure[1] from None
            raise
        return _Staged(documents, bounds, token, parts, refs)

    def _discard(self, token: int, shards: Iterable[int]) -> None:
        for shard in shards:
            self._actors[shard].discard.remote(token)

    def _resolve(self, staged: _Staged, retry: bool = True) -> _Staged:
        """Waits for the shards' checks and decides how many documents each shard commits:
        the first failing batch decides; within it, as in `Index.add`, a conversion failure
        adds none of its documents and an engine rejection the documents before it."""
        try:
            values = self._gather(staged.refs)
        except _RetryAfterRestore:
            # A shard restarted with nothing lost: it holds no staged part any more; stage anew.
            self._discard(staged.token, staged.refs)
            if not retry:
                raise RuntimeError("a shard was restarted twice during one call") from None
            again = self._send_stage(staged.documents, staged.bounds, staged.parts)
            again.unroutable = staged.unroutable
            return self._resolve(again, retry=False)
        except BaseException:
            self._discard(staged.token, staged.refs)
            raise
        failures = []  # (batch, conversion first, position in the group, shard's error)
        for shard, value in values.items():
            if value is not None:
                batch, local, error, engine_error = value
                failures.append((batch, engine_error, staged.parts[shard][local], error))
        if staged.unroutable is not None:
            batch, error = staged.unroutable
            failures.append((batch, False, staged.bounds[-1], error))
        if not failures:
            return staged
        batch, engine_error, position, error = min(failures, key=lambda f: (f[0], f[1], f[2]))
        start = staged.bounds[batch] if batch < len(staged.bounds) - 1 else position
        if batch < len(staged.bounds) - 1:
            # The local empty index gives the error with the batch's own positions in its notes.
            local = self._local_failure(staged.documents[start:staged.bounds[batch + 1]])
            if local is not None and (start + local[0], local[2]) == (position, engine_error):
                error = local[1]
        staged.applied = position if engine_error else start
        staged.error = error
        return staged

    def _commit(self, staged: _Staged) -> dict[int, Any]:
        refs = {}
        for shard, positions in staged.parts.items():
            count = bisect.bisect_left(positions, staged.applied)
            for position in positions[:count]:
                self._changed[shard][staged.documents[position]["id"]] = "add"
            if count:
                self._forget_statistics([shard])
            refs[shard] = self._actors[shard].commit.remote(staged.token, count, len(self._actors))
        return refs

    def _finish(self, staged: _Staged, refs: dict[int, Any]) -> int:
        try:
            values = self._gather(refs)
        except _RetryAfterRestore:
            raise self._lost_error() from None
        results: list[dict[str, Any] | None] = [None] * staged.applied
        for shard, positions in staged.parts.items():
            for position, entry in zip(positions, values[shard]):
                results[position] = entry
        for entry in results:
            if entry is not None:
                self._lost.pop(entry["id"], None)
        staged.results = results
        if staged.error is not None:
            raise staged.error
        return staged.applied

    def delete_document(self, document_id: str) -> int:
        with self._lock:
            self._delete_validator.delete_document(document_id)  # the argument check of Index
            shard = shard_of(document_id, len(self._actors))
            self._changed[shard][document_id] = "delete"
            self._forget_statistics([shard])
            removed = int(self._call_all("delete_document", document_id, shards=[shard])[shard])
            self._lost.pop(document_id, None)
            return removed

    def compact(self) -> dict[str, int]:
        with self._lock:
            self._check_usable()
            self._forget_statistics()
            reports = self._call_all("compact").values()
            total = {key: sum(r[key] for r in reports) for key in
                     ("chunks_before", "chunks_after", "chunks_removed", "estimated_bytes_before",
                      "estimated_bytes_after", "estimated_bytes_reclaimed")}
            return total

    # ---- searches ---------------------------------------------------------------------------
    def search(self, embedding: Any, *, limit: int = 10, where: Any = None) -> list[dict[str, Any]]:
        self._validator.search(embedding, limit=limit, where=where)  # Index's argument errors
        self._check_usable()
        return self._vector_hits(embedding, operator.index(limit), where)

    def _vector_hits(self, embedding: Any, count: int, where: Any) -> list[dict[str, Any]]:
        if count == 0:
            return []
        return self._ranked(_vector_query(embedding, where), count)

    def keyword_statistics(self, text: str) -> dict[str, Any]:
        """The collection statistics BM25 scores `text` with: the sums over every shard of the
        active chunk count, the total active length and each query term's document frequency."""
        return self._summed_statistics(self._call_all("_keyword_statistics", text).values())

    # Keyword statistics are cached per shard with the shard's version: a keyword search sends
    # a statistics round only to the shards whose cached entry is older than their last change
    # known here or lacks one of the query's terms; with every shard cached it is one round.
    # Each shard scores only if it is still at the version its statistics came from, else the
    # search starts again with fresh statistics, so a cached number is never used stale.
    def _start_statistics(self, text: str) -> _PendingStatistics:
        """The cached entries for the query's terms, and a statistics round on the shards
        lacking one (not waited for)."""
        terms = list(self._validator._keyword_statistics(text)["document_frequencies"])
        with self._statistics_lock:
            entries = list(self._statistics_cache)
        missing = [shard for shard, entry in enumerate(entries)
                   if entry is None or any(term not in entry.frequencies for term in terms)]
        refs = {shard: self._actors[shard].statistics.remote(text) for shard in missing}
        return _PendingStatistics(text, terms, entries, refs)

    def _finish_statistics(self, pending: _PendingStatistics) -> tuple[dict[str, Any], list[Any] | None]:
        """(summed statistics, the shard versions they hold); versions None when they were
        read without the cache (after a restart), which scores whatever the version."""
        try:
            values = self._gather(pending.refs) if pending.refs else {}
        except _RetryAfterRestore:
            return self.keyword_statistics(pending.text), None
        entries = pending.entries
        terms = set(pending.terms)
        with self._statistics_lock:
            for shard, (version, statistics) in values.items():
                entry = self._statistics_cache[shard]
                if entry is None or entry.version != version or len(entry.frequencies) > _CACHED_TERMS_PER_SHARD:
                    entry = _ShardStatistics(version, statistics["active_chunk_count"],
                                             statistics["total_active_length"], {})
                entry.frequencies.update(statistics["document_frequencies"])
                self._statistics_cache[shard] = entry
                entries[shard] = entry
                terms.update(statistics["document_frequencies"])
        complete = [entry for entry in entries if entry is not None and all(t in entry.frequencies for t in terms)]
        if len(complete) != len(entries):
            # The shards split this text into terms other than the local index does (a snapshot
            # of another version, say): no cache for it.
            return self.keyword_statistics(pending.text), None
        summed = {
            "active_chunk_count": sum(entry.active for entry in complete),
            "total_active_length": sum(entry.length for entry in complete),
            "document_frequencies": {term: sum(entry.frequencies[term] for entry in complete) for term in terms},
        }
        return summed, [entry.version for entry in complete]

    def _forget_statistics(self, shards: Iterable[int] | None = None) -> None:
        with self._statistics_lock:
            for shard in range(len(self._statistics_cache)) if shards is None else shards:
                self._statistics_cache[shard] = None

    @staticmethod
    def _summed_statistics(values: Iterable[dict[str, Any]]) -> dict[str, Any]:
        values = list(values)
        frequencies: dict[str, int] = {}
        for value in values:
            for term, df in value["document_frequencies"].items():
                frequencies[term] = frequencies.get(term, 0) + df
        return {"active_chunk_count": sum(v["active_chunk_count"] for v in values),
                "total_active_length": sum(v["total_active_length"] for v in values),
                "document_frequencies": frequencies}

    def keyword_search(self, text: str, *, limit: int = 10, where: Any = None) -> list[dict[str, Any]]:
        self._validator.keyword_search(text, limit=limit, where=where)
        self._check_usable()
        count = operator.index(limit)
        if count == 0:
            return []
        return self._keyword_hits(text, count, where, *self._finish_statistics(self._start_statistics(text)))

    def _keyword_hits(self, text: str, count: int, where: Any, statistics: dict[str, Any], versions: list[Any] | None,
                      first: dict[int, Any] | None = None) -> list[dict[str, Any]]:
        """The keyword hits scored with `statistics`, read at the shards' `versions`."""
        try:
            return self._ranked(_keyword_query(text, where, statistics, versions), count, first)
        except _StaleStatistics:
            pass
        # A shard changed since its statistics were read: read them all again. Changing again
        # meanwhile, the search scores with fresh ones whatever the version, as a search
        # running beside an add may (see "Consistency across shards").
        self._forget_statistics()
        statistics, versions = self._finish_statistics(self._start_statistics(text))
        try:
            return self._ranked(_keyword_query(text, where, statistics, versions), count)
        except _StaleStatistics:
            return self._ranked(_keyword_query(text, where, self.keyword_statistics(text), None), count)

    def hybrid_search(self, text: str, embedding: Any, *, limit: int = 10, where: Any = None,
                      vector_candidates: int | None = None, keyword_candidates: int | None = None,
                      alpha: float = 0.6) -> list[dict[str, Any]]:
        self._validator.hybrid_search(text, embedding, limit=limit, where=where, vector_candidates=vector_candidates,
                                      keyword_candidates=keyword_candidates, alpha=alpha)
        count = operator.index(limit)
        vector_count = 50 if vector_candidates is None else operator.index(vector_candidates)
        keyword_count = 50 if keyword_candidates is None else operator.index(keyword_candidates)
        weight = float32(float(alpha))
        if count == 0:
            return []
        self._check_usable()
        # The vector side runs when its weight alpha is above 0, the keyword side when 1 - alpha
        # is (in 32-bit float, that is when alpha is below 1).
        # The statistics round runs while the vector side does.
        vector_side = weight > 0.0 and vector_count > 0
        keyword_side = weight < 1.0 and keyword_count > 0
        # With every shard's statistics cached both sides go out in one round; otherwise the
        # statistics round runs beside the vector side.
        pending = self._start_statistics(text) if keyword_side else None
        keyword_first = statistics = versions = None
        if pending is not None and not pending.refs:
            statistics, versions = self._finish_statistics(pending)
            if versions is not None:
                keyword_first = self._send_first(_keyword_query(text, where, statistics, versions), keyword_count)
        vector_hits = self._vector_hits(embedding, vector_count, where) if vector_side else []
        keyword_hits: list[dict[str, Any]] = []
        if pending is not None:
            if statistics is None:
                statistics, versions = self._finish_statistics(pending)
            keyword_hits = self._keyword_hits(text, keyword_count, where, statistics, versions, keyword_first)
        candidates: dict[int, dict[str, Any]] = {}
        for rank, hit in enumerate(vector_hits, start=1):
            candidates[hit["chunk_id"]] = {"hit": hit, "vector_score": hit["score"], "vector_rank": rank,
                                           "keyword_score": None, "keyword_rank": None, "matched_terms": []}
        for rank, hit in enumerate(keyword_hits, start=1):
            entry = candidates.setdefault(hit["chunk_id"], {"hit": hit, "vector_score": None, "vector_rank": None})
            entry.update(keyword_score=hit["score"], keyword_rank=rank, matched_terms=hit["matched_terms"])
        entries = list(candidates.values())
        fused = _native.Index._fuse_hybrid(
            [(e["vector_score"], e["keyword_score"], e["vector_rank"], e["keyword_rank"]) for e in entries],
            weight, count)
        hits = []
        for position, score, normalized_vector, normalized_keyword in fused:
            e = entries[position]
            hits.append({
                "chunk_id": e["hit"]["chunk_id"],
                "document_id": e["hit"]["document_id"],
                "text": e["hit"]["text"],
                "metadata": e["hit"]["metadata"],
                "score": score,
                "vector_score": e["vector_score"],
                "keyword_score": e["keyword_score"],
                "matched_terms": e["matched_terms"],
                "trace": {"alpha": weight, "vector_rank": e["vector_rank"], "keyword_rank": e["keyword_rank"],
                          "normalized_vector_score": normalized_vector,
                          "normalized_keyword_score": normalized_keyword,
                          "matched_terms": list(e["matched_terms"])},
            })
        return hits

    # ---- persistence ------------------------------------------------------------------------
    def save(self, path: str | os.PathLike[str]) -> dict[str, Any]:
        """Saves every shard (each with the engine's crash-safe save) into a new generation
        directory, then publishes `sharding.json` naming it by rename. A shard that fails fails
        the whole save with its error (a note names the shard); the previous save stays
        loadable. Returns the size report keys of `Index.save` summed, plus "shards"."""
        root = _path_text(path)
        with self._lock:
            self._check_usable()
            os.makedirs(root, exist_ok=True)
            with _save_lock(root):
                generation = f"{time.time_ns()}-{os.getpid()}-{next(_save_counter)}"
                generation_dir = os.path.join(os.path.abspath(root), GENERATIONS_DIR, generation)
                shard_dirs = [self._shard_directory(generation_dir, n) for n in range(len(self._actors))]
                refs = {n: actor.save.remote(shard_dirs[n]) for n, actor in enumerate(self._actors)}
                outcomes = _outcomes(refs)
                failed = [n for n, outcome in outcomes.items()
                          if outcome is None or outcome.needs_restore or outcome.error is not None]
                if failed:
                    shutil.rmtree(generation_dir, ignore_errors=True)
                    first = failed[0]
                    note = (f"while saving shard {first} of {len(self._actors)} to {shard_dirs[first]!r}; "
                            f"the previous complete save of {root!r} is unchanged")
                    outcome = outcomes[first]
                    if outcome is not None and outcome.error is not None:
                        outcome.error.add_note(note)
                        raise outcome.error
                    error: Exception = _native.PersistenceError(f"shard {first} was restarted during the save")
                    try:
                        self._restore([n for n in failed if (o := outcomes[n]) is None or o.needs_restore])
                    except ShardRestartedError as restarted:
                        error = restarted
                    error.add_note(note)
                    raise error
                reports = {n: outcome.value for n, outcome in outcomes.items() if outcome is not None}
                manifest = {
                    "format": MANIFEST_FORMAT,
                    "version": MANIFEST_VERSION,
                    "dimension": self._config[0],
                    "metric": self._config[1],
                    "encoding": self._config[2],
                    "shard_count": len(self._actors),
                    "routing": ROUTING,
                    "generation": generation,
                    "shards": [os.path.join(GENERATIONS_DIR, generation, f"shard-{n:04d}")
                               for n in range(len(self._actors))],
                }
                manifest_bytes = _publish_manifest(root, generation, manifest)
                _remove_other_generations(root, generation)
            self._snapshots = list(shard_dirs)
            self._changed = [{} for _ in self._actors]
        keys = ("manifest_bytes", "vectors_bytes", "chunks_bytes", "records_bytes", "bm25_bytes", "tombstones_bytes")
        ordered = [reports[n] for n in range(len(self._actors))]
        summed = {key: sum(r[key] for r in ordered) for key in keys}
        summed["manifest_bytes"] += manifest_bytes
        summed["total_bytes"] = sum(summed[key] for key in keys)
        return {**summed, "shards": ordered}

    def _shard_directory(self, generation_dir: str, shard: int) -> str:
        return os.path.join(generation_dir, f"shard-{shard:04d}")

    @classmethod
    def load(cls, path: str | os.PathLike[str], *, shard_options: dict[str, Any] | None = None,
             max_restarts: int = -1, shard_concurrency: int = 1) -> ShardedIndex:
        """The index `save` wrote to `path`: the same shards, documents and routing."""
        import ray
        root = _path_text(path)
        manifest = _read_manifest(root)
        index = cls(manifest["dimension"], manifest["shard_count"], manifest["metric"], manifest["encoding"],
                    shard_options=shard_options, max_restarts=max_restarts, shard_concurrency=shard_concurrency)
        snapshots = [os.path.join(os.path.abspath(root), relative) for relative in manifest["shards"]]
        outcomes = ray.get([actor.restore.remote(snapshots[n]) for n, actor in enumerate(index._actors)])
        for n, outcome in enumerate(outcomes):
            if outcome.error is not None:
                index.close()
                outcome.error.add_note(f"while loading shard {n} of {len(outcomes)} from {snapshots[n]!r}")
                raise outcome.error
        index._snapshots = list(snapshots)
        return index

    def close(self) -> None:
        """Ends the shard actors (their in-memory state is gone; saved snapshots stay)."""
        import ray
        for actor in self._actors:
            ray.kill(actor, no_restart=True)
        self._actors = []

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _terminate_shard_for_testing(self, shard: int) -> None:
        """Kills shard `shard`'s process as a crash would; Ray restarts the actor."""
        import ray
        try:
            ray.get(self._actors[shard].terminate_for_testing.remote())
        except ray.exceptions.RayActorError:
            pass


class _Staged:
    def __init__(self, documents: list[Any], bounds: list[int], token: int, parts: dict[int, list[int]],
                 refs: dict[int, Any]) -> None:
        self.documents = documents  # the group's batches, one after the other
        self.bounds = bounds        # batch b is documents[bounds[b]:bounds[b + 1]]
        self.token = token
        self.parts = parts          # shard -> ascending positions of its documents in the group
        self.refs = refs            # shard -> its stage call
        self.unroutable: tuple[int, BaseException] | None = None  # (batch after the group, its error)
        self.applied = len(documents)  # documents [0, applied) are committed
        self.error: BaseException | None = None  # raised once they are
        self.results: list[dict[str, Any] | None] = []


def _grouped(batches: Iterable[Any], documents: int) -> Iterator[list[Any]]:
    """Consecutive batches joined into groups of at least `documents` documents (a batch that
    is not a list closes its group). Batches taken before the iterator fails are yielded
    before its exception propagates."""
    group: list[Any] = []
    size = 0
    try:
        for batch in batches:
            group.append(batch)
            size += len(batch) if isinstance(batch, list) else documents
            if size >= documents:
                yield group
                group, size = [], 0
    except Exception:
        if group:
            yield group
        raise
    if group:
        yield group


class _RankedQuery:
    """A per-shard ranked query: the actor method and its arguments for `requested` hits."""

    def __init__(self, method: str, arguments: Callable[[int, int], tuple[tuple[Any, ...], dict[str, Any]]]) -> None:
        self.method = method
        self.arguments = arguments  # (shard, requested) -> (args, kwargs)


def _vector_query(embedding: Any, where: Any) -> _RankedQuery:
    return _RankedQuery("search_top", lambda shard, limit: ((embedding, limit, where), {}))


def _keyword_query(text: str, where: Any, statistics: dict[str, Any], versions: list[Any] | None) -> _RankedQuery:
    return _RankedQuery("keyword_search_at", lambda shard, limit: (
        (None if versions is None else versions[shard], text, statistics, limit, where), {}))


class _ShardStatistics:
    """One shard's collection statistics at `version`: totals and the terms asked for so far."""

    def __init__(self, version: Any, active: int, length: int, frequencies: dict[str, int]) -> None:
        self.version = version
        self.active = active
        self.length = length
        self.frequencies = frequencies


class _PendingStatistics:
    def __init__(self, text: str, terms: list[str], entries: list[_ShardStatistics | None],
                 refs: dict[int, Any]) -> None:
        self.text = text
        self.terms = terms
        self.entries = entries
        self.refs = refs


class _StaleStatistics(Exception):
    """A shard changed after the statistics a keyword search scores with were read."""


class _RetryAfterRestore(Exception):
    """A shard was restored and nothing was lost: the read can be sent again."""


def _path_text(path: Any) -> str:
    value = os.fspath(path)
    if not isinstance(value, str):
        raise TypeError(f"argument 'path': expected str or os.PathLike of str, got {type(value).__name__}")
    return value


def _pack_embeddings(part: list[Any]) -> tuple[list[dict[str, Any]], Any] | None:
    """The documents with their chunk embeddings moved into the rows of one array, when every
    document and chunk is a dict and every embedding a 1-D float32/float64 numpy array of one
    length. Ray serializes one array far faster than one per chunk. None when anything else
    is found (the documents are then sent as they are; the shard's checks judge them)."""
    import sys
    numpy = sys.modules.get("numpy")
    if numpy is None:
        return None
    ndarray, f32, f64 = numpy.ndarray, numpy.dtype(numpy.float32), numpy.dtype(numpy.float64)
    rows: list[Any] = []
    stripped = []
    wide = False
    for document in part:
        if type(document) is not dict or type(chunks := document.get("chunks")) is not list:
            return None
        copies = []
        for chunk in chunks:
            if type(chunk) is not dict:
                return None
            embedding: Any = chunk.get("embedding")
            if type(embedding) is not ndarray or embedding.ndim != 1:
                return None
            dtype = embedding.dtype
            if dtype is not f32:
                if dtype is not f64:
                    return None
                wide = True
            rows.append(embedding)
            copy = chunk.copy()
            copy["embedding"] = None
            copies.append(copy)
        copy = document.copy()
        copy["chunks"] = copies
        stripped.append(copy)
    if not rows:
        return None
    width = rows[0].shape[0]
    if any(row.shape[0] != width for row in rows):
        return None
    matrix = numpy.empty((len(rows), width), f64 if wide else f32)
    for i, row in enumerate(rows):
        matrix[i] = row
    return stripped, matrix


def _outcomes(refs: dict[int, Any]) -> dict[int, Outcome | None]:
    """Each shard's outcome in shard order; None for a shard whose actor died during the call."""
    import ray
    ordered = sorted(refs.items())
    try:
        # One wait for all (the usual case); shard by shard only when one of them died.
        return dict(zip((shard for shard, _ in ordered), ray.get([ref for _, ref in ordered])))
    except (ray.exceptions.RayActorError, ray.exceptions.ActorUnavailableError):
        pass
    outcomes: dict[int, Outcome | None] = {}
    for shard, ref in ordered:
        try:
            outcomes[shard] = ray.get(ref)
        except (ray.exceptions.RayActorError, ray.exceptions.ActorUnavailableError):
            outcomes[shard] = None
    return outcomes


class _save_lock:
    """Excludes concurrent saves of one sharded directory (flock, not waiting)."""

    def __init__(self, root: str) -> None:
        self.path = os.path.join(root, LOCK_NAME)

    def __enter__(self) -> None:
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            os.close(self.fd)
            if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise _native.PersistenceError(
                    f"another save of '{os.path.dirname(self.path)}' is in progress") from None
            raise

    def __exit__(self, *exc: object) -> None:
        os.close(self.fd)


def _fsync_directory(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _publish_manifest(root: str, generation: str, manifest: dict[str, Any]) -> int:
    data = (json.dumps(manifest, indent=2) + "\n").encode()
    temporary = os.path.join(root, f"{MANIFEST_NAME}.{generation}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    _fsync_directory(os.path.join(root, GENERATIONS_DIR))
    os.replace(temporary, os.path.join(root, MANIFEST_NAME))
    _fsync_directory(root)
    return len(data)


def _remove_other_generations(root: str, keep: str) -> None:
    directory = os.path.join(root, GENERATIONS_DIR)
    for name in os.listdir(directory):
        if name != keep:
            target = os.path.join(directory, name)
            if os.path.islink(target):
                os.unlink(target)
            else:
                shutil.rmtree(target, ignore_errors=True)


def _read_manifest(root: str) -> dict[str, Any]:
    path = os.path.join(root, MANIFEST_NAME)
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise _native.PersistenceError(f"failed to read sharding manifest '{path}': {error.strerror}") from None
    try:
        manifest = json.loads(data)
    except ValueError as error:
        raise _native.CorruptIndexError(f"sharding manifest '{path}' is not valid JSON: {error}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise _native.UnsupportedFormatError(f"'{path}' is not a sharded index manifest")
    if manifest.get("version") != MANIFEST_VERSION:
        raise _native.UnsupportedFormatError(
            f"unsupported sharded index manifest version {manifest.get('version')!r} in '{path}'")
    count = manifest.get("shard_count")
    shards = manifest.get("shards")
    if (not isinstance(count, int) or count < 1 or not isinstance(shards, list) or len(shards) != count
            or not all(isinstance(s, str) and s.startswith(GENERATIONS_DIR + os.sep) and ".." not in s.split(os.sep)
                       for s in shards)
            or not isinstance(manifest.get("dimension"), int) or not isinstance(manifest.get("metric"), str)
            or not isinstance(manifest.get("encoding"), str) or manifest.get("routing") != ROUTING):
        raise _native.CorruptIndexError(f"sharding manifest '{path}' is malformed")
    return manifest
