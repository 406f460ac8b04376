"""Progress bars on standard error: Rich when installed, else tqdm, else a plain final line.

Used by `Embedder.encode(show_progress=True)` and the command-line tool. Nothing here is
imported by `import lanternfolio`.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager

__all__ = ["progress"]


@contextmanager
def progress(total: int | None, description: str, *, enabled: bool = True,
             unit: str = "items") -> Iterator[Callable[[int], None]]:
    """Yields `advance(n)`; shows a bar for `total` items while the block runs."""
    if not enabled:
        yield lambda n: None
        return
    try:
        from rich.progress import (BarColumn, MofNCompleteColumn, Progress, TextColumn,
                                   TimeElapsedColumn, TimeRemainingColumn)
        from rich.console import Console
    except ImportError:
        pass
    else:
        columns = [TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                   TextColumn(unit), TimeElapsedColumn(), TextColumn("eta"), TimeRemainingColumn()]
        with Progress(*columns, console=Console(stderr=True), transient=False) as bar:
            task = bar.add_task(description, total=total)
            yield lambda n: bar.advance(task, n)
        return
    try:
        from tqdm import tqdm
    except ImportError:
        pass
    else:
        with tqdm(total=total, desc=description, unit=f" {unit}", file=sys.stderr) as bar:
            yield bar.update
        return
    done = 0
    started = time.perf_counter()

    def advance(n: int) -> None:
        nonlocal done
        done += n

    yield advance
    print(f"{description}: {done} {unit} in {time.perf_counter() - started:.1f} s", file=sys.stderr)
