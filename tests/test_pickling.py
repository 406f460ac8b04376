"""The engine's exceptions pickle and unpickle to the same class, message and notes, so they
cross a process pool as themselves."""

import concurrent.futures
import pickle

import pytest

import lanternfolio
from lanternfolio import _native

# Every exception class the module defines, so a class added later is covered too (the module
# frame test pins the exact list).
CLASSES = sorted(name for name, value in vars(_native).items()
                 if isinstance(value, type) and issubclass(value, BaseException))


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_round_trip(name, protocol):
    cls = getattr(_native, name)
    error = cls("some message")
    error.add_note("a note")
    copy = pickle.loads(pickle.dumps(error, protocol=protocol))
    assert type(copy) is cls
    assert copy.args == ("some message",)
    assert str(copy) == "some message"
    assert copy.__notes__ == ["a note"]


def test_raised_error_round_trips_with_its_notes():
    with pytest.raises(lanternfolio.DimensionMismatchError) as info:
        lanternfolio.Index(3).add([{"id": "a", "chunks": [{"text": "x", "embedding": [1.0]}]}])
    copy = pickle.loads(pickle.dumps(info.value))
    assert type(copy) is lanternfolio.DimensionMismatchError
    assert str(copy) == str(info.value)
    assert copy.__notes__ == ["while adding document 0 (id 'a')"]


def test_classes_are_unchanged():
    for name in CLASSES:
        cls = getattr(_native, name)
        assert cls.__module__ == "_native"
        assert "__reduce__" not in vars(cls)


def create_binary_index():
    lanternfolio.Index(3, encoding="binary")


def test_error_crosses_a_process_pool():
    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as pool:
        future = pool.submit(create_binary_index)
        with pytest.raises(lanternfolio.UnsupportedFormatError) as info:
            future.result()
    assert str(info.value) == "unsupported vector encoding 'BinaryQuantized'"
