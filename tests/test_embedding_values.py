"""Embedding values: binary16 rows round as the f16 encoding prescribes."""

import numpy as np
import pytest

from lanternfolio import _native

Index = _native.Index


class TestBinary16Rows:
    """A one-dimensional f16 dot-product index scores a query of 1.0 as exactly the stored value
    (the sign of a zero is not observable this way)."""

    @staticmethod
    def stored(value):
        index = Index(1, metric="dot_product", encoding="f16")
        index.add([{"id": "d", "chunks": [{"text": "t", "embedding": [value]}]}])
        return index.search([1.0])[0]["score"]

    @pytest.mark.parametrize(
        "value",
        [1.0, -2.5, 65504.0, 2.0**-14, 2.0**-24, -(2.0**-24), 2.0**-25, -(2.0**-25), 2.0**-26, 1.5 * 2.0**-24,
         3 * 2.0**-25 * 1.25, 0.1, -0.3333],
    )
    def test_agrees_with_numpy_away_from_ties(self, value):
        assert self.stored(value) == float(np.float16(np.float32(value)))

    @pytest.mark.parametrize(
        "value, expected",
        [
            # Below the smallest subnormal: a signed zero (round-to-nearest would give 2^-24).
            (1.5 * 2.0**-25, 0.0),
            (-(1.75 * 2.0**-25), 0.0),
            (float(np.nextafter(np.float32(2.0**-24), np.float32(0))), 0.0),
            # Ties round away from zero, not to even.
            (2.5 * 2.0**-24, 3 * 2.0**-24),
            (-(2.5 * 2.0**-24), -3 * 2.0**-24),
            (1.0 + 2.0**-11, 1.0 + 2.0**-10),
        ],
    )
    def test_follows_the_encoding_rule_where_numpy_differs(self, value, expected):
        assert float(np.float16(np.float32(value))) != expected
        assert self.stored(value) == expected
