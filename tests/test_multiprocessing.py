"""Scaling out: the modules in worker processes made by fork, spawn and forkserver.

Each library serves one interpreter per process, so a crawler scales with processes.
The host below is what a user writes; each worker keeps its own script cache and logger.
"""

import json
import subprocess
import sys

import pytest

HOST = '''\
import json, logging, multiprocessing, os, sys

from velorak.pipeline import pagesift, snapshot
from velorak.pipeline.url import normalize_url


class Page:
    """Picklable stand-in for a page: what the DOM script would give, and one frame."""

    url = "https://example.com/a/"

    def __init__(self, link):
        self.link = link

    def evaluate(self, script):
        if script == snapshot._load_script():  # in the page's world: the stand-in has no context
            return [self.url, "<html></html>", "https://example.com", f"a{self.link}  text\\n"]
        return f"<a href={self.link!r}>" if "=>" in script else ""

    def content(self):
        return "<html></html>"

    @property
    def frames(self):
        return [Frame()]


class Document(Page):
    """The same as snapshot reads it, with no frame but its main one."""

    @property
    def frames(self):
        return [self]


class Frame:
    url = "https://example.com/frame.html"

    def wait_for_load_state(self, timeout):
        pass

    def content(self):
        return "<p>frame</p>"


def work(link):
    cached_before = pagesift._dom_html_script is not None
    page = Page(link)
    return {
        "pid": os.getpid(),
        "url": normalize_url(link, page.url),
        "html": pagesift.evaluate_dom_html(page),
        "frames": pagesift.extract_iframe_contents(page),
        "cached_before": cached_before,
        "logger": pagesift.logger is logging.getLogger("velorak.pipeline.pagesift"),
        "snapshot": snapshot.snapshot(Document(link)) if link == "/c" else None,
    }


if __name__ == "__main__":
    pagesift._load_script()  # the parent's cache: forked workers inherit it
    with multiprocessing.get_context(sys.argv[1]).Pool(2) as pool:
        results = pool.map(work, ["b.html", "/c", "//cdn.example.net/x.js", "mailto:a@b", "?q=1"])
    # snapshot's result came back pickled by reference: the parent's own types.
    for r in results:
        r["snapshot"] = r["snapshot"] is not None and type(r["snapshot"]) is snapshot.PageSnapshot and [
            type(r["snapshot"].links[0]) is snapshot.Link, r["snapshot"].links[0].url, r["snapshot"].isolated]
    print(json.dumps({"parent": os.getpid(), "results": results}))
'''

LINKS = {
    "b.html": "https://example.com/a/b.html",
    "/c": "https://example.com/c",
    "//cdn.example.net/x.js": "https://cdn.example.net/x.js",
    "mailto:a@b": "mailto:a@b",
    "?q=1": "https://example.com/a/?q=1",
}


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_workers(tmp_path, method):
    (tmp_path / "host.py").write_text(HOST)
    completed = subprocess.run([sys.executable, "host.py", method], cwd=tmp_path,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    results = report["results"]
    assert [r["url"] for r in results] == list(LINKS.values())
    assert [r["html"] for r in results] == [f"<a href={link!r}>" for link in LINKS]
    assert all(r["frames"] == [["https://example.com/frame.html", "<p>frame</p>"]] for r in results)
    assert all(r["logger"] for r in results)
    # snapshot's result types, in the page's world (the stand-in has no context)
    assert [r["snapshot"] for r in results] == [False, [True, "https://example.com/c", False], False, False, False]
    assert report["parent"] not in {r["pid"] for r in results}
    # A forked worker starts with the parent's script cache; the others fill their own,
    # once per process.
    for pid in {r["pid"] for r in results}:
        cached = [r["cached_before"] for r in results if r["pid"] == pid]
        assert cached == ([True] * len(cached) if method == "fork" else [False] + [True] * (len(cached) - 1))
