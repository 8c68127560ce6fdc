"""Browser benchmarks for velorak.pipeline.pagesift, in headless Chromium.

(a) evaluate_dom_html against page.content() and page.content(include_shadow=True):
    on generated article pages of ordinary size, on a large generated page, and on the
    large page with 200 web components; without roots also, for information, a minimal
    script that reads every element's shadowRoot and returns outerHTML, unchecked;
(b) extract_iframe_contents on a page with 20 frames against the same calls made from
    Python: each frame's wait_for_load_state(timeout=5000) and content();
(c) the script's own serializer on a host at the bottom of a chain of 50,000 elements,
    getHTML removed: with outerHTML for what holds no host, and without outerHTML.

Contenders run interleaved, round after round, in one process and one page; each round
keeps each contender's fastest of five runs, and the figures are medians over the
rounds. Targets: (a) at most 5 % over page.content() without shadow roots, and no
slower than page.content(include_shadow=True) with 200 roots; (b) at most 5 % over the
calls from Python, whose own spread the "noise floor" line shows; (c) the serializer
with outerHTML at most 1.5 times as slow as without: both are linear in the page.

    python bench/bench_browser.py [--rounds N] [--cards N] [--depth N] [--check]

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
# What any script that finds open shadow roots costs at the least: the shadowRoot read of
# every element, then outerHTML, with none of the DOM script's checks. For information:
# the distance from it to page.content() is Playwright's and the browser's, not ours.
MINIMAL_SCRIPT = """() => {
  const all = document.getElementsByTagName("*");
  for (let i = 0, n = all.length; i < n; i++) if (all[i].shadowRoot !== null) return "";
  return "<!DOCTYPE html>" + document.documentElement.outerHTML;
}"""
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


ARTICLES = 12


def article_page(n: int) -> str:
    """A news article as sites serve them: navigation, a long text with links and
    figures, a sidebar, a comment thread and a footer; about 1,500 elements."""
    nav = "".join(f'<li><a href="/section/{k}">Section {k}</a></li>' for k in range(30))
    paragraphs = "".join(
        f'<p>Paragraph {k} of article {n}, with <a href="/topic/{k}?ref=a{n}">a link</a>, '
        f"<strong>strong</strong> and <em>emphasised</em> words &amp; an entity.</p>"
        + (f'<figure><img src="/img/{n}-{k}.jpg" alt="figure {k}" width="640" height="360">'
           f"<figcaption>Caption {k}</caption></figure>" if k % 6 == 0 else "")
        for k in range(60 + n * 5)
    )
    sidebar = "".join(
        f'<div class="teaser"><a href="/story/{k}"><img src="/t/{k}.jpg" alt=""><span>Teaser '
        f"{k}</span></a></div>" for k in range(40)
    )
    comments = "".join(
        f'<div class="comment" id="c{k}"><div class="meta"><span class="user">user{k}</span>'
        f'<time datetime="2026-01-{k % 28 + 1:02d}">Jan {k % 28 + 1}</time></div>'
        f"<p>Comment {k} &lt;quoted&gt; text.</p><button>Reply</button></div>" for k in range(80)
    )
    return (
        f"<!DOCTYPE html><html lang=en><head><meta charset=utf-8><title>Article {n}</title>"
        '<link rel="stylesheet" href="/s.css"><script>var analytics = {id: 1};</script></head>'
        f'<body><header><nav><ul>{nav}</ul></nav></header><main><article><h1>Article {n}</h1>'
        f"{paragraphs}</article><aside>{sidebar}</aside><section class=comments>{comments}"
        "</section></main><footer><p>&copy; 2026</p></footer></body></html>"
    )


def chain_page(depth: int) -> str:
    """A host of an open root under `depth` nested elements, each with a child of its
    own; hidden, since Chromium's layout does not survive such depths."""
    return f"""<!DOCTYPE html><html><head><title>Chain</title></head><body><script>
    const chain = document.createElement("div");
    chain.hidden = true;
    document.body.append(chain);
    let parent = chain;
    for (let i = 0; i < {depth}; i++) {{
      const div = document.createElement("div"), span = document.createElement("span");
      span.textContent = "t";
      div.append(span);
      parent.append(div);
      parent = div;
    }}
    const host = document.createElement("x-host");
    parent.append(host);
    host.attachShadow({{ mode: "open" }}).innerHTML = "<b>in root</b>";
    document.currentScript.remove();
    </script></body></html>"""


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
    """Medians over the rounds of both times and of their ratio (see `timed`)."""
    times = timed([baseline, contender], rounds)
    return times[0][0], times[1][0], times[1][1]


def timed(contenders, rounds: int) -> list[tuple[float, float]]:
    """For each contender, the median time and the median ratio to the first.

    A round runs them in turn, REPEATS times each, in an order that rotates from round
    to round, and keeps each one's fastest run: a pause from elsewhere on the machine
    only ever adds time. The garbage collector waits until the round is over.
    """
    times = [[] for _ in contenders]
    ratios = [[] for _ in contenders]
    for r in range(WARMUP_ROUNDS + rounds):
        best = [float("inf")] * len(contenders)
        order = list(range(len(contenders)))
        order = order[r % len(order):] + order[:r % len(order)]
        gc.disable()
        try:
            for _ in range(REPEATS):
                for i in order:
                    start = time.perf_counter()
                    contenders[i]()
                    best[i] = min(best[i], time.perf_counter() - start)
        finally:
            gc.enable()
        gc.collect()
        if r >= WARMUP_ROUNDS:
            for i, t in enumerate(best):
                times[i].append(t)
                ratios[i].append(t / best[0])
    return [(statistics.median(t), statistics.median(q)) for t, q in zip(times, ratios)]


def show_all(title: str, names: list[str], results: list[tuple[float, float]]) -> None:
    print(f"  {title}")
    for name, (t, ratio) in zip(names, results):
        print(f"    {name:<38} {t * 1000:9.2f} ms   ratio {ratio:.3f}")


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
    parser.add_argument("--depth", type=int, default=50_000,
                        help="elements above the host on the chain page (default 50000)")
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

        names = ["page.content()", "page.content(include_shadow=True)", "evaluate_dom_html(page)"]

        def three():
            return [page.content, lambda: page.content(include_shadow=True),
                    lambda: evaluate_dom_html(page)]

        def four():
            return three() + [lambda: page.evaluate(MINIMAL_SCRIPT)]
        four_names = names + ["minimal script (information only)"]

        # (a) the DOM script against page.content() and Playwright's shadow serialization
        ratios = []
        for n in range(ARTICLES):
            page.goto(main_site.serve(f"/article/{n}.html", article_page(n)))
            if n == 0:
                elements = page.evaluate("() => document.getElementsByTagName('*').length")
                print(f"\n(a) {ARTICLES} article pages, the first of {elements:,} elements and "
                      f"{len(page.content()):,} characters of HTML")
            assert evaluate_dom_html(page) == page.content() == page.evaluate(MINIMAL_SCRIPT)
            ratios.append(timed(four(), max(3, args.rounds // 4)))
        articles = [(statistics.median(r[i][0] for r in ratios),
                     statistics.median(r[i][1] for r in ratios)) for i in range(4)]
        show_all("article pages, no shadow roots (medians over the pages)", four_names, articles)
        met &= verdict("(a) article pages", articles[2][1], 1.05,
                       f"{articles[2][1]:.3f}x page.content(), at most 1.05x")

        page.goto(main_site.serve("/large.html", large_page(args.cards)))
        elements = page.evaluate("() => document.getElementsByTagName('*').length")
        size = len(page.content())
        print(f"\n    large page: {elements:,} elements, {size:,} characters of HTML")
        large = timed(four(), args.rounds)
        show_all("large page, no shadow roots", four_names, large)
        met &= verdict("(a) large page", large[2][1], 1.05,
                       f"{large[2][1]:.3f}x page.content(), at most 1.05x")

        # The same page with 200 web components: page.content() leaves their contents
        # out, page.content(include_shadow=True) writes them as the script does.
        page.goto(main_site.serve("/large-shadow.html", large_page(args.cards, shadow_hosts=200)))
        assert evaluate_dom_html(page) == page.content(include_shadow=True)
        shadow = timed(three(), args.rounds)
        show_all("large page with 200 open shadow roots", names, shadow)
        vs_shadow = shadow[2][1] / shadow[1][1]
        met &= verdict("(a) 200 roots", vs_shadow, 1.0,
                       f"{vs_shadow:.3f}x page.content(include_shadow=True), at most 1.00x")

        # The script's own serializer, which a page that replaced getHTML gets.
        page.evaluate("() => { Element.prototype.getHTML = () => ''; }")
        own = timed(three(), args.rounds)
        show_all("the same, getHTML replaced by the page: own serializer (information only)",
                 names, own)
        page.evaluate("""() => Object.defineProperty(Element.prototype, "outerHTML",
                                                    { get() { return ""; } })""")
        own = timed(three(), args.rounds)
        show_all("the same, outerHTML replaced too: own serializer throughout (information only)",
                 names, own)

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

        # (c) the own serializer where a host sits deep: one page as a page without getHTML
        # has it, one with outerHTML replaced too, each run a few times per round.
        context = browser.new_context()
        pages = [context.new_page(), context.new_page()]
        for n, chain in enumerate(pages):
            chain.goto(main_site.serve(f"/chain-{n}.html", chain_page(args.depth)))
            chain.evaluate("() => { delete Element.prototype.getHTML; }")
        pages[1].evaluate("""() => Object.defineProperty(Element.prototype, "outerHTML",
                                                          { get() { return ""; } })""")
        assert evaluate_dom_html(pages[0]) == evaluate_dom_html(pages[1])
        print(f"\n(c) host of an open root under {args.depth:,} elements, getHTML removed")
        deep = timed([pages[0].content, lambda: evaluate_dom_html(pages[0]),
                      lambda: evaluate_dom_html(pages[1])], max(3, args.rounds // 5))
        show_all("chain page", ["page.content()", "own serializer with outerHTML",
                                "own serializer without outerHTML"], deep)
        vs_own = deep[1][1] / deep[2][1]
        met &= verdict("(c)", vs_own, 1.5, f"{vs_own:.3f}x the serializer without outerHTML, at most 1.50x")
        browser.close()
    return 0 if met or not args.check else 1


if __name__ == "__main__":
    sys.exit(main())
