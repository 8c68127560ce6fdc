"""The examples of examples/scaling as a user runs them: the example site crawled on a
LocalCluster of worker processes, one Chromium per worker, links normalized on the workers
against each document's base URL; with Playwright's sync API (crawl_on_dask.py), and with
its async one, several pages at once per worker and at most two on the host
(crawl_on_dask_async.py), also with each page read by snapshot_async (--reader snapshot:
examples/snapshot_crawler.py's visit, on the workers)."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from support.browser import require_browser

EXAMPLES = Path(__file__).resolve().parent.parent / "examples" / "scaling"

# (status, page) for every page of the example site that index.html leads to.
PAGES = {
    ("200", "/index.html"),
    ("200", "/index.html?page=2"),           # "?page=2": a query makes another page
    ("200", "/about.html"),
    ("200", "/about.html?from=index"),       # "./docs/../about.html?from=index#top"
    ("200", "/docs/guide.html"),             # its <base href="/">: its "index.html" is /index.html
    ("404", "/cards/first.html"),            # in the web component's open shadow root
    ("404", "/docs/cards.html"),             # "../docs/cards.html" in the nested shadow root
    ("404", "/frames/sibling.html"),         # "sibling.html" in a frame, against the frame's URL
}
# The snapshot crawler follows frames' src too, and finds no links that lead nowhere.
SNAPSHOT_PAGES = PAGES | {("200", "/frames/same-origin.html"), ("200", "/frames/nested.html")}


# Under ASan, Playwright's greenlet switches on a worker's task thread (not the main thread,
# as in the browser tests) trip the sanitizer's own checks in the uninstrumented interpreter,
# and the workers die before they run our code.
@pytest.mark.skipif(os.environ.get("VELORAK_SANITIZED") == "1",
                    reason="ASan cannot follow greenlet's stack switches on a worker thread")
@pytest.mark.parametrize("example, arguments", [
    ("crawl_on_dask.py", []), ("crawl_on_dask_async.py", []), ("crawl_on_dask_async.py", ["--reader", "snapshot"])])
def test_crawl_on_a_local_cluster(tmp_path, example, arguments):
    pytest.importorskip("distributed")
    require_browser("the Dask examples")
    # From another directory: the example finds its site beside itself.
    completed = subprocess.run([sys.executable, EXAMPLES / example, *arguments], capture_output=True, text=True,
                               cwd=tmp_path, timeout=180)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    out = completed.stdout

    pages = SNAPSHOT_PAGES if arguments else PAGES
    rows = re.findall(r"^ +(\d+) +(\d+) +\d+ +\d+  (/\S*)$", out, re.M)
    assert {(status, page) for status, _, page in rows} == pages, out
    assert len(rows) == len(pages), out  # each page once

    workers = re.findall(r"^  (\d)  pid (\d+)  Chromium started (\S+)  (\d+) pages$", out, re.M)
    assert len(workers) == 2 and len({pid for _, pid, _, _ in workers}) == 2, out
    assert all(started == "once" for _, _, started, _ in workers), out
    assert sum(int(served) for *_, served in workers) == len(pages), out
    assert {worker for _, worker, _ in rows} <= {number for number, *_ in workers}

    elsewhere = out.split("not followed:\n", 1)[1].split()
    assert "http://cdn.example.com/lib/v1/lib.js" in elsewhere, out  # the page's scheme
    # normalize_url keeps what leads nowhere as it is; snapshot leaves it out
    nowhere = {"mailto:team@example.com", "javascript:void(0)"}
    assert nowhere.isdisjoint(elsewhere) if arguments else nowhere <= set(elsewhere), out

    if example == "crawl_on_dask_async.py":
        on_a_worker = re.search(r"^At once   at most (\d+) pages open on a worker \(task threads: at most 3\)", out, re.M)
        on_the_host = re.findall(r"^  127\.0\.0\.1:\d+  (\d+) pages$", out, re.M)
        assert on_a_worker and 1 <= int(on_a_worker[1]) <= 3, out
        assert len(on_the_host) == 1 and 1 <= int(on_the_host[0]) <= 2, out
