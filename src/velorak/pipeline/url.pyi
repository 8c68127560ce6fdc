# The module globals are looked up at every call, so a host may rebind them.
from urllib.parse import urljoin as urljoin, urlparse as urlparse

_SPECIAL_PROTOCOLS: tuple[str, ...]

def normalize_url(url: str | None, reference_url: str) -> str: ...
