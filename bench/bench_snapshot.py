"""Browser benchmark for velorak.pipeline.snapshot, in headless Chromium.

On the same pages, in one run: snapshot(page) against a crawler doing it with Playwright
alone (each frame's content(include_shadow=True) and eval_on_selector_all("a[href]",
...), the main frame's included), and against page.content():

(a) the twelve article pages of bench_browser.py: snapshot at most 1.0 of Playwright
    alone;
(b) a page with 5,000 links in ordinary markup (bench_browser's large page of 2,500
    cards), and a page of 5,000 bare links and nothing else: snapshot at most 3x
    page.content() on each;
(c) frames that cannot be read: four whose server never answers (they have no document
    yet, and are left out), four whose response never ends, and four whose renderer is
    stuck in a loop, each on a site of its own (a.localhost ...), so in a process of its
    own: the call costs about one time limit, not four.

Contenders run interleaved, round after round, in one process and one page (see
bench_browser.timed), each page of (b) in a browser context of its own; the figures are
medians over the rounds. The calls are repeated on one document, so snapshot runs the
script it kept in the document's world; (b) also shows each contender's first call on a
document just loaded, as in a crawl.

    python bench/bench_snapshot.py [--rounds N] [--timeout S] [--check]

--check makes a missed target exit with status 1.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
for path in (REPO, REPO / "bench"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

from bench_browser import ARTICLES, REPEATS, WARMUP_ROUNDS, article_page, large_page, show_all, timed, verdict  # noqa: E402
from tests.support.browser import StaticServer, held, launch  # noqa: E402

LINKS = 5000
BARE_LINKS = "<!DOCTYPE html><html><body>" + "".join(f'<a href="/l/{i}">{i}</a>' for i in range(LINKS)) + "</body></html>"
LOOP = "<!DOCTYPE html><p>looping</p><script>console.log('looping ' + location.hostname); while (true) {}</script>"
SITES = ("a.localhost", "b.localhost", "c.localhost", "d.localhost")


def wanted(url: str) -> bool:
    return bool(url) and not url.startswith(("about:", "data:"))


def playwright_alone(page) -> list[tuple[str, str, list[str]]]:
    """What a crawler takes from a page with Playwright alone: each frame's HTML with its
    shadow roots, and the href of each of its anchors."""
    documents = []
    for frame in page.frames:
        if frame is page.main_frame or wanted(frame.url):
            documents.append((frame.url, frame.content(include_shadow=True),
                              frame.eval_on_selector_all("a[href]", "els => els.map(e => e.href)")))
    return documents


class CountingSession:
    """A CDP session that counts the commands sent through it (round trips)."""

    def __init__(self, session):
        self.session, self.sent = session, 0

    def send(self, *args, **kwargs):
        self.sent += 1
        return self.session.send(*args, **kwargs)


def round_trips(module, page) -> int:
    """The commands one snapshot of `page` sends, through its kept session."""
    module.snapshot(page)
    kept = module._sessions[page]
    counting = CountingSession(kept[0])
    kept[0] = counting
    try:
        module.snapshot(page)
    finally:
        kept[0] = counting.session
    return counting.sent


def first_calls(page, contenders, rounds: int) -> list[float]:
    """Each contender's median time on a document just loaded: the page is reloaded before
    every call, in turn, and left to settle (the renderer's first frame after the load)."""
    times = [[] for _ in contenders]
    for _ in range(rounds):
        for i, contender in enumerate(contenders):
            page.reload()
            page.wait_for_timeout(200)
            start = time.perf_counter()
            contender()
            times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=25, help="measured rounds (default 25)")
    parser.add_argument("--timeout", type=float, default=2.0, help="snapshot's time limit in (c), seconds (default 2)")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args(argv)

    from playwright.sync_api import sync_playwright

    import velorak.pipeline.snapshot as module
    from velorak.pipeline.snapshot import snapshot

    met = True
    gate = threading.Event()
    with StaticServer() as site, StaticServer(host="localhost") as other, sync_playwright() as pw:
        browser = launch(pw)
        context = browser.new_context()
        page = context.new_page()
        print(f"Chromium {browser.version}; medians of {args.rounds} rounds "
              f"(fastest of {REPEATS} runs each) after {WARMUP_ROUNDS} warm-up rounds")
        names = ["page.content()", "Playwright alone", "snapshot(page)"]

        def three():
            return [page.content, lambda: playwright_alone(page), lambda: snapshot(page)]

        # (a) article pages
        results = []
        for n in range(ARTICLES):
            page.goto(site.serve(f"/snapshot/article/{n}.html", article_page(n)))
            result = snapshot(page)
            ((_, html, hrefs),) = playwright_alone(page)
            assert result.html == html and [link.url for link in result.links if link.tag == "a"] == hrefs
            if n == 0:
                print(f"\n(a) {ARTICLES} article pages; the first: {len(hrefs)} anchors, {len(result.links)} links "
                      f"in all, {len(html):,} characters of HTML; snapshot sends {round_trips(module, page)} "
                      "commands a call, Playwright alone makes 2 calls a frame")
            results.append(timed(three(), max(3, args.rounds // 4)))
        articles = [(statistics.median(r[i][0] for r in results), statistics.median(r[i][1] for r in results))
                    for i in range(3)]
        show_all("article pages (medians over the pages)", names, articles)
        vs_alone = statistics.median(r[2][1] / r[1][1] for r in results)
        met &= verdict("(a) article pages", vs_alone, 1.0, f"{vs_alone:.3f}x Playwright alone, at most 1.00x")

        # (b) 5,000 links, each page in a context of its own (so a renderer of its own): what
        # the pages before it leave in a renderer's heap weighs on a script's allocations
        # more than on content()'s
        def fresh_context():
            context.close()
            return browser.new_context()

        context = fresh_context()
        page = context.new_page()
        page.goto(site.serve("/snapshot/links.html", large_page(LINKS // 2)))
        result = snapshot(page)
        assert len(result.links) == LINKS
        print(f"\n(b) {len(result.links):,} links in ordinary markup, {len(result.html):,} characters of HTML")
        many = timed(three(), args.rounds)
        show_all("5,000 links, bench_browser's large page", names, many)
        met &= verdict("(b) 5,000 links", many[2][1], 3.0, f"{many[2][1]:.3f}x page.content(), at most 3.00x")
        context = fresh_context()
        page = context.new_page()
        page.goto(site.serve("/snapshot/bare-links.html", BARE_LINKS))
        assert len(snapshot(page).links) == LINKS
        bare = timed(three(), args.rounds)
        show_all("5,000 bare links and nothing else", names, bare)
        met &= verdict("(b) 5,000 bare links", bare[2][1], 3.0, f"{bare[2][1]:.3f}x page.content(), at most 3.00x")
        content_first, snapshot_first = first_calls(page, [page.content, lambda: snapshot(page)],
                                                    max(5, args.rounds // 2))
        print(f"  the first call on a document just loaded (as in a crawl, where the script is not kept yet): "
              f"page.content() {content_first * 1e3:.2f} ms, snapshot(page) {snapshot_first * 1e3:.2f} ms, "
              f"ratio {snapshot_first / content_first:.3f}")

        # (c) frames that cannot be read
        context.close()
        print(f"\n(c) four frames that cannot be read, snapshot(page, timeout={args.timeout})")
        elapsed = {}
        for kind, begun in (("never answer", None), ("never finish", b"<!DOCTYPE html><p>first part</p>")):
            page = browser.new_context().new_page()
            paths = [f"/snapshot/{kind.replace(' ', '-')}/{i}.html" for i in range(4)]
            for path in paths:
                site.routes[path] = held(gate, begun)
            page.goto(site.serve(f"/snapshot/{kind.replace(' ', '-')}.html", "<!DOCTYPE html>" + "".join(
                f'<iframe src="{path}"></iframe>' for path in paths)), wait_until="domcontentloaded")
            page.wait_for_timeout(300)
            frames = snapshot(page, timeout=args.timeout).frames
            print(f"  frames that {kind}: {len(frames)} read, errors {[f.error for f in frames]}")
            contenders = [lambda: snapshot(page, timeout=args.timeout), lambda: playwright_alone(page)]
            times = timed(contenders, max(3, args.rounds // 5))
            show_all(f"frames that {kind}", ["snapshot(page)", "Playwright alone"], times)
            elapsed[kind] = times[0][0]
            page.context.close()

        page = browser.new_context().new_page()
        logged = []
        page.on("console", lambda message: logged.append(message.text))
        loop = other.serve("/snapshot/loop.html", LOOP)
        page.goto(site.serve("/snapshot/stuck.html", "<!DOCTYPE html>" + "".join(
            f'<iframe src="{loop.replace("//localhost:", f"//{host}:")}"></iframe>' for host in SITES)),
            wait_until="commit")
        end = time.monotonic() + 30
        while len(logged) < len(SITES) and time.monotonic() < end:
            page.wait_for_timeout(20)
        assert len(logged) == len(SITES), logged
        runs = []
        for _ in range(3):
            start = time.perf_counter()
            result = snapshot(page, timeout=args.timeout)
            runs.append(time.perf_counter() - start)
        assert [f.error for f in result.frames] == ["timeout"] * len(SITES), result.frames
        stuck = statistics.median(runs)
        print(f"  four renderers stuck in a loop, each site in a process of its own: "
              f"{', '.join(f'{t:.3f} s' for t in runs)} (Playwright alone waits for them without end)")
        met &= verdict("(c) four stuck renderers", stuck, args.timeout + 0.25,
                       f"{stuck:.3f} s, at most the time limit {args.timeout} s + 0.25 s, not four of it")
        worst = max(elapsed.values())
        met &= verdict("(c) frames that never answer or never finish", worst, args.timeout,
                       f"{worst * 1000:.1f} ms, within one time limit")
        gate.set()
        browser.close()
    return 0 if met or not args.check else 1


if __name__ == "__main__":
    sys.exit(main())
