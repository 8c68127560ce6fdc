# The module globals are looked up at every call, so a host may rebind them.
from typing import Literal, overload
from urllib.parse import urljoin as urljoin, urlparse as urlparse

_SPECIAL_PROTOCOLS: tuple[str, ...]

# A false url gives "" before reference_url is looked at: only then may that be None.
@overload
def normalize_url(url: str | None, reference_url: str) -> str: ...
@overload
def normalize_url(url: Literal[""] | None, reference_url: str | None) -> str: ...
