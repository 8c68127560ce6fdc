"""Module namespaces that tests may change freely: restored afterwards."""

import contextlib


@contextlib.contextmanager
def restored(module):
    saved = dict(vars(module))
    try:
        yield module
    finally:
        vars(module).clear()
        vars(module).update(saved)
