"""Headless Chromium for Playwright and a small static-file server on 127.0.0.1.

Used by the browser tests, the browser benchmark and the demo. The browser is the one
installed on the machine (``$CHROMIUM``, else ``chromium`` on PATH); nothing here ever
downloads one.
"""

from __future__ import annotations

import http.server
import os
import shutil
import sys
import threading
from collections.abc import Callable, Mapping
from functools import partial
from pathlib import Path
from urllib.parse import urlsplit

CHROMIUM_ENV = "CHROMIUM"


class BrowserUnavailable(RuntimeError):
    """Chromium or Playwright is missing, or the browser would not start."""


def find_chromium() -> str:
    """Path of the Chromium executable: ``$CHROMIUM`` if set, else ``chromium`` on PATH."""
    named = os.environ.get(CHROMIUM_ENV)
    if named:
        if not (os.path.isfile(named) and os.access(named, os.X_OK)):
            raise BrowserUnavailable(f"{CHROMIUM_ENV}={named} is not an executable file")
        return named
    found = shutil.which("chromium")
    if found is None:
        raise BrowserUnavailable(f"no chromium on PATH and {CHROMIUM_ENV} is not set")
    return found


def require_browser(what: str) -> None:
    """Skips the calling test when Playwright or Chromium is missing; under CI=true, where
    `what` must run, fails it instead."""
    import pytest

    try:
        import playwright  # noqa: F401
        find_chromium()
    except (ImportError, BrowserUnavailable) as exc:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{what} must run under CI: {exc}", pytrace=False)
        pytest.skip(str(exc))


def launch_args() -> list[str]:
    # Chromium refuses to start its sandbox as root.
    return ["--no-sandbox"] if os.geteuid() == 0 else []


def launch(playwright):
    """Start headless Chromium through a running ``sync_playwright()`` instance."""
    executable = find_chromium()
    try:
        return playwright.chromium.launch(
            executable_path=executable, args=launch_args(), headless=True
        )
    except Exception as exc:  # Playwright reports launch failures as its own Error
        raise BrowserUnavailable(f"{executable} did not start: {exc}") from exc


# A route answers one GET: it gets the request handler and writes the whole response.
Route = Callable[[http.server.BaseHTTPRequestHandler], None]


def send(handler: http.server.BaseHTTPRequestHandler, body: str | bytes,
         content_type: str = "text/html; charset=utf-8", status: int = 200) -> None:
    """Write a complete response; the helper routes use it."""
    data = body.encode() if isinstance(body, str) else body
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def held(gate: threading.Event, begun: bytes | None = None, longest: float = 600) -> Route:
    """A route whose response does not come until `gate` is set (then a 404); with
    `begun`, an HTML response whose headers and first bytes come at once, and the rest
    never."""

    def route(handler: http.server.BaseHTTPRequestHandler) -> None:
        if begun is not None:
            handler.send_response(200)
            handler.send_header("Content-Type", "text/html; charset=utf-8")
            handler.end_headers()
            handler.wfile.write(begun)
            handler.wfile.flush()
        gate.wait(longest)
        if begun is None:
            send(handler, b"", "text/plain", 404)

    return route


class _Handler(http.server.SimpleHTTPRequestHandler):
    routes: Mapping[str, Route] = {}

    def do_GET(self) -> None:
        route = self.routes.get(urlsplit(self.path).path)
        if route is None:
            super().do_GET()
        else:
            route(self)

    def end_headers(self) -> None:
        self.send_header("Cache-Control", "no-store")  # every run sees the files as they are
        super().end_headers()

    def log_message(self, format: str, *args) -> None:
        pass  # keep test and demo output clean


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True  # a route that holds its response open must not block close

    def handle_error(self, request, client_address) -> None:
        # The browser drops connections it no longer needs (a closed page, a frame it
        # gave up on); that is not a server fault worth a traceback.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class StaticServer:
    """Serves ``root`` (and optional routes, by path) on 127.0.0.1, on a free port.

    Two instances are two origins, so a page from one can frame the other cross-origin.
    Its URLs name the host ``host`` (the loopback's ``localhost`` is another site than
    127.0.0.1: Chromium puts frames of it in a process of their own). Use as a context
    manager, or call ``start()`` and ``stop()``.
    """

    def __init__(self, root: str | os.PathLike[str] | None = None,
                 routes: Mapping[str, Route] | None = None, host: str = "127.0.0.1") -> None:
        self.root = Path(root) if root is not None else None
        self.routes = dict(routes or {})
        self.host = host
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    def start(self) -> StaticServer:
        handler = type("Handler", (_Handler,), {"routes": self.routes})
        directory = str(self.root) if self.root is not None else os.devnull
        self._server = _Server(("127.0.0.1", 0), partial(handler, directory=directory))
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True,
                                        name=f"static-server-{self.port}")
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None and self._thread is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = self._thread = None

    def serve(self, path: str, body: str | bytes,
              content_type: str = "text/html; charset=utf-8") -> str:
        """Answer GET `path` with `body` from now on; returns the page's URL."""
        self.routes[path] = lambda handler: send(handler, body, content_type)
        return self.url(path)

    @property
    def port(self) -> int:
        assert self._server is not None, "server not started"
        return self._server.server_address[1]

    @property
    def origin(self) -> str:
        return f"http://{self.host}:{self.port}"

    def url(self, path: str = "/") -> str:
        return self.origin + (path if path.startswith("/") else "/" + path)

    def __enter__(self) -> StaticServer:
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()


class AsyncBrowser:
    """Headless Chromium through Playwright's async API, on an event loop of its own
    thread, beside any sync API use in the calling thread. ``run(fn, *args)`` runs the
    coroutine ``fn(browser, *args)`` on that loop and returns its result."""

    def __init__(self, timeout: float = 120.0) -> None:
        import asyncio

        self._asyncio = asyncio
        self.timeout = timeout
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True, name="async-playwright")
        self._thread.start()
        self.playwright = self.browser = None
        self.playwright, self.browser = self._submit(self._start())

    async def _start(self):
        from playwright.async_api import async_playwright

        playwright = await async_playwright().start()
        executable = find_chromium()
        try:
            browser = await playwright.chromium.launch(executable_path=executable, args=launch_args(), headless=True)
        except Exception as exc:
            await playwright.stop()
            raise BrowserUnavailable(f"{executable} did not start: {exc}") from exc
        return playwright, browser

    def _submit(self, coroutine):
        return self._asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(self.timeout)

    def run(self, fn, *args):
        return self._submit(fn(self.browser, *args))

    def close(self) -> None:
        async def stop():
            if self.browser is not None:
                await self.browser.close()
            if self.playwright is not None:
                await self.playwright.stop()

        try:
            self._submit(stop())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join()
            self.loop.close()
