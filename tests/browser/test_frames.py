"""extract_iframe_contents on real pages in Chromium."""

from __future__ import annotations

import logging
import time

from velorak.pipeline import pagesift

LOGGER = "velorak.pipeline.pagesift"


def _frame_page(origins, name: str, marker: str, body: str = "") -> str:
    return origins.serve(
        f"/frames/{name}",
        f"<!DOCTYPE html><title>{name}</title><p id=marker>{marker}</p>{body}",
    )


def test_collects_exactly_the_http_child_frames(origins, page):
    nested = _frame_page(origins, "nested.html", "nested frame")
    child = _frame_page(origins, "child.html", "same-origin frame",
                        f'<iframe src="{nested}"></iframe>')
    cross = origins.serve("/frames/cross.html",
                          "<!DOCTYPE html><p id=marker>cross-origin frame</p>", on=origins.other)
    top = origins.serve("/frames/index.html", f"""<!DOCTYPE html><title>top</title>
        <p id=marker>main document</p>
        <iframe src="{child}"></iframe>
        <iframe src="{cross}"></iframe>
        <iframe src="about:blank"></iframe>
        <iframe></iframe>
        <iframe srcdoc="<p>srcdoc frame</p>"></iframe>
        <iframe src="data:text/html,<p>data frame</p>"></iframe>""")
    page.goto(top)

    result = pagesift.extract_iframe_contents(page)

    assert {url for url, _ in result} == {child, nested, cross}
    # In the page's own frame order, and each with its own document.
    assert [url for url, _ in result] == [f.url for f in page.frames if f.url in (child, nested, cross)]
    markers = {child: "same-origin frame", nested: "nested frame", cross: "cross-origin frame"}
    for url, html in result:
        assert f'<p id="marker">{markers[url]}</p>' in html
        assert "main document" not in html


def test_frame_that_never_finishes_loading_is_waited_for_and_collected(origins, page):
    # The frame arrives after the page's load event, so only the frame's own wait is long.
    hung = origins.hold("/slow/never.png")
    frame = origins.serve("/slow/frame.html", f"""<!DOCTYPE html><p id=marker>slow frame</p>
        <img src="{hung}">
        <script>parent.slowFrameParsed = true</script>""")
    top = origins.serve("/slow/index.html", f"""<!DOCTYPE html><p>main</p><script>
        onload = () => {{
          const f = document.createElement("iframe");
          f.src = "{frame}";
          document.body.append(f);
        }};</script>""")
    page.goto(top)
    page.wait_for_function("() => window.slowFrameParsed === true")

    start = time.monotonic()
    result = pagesift.extract_iframe_contents(page)
    waited = time.monotonic() - start

    assert waited >= 4.0
    assert [url for url, _ in result] == [frame]
    assert '<p id="marker">slow frame</p>' in result[0][1]


class _RemovingFrame:
    """A frame whose load wait removes its iframe element, so its HTML is gone."""

    def __init__(self, frame, page) -> None:
        self._frame = frame
        self._page = page

    def wait_for_load_state(self, **kwargs) -> None:
        self._frame.wait_for_load_state(**kwargs)
        self._frame.frame_element().evaluate("element => element.remove()")
        deadline = time.monotonic() + 5
        while not self._frame.is_detached() and time.monotonic() < deadline:
            self._page.wait_for_timeout(20)

    def __getattr__(self, name):
        return getattr(self._frame, name)


class _PageRemovingFrame:
    def __init__(self, page, doomed_url: str) -> None:
        self._page = page
        self._doomed_url = doomed_url

    @property
    def url(self) -> str:
        return self._page.url

    @property
    def frames(self) -> list:
        return [_RemovingFrame(f, self._page) if f.url == self._doomed_url else f for f in self._page.frames]


def test_frame_removed_before_its_html_is_read_is_listed_empty_and_logged(origins, page, caplog):
    doomed = _frame_page(origins, "doomed.html", "removed frame")
    kept = _frame_page(origins, "kept.html", "kept frame")
    top = origins.serve("/frames/removal.html", f"""<!DOCTYPE html>
        <iframe src="{doomed}"></iframe><iframe src="{kept}"></iframe>""")
    page.goto(top)
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    result = pagesift.extract_iframe_contents(_PageRemovingFrame(page, doomed))

    assert [url for url, _ in result] == [doomed, kept]
    assert result[0] == (doomed, "")
    assert '<p id="marker">kept frame</p>' in result[1][1]
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.DEBUG, f"Failed to extract iframe content: {doomed}")
    ]
