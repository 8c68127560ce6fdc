"""Crawls a site on Dask distributed with Playwright's async API: one browser per worker,
several pages at once on each, and at most a few at once on any host of the cluster.

By default it serves the example site (../site) on 127.0.0.1 and crawls it from index.html
on a LocalCluster of two worker processes with three task threads each. Dask runs a task
that is a coroutine function on the worker's event loop, and no more tasks at once than
the worker has threads: the worker's threads set how many pages it keeps open. Each
worker starts one Chromium, on that loop, when the AsyncBrowserPerWorker plugin is
registered. Each task opens one page in it, reads the page with
pagesift_async.evaluate_dom_html and its frames with pagesift_async.extract_iframe_contents,
and returns the links it found, normalized with normalize_url against their document's
base URL; with --reader snapshot, it reads the page, its frames and their links in one
call instead, with the visit of examples/snapshot_crawler.py (snapshot_async.snapshot). A dask.distributed.Semaphore per host, which the scheduler holds for the whole
cluster, keeps at most --per-host pages of one host open at once.

    python examples/scaling/crawl_on_dask_async.py [--scheduler ADDRESS] [--url URL] [--reader snapshot]

--scheduler uses a running cluster instead of a LocalCluster: its workers need
velorak-pipeline, Playwright and a Chromium, and must reach the site (the example site is
served on 127.0.0.1, so only workers on this machine reach it; give --url for another
site). Start them with as many task threads as pages each should keep open
(dask worker ADDRESS --nthreads 4).
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import time
from collections.abc import AsyncIterator
from contextlib import ExitStack, asynccontextmanager
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

from dask.distributed import Semaphore, WorkerPlugin, get_worker
from playwright.async_api import async_playwright

from velorak.pipeline import pagesift_async

# The site, the frontier, the link parser and the report are the sync example's; the
# client uploads that module to the workers, where the tasks use its parser.
SYNC_EXAMPLE = Path(__file__).resolve().parent / "crawl_on_dask.py"
sys.path.insert(0, str(SYNC_EXAMPLE.parent))
from crawl_on_dask import SITE, connect, crawl, report, serve, summary  # noqa: E402

# The snapshot reader's visit and choice of links are the async crawler's, uploaded too.
SNAPSHOT_CRAWLER = SYNC_EXAMPLE.parent.parent / "snapshot_crawler.py"
sys.path.insert(0, str(SNAPSHOT_CRAWLER.parent))
import snapshot_crawler  # noqa: E402


# --- On the workers -----------------------------------------------------------------


class AsyncBrowserPerWorker(WorkerPlugin):
    """Starts Playwright and Chromium once per worker, on its event loop, and closes them
    with the worker. Holds the per-host semaphores this worker has used."""

    name = "velorak-async-browser"

    def __init__(self, per_host: int) -> None:
        self.per_host = per_host
        self.playwright: Any = None
        self.browser: Any = None
        self.launches = 0
        self.hosts: dict[str, Semaphore] = {}
        self.open_pages = self.most_pages = 0

    async def setup(self, worker) -> None:
        self.playwright = await async_playwright().start()
        # $CHROMIUM, else chromium on PATH, else Playwright's own download of it.
        executable = os.environ.get("CHROMIUM") or shutil.which("chromium")
        # Chromium refuses to start its sandbox as root.
        args = ["--no-sandbox"] if os.geteuid() == 0 else []
        self.browser = await self.playwright.chromium.launch(executable_path=executable, args=args)
        self.launches += 1

    async def teardown(self, worker) -> None:
        if self.browser is not None:
            await self.browser.close()
            await self.playwright.stop()
            self.browser = self.playwright = None

    def host(self, url: str) -> Semaphore:
        """The cluster's semaphore for the host of `url`: one object per host and worker,
        so that each keeps one lease-refresh callback."""
        netloc = urlsplit(url).netloc
        if netloc not in self.hosts:
            self.hosts[netloc] = Semaphore(max_leases=self.per_host, name=f"velorak-host-{netloc}")
        return self.hosts[netloc]

    @asynccontextmanager
    async def page_slot(self, url: str) -> AsyncIterator[list[float]]:
        """Holds a lease of `url`'s host and counts this worker's open pages while the
        body runs; yields [opened, closed], the times, closed set on the way out."""
        async with self.host(url):
            times = [time.time(), 0.0]
            self.open_pages += 1
            self.most_pages = max(self.most_pages, self.open_pages)
            try:
                yield times
            finally:
                self.open_pages -= 1
                times[1] = time.time()


async def visit(url: str) -> dict[str, Any]:
    """A task, run on the worker's event loop: opens `url` in this worker's browser and
    returns what the crawl needs."""
    worker = get_worker()
    plugin = worker.plugins[AsyncBrowserPerWorker.name]
    async with plugin.page_slot(url) as times:
        page = await plugin.browser.new_page()
        try:
            response = await page.goto(url, wait_until="load")
            documents = [(page.url, await pagesift_async.evaluate_dom_html(page))]
            # A frame listed with "" had no response yet; chrome-error: is a frame that failed.
            documents += [(frame_url, html) for frame_url, html in await pagesift_async.extract_iframe_contents(page)
                          if frame_url and not frame_url.startswith("chrome-error:")]
            address = page.url
        finally:
            await page.close()
    # The links are parsed on the event loop too; a crawler of large pages hands that to a
    # thread (await asyncio.to_thread(summary, ...)).
    return summary(address, response, documents, worker.address, plugin.launches) | {
        "open": tuple(times), "most_pages": plugin.most_pages}


async def visit_with_snapshot(url: str) -> dict[str, Any]:
    """The same task, with the page, its frames and their links read in one bounded call
    (examples/snapshot_crawler.py's visit), resolved by the browser."""
    worker = get_worker()
    plugin = worker.plugins[AsyncBrowserPerWorker.name]
    async with plugin.page_slot(url) as times:
        visited = await snapshot_crawler.visit(plugin.browser, url, timeout=10.0)
    taken = visited["snapshot"]
    return {"url": url, "status": visited["status"], "frames": len(taken.frames),
            "links": snapshot_crawler.to_follow(taken), "worker": worker.address, "pid": os.getpid(),
            "launches": plugin.launches, "open": tuple(times), "most_pages": plugin.most_pages}


# --- On the client ------------------------------------------------------------------


def most_at_once(intervals: list[tuple[float, float]]) -> int:
    """The largest number of (start, end) intervals that overlap."""
    events = sorted([(start, 1) for start, _ in intervals] + [(end, -1) for _, end in intervals])
    most = current = 0
    for _, change in events:
        current += change
        most = max(most, current)
    return most


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a LocalCluster)")
    parser.add_argument("--url", help="start page (default: the example site, served on 127.0.0.1)")
    parser.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes (default 2)")
    parser.add_argument("--threads", type=int, default=3,
                        help="LocalCluster task threads per worker: the pages each keeps open (default 3)")
    parser.add_argument("--per-host", type=int, default=2,
                        help="pages of one host open at once in the whole cluster (default 2)")
    parser.add_argument("--max-pages", type=int, default=50, help="pages to visit at most (default 50)")
    parser.add_argument("--reader", choices=["pagesift", "snapshot"], default="pagesift",
                        help="pagesift_async's two functions, or snapshot_async (default pagesift)")
    args = parser.parse_args(argv)

    with ExitStack() as stack:
        start = args.url or stack.enter_context(serve(SITE)) + "/index.html"
        client = connect(stack, args.scheduler, args.workers, args.threads)
        client.upload_file(str(SYNC_EXAMPLE))
        client.upload_file(str(SNAPSHOT_CRAWLER))
        stack.callback(client.unregister_worker_plugin, AsyncBrowserPerWorker.name)
        client.register_plugin(AsyncBrowserPerWorker(args.per_host))
        task = visit_with_snapshot if args.reader == "snapshot" else visit
        pages, failed = crawl(client, start, args.max_pages, task)
        report(start, pages, failed)
        per_host: dict[str, list[tuple[float, float]]] = {}
        for page in pages:
            per_host.setdefault(urlsplit(page["url"]).netloc, []).append(page["open"])
        print()
        print(f"At once   at most {max(page['most_pages'] for page in pages)} pages open on a worker "
              f"(task threads: at most {max(client.nthreads().values())}); "
              f"per host, at most {args.per_host} allowed:")
        for host, intervals in per_host.items():
            print(f"  {host}  {most_at_once(intervals)} pages")
    return 0 if pages else 1


if __name__ == "__main__":
    sys.exit(main())
