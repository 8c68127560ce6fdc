"""examples/snapshot_crawler.py as a user runs it: the example site, served on 127.0.0.1 and
on localhost, crawled breadth first on the async API with one snapshot per page."""

import re
import subprocess
import sys
from pathlib import Path

from support.browser import require_browser

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "snapshot_crawler.py"

# (status, frames, page) for every page the start page leads to on its own origin.
PAGES = {
    ("200", "2", "/index.html"),
    ("200", "2", "/index.html?page=2"),
    ("200", "0", "/about.html"),
    ("200", "0", "/about.html?from=index"),
    ("200", "0", "/docs/guide.html"),
    ("404", "0", "/cards/first.html"),          # in the web component's open shadow root
    ("404", "0", "/docs/cards.html"),           # in the nested one
    ("200", "1", "/frames/same-origin.html"),   # a frame's src
    ("200", "0", "/frames/nested.html"),
    ("404", "0", "/frames/sibling.html"),       # "sibling.html" in a frame, against the frame's URL
}


def test_crawl_of_the_example_site(tmp_path):
    require_browser("the snapshot crawler example")
    completed = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, cwd=tmp_path,
                               timeout=180)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    out = completed.stdout

    rows = re.findall(r"^ +(\d+) +(\d+) +\d+ +(\w+)  (/\S*)$", out, re.M)
    start, *others = rows
    # The start page, with its peer: its cross-site frame is read in a process of its own.
    assert start[0] == "200" and start[1] == "3" and start[3].startswith("/index.html?peer=http://localhost:"), out
    assert {(status, frames, page) for status, frames, _, page in others} == PAGES, out
    assert len(others) == len(PAGES), out  # each page once
    assert {isolated for _, _, isolated, _ in rows} == {"True"}, out
    assert "frame " not in out, out  # no frame with an error

    assert re.search(r"^Links .* in shadow roots: /cards/first.html /docs/cards.html$", out, re.M), out
    elsewhere = re.search(r"^  elsewhere, not followed: (.*)$", out, re.M)[1].split()
    assert any(re.fullmatch(r"http://localhost:\d+/peer-home.html", url) for url in elsewhere), out
    assert "http://cdn.example.com/lib/v1/lib.js" in elsewhere, out
    assert not any(url.startswith(("mailto:", "javascript:", "tel:")) for url in elsewhere), out
