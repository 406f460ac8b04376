"""The module's contents, exception classes, signatures and shared conversions."""

import inspect

import pytest

import lanternfolio
from lanternfolio import _native
from lanternfolio.types import TimestampMillis

EXCEPTIONS = [
    "LanternFolioError",
    "DimensionMismatchError",
    "PersistenceError",
    "FilterError",
    "UnsupportedFormatError",
    "CorruptIndexError",
    "InvalidIdentityError",
    "RetrievalCapabilityUnavailableError",
]


def test_exception_hierarchy_and_names():
    base = _native.LanternFolioError
    assert base.__bases__ == (Exception,)
    for name in EXCEPTIONS:
        cls = getattr(_native, name)
        assert f"{cls.__module__}.{cls.__qualname__}" == f"_native.{name}"
        assert cls.__doc__ is None
        if name != "LanternFolioError":
            assert cls.__bases__ == (base,)
        assert getattr(lanternfolio, name) is cls


def test_module_registration_order_ends_with_exceptions():
    names = [n for n in vars(_native) if not n.startswith("__")]
    assert names[-len(EXCEPTIONS) - 1 :] == ["chunk_text", *EXCEPTIONS]


SIGNATURES = {
    "chunk_text": "(text, *, max_characters, overlap_characters=0, strategy='sentence')",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures(name):
    obj = _native
    for part in name.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == SIGNATURES[name]
    assert obj.__doc__ is None


class TestTimestampMillis:
    def test_value_semantics(self):
        a, b = TimestampMillis(5), TimestampMillis(5)
        assert a == b and hash(a) == hash(b) and a != 5
        assert a.__lanternfolio_timestamp_millis__ == 5
        assert repr(a) == "TimestampMillis(5)"
        assert TimestampMillis(4) < a

    def test_datetime_round_trip(self):
        import datetime as dt

        moment = dt.datetime(2024, 5, 6, 7, 8, 9, 123000, tzinfo=dt.timezone.utc)
        ts = TimestampMillis.from_datetime(moment)
        assert ts.millis == 1714979289123
        assert ts.to_datetime() == moment
        assert TimestampMillis.from_datetime(dt.datetime(1969, 12, 31, 23, 59, 59, 999000)).millis == -1

    def test_range(self):
        with pytest.raises(OverflowError):
            TimestampMillis(2**63)
        with pytest.raises(TypeError):
            TimestampMillis("5")
