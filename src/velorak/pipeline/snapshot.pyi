import weakref
from collections.abc import Sequence
from pathlib import Path
from time import monotonic as monotonic
from typing import Any, NamedTuple, Protocol

# The page parameter asks for exactly the members snapshot uses, so Playwright's sync
# Page (with its Frames, BrowserContext and CDPSession), and any look-alike, fit.

class _CDPSession(Protocol):
    def send(self, method: str, params: dict[str, Any] | None = ..., *, timeout: float = ...) -> dict[str, Any]: ...

class _Context(Protocol):
    def new_cdp_session(self, page: Any, /) -> _CDPSession: ...

class _Frame(Protocol):
    @property
    def url(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def parent_frame(self) -> _Frame | None: ...
    def is_detached(self) -> bool: ...
    def evaluate(self, expression: str, /) -> Any: ...
    def content(self) -> str: ...

class _Page(Protocol):
    @property
    def url(self) -> str: ...
    @property
    def frames(self) -> Sequence[_Frame]: ...
    @property
    def context(self) -> _Context: ...
    def evaluate(self, expression: str, /) -> Any: ...
    def content(self) -> str: ...

class Link(NamedTuple):
    """A navigable link: its absolute http(s) URL less the fragment, and where it was found."""

    url: str
    fragment: str
    text: str
    tag: str
    rel: tuple[str, ...]
    nofollow: bool
    frame_url: str
    in_shadow: bool

class FrameSnapshot(NamedTuple):
    """A frame's HTML, or "" and why it could not be read (`error`)."""

    url: str
    parent_url: str
    html: str
    error: str | None

class PageSnapshot(NamedTuple):
    """A page's HTML, its frames in page.frames order and the links of both."""

    url: str
    html: str
    frames: tuple[FrameSnapshot, ...]
    links: tuple[Link, ...]
    isolated: bool

_JS_DIR: Path
_WORLD: str
_snapshot_script: str | None
_sessions: weakref.WeakKeyDictionary[Any, list[Any] | None]

def _load_script() -> str: ...
def snapshot(page: _Page, *, timeout: float = ...) -> PageSnapshot:
    """The page's HTML, frames and links, read within `timeout` seconds; raises TimeoutError
    only when the page's own document could not be read in that time."""
