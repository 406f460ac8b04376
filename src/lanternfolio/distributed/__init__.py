"""A sharded index on Ray whose answers equal a single `Index`'s (optional extra `[distributed]`).

    import ray
    from lanternfolio.distributed import ShardedIndex

    ray.init()                      # or ray.init(address="ray://head:10001")
    index = ShardedIndex(384, shards=4)
    index.add(documents)            # the documents Index.add takes
    index.hybrid_search("query", embedding, limit=10)

See docs/distributed.md. Importing this module does not import Ray; creating or loading a
`ShardedIndex` does.
"""

from lanternfolio.distributed._sharded_index import ShardedIndex, ShardRestartedError, shard_of

__all__ = ["ShardedIndex", "ShardRestartedError", "shard_of"]
