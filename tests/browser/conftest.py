"""Fixtures for the browser tests: one headless Chromium and two local origins per session.

Without a browser the tests are skipped, except under CI=true, where they must run and
a browser that cannot start is an error.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

_REPO = Path(__file__).resolve().parents[2]
if str(_REPO) not in sys.path:
    sys.path.insert(0, str(_REPO))

from tests.support.browser import AsyncBrowser, BrowserUnavailable, StaticServer, held, launch  # noqa: E402


# Sync Playwright switches greenlets inside snapshot's nested calls: the event loop's
# stack slice is copied over the stack of our suspended frames, whose ASan redzones stay
# poisoned in the shadow memory, and ASan then reports the loop's own stack use (in
# clock_gettime) and aborts. Valgrind finds nothing on the same calls, and a build
# without stack instrumentation (--param=asan-stack=0) passes these tests under ASan.
under_greenlet_switches = pytest.mark.skipif(
    os.environ.get("VELORAK_SANITIZED") == "1",
    reason="ASan stack redzones and greenlet stack switching: tools/sanitize's build would need --param=asan-stack=0")


def _unavailable(reason: str) -> None:
    if os.environ.get("CI") == "true":
        pytest.fail(f"browser tests must run under CI: {reason}", pytrace=False)
    pytest.skip(reason)


@pytest.fixture(scope="session")
def browser():
    try:
        from playwright.sync_api import sync_playwright
    except ImportError as exc:
        _unavailable(f"playwright is not installed ({exc})")
    playwright = sync_playwright().start()
    try:
        browser = launch(playwright)
    except BrowserUnavailable as exc:
        playwright.stop()
        _unavailable(str(exc))
    yield browser
    browser.close()
    playwright.stop()


@pytest.fixture(scope="session")
def async_browser():
    """Chromium through Playwright's async API, on a loop of its own thread (see AsyncBrowser)."""
    try:
        import playwright.async_api  # noqa: F401
    except ImportError as exc:
        _unavailable(f"playwright is not installed ({exc})")
    try:
        browser = AsyncBrowser()
    except BrowserUnavailable as exc:
        _unavailable(str(exc))
    yield browser
    browser.close()


@pytest.fixture
def page(browser):
    context = browser.new_context()
    page = context.new_page()
    yield page
    context.close()


class Origins:
    """Servers on 127.0.0.1: `main` and `other`, two origins of one site, for cross-origin
    frames; `cross`, named localhost, another site, whose frames Chromium puts in a
    process of their own.

    Tests add the pages they need with `serve`; the routes stay for the session, so each
    test uses paths of its own.
    """

    def __init__(self) -> None:
        self.main = StaticServer().start()
        self.other = StaticServer().start()
        self.cross = StaticServer(host="localhost").start()
        self.gate = threading.Event()  # set at the end: releases responses held open

    def serve(self, path: str, body: str, content_type: str = "text/html; charset=utf-8",
              on: StaticServer | None = None) -> str:
        return (on or self.main).serve(path, body, content_type)

    def hold(self, path: str, on: StaticServer | None = None, begun: bytes | None = None) -> str:
        """A path whose response does not come until the session ends; with `begun`,
        an HTML response whose headers and first bytes come at once, and the rest never."""
        server = on or self.main
        server.routes[path] = held(self.gate, begun, 120)
        return server.url(path)

    def close(self) -> None:
        self.gate.set()
        self.main.stop()
        self.other.stop()
        self.cross.stop()


@pytest.fixture(scope="session")
def origins():
    origins = Origins()
    yield origins
    origins.close()


def debian_file(package: str, name: str) -> Path:
    """The file `name` that the Debian package `package` installed, found with dpkg -L.

    A package that is missing is an error under CI=true and a skip elsewhere, like a
    missing browser.
    """
    dpkg = shutil.which("dpkg")
    if dpkg is None:
        _unavailable(f"no dpkg to find {package}")
    listing = subprocess.run([dpkg, "-L", package], capture_output=True, text=True)
    if listing.returncode != 0:
        _unavailable(f"Debian package {package} is not installed")
    for line in listing.stdout.splitlines():
        path = Path(line)
        if path.name == name and path.is_file():
            return path
    _unavailable(f"{package} has no file named {name}")
    raise AssertionError("unreachable")
