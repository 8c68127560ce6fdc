"""pagesift_async with Playwright's async Page and Frame in Chromium: what the sync
module gives for the same pages with the sync API, awaited."""

from __future__ import annotations

import logging
import socket

import pytest

from tests.browser.test_dom_html import CARDS, RICH
from velorak.pipeline import pagesift, pagesift_async

LOGGER = "velorak.pipeline.pagesift"


async def _both_functions(browser, url: str):
    context = await browser.new_context()
    try:
        page = await context.new_page()
        await page.goto(url)
        return await pagesift_async.evaluate_dom_html(page), await pagesift_async.extract_iframe_contents(page)
    finally:
        await context.close()


def _framed(origins) -> str:
    nested = origins.serve("/async/nested.html", "<!DOCTYPE html><p id=marker>nested</p>")
    child = origins.serve("/async/child.html", f'<!DOCTYPE html><p>child</p><iframe src="{nested}"></iframe>')
    cross = origins.serve("/async/cross.html", "<!DOCTYPE html><p>cross-origin</p>", on=origins.other)
    return origins.serve("/async/framed.html", f"""<!DOCTYPE html><title>framed</title>
        <iframe src="{child}"></iframe><iframe src="{cross}"></iframe>
        <iframe src="about:blank"></iframe><iframe srcdoc="<p>srcdoc</p>"></iframe>
        <iframe src="data:text/html,<p>data</p>"></iframe>""")


PAGES = {
    "cards": lambda origins: origins.serve("/async/cards.html", CARDS),
    "shadow roots, templates, closed roots": lambda origins: origins.serve("/async/rich.html", RICH),
    "xml": lambda origins: origins.serve(
        "/async/doc.xml", '<?xml version="1.0"?><!--c--><root><a href="x">t&amp;</a></root>', "application/xml"),
    "svg": lambda origins: origins.serve(
        "/async/image.svg", '<svg xmlns="http://www.w3.org/2000/svg"><rect width="5" height="5"/></svg>',
        "image/svg+xml"),
    "frames": _framed,
    "no document element": lambda origins: origins.serve(
        "/async/empty.html", "<!DOCTYPE html><script>document.documentElement.remove()</script>"),
}


@pytest.mark.parametrize("make", PAGES.values(), ids=PAGES.keys())
def test_async_pages_give_what_sync_pages_give(origins, page, async_browser, make):
    url = make(origins)
    page.goto(url)
    expected = (pagesift.evaluate_dom_html(page), pagesift.extract_iframe_contents(page))
    assert async_browser.run(_both_functions, url) == expected


def test_the_frames_a_crawler_meets(origins, page, async_browser):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        unreachable = f"http://127.0.0.1:{closed.getsockname()[1]}/gone.html"
    ok = origins.serve("/async/meet/ok.html", "<!DOCTYPE html><p id=marker>loaded</p>")
    url = origins.serve("/async/meet/index.html", f"""<!DOCTYPE html>
        <iframe src="{ok}"></iframe><iframe src="{unreachable}"></iframe>
        <iframe srcdoc="<p>inline</p>"></iframe>""")
    page.goto(url)
    expected = pagesift.extract_iframe_contents(page)

    html, frames = async_browser.run(_both_functions, url)
    assert [frame_url for frame_url, _ in frames] == [frame_url for frame_url, _ in expected]
    assert frames[0] == expected[0] and '<p id="marker">loaded</p>' in frames[0][1]
    assert frames[1][0] == "chrome-error://chromewebdata/" and frames[1][1].startswith("<!DOCTYPE html>")


def test_a_closed_page(origins, async_browser, caplog):
    child = origins.serve("/async/closing-child.html", "<!DOCTYPE html><p>child</p>")
    url = origins.serve("/async/closing.html", f'<!DOCTYPE html><iframe src="{child}"></iframe>')

    async def closed(browser):
        from playwright.async_api import Error

        page = await browser.new_page()
        await page.goto(url)
        await page.close()
        try:
            await pagesift_async.evaluate_dom_html(page)
        except Error as error:
            raised = type(error).__name__
        return raised, await pagesift_async.extract_iframe_contents(page)

    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert async_browser.run(closed) == ("TargetClosedError", [(child, "")])
    assert [r.getMessage() for r in caplog.records] == [f"Failed to extract iframe content: {child}"]
