"""The maker's refusals.

A command refuses what it was given (a setting, a file, a folder, a
release) with a Refusal, whose text says why in words for the person who
ran it; ``cli.main`` prints that text on one line.  Any other exception is
a fault of the maker's own and keeps its traceback.
"""

import contextlib

__all__ = ["Refusal", "refused_as_given"]


class Refusal(ValueError):
    """What the maker was given cannot be used: the text says why."""


@contextlib.contextmanager
def refused_as_given():
    """A ValueError of the block (text that is not JSON, an address that
    is none) as a Refusal with its own text: it was raised over what the
    maker was given, not by a fault of the maker's."""
    try:
        yield
    except Refusal:
        raise
    except ValueError as exc:
        raise Refusal(str(exc)) from exc
