"""End-to-end demonstration: `python -m lanternfolio.demo` (run by `make demo`)."""

from __future__ import annotations

import inspect
import json

import lanternfolio
from lanternfolio import chunk_text


def _sample_text() -> str:
    # The standard library's own documentation is on every machine that has Python.
    return inspect.getdoc(json) or ""


def main() -> None:
    text = _sample_text()
    pieces = chunk_text(text, max_characters=240, overlap_characters=40)
    print(f"LanternFolio {lanternfolio.__version__}: chunked the json module docs "
          f"({len(text)} characters) into {len(pieces)} pieces")
    for piece in pieces[:5]:
        preview = piece["text"].replace("\n", " ")
        print(f"  [{piece['start_byte']:>5}:{piece['end_byte']:>5}] {preview[:90]}")


if __name__ == "__main__":
    main()
