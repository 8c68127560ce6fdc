# The module globals are looked up at every call, so a host may rebind them.
from typing import Literal, overload
from urllib.parse import urljoin as urljoin, urlparse as urlparse

_SPECIAL_PROTOCOLS: tuple[str, ...]

# A false url gives "" before reference_url is looked at: only then may that be None.
@overload
def normalize_url(url: str | None, reference_url: str) -> str:
    """The address a link leads to: `url` stripped and resolved against `reference_url` by
    urllib.parse, as is if it has "://" or a special prefix. Raises only what they raise."""
@overload
def normalize_url(url: Literal[""] | None, reference_url: str | None) -> str:
    """"" for a false `url`, whatever `reference_url` is. Raises nothing."""
