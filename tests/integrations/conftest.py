"""Shared pieces of the framework integration tests."""

import math
import re
import zlib

WORD_DIMENSION = 32


def word_vector(text: str) -> list[float]:
    """A deterministic bag-of-words embedding: texts sharing words point the same way."""
    vector = [0.0] * WORD_DIMENSION
    for word in re.findall(r"\w+", text.lower()):
        vector[zlib.crc32(word.encode()) % WORD_DIMENSION] += 1.0
    norm = math.sqrt(sum(x * x for x in vector)) or 1.0
    return [x / norm if norm else 0.0 for x in vector] if any(vector) else [1.0] + [0.0] * (WORD_DIMENSION - 1)
