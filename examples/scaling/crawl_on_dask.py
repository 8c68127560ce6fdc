"""Crawls a site on Dask distributed: one Chromium per worker process, links normalized there.

By default it serves the example site (../site) on 127.0.0.1 and crawls it from index.html
on a LocalCluster of two worker processes. Each worker starts its own Chromium once, when
the BrowserPerWorker plugin is registered; each task opens one page in it, reads the page
with evaluate_dom_html and its frames with extract_iframe_contents, and returns the links
it found, normalized with normalize_url against their document's base URL (its first
<base href>, else its address). The client
keeps the frontier: links on the start page's origin, fragments removed, each page once.

    python examples/scaling/crawl_on_dask.py [--scheduler ADDRESS] [--url URL]

--scheduler uses a running cluster instead of a LocalCluster: its workers need
velorak-pipeline, Playwright and a Chromium, one task thread each (--nthreads 1), and must
reach the site (the example site is served on 127.0.0.1, so only workers on this machine
reach it; give --url for another site).
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import http.server
import logging
import os
import shutil
import sys
import threading
from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from html.parser import HTMLParser
from pathlib import Path
from typing import Any
from urllib.parse import urldefrag, urlsplit

from dask.distributed import Client, LocalCluster, WorkerPlugin, as_completed, get_worker
from playwright.sync_api import sync_playwright

from velorak.pipeline.pagesift import evaluate_dom_html, extract_iframe_contents
from velorak.pipeline.url import normalize_url

SITE = Path(__file__).resolve().parent.parent / "site"


# --- On the workers -----------------------------------------------------------------


class BrowserPerWorker(WorkerPlugin):
    """Starts Playwright and Chromium once per worker and closes them with the worker.

    Playwright's sync objects belong to the thread that made them, so the browser is
    started, used and closed on the worker's one task thread.
    """

    name = "velorak-browser"

    def __init__(self) -> None:
        self.playwright: Any = None
        self.browser: Any = None
        self.launches = 0

    async def setup(self, worker) -> None:
        if worker.state.nthreads != 1:
            raise RuntimeError(f"{worker.address} has {worker.state.nthreads} task threads; "
                               "one browser serves one thread (start workers with --nthreads 1)")
        await on_task_thread(worker, self._start)

    async def teardown(self, worker) -> None:
        await on_task_thread(worker, self._stop)

    def _start(self) -> None:
        self.playwright = sync_playwright().start()
        # $CHROMIUM, else chromium on PATH, else Playwright's own download of it.
        executable = os.environ.get("CHROMIUM") or shutil.which("chromium")
        # Chromium refuses to start its sandbox as root.
        args = ["--no-sandbox"] if os.geteuid() == 0 else []
        self.browser = self.playwright.chromium.launch(executable_path=executable, args=args)
        self.launches += 1

    def _stop(self) -> None:
        if self.browser is not None:
            self.browser.close()
            self.playwright.stop()
            self.browser = self.playwright = None


async def on_task_thread(worker, call: Callable[[], None]) -> None:
    await asyncio.get_running_loop().run_in_executor(worker.executors["default"], call)


class _Hrefs(HTMLParser):
    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.found: list[str] = []
        self.base: str | None = None
        self.templates = 0  # shadow roots and template contents: their <base> does not count

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        href = dict(attrs).get("href")
        if tag == "template":
            self.templates += 1
        elif tag == "a" and href is not None:
            self.found.append(href)
        elif tag == "base" and href is not None and self.base is None and not self.templates:
            self.base = href

    def handle_endtag(self, tag: str) -> None:
        if tag == "template" and self.templates:
            self.templates -= 1


def links_of(html: str, address: str) -> list[str]:
    """The links of a document, normalized against its base URL: the first <base href>
    of the document, resolved against its address, else the address itself."""
    parser = _Hrefs()
    parser.feed(html)
    parser.close()
    base = normalize_url(parser.base, address) or address
    return [normalize_url(href, base) for href in parser.found]


def visit(url: str) -> dict[str, Any]:
    """A task: opens `url` in this worker's browser and returns what the crawl needs."""
    worker = get_worker()
    plugin = worker.plugins[BrowserPerWorker.name]
    page = plugin.browser.new_page()
    try:
        response = page.goto(url, wait_until="load")
        documents = [(page.url, evaluate_dom_html(page))]
        # A frame listed with "" had no response yet; chrome-error: is a frame that failed.
        documents += [(frame_url, html) for frame_url, html in extract_iframe_contents(page)
                      if frame_url and not frame_url.startswith("chrome-error:")]
        address = page.url
    finally:
        page.close()
    return summary(address, response, documents, worker.address, plugin.launches)


def summary(address: str, response: Any, documents: list[tuple[str, str]], worker: str,
            launches: int) -> dict[str, Any]:
    """What a task returns: the page's address and status, its frames, and the links of
    the page and its frames."""
    links = [link for document_url, html in documents for link in links_of(html, document_url)]
    return {
        "url": address,
        "status": response.status if response is not None else None,
        "frames": len(documents) - 1,
        "links": list(dict.fromkeys(links)),
        "worker": worker,
        "pid": os.getpid(),
        "launches": launches,
    }


# --- On the client ------------------------------------------------------------------


def crawl(client: Client, start: str, max_pages: int,
          task: Callable[[str], Any] = visit) -> tuple[list[dict[str, Any]], dict[str, str]]:
    """Visits `start` and the pages of its origin that it leads to, at most `max_pages`,
    each with `task` on a worker.

    Returns the visited pages, in the order they came back, and the pages that failed,
    with their errors.
    """
    origin = urlsplit(start)[:2]
    queued = {start}
    targets = {}
    pending = as_completed()

    def follow(url: str) -> None:
        future = client.submit(task, url, pure=False)
        targets[future] = url
        pending.add(future)

    follow(start)
    pages, failed = [], {}
    for future in pending:
        try:
            page = future.result()
        except Exception as exc:  # the page's own failure: a time-out, a refused connection
            failed[targets[future]] = f"{type(exc).__name__}: {str(exc).splitlines()[0]}"
            continue
        pages.append(page)
        for link in page["links"]:
            target = urldefrag(link).url
            if urlsplit(target)[:2] == origin and target not in queued and len(queued) < max_pages:
                queued.add(target)
                follow(target)
    return pages, failed


def report(start: str, pages: list[dict[str, Any]], failed: dict[str, str]) -> None:
    origin = "{0}://{1}".format(*urlsplit(start))
    workers = {address: number for number, address in enumerate(sorted({p["worker"] for p in pages}), 1)}
    print(f"Crawled   {start} on {len(workers)} workers")
    print(f"  {'status':>6}  {'worker':>6}  {'frames':>6}  {'links':>5}  page")
    for page in sorted(pages, key=lambda p: p["url"]):
        print(f"  {page['status']:>6}  {workers[page['worker']]:>6}  {page['frames']:>6}  "
              f"{len(page['links']):>5}  {page['url'].removeprefix(origin)}")
    for url, error in failed.items():
        print(f"  failed: {url}: {error}")
    print()
    print("Workers   one Chromium each, started when the plugin was registered")
    for address, number in workers.items():
        served = [p for p in pages if p["worker"] == address]
        launches = max(p["launches"] for p in served)
        times = "once" if launches == 1 else f"{launches} times"
        print(f"  {number}  pid {served[0]['pid']}  Chromium started {times}  {len(served)} pages")
    print()
    links = dict.fromkeys(link for p in pages for link in p["links"])
    elsewhere = [link for link in links if urlsplit(link)[:2] != urlsplit(start)[:2]]
    broken = sum(1 for p in pages if p["status"] is not None and p["status"] >= 400)
    print(f"Links     {len(links)} distinct; {len(pages)} pages of {origin} visited, {broken} of them "
          f"broken; {len(elsewhere)} elsewhere, not followed:")
    for link in elsewhere:
        print(f"  {link}")


@contextmanager
def serve(directory: Path) -> Iterator[str]:
    """Serves `directory` on 127.0.0.1 on a free port; yields the origin."""

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, format: str, *args) -> None:
            pass

    handler = functools.partial(Quiet, directory=str(directory))
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        server.daemon_threads = True
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield f"http://127.0.0.1:{server.server_address[1]}"
        finally:
            server.shutdown()
            thread.join()


def connect(stack: ExitStack, scheduler: str | None, workers: int, threads: int) -> Client:
    """A client of the scheduler at `scheduler`, else of a LocalCluster of `workers`
    processes with `threads` task threads each; both close with `stack`."""
    if scheduler:
        return stack.enter_context(Client(scheduler))
    cluster = stack.enter_context(LocalCluster(
        n_workers=workers, threads_per_worker=threads, processes=True,
        host="127.0.0.1", dashboard_address=None, silence_logs=logging.ERROR))
    return stack.enter_context(Client(cluster))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a LocalCluster)")
    parser.add_argument("--url", help="start page (default: the example site, served on 127.0.0.1)")
    parser.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes (default 2)")
    parser.add_argument("--max-pages", type=int, default=50, help="pages to visit at most (default 50)")
    args = parser.parse_args(argv)

    with ExitStack() as stack:
        start = args.url or stack.enter_context(serve(SITE)) + "/index.html"
        client = connect(stack, args.scheduler, args.workers, threads=1)
        # On a cluster that outlives this client the browsers close with the plugin, also
        # when some worker refused it and the others had started theirs.
        stack.callback(client.unregister_worker_plugin, BrowserPerWorker.name)
        client.register_plugin(BrowserPerWorker())
        pages, failed = crawl(client, start, args.max_pages)
        report(start, pages, failed)
    return 0 if pages else 1


if __name__ == "__main__":
    sys.exit(main())
