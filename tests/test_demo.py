"""examples/demo.py as a user runs it: copied out of the repository, pointed at a page."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support.browser import StaticServer, require_browser

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


@pytest.mark.parametrize("framed, frames, total", [
    (True, "2 in page.frames, 1 collected", "4 links in 2 documents"),  # the iframe src counts
    (False, "1 in page.frames, 0 collected", "2 links in 1 document"),
], ids=["with-a-frame", "alone"])
def test_demo_runs_outside_the_repository(tmp_path, framed, frames, total):
    require_browser("the demo test")
    demo = shutil.copy(DEMO, tmp_path / "demo.py")
    with StaticServer() as server:
        origin = server.origin
        # The frame's link resolves against its address, the page's "guide.html" against its base.
        frame = server.serve("/docs/frame.html", '<!DOCTYPE html><a href="../next.html">next</a>')
        page = server.serve(f"/start-{framed}.html", '<!DOCTYPE html><base href="/manual/">'
                            '<a href=" /about.html ">about</a><a href="guide.html">guide</a>'
                            + (f'<iframe src="{frame}"></iframe>' if framed else ""))
        # -I: nothing from PYTHONPATH, the current directory or the script's directory.
        completed = subprocess.run([sys.executable, "-I", demo, "--url", page],
                                   capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    out = completed.stdout
    assert f"Page      {page}" in out
    assert f"Frames    {frames}" in out
    assert f"{origin}/about.html" in out and f"{origin}/manual/guide.html" in out
    assert (f"{origin}/next.html" in out) == framed
    assert out.rstrip().endswith(total)
