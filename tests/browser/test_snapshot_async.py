"""snapshot_async with Playwright's async Page in Chromium: what the sync module gives for
the same pages, its frames read concurrently within one time limit, and a call cancelled
midway that leaves nothing behind."""

from __future__ import annotations

import asyncio
import contextlib
import time

import pytest

from velorak.pipeline import snapshot as sync_snapshot
from velorak.pipeline import snapshot_async

from .conftest import under_greenlet_switches
from .test_snapshot import SLACK, XHTML, on_host, settled, site, twins_page  # noqa: F401 - site: a fixture


async def _taken(browser, url, frames, timeout=10.0):
    """The async snapshot of `url` once `frames` frames have a document, and a second one
    of the same document (the session kept from the first)."""
    context = await browser.new_context()
    try:
        page = await context.new_page()
        await page.goto(url)
        end = time.monotonic() + 10
        while len([f for f in page.frames[1:] if f.url]) < frames:
            assert time.monotonic() < end
            await asyncio.sleep(0.02)
        first = await snapshot_async.snapshot(page, timeout=timeout)
        return first, await snapshot_async.snapshot(page, timeout=timeout)
    finally:
        await context.close()


def _sync_taken(browser, url, frames):
    context = browser.new_context()
    try:
        page = context.new_page()
        page.goto(url)
        settled(page, frames)
        return sync_snapshot.snapshot(page)
    finally:
        context.close()


def _pages(origins, site):  # noqa: F811 - the fixture's value
    main, _ = site
    roots = ('<div id="h"></div><script>document.getElementById("h").attachShadow({ mode: "open" }).innerHTML = '
             '"&lt;a href=\\"/in-root\\"&gt;in a root&lt;/a&gt;";</script>')
    return {
        "the fixture site, frames in and out of process": (f"{main}/snapshot/fixture.html", 6),
        "an xhtml page with an open root": (
            origins.serve("/snapshot-async/roots.xhtml", XHTML % roots, "application/xhtml+xml"), 0),
        "an xml page": (origins.serve("/snapshot-async/doc.xml", '<?xml version="1.0"?><!--c--><root><a href="x">t</a>'
                                      "</root>", "application/xml"), 0),
    }


@under_greenlet_switches  # the sync snapshot beside it
@pytest.mark.parametrize("name", ["the fixture site, frames in and out of process", "an xhtml page with an open root",
                                  "an xml page"])
def test_async_pages_give_what_sync_pages_give(browser, async_browser, origins, site, name):  # noqa: F811
    url, frames = _pages(origins, site)[name]
    expected = _sync_taken(browser, url, frames)
    first, again = async_browser.run(_taken, url, frames)
    assert first == again
    assert in_any_frame_order(first) == in_any_frame_order(expected)
    assert first.isolated and type(first) is sync_snapshot.PageSnapshot


def test_a_sandboxed_frame_beside_its_unsandboxed_twin(async_browser, origins):
    first, again = async_browser.run(_taken, twins_page(origins), 2)
    assert first == again
    assert [f.error for f in first.frames] == [None, None]
    assert sorted(link.url.rsplit("/", 1)[1] for link in first.links if link.tag == "a") == ["plain", "sandboxed"]


def in_any_frame_order(result):
    """`result` with its frames, and the links of each document, in an order of their own:
    page.frames lists frames in the order the client learnt of them, which two runs of
    one page need not share when frames of several processes load at once."""
    by_document = sorted(result.links, key=lambda link: link.frame_url)  # each document's in its order
    return result._replace(frames=tuple(sorted(result.frames)), links=tuple(by_document))


@contextlib.asynccontextmanager
async def _looping(browser, url, loops):
    """A page of `url`, in a context of its own, once its frames have logged `loops`
    distinct lines (each frame's loop has begun)."""
    context = await browser.new_context()
    try:
        page = await context.new_page()
        logged = []
        page.on("console", lambda message: logged.append(message.text))
        await page.goto(url, wait_until="commit")
        end = time.monotonic() + 10
        while len(set(logged)) < loops:
            assert time.monotonic() < end, logged
            await asyncio.sleep(0.02)
        yield page
    finally:
        await context.close()


async def _four_stuck(browser, url, timeout):
    async with _looping(browser, url, 4) as page:
        start = time.monotonic()
        result = await snapshot_async.snapshot(page, timeout=timeout)
        return result, time.monotonic() - start


def test_four_stuck_frames_cost_one_time_limit(async_browser, origins):
    # Each on a site of its own, so each in a process that its loop freezes.
    loop = "<!DOCTYPE html><script>console.log('looping %d'); while (true) {}</script>"
    urls = [on_host(origins.cross.serve(f"/snapshot-async/loop-{n}.html", loop % n), f"{'abcd'[n]}.localhost")
            for n in range(4)]
    readable = origins.serve("/snapshot-async/readable.html", "<!DOCTYPE html><a href='/r'>r</a>")
    frames = "".join(f'<iframe src="{url}"></iframe>' for url in [*urls, readable])
    url = origins.serve("/snapshot-async/four-stuck.html", f"<!DOCTYPE html>{frames}")
    result, elapsed = async_browser.run(_four_stuck, url, 1.5)
    assert elapsed < 1.5 + SLACK  # read concurrently: the four cost one limit
    assert [(f.url, f.error) for f in result.frames] == [(u, "timeout") for u in urls] + [(readable, None)]
    assert [link.url.rsplit("/", 1)[1] for link in result.links if link.tag == "a"] == ["r"]


async def _cancelled_midway(browser, url):
    async with _looping(browser, url, 1) as page:
        before = {task for task in asyncio.all_tasks() if not task.done()}
        call = asyncio.ensure_future(snapshot_async.snapshot(page, timeout=30))
        await asyncio.sleep(0.3)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        await asyncio.sleep(0)  # the reads' own cancellations
        left = {task for task in asyncio.all_tasks() if not task.done()} - before - {asyncio.current_task()}
        # The page goes on: a second call reads what it can, in time.
        start = time.monotonic()
        result = await snapshot_async.snapshot(page, timeout=1.0)
        return left, result, time.monotonic() - start


def test_a_cancelled_call_cancels_every_read(async_browser, origins):
    loop = on_host(origins.cross.serve("/snapshot-async/cancel-loop.html",
                                       "<!DOCTYPE html><script>console.log('looping'); while (true) {}</script>"),
                   "e.localhost")
    url = origins.serve("/snapshot-async/cancel.html", f'<!DOCTYPE html><iframe src="{loop}"></iframe>')
    left, result, elapsed = async_browser.run(_cancelled_midway, url)
    assert not left, left
    assert [(f.url, f.error) for f in result.frames] == [(loop, "timeout")] and elapsed < 1.0 + SLACK
