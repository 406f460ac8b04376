"""chunk_text: worked examples and argument handling."""

import pytest

from lanternfolio import chunk_text


def pieces(text, **kwargs):
    return [(c["text"], c["start_byte"], c["end_byte"]) for c in chunk_text(text, **kwargs)]


@pytest.mark.parametrize(
    "text, kwargs, expected",
    [
        ("", {"max_characters": 5}, []),
        (" \t\n\r ", {"max_characters": 5}, []),
        (
            "Hello world. This is a test.",
            {"max_characters": 15},
            [("Hello world.", 0, 12), ("This is a", 13, 22), ("test.", 23, 28)],
        ),
        (
            "Hello world. This is a test.",
            {"max_characters": 15, "strategy": "fixed"},
            [("Hello world. Th", 0, 15), ("is is a test.", 15, 28)],
        ),
        ("abcdefghij", {"max_characters": 4, "overlap_characters": 1}, [("abcd", 0, 4), ("defg", 3, 7), ("ghij", 6, 10)]),
        (
            "abcdefghij",
            {"max_characters": 4, "overlap_characters": 1, "strategy": "FIXED"},
            [("abcd", 0, 4), ("defg", 3, 7), ("ghij", 6, 10)],
        ),
        (
            "Wait... what?! Yes.",
            {"max_characters": 10, "overlap_characters": 2},
            [("Wait...", 0, 7), (".. what?!", 5, 14), ("?! Yes.", 12, 19)],
        ),
        ("Pi is 3.14 exactly", {"max_characters": 8}, [("Pi is 3.", 0, 8), ("14", 8, 10), ("exactly", 11, 18)]),
        ("  one two  ", {"max_characters": 1000}, [("one two", 2, 9)]),
        ("日本語の文。次の文。", {"max_characters": 6}, [("日本語の文。", 0, 18), ("次の文。", 18, 30)]),
    ],
)
def test_worked_examples(text, kwargs, expected):
    assert pieces(text, **kwargs) == expected


def test_result_shape():
    (piece,) = chunk_text("hi", max_characters=3)
    assert list(piece) == ["text", "start_byte", "end_byte"]


def test_offsets_slice_the_utf8_input():
    text = "Ünïcödé text. " * 50
    raw = text.encode()
    for c in chunk_text(text, max_characters=17, overlap_characters=3):
        assert raw[c["start_byte"] : c["end_byte"]].decode() == c["text"]
        assert len(c["text"]) <= 17


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"max_characters": 0}, ValueError, "max_characters must be greater than zero"),
        ({"max_characters": 5, "overlap_characters": 5}, ValueError,
         "overlap_characters (5) must be smaller than max_characters (5)"),
        ({"max_characters": 0, "strategy": "words"}, ValueError,
         "unsupported chunking strategy 'words'; expected 'fixed' or 'sentence'"),
        ({"max_characters": 5, "overlap_characters": None}, TypeError, "argument 'overlap_characters': "),
        ({"max_characters": 5, "strategy": 1}, TypeError, "argument 'strategy': "),
        ({"max_characters": -1}, OverflowError, ""),
    ],
)
def test_argument_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        chunk_text("some text", **kwargs)
    assert str(info.value).startswith(message)


def test_strategy_with_nul_is_quoted_exactly():
    with pytest.raises(ValueError) as info:
        chunk_text("text", max_characters=5, strategy="fixed\x00x")
    assert str(info.value) == "unsupported chunking strategy 'fixed\x00x'; expected 'fixed' or 'sentence'"


def test_missing_and_mistyped_text():
    with pytest.raises(TypeError):
        chunk_text("x")
    with pytest.raises(TypeError, match=r"^argument 'text': ") as info:
        chunk_text(b"x", max_characters=3)
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(UnicodeEncodeError):
        chunk_text("\ud800", max_characters=3)


def test_large_text_is_fast():
    text = "A sentence of moderate length. " * 400_000  # about 12 MB
    chunks = chunk_text(text, max_characters=500, overlap_characters=50)
    assert len(chunks) > 20_000
