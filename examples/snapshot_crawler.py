"""A breadth-first crawler on Playwright's async API, one snapshot per page.

By default it serves the example site (site/) on two sites at once, 127.0.0.1 and
localhost (Chromium reads the second one's frames in a process of their own), and crawls
it from index.html. Each page is read with velorak.pipeline.snapshot_async.snapshot: its
HTML, its frames and every link, in one call bounded by --timeout. The crawler follows
the links of the start page's origin that are not nofollow, each address once, with at
most --concurrency pages open at a time.

    python examples/snapshot_crawler.py [--url URL] [--max-pages N] [--concurrency N] [--timeout S]

`visit` and `to_follow` are the parts another host reuses (examples/scaling runs them on
Dask workers).
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import http.server
import os
import shutil
import sys
import threading
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

from playwright.async_api import Browser, async_playwright

from velorak.pipeline.snapshot import PageSnapshot
from velorak.pipeline.snapshot_async import snapshot

SITE = Path(__file__).resolve().parent / "site"


# Links to documents: not <link> (style sheets, icons, preloads) nor <form> (a search).
FOLLOWED_TAGS = frozenset({"a", "area", "iframe", "frame", "meta"})


def to_follow(page: PageSnapshot, origin: tuple[str, str] | None = None) -> list[str]:
    """The addresses a crawl goes on to from `page`: its links to documents (frames'
    included) that are not nofollow, on `origin` (scheme, host:port) if given, each once,
    in document order."""
    return list(dict.fromkeys(link.url for link in page.links
                              if link.tag in FOLLOWED_TAGS and not link.nofollow
                              and (origin is None or urlsplit(link.url)[:2] == origin)))


async def visit(browser: Browser, url: str, timeout: float) -> dict[str, Any]:
    """Opens `url` in a page of its own, takes its snapshot and closes the page."""
    page = await browser.new_page()
    try:
        response = await page.goto(url, wait_until="load", timeout=timeout * 1000)
        taken = await snapshot(page, timeout=timeout)
    finally:
        await page.close()
    return {"url": url, "status": response.status if response is not None else None, "snapshot": taken}


async def crawl(browser: Browser, start: str, max_pages: int, concurrency: int,
                timeout: float) -> tuple[list[dict[str, Any]], dict[str, str]]:
    """Visits `start` and the pages of its origin it leads to, at most `max_pages`, breadth
    first. Returns the pages visited, in order, and those that failed, with their errors."""
    origin = urlsplit(start)[:2]
    queued = {start}
    frontier = [start]
    slots = asyncio.Semaphore(concurrency)
    pages: list[dict[str, Any]] = []
    failed: dict[str, str] = {}

    async def one(url: str) -> dict[str, Any]:
        async with slots:
            return await visit(browser, url, timeout)

    while frontier:
        done = await asyncio.gather(*(one(url) for url in frontier), return_exceptions=True)
        following = []
        for url, result in zip(frontier, done):
            if isinstance(result, Exception):
                failed[url] = f"{type(result).__name__}: {str(result).splitlines()[0] if str(result) else ''}"
                continue
            if isinstance(result, BaseException):
                raise result
            pages.append(result)
            for link in to_follow(result["snapshot"], origin):
                if link not in queued and len(queued) < max_pages:
                    queued.add(link)
                    following.append(link)
        frontier = following
    return pages, failed


def report(start: str, pages: list[dict[str, Any]], failed: dict[str, str]) -> None:
    origin = "{0}://{1}".format(*urlsplit(start))
    print(f"Crawled   {start}")
    print(f"  {'status':>6}  {'frames':>6}  {'links':>5}  {'isolated':>8}  page")
    for visited in pages:
        taken = visited["snapshot"]
        print(f"  {visited['status']!s:>6}  {len(taken.frames):>6}  {len(taken.links):>5}  "
              f"{taken.isolated!s:>8}  {visited['url'].removeprefix(origin)}")
        for frame in taken.frames:
            if frame.error is not None:
                print(f"  {'':>6}  frame {frame.url}: {frame.error}")
    for url, error in failed.items():
        print(f"  failed: {url}: {error}")
    links = {link.url: link for visited in pages for link in visited["snapshot"].links}
    elsewhere = sorted(url for url in links if urlsplit(url)[:2] != urlsplit(start)[:2])
    shadowed = sorted(url.removeprefix(origin) for url, link in links.items() if link.in_shadow)
    print()
    print(f"Links     {len(links)} distinct; in shadow roots: {' '.join(shadowed)}")
    print(f"  elsewhere, not followed: {' '.join(elsewhere)}")


@contextmanager
def serve(directory: Path, host: str) -> Iterator[str]:
    """Serves `directory` on 127.0.0.1 on a free port; yields its origin, named by `host`."""

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, format: str, *args) -> None:
            pass

    handler = functools.partial(Quiet, directory=str(directory))
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        server.daemon_threads = True
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield f"http://{host}:{server.server_address[1]}"
        finally:
            server.shutdown()
            thread.join()


async def run(start: str, max_pages: int, concurrency: int, timeout: float) -> int:
    async with async_playwright() as playwright:
        # $CHROMIUM, else chromium on PATH; Chromium refuses its sandbox as root.
        browser = await playwright.chromium.launch(
            executable_path=os.environ.get("CHROMIUM") or shutil.which("chromium"),
            args=["--no-sandbox"] if os.geteuid() == 0 else [])
        try:
            pages, failed = await crawl(browser, start, max_pages, concurrency, timeout)
        finally:
            await browser.close()
    report(start, pages, failed)
    return 0 if pages else 1


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", help="start page (default: the example site, served on 127.0.0.1)")
    parser.add_argument("--max-pages", type=int, default=50, help="pages to visit at most (default 50)")
    parser.add_argument("--concurrency", type=int, default=4, help="pages open at a time (default 4)")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds per page (default 10)")
    args = parser.parse_args(argv)
    with ExitStack() as stack:
        start = args.url
        if start is None:
            origin = stack.enter_context(serve(SITE, "127.0.0.1"))
            peer = stack.enter_context(serve(SITE, "localhost"))
            start = f"{origin}/index.html?peer={peer}"
        return asyncio.run(run(start, args.max_pages, args.concurrency, args.timeout))


if __name__ == "__main__":
    sys.exit(main())
