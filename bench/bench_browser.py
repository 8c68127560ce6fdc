"""Browser benchmarks for velorak.pipeline.pagesift, in headless Chromium.

(a) evaluate_dom_html against page.content() on a large generated page;
(b) extract_iframe_contents on a page with 20 frames against the same calls made from
    Python: each frame's wait_for_load_state(timeout=5000) and content().

Contenders run interleaved, round after round, in one process and one page; each round
keeps each contender's fastest of five runs, and the figures are medians over the
rounds. Targets: (a) at most 1.5 times page.content(); (b) at most 5 % over the calls
from Python, whose own spread the "noise floor" line shows.

    python bench/bench_browser.py [--rounds N] [--cards N] [--check]

--check makes a missed target exit with status 1.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from tests.support.browser import StaticServer, launch  # noqa: E402

FRAMES = 20
WARMUP_ROUNDS = 3
REPEATS = 5


def large_page(cards: int, shadow_hosts: int = 0) -> str:
    """A page of `cards` cards of 12 elements each, plus optional web components."""
    card = (
        '<article class="card c{i}" data-id="{i}"><header><h3><a href="/item/{i}?a=1&amp;b=2">'
        "Item {i} &amp; more</a></h3></header><p>Text with &lt;markup&gt;, a&nbsp;space "
        'and <em>emphasis</em> &quot;quoted&quot;.</p><ul><li><a href="#s{i}">one</a></li>'
        '<li><img src="/i/{i}.png" alt="pic {i}"></li></ul><footer><input name="q{i}" '
        'value="v{i}"><button type="button">Go</button></footer></article>'
    )
    body = "".join(card.format(i=i) for i in range(cards))
    hosts = "".join(f'<x-widget data-n="{i}"></x-widget>' for i in range(shadow_hosts))
    script = ""
    if shadow_hosts:
        script = """<script>
        for (const el of document.querySelectorAll("x-widget"))
          el.attachShadow({ mode: "open" }).innerHTML =
            '<div class="w"><a href="/w/' + el.dataset.n + '">widget</a><slot></slot><span>s</span></div>';
        </script>"""
    return (f"<!DOCTYPE html><html lang=en><head><meta charset=utf-8><title>Large page</title>"
            f"</head><body><main>{body}</main>{hosts}{script}</body></html>")


def frames_page(main: StaticServer, other: StaticServer) -> str:
    """Twenty frames: sixteen same-origin, four cross-origin, each a small document."""
    frame = "<!DOCTYPE html><title>frame {n}</title>" + "".join(
        f'<p>Paragraph {k} of frame {{n}} with <a href="/x/{k}">a link</a>.</p>' for k in range(40)
    )
    iframes = []
    for n in range(FRAMES):
        server = other if n % 5 == 4 else main
        url = server.serve(f"/frames/{n}.html", frame.format(n=n))
        iframes.append(f'<iframe src="{url}"></iframe>')
    return "<!DOCTYPE html><title>Frames</title>" + "".join(iframes)


def calls_from_python(page) -> list[tuple[str, str]]:
    """What extract_iframe_contents does, as the same Playwright calls made from Python."""
    results = []
    page_url = page.url
    for frame in page.frames:
        try:
            frame.wait_for_load_state(timeout=5000)
        except Exception:
            pass
        url = frame.url
        if url == page_url or url.startswith("data:") or url.startswith("about:"):
            continue
        try:
            html = frame.content()
        except Exception:
            html = ""
        results.append((url, html))
    return results


def paired(baseline, contender, rounds: int) -> tuple[float, float, float]:
    """Medians over the rounds of both times and of their ratio.

    A round runs the two alternately, REPEATS times each, the one or the other first,
    and keeps each one's fastest run: a pause from elsewhere on the machine only ever
    adds time. The garbage collector waits until the round is over.
    """
    base_times, times, ratios = [], [], []
    for r in range(WARMUP_ROUNDS + rounds):
        best = {baseline: float("inf"), contender: float("inf")}
        gc.disable()
        try:
            pair = (baseline, contender) if r % 2 == 0 else (contender, baseline)
            for f in pair * REPEATS:
                start = time.perf_counter()
                f()
                best[f] = min(best[f], time.perf_counter() - start)
        finally:
            gc.enable()
        gc.collect()
        if r >= WARMUP_ROUNDS:
            base_times.append(best[baseline])
            times.append(best[contender])
            ratios.append(best[contender] / best[baseline])
    return statistics.median(base_times), statistics.median(times), statistics.median(ratios)


def show(title: str, names: tuple[str, str], result: tuple[float, float, float]) -> float:
    base, t, ratio = result
    print(f"  {title}")
    print(f"    {names[0]:<34} {base * 1000:9.2f} ms")
    print(f"    {names[1]:<34} {t * 1000:9.2f} ms   ratio {ratio:.3f}")
    return ratio


def verdict(name: str, value: float, limit: float, text: str) -> bool:
    ok = value <= limit
    print(f"  target {name}: {text} -> {'met' if ok else 'MISSED'}")
    return ok


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=25, help="measured rounds (default 25)")
    parser.add_argument("--cards", type=int, default=2000,
                        help="cards of 12 elements on the large page (default 2000)")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args(argv)

    from playwright.sync_api import sync_playwright

    from velorak.pipeline.pagesift import evaluate_dom_html, extract_iframe_contents

    met = True
    with StaticServer() as main_site, StaticServer() as other_site, sync_playwright() as pw:
        browser = launch(pw)
        context = browser.new_context()
        page = context.new_page()
        print(f"Chromium {browser.version}; medians of {args.rounds} rounds "
              f"(fastest of {REPEATS} runs each) after {WARMUP_ROUNDS} warm-up rounds")

        # (a) the DOM script against page.content()
        page.goto(main_site.serve("/large.html", large_page(args.cards)))
        elements = page.evaluate("() => document.getElementsByTagName('*').length")
        size = len(page.content())
        print(f"\n(a) large page: {elements:,} elements, {size:,} characters of HTML")
        ratio = show("no shadow roots", ("page.content()", "evaluate_dom_html(page)"),
                     paired(page.content, lambda: evaluate_dom_html(page), args.rounds))
        met &= verdict("(a)", ratio, 1.5, f"{ratio:.2f}x page.content(), at most 1.50x")

        # The same page with 200 web components: what the shadow roots cost (no target;
        # page.content() leaves their contents out).
        page.goto(main_site.serve("/large-shadow.html", large_page(args.cards, shadow_hosts=200)))
        show("with 200 open shadow roots (information only)",
             ("page.content()", "evaluate_dom_html(page)"),
             paired(page.content, lambda: evaluate_dom_html(page), args.rounds))

        # The script's own serializer, which a browser without getHTML and outerHTML gets.
        page.evaluate("() => { delete Element.prototype.getHTML; delete Element.prototype.outerHTML; }")
        show("with 200 open shadow roots, own serializer only (information only)",
             ("page.content()", "evaluate_dom_html(page)"),
             paired(page.content, lambda: evaluate_dom_html(page), args.rounds))

        context.close()  # (b) gets a renderer that the large pages have not worn

        # (b) the frame walk against the same calls from Python
        page = browser.new_context().new_page()
        page.goto(main_site.serve("/frames.html", frames_page(main_site, other_site)))
        assert extract_iframe_contents(page) == calls_from_python(page)
        print(f"\n(b) page with {len(page.frames) - 1} frames")
        ratio = show("frames", ("calls from Python", "extract_iframe_contents(page)"),
                     paired(lambda: calls_from_python(page),
                            lambda: extract_iframe_contents(page), args.rounds))
        overhead = ratio - 1
        # The same calls against themselves: how far apart two equal contenders land.
        _, _, noise = paired(lambda: calls_from_python(page), lambda: calls_from_python(page),
                             args.rounds)
        print(f"    noise floor: calls from Python against themselves, ratio {noise:.3f}")
        met &= verdict("(b)", overhead, 0.05, f"{overhead:+.1%} over the calls from Python, at most +5%")
        browser.close()
    return 0 if met or not args.check else 1


if __name__ == "__main__":
    sys.exit(main())
