"""Pickling for the engine's exception classes.

The classes live in the extension module and name it `_native` as their module, which is not
importable under that name, so pickle cannot find them by name. A reducer registered with
`copyreg` for each class rebuilds an exception from its class name, arguments and attributes
(notes included), so errors cross process boundaries (`ProcessPoolExecutor`, `multiprocessing`)
as themselves. The classes are not changed.
"""

import copyreg
from typing import Any

from lanternfolio import _native


def _rebuild(name: str, args: tuple[Any, ...]) -> BaseException:
    error: BaseException = getattr(_native, name)(*args)
    return error


def _reduce(error: BaseException) -> tuple[Any, ...]:
    state = vars(error)
    return (_rebuild, (type(error).__name__, error.args), dict(state) if state else None)


def _register() -> None:
    for value in vars(_native).values():
        if isinstance(value, type) and issubclass(value, _native.LanternFolioError):
            copyreg.pickle(value, _reduce)


_register()
