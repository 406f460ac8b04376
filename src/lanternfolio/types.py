"""Value types shared by the Python surface and the native engine."""

from __future__ import annotations

import datetime as _dt

__all__ = ["TimestampMillis"]

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


class TimestampMillis:
    """A point in time as whole milliseconds since 1970-01-01T00:00:00 UTC.

    Metadata values of this type are kept apart from plain integers: a timestamp never
    equals an int in a ``where`` equality, yet numeric ranges compare it with ints and floats.
    """

    __slots__ = ("_millis",)

    def __init__(self, millis: int) -> None:
        if isinstance(millis, bool) or not isinstance(millis, int):
            millis = int.__index__(millis)  # accepts objects with __index__, rejects others
        millis = int(millis)
        if not _INT64_MIN <= millis <= _INT64_MAX:
            raise OverflowError("TimestampMillis must fit in a signed 64-bit integer")
        self._millis = millis

    @property
    def millis(self) -> int:
        return self._millis

    @property
    def __lanternfolio_timestamp_millis__(self) -> int:
        return self._millis

    @classmethod
    def from_datetime(cls, value: _dt.datetime) -> "TimestampMillis":
        """Converts an aware datetime (a naive one is taken as UTC)."""
        if value.tzinfo is None:
            value = value.replace(tzinfo=_dt.timezone.utc)
        delta = value - _EPOCH
        return cls((delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000)

    def to_datetime(self) -> _dt.datetime:
        """The instant as an aware UTC datetime."""
        return _EPOCH + _dt.timedelta(milliseconds=self._millis)

    def __int__(self) -> int:
        return self._millis

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis == other._millis
        return NotImplemented

    def __lt__(self, other: "TimestampMillis") -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis < other._millis
        return NotImplemented

    def __le__(self, other: "TimestampMillis") -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis <= other._millis
        return NotImplemented

    def __gt__(self, other: "TimestampMillis") -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis > other._millis
        return NotImplemented

    def __ge__(self, other: "TimestampMillis") -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis >= other._millis
        return NotImplemented

    def __hash__(self) -> int:
        return hash((TimestampMillis, self._millis))

    def __repr__(self) -> str:
        return f"TimestampMillis({self._millis})"
