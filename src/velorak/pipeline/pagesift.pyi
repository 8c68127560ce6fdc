import logging
from collections.abc import Iterable
from pathlib import Path
from typing import Any, Protocol

# Each function's parameter asks for exactly the members that function uses,
# so Playwright's sync Page and Frame, and any look-alike, fit.

class _EvaluatingPage(Protocol):
    def evaluate(self, expression: str, /) -> Any: ...
    def content(self) -> str: ...

class _Frame(Protocol):
    def wait_for_load_state(self, *, timeout: int) -> object: ...
    @property
    def url(self) -> str: ...
    def content(self) -> str: ...

class _FramedPage(Protocol):
    @property
    def url(self) -> str: ...
    @property
    def frames(self) -> Iterable[_Frame]: ...

_JS_DIR: Path
_dom_html_script: str | None
logger: logging.Logger

def _load_script() -> str:
    """The DOM script's text, read from `_JS_DIR / "dom_html.js"` once and kept in
    `_dom_html_script`. Raises what the read raises (OSError, UnicodeDecodeError)."""
def evaluate_dom_html(page: _EvaluatingPage) -> str:
    """The page's HTML with its open shadow roots in place, from the DOM script, or
    `page.content()` where the script gives "". The page's exceptions pass through."""
def extract_iframe_contents(page: _FramedPage) -> list[tuple[str, str]]:
    """(URL, HTML) of each frame but the page's own, about: and data: ones; "" where a
    frame's `content()` raises. Other exceptions of the page pass through."""
