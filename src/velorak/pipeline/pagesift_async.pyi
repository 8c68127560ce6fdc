import asyncio as asyncio
from collections.abc import Awaitable, Iterable
from typing import Any, Protocol

from velorak.pipeline.pagesift import _load_script as _load_script, logger as logger

# Each function's parameter asks for exactly the members that function uses,
# each one awaited, so Playwright's async Page and Frame, and any look-alike, fit.

class _EvaluatingPage(Protocol):
    def evaluate(self, expression: str, /) -> Awaitable[Any]: ...
    def content(self) -> Awaitable[str]: ...

class _Frame(Protocol):
    def wait_for_load_state(self, *, timeout: int) -> Awaitable[object]: ...
    @property
    def url(self) -> str: ...
    def content(self) -> Awaitable[str]: ...

class _FramedPage(Protocol):
    @property
    def url(self) -> str: ...
    @property
    def frames(self) -> Iterable[_Frame]: ...

async def evaluate_dom_html(page: _EvaluatingPage) -> str:
    """As `pagesift.evaluate_dom_html`, awaiting the page's `evaluate` and `content()`.
    The page's exceptions pass through."""
async def _settle(frame: _Frame) -> None:
    """Awaits `frame.wait_for_load_state(timeout=5000)`; an Exception from it is ignored."""
async def extract_iframe_contents(page: _FramedPage) -> list[tuple[str, str]]:
    """As `pagesift.extract_iframe_contents`, with the frames' load waits run at once in a
    task group. The page's other exceptions pass through; cancelling cancels the waits."""
