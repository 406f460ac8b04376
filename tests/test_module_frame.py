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


def test_module_registration_order():
    names = [n for n in vars(_native) if not n.startswith("__")]
    assert names == ["Index", "_RetrievalDatabaseBuilder", "_RetrievalDatabase", "chunk_text", *EXCEPTIONS]


HYBRID = "(text, embedding, *, limit=10, where=Ellipsis, vector_candidates=None, keyword_candidates=None, alpha=0.6)"
SIGNATURES = {
    "chunk_text": "(text, *, max_characters, overlap_characters=0, strategy='sentence')",
    "Index": "(dimension, metric='cosine', encoding='i8')",
    "Index.add": "(documents)",
    "Index.delete_document": "(document_id)",
    "Index.compact": "()",
    "Index.search": "(embedding, *, limit=10, where=Ellipsis)",
    "Index.keyword_search": "(text, *, limit=10, where=Ellipsis)",
    "Index.hybrid_search": HYBRID,
    "Index.save": "(path, *, include_bm25=True)",
    "Index.load": "(path)",
    "Index.validate": "(path)",
    "_RetrievalDatabaseBuilder": "(corpus_id, metric='cosine', encoding='i8')",
    "_RetrievalDatabaseBuilder.add": "(records_json)",
    "_RetrievalDatabaseBuilder.upsert_document": "(document_id, text, metadata, embedding)",
    "_RetrievalDatabaseBuilder.build": "()",
    "_RetrievalDatabase.load": "(path)",
    "_RetrievalDatabase.validate": "(path)",
    "_RetrievalDatabase.save": "(path)",
    "_RetrievalDatabase.semantic_search": "(embedding, *, limit=10, where=Ellipsis)",
    "_RetrievalDatabase.hybrid_search": HYBRID,
    "_RetrievalDatabase.close": "()",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures(name):
    obj = _native
    for part in name.split("."):
        obj = getattr(obj, part)
    # Unbound methods show their positional-only $self; the table lists what callers pass.
    shown = str(inspect.signature(obj)).replace("(self, /, ", "(").replace("(self, /)", "()")
    assert shown == SIGNATURES[name]
    expected_doc = "Verifies a saved index without changing it." if name == "Index.validate" else None
    assert obj.__doc__ == expected_doc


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


def test_record_front_is_exported_under_its_public_names():
    assert lanternfolio.RetrievalDatabaseBuilder is _native._RetrievalDatabaseBuilder
    assert lanternfolio.RetrievalDatabase is _native._RetrievalDatabase
    assert {"RetrievalDatabaseBuilder", "RetrievalDatabase"} <= set(lanternfolio.__all__)
    # The classes keep their own names.
    assert lanternfolio.RetrievalDatabase.__name__ == "_RetrievalDatabase"
