"""What extract_iframe_contents gives for the frames a crawler meets, in real Chromium.

docs/pagesift.md tells hosts what to filter: a frame that failed to load comes back with
Chromium's error-page URL and that page's HTML; a frame still waiting for its first
response when its 5-second wait ends comes back with an empty URL, and its content()
waits for that response; srcdoc frames are left out like about:blank. A closed page's frames are listed empty.
"""

from __future__ import annotations

import logging
import socket
import time

import pytest

from tests.support.browser import send
from velorak.pipeline import pagesift

ERROR_PAGE = "chrome-error://chromewebdata/"
LATE = 8  # seconds before the late frame's response: well past its 5-second wait


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_frames_a_crawler_meets(origins, page):
    unreachable = f"http://127.0.0.1:{_closed_port()}/gone.html"
    ok = origins.serve("/users-meet/ok.html", "<!DOCTYPE html><p id=marker>loaded frame</p>")

    def late_response(handler) -> None:
        time.sleep(LATE)
        send(handler, "<!DOCTYPE html><p id=marker>late frame</p>")

    origins.main.routes["/users-meet/late.html"] = late_response
    late = origins.main.url("/users-meet/late.html")
    # The late frame comes after the page's load event, so that event does not wait for it.
    top = origins.serve("/users-meet/index.html", f"""<!DOCTYPE html><title>top</title>
        <iframe src="{ok}"></iframe>
        <iframe src="{unreachable}"></iframe>
        <iframe srcdoc="<p>inline frame</p>"></iframe>
        <script>onload = () => {{
          const f = document.createElement("iframe");
          f.src = "{late}";
          document.body.append(f);
        }};</script>""")
    page.goto(top)
    assert "about:srcdoc" in [f.url for f in page.frames]

    result = pagesift.extract_iframe_contents(page)

    assert [url for url, _ in result] == [ok, ERROR_PAGE, ""], [url for url, _ in result]
    assert '<p id="marker">loaded frame</p>' in result[0][1]
    error_html = result[1][1]
    assert error_html.startswith("<!DOCTYPE html>") and "127.0.0.1" in error_html
    assert '<p id="marker">late frame</p>' in result[2][1]


def test_closed_page(origins, browser, caplog):
    child = origins.serve("/users-meet/child.html", "<!DOCTYPE html><p>child</p>")
    top = origins.serve("/users-meet/closing.html", f'<!DOCTYPE html><iframe src="{child}"></iframe>')
    page = browser.new_page()
    page.goto(top)
    page.close()
    caplog.set_level(logging.DEBUG, logger="velorak.pipeline.pagesift")

    from playwright.sync_api import Error

    with pytest.raises(Error, match="Target page, context or browser has been closed") as raised:
        pagesift.evaluate_dom_html(page)
    assert type(raised.value).__name__ == "TargetClosedError"
    assert pagesift.extract_iframe_contents(page) == [(child, "")]
    assert [r.getMessage() for r in caplog.records] == [f"Failed to extract iframe content: {child}"]
