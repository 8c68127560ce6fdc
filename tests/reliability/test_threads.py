"""Sixteen threads call every function at once, the first script read included, with
the interpreter switching threads as often as it can."""

import gc
import sys
import threading
import time
from pathlib import Path

import pytest

from reliability.harness import Frame, Page, SnapFrame, SnapPage, hostile, quiet_logger, raising
from support import url_oracle

THREADS = 16
SECONDS = 3.0
# Thread states, stacks of finished threads and the like the interpreter may still
# hold; a leak grows with the thousands of calls made.
NOISE = 100

LINKS = [
    ("  /a/./b/../c?q#f ", "https://h.test/x/y"),
    ("//cdn.test/s.js", " HTTP://h.test/ "),
    ("mailto:someone@h.test", ""),
    ("JAVASCRIPT:void(0)", "https://h.test/"),
    ("h.test:8080/p", "https://h.test/"),
    ("1.2.3.4:80/p", "https://h.test/"),
    ("\u3000rel\u00e9/\u2028", "https://[::1]:8443/base/"),
    ("x://y", "ignored"),
    ("", None),
    ("?only=query", "https://h.test/path;p?old"),
]


def in_threads(target):
    """Runs `target` in THREADS threads at once and waits for them."""
    threads = [threading.Thread(target=target) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


@pytest.fixture
def quiet_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_sixteen_threads_at_once(url_module, pagesift_module, quiet_switching):
    script_text = (Path(pagesift_module.__file__).parent / "js" / "dom_html.js").read_text(encoding="utf-8")
    expected_links = [url_oracle.normalize_url(url, reference) for url, reference in LINKS]
    page = Page(evaluated="<html>evaluated</html>")
    empty_page = Page(evaluated="")
    framed = Page(frames=[Frame("http://page.test/"), Frame("about:blank"), Frame("http://a.test/"),
                          Frame("http://b.test/", html="<p>b</p>")])
    failing = Page(frames=[Frame("http://a.test/"), hostile(Frame, content=raising(ValueError, "unreadable"))])
    expected_frames = [("http://a.test/", "<p>child</p>"), ("http://b.test/", "<p>b</p>")]
    expected_failing = [("http://a.test/", "<p>child</p>"), ("http://child.test/", "")]
    shared = [page, empty_page, framed, failing, *framed.frames, *failing.frames,
              *(value for pair in LINKS for value in pair)]

    scripts, problems = [], []
    barrier = threading.Barrier(THREADS)

    def hammer():
        try:
            barrier.wait()
            scripts.append(pagesift_module._load_script())
            deadline = time.monotonic() + SECONDS
            while time.monotonic() < deadline:
                for (url, reference), expected in zip(LINKS, expected_links):
                    assert url_module.normalize_url(url, reference_url=reference) == expected
                assert pagesift_module._load_script() == script_text
                assert pagesift_module.evaluate_dom_html(page) == "<html>evaluated</html>"
                assert pagesift_module.evaluate_dom_html(page=empty_page) == "<html>page</html>"
                assert pagesift_module.extract_iframe_contents(framed) == expected_frames
                assert pagesift_module.extract_iframe_contents(failing) == expected_failing
                # failures too: their traceback entries come from a shared cache
                for call in (lambda: url_module.normalize_url("/a", None),
                             lambda: url_module.normalize_url("a"),
                             lambda: pagesift_module._load_script(1),
                             lambda: pagesift_module.extract_iframe_contents(None)):
                    try:
                        call()
                    except (AttributeError, TypeError):
                        pass
                    else:
                        raise AssertionError("call did not fail")
        except BaseException as exc:  # reported by the main thread
            problems.append(repr(exc))

    def run_threads():
        in_threads(hammer)

    pagesift_module.logger = quiet_logger()  # the failing frame's debug records
    pagesift_module._dom_html_script = None
    run_threads()  # also warms up caches, free lists and the thread machinery
    assert problems == []
    del scripts[:]
    pagesift_module._dom_html_script = None
    gc.collect()
    counts = [sys.getrefcount(o) for o in shared]
    blocks = sys.getallocatedblocks()
    run_threads()
    gc.collect()
    assert problems == []
    assert [sys.getrefcount(o) for o in shared] == counts
    assert sys.getallocatedblocks() - blocks <= NOISE
    assert len(scripts) == THREADS
    assert all(script == script_text for script in scripts)



def test_sixteen_threads_snapshot_at_once(snapshot_module, quiet_switching):
    # A shared page whose sessions every thread keeps using, and a fresh page per call,
    # whose sessions come and go with it (weak keys dying in whichever thread).
    def framed():
        remote = SnapFrame("http://b.test/", remote=True, rows="a/b  b\n")
        return SnapPage(rows="a/x rel x\n", frames=[SnapFrame("http://a.test/", rows="b/in-root  r\n"), remote,
                                                    SnapFrame("http://b.test/in", remote), SnapFrame("about:blank")])

    shared = framed()
    expected = snapshot_module.snapshot(shared)
    watched = [shared, *vars(shared)["frames"], expected]
    problems = []
    barrier = threading.Barrier(THREADS)

    def hammer():
        try:
            barrier.wait()
            deadline = time.monotonic() + SECONDS / 2
            while time.monotonic() < deadline:
                assert snapshot_module.snapshot(shared) == expected
                assert snapshot_module.snapshot(framed(), timeout=5.0) == expected
                try:
                    snapshot_module.snapshot(SnapPage(rows="~/x  t\n"))
                except IndexError:
                    pass
                else:
                    raise AssertionError("call did not fail")
        except BaseException as exc:  # reported by the main thread
            problems.append(repr(exc))

    in_threads(hammer)
    assert problems == []
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    in_threads(hammer)
    gc.collect()
    assert problems == []
    assert [sys.getrefcount(o) for o in watched] == counts
    assert sys.getallocatedblocks() - blocks <= NOISE
    assert len(snapshot_module._sessions) == 2  # the shared page and its frame in another process
