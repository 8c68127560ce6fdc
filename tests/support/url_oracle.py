"""normalize_url in plain Python: the reference the compiled module is held to.

Globals are looked up at each use, as in the compiled module, so tests can
rebind or delete them on both and compare.
"""

from urllib.parse import urljoin, urlparse

_SPECIAL_PROTOCOLS = ("about:", "mailto:", "tel:", "ftp:", "file:", "data:", "javascript:")


def normalize_url(url: "str | None", reference_url: "str") -> "str":
    if not url:
        return ""
    url = url.strip()
    reference_url = reference_url.strip()
    if "://" in url:
        return url
    for protocol in _SPECIAL_PROTOCOLS:
        if url.startswith(protocol):
            return url
    if url.startswith("//"):
        return f"{urlparse(reference_url).scheme}:{url}"
    if url.startswith("/") or not urlparse(url).scheme:
        return urljoin(reference_url, url)
    return url
