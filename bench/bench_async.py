"""Benchmarks for velorak.pipeline.pagesift_async.

(a) The coroutines' own cost per call, against the module's Python run as a plain
    module: each is timed on fake async pages, and so is the floor, the page's own
    awaitables awaited directly. A contender's overhead is its time less the floor's;
    target: the compiled coroutines' at most 0.7 of the Python version's. Where the page's
    members are native coroutines, a last column gives bare C coroutines
    (bare_coroutines.cpp, built here with the C++ compiler): nothing but the calls of the
    members, their sends and a plain StopIteration. For _settle, whose await ends in None
    and so in no exception at all, that is the least the public C API allows.
(b) In headless Chromium through Playwright's async API: evaluate_dom_html against
    page.content() on the article pages of bench_browser, beside the sync figures of
    the same pages; and a page with several frames that never finish loading, with the
    sync and the async extract_iframe_contents (the async waits run concurrently).

    python bench/bench_async.py [--rounds N] [--calls N] [--no-browser] [--check]
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import importlib.util
import itertools
import os
import shlex
import statistics
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
for path in (REPO, REPO / "tests", REPO / "bench"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import bench_browser  # noqa: E402
from support.async_fakes import python_module  # noqa: E402
from velorak.pipeline import pagesift, pagesift_async  # noqa: E402

SLOW_FRAMES = 4


class Page:
    """A fake async page whose members are native coroutines, as Playwright's are."""

    url = "https://a.test/"

    def __init__(self, evaluated="<html>e</html>", frames=()):
        self.evaluated = evaluated
        self.frames = list(frames)

    async def evaluate(self, script):
        return self.evaluated

    async def content(self):
        return "<html>c</html>"


class Frame:
    def __init__(self, url):
        self.url = url

    async def wait_for_load_state(self, timeout):
        return None

    async def content(self):
        return "<html>f</html>"


def c_level_page(evaluated):
    """A page whose members are C callables giving finished futures: what is left of a
    call is the function's own work."""
    loop = asyncio.new_event_loop()
    futures = {}
    for name, value in (("evaluate", evaluated), ("content", "<html>c</html>")):
        futures[name] = loop.create_future()
        futures[name].set_result(value)
    loop.close()
    page = type("CPage", (), {})()
    page.evaluate = {pagesift._load_script(): futures["evaluate"]}.get
    page.content = functools.partial(next, itertools.repeat(futures["content"]))
    return page


def framed():
    return Page(frames=[Frame("https://a.test/"), Frame("https://b.test/"), Frame("about:blank"),
                        Frame("https://c.test/"), Frame("https://d.test/")])


def step(coroutine):
    try:
        coroutine.send(None)
    except StopIteration:
        pass


def driven(make, calls):
    """`calls` runs of `make()`, each awaited in turn by one coroutine stepped by hand:
    the pages' awaitables never pause, so no event loop takes part."""

    async def many():
        for _ in range(calls):
            await make()

    step(many())


def evaluate_floor(page):
    """What evaluate_dom_html awaits of the page, awaited directly in the loop."""
    script = pagesift._load_script()

    def run(calls):
        async def many():
            for _ in range(calls):
                if not await page.evaluate(script):
                    await page.content()

        step(many())

    return run


def settle_floor(frame):
    def run(calls):
        async def many():
            for _ in range(calls):
                await frame.wait_for_load_state(timeout=5000)

        step(many())

    return run


def in_a_loop(make, calls):
    """The same inside an event loop (the task groups need a task)."""

    async def many():
        for _ in range(calls):
            await make()

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(many())
    finally:
        loop.close()


def bare_coroutines():
    """bare_coroutines.cpp built for this interpreter (with $CXX, else c++), imported; None
    with the reason printed where it cannot be built."""
    source = REPO / "bench" / "bare_coroutines.cpp"
    built = REPO / "build" / "bench" / f"bare_coroutines{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not built.exists() or built.stat().st_mtime < source.stat().st_mtime:
        built.parent.mkdir(parents=True, exist_ok=True)
        command = [*shlex.split(os.environ.get("CXX", "c++")), "-std=c++20", "-O2", "-shared", "-fPIC",
                   "-I", sysconfig.get_paths()["include"], "-I", str(REPO / "src" / "module_frame"),
                   str(source), "-o", str(built)]
        try:
            subprocess.run(command, check=True, capture_output=True, text=True)
        except (OSError, subprocess.CalledProcessError) as error:
            print(f"    (no bare C coroutines: {getattr(error, 'stderr', None) or error})")
            return None
    spec = importlib.util.spec_from_file_location("bare_coroutines", built)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def timed(contenders, rounds):
    """Median seconds per run of each contender (bench_browser's rounds)."""
    return [t for t, _ in bench_browser.timed(contenders, rounds)]


# The cases of (a): a page (or frame) maker, the function called, and the floor.
CASES = {
    "evaluate_dom_html, C members": lambda: c_level_page("<html>e</html>"),
    "evaluate_dom_html falls back to content(), C members": lambda: c_level_page(""),
    "evaluate_dom_html, coroutine members": lambda: Page(),
    "evaluate_dom_html falls back to content(), coroutine members": lambda: Page(""),
    "_settle, a coroutine member": lambda: Frame("u"),
}
FUNCTIONS = {case: case.split(",")[0].split(" falls")[0] for case in CASES}
FLOORS = {case: settle_floor if FUNCTIONS[case] == "_settle" else evaluate_floor for case in CASES}


def fake_pages(rounds, calls):
    python, bare = python_module(), bare_coroutines()
    print(f"(a) {calls} calls per run, medians of {rounds} rounds; ns per call. Page members: C callables")
    print("    giving finished futures (C), or native coroutines as Playwright's (coroutine).")
    print(f"    {'':<62}{'floor':>8}{'Python':>8}{'compiled':>10}   overhead ratio   bare C, its ratio")
    ratios = {}
    for case, make_page in CASES.items():
        page, function = make_page(), FUNCTIONS[case]
        floor = FLOORS[case](page)
        contenders = [
            lambda: driven(lambda: getattr(python, function)(page), calls),
            lambda: driven(lambda: getattr(pagesift_async, function)(page), calls),
            lambda: floor(calls),
        ]
        with_bare = bare is not None and "coroutine member" in case
        if with_bare:
            contenders.append(lambda: driven(lambda: getattr(bare, function)(page), calls))
        python_time, compiled_time, floor_time, *bare_time = (t / calls * 1e9 for t in timed(contenders, rounds))
        ratio = (compiled_time - floor_time) / (python_time - floor_time)
        ratios[case] = ratio
        bare_column = ""
        if with_bare:
            bare_column = f"{bare_time[0]:11.0f}  {(bare_time[0] - floor_time) / (python_time - floor_time):.2f}"
        print(f"    {case:<62}{floor_time:8.0f}{python_time:8.0f}{compiled_time:10.0f}   {ratio:<14.2f}{bare_column}")

    # extract_iframe_contents needs a running task for its task group: in an event loop
    contenders = [lambda: in_a_loop(lambda: python.extract_iframe_contents(framed()), calls // 20),
                  lambda: in_a_loop(lambda: pagesift_async.extract_iframe_contents(framed()), calls // 20)]
    python_time, compiled_time = (t / (calls // 20) * 1e9 for t in timed(contenders, rounds))
    whole = compiled_time / python_time
    print(f"    {EXTRACT_ROW:<62}{'':>8}{python_time:8.0f}{compiled_time:10.0f}   {whole:.2f} (of the whole call)")
    return ratios, whole


EXTRACT_ROW = "extract_iframe_contents, 5 frames, in an event loop"


def browser_pages(rounds):
    from playwright.async_api import async_playwright
    from playwright.sync_api import sync_playwright

    from bench_browser import ARTICLES, article_page
    from tests.support.browser import StaticServer, find_chromium, launch, launch_args
    from velorak.pipeline import pagesift

    def slow_frames_page(site):
        site.routes["/never.png"] = lambda handler: time.sleep(60)
        frame = site.serve("/slow-frame.html", '<!DOCTYPE html><p>slow</p><img src="/never.png">')
        return site.serve("/slow.html", "<!DOCTYPE html><p>main</p><script>onload = () => {"
                          + "".join(f"document.body.append(Object.assign(document.createElement('iframe'), "
                                    f"{{src: '{frame}?{n}'}}));" for n in range(SLOW_FRAMES)) + "}</script>")

    with StaticServer() as site:
        articles = [site.serve(f"/article/{n}.html", article_page(n)) for n in range(ARTICLES)]
        slow = slow_frames_page(site)

        # sync: evaluate_dom_html over page.content() per article page, then the slow frames
        sync_ratios = []
        with sync_playwright() as pw:
            browser = launch(pw)
            page = browser.new_page()
            for url in articles:
                page.goto(url)
                content, evaluated = timed([page.content, lambda: pagesift.evaluate_dom_html(page)], rounds)
                sync_ratios.append(evaluated / content)
            page.goto(slow)
            page.wait_for_function(f"() => document.querySelectorAll('iframe').length === {SLOW_FRAMES}")
            start = time.perf_counter()
            pagesift.extract_iframe_contents(page)
            sync_slow = time.perf_counter() - start
            browser.close()

        async def on_async():
            async with async_playwright() as pw:
                browser = await pw.chromium.launch(executable_path=find_chromium(), args=launch_args())
                page = await browser.new_page()
                ratios = []
                for url in articles:
                    await page.goto(url)
                    content, evaluated = [], []
                    for _ in range(rounds):
                        for into, call in ((content, page.content), (evaluated,
                                                                     lambda: pagesift_async.evaluate_dom_html(page))):
                            start = time.perf_counter()
                            await call()
                            into.append(time.perf_counter() - start)
                    ratios.append(statistics.median(evaluated) / statistics.median(content))
                await page.goto(slow)
                await page.wait_for_function(f"() => document.querySelectorAll('iframe').length === {SLOW_FRAMES}")
                start = time.perf_counter()
                await pagesift_async.extract_iframe_contents(page)
                slow_time = time.perf_counter() - start
                await browser.close()
                return ratios, slow_time

        async_ratios, async_slow = asyncio.run(on_async())

    print(f"\n(b) Chromium, {ARTICLES} article pages, medians of {rounds} rounds per page")
    print(f"    evaluate_dom_html over page.content(): sync API {statistics.median(sync_ratios):.3f}x, "
          f"async API {statistics.median(async_ratios):.3f}x")
    print(f"    a page with {SLOW_FRAMES} frames that never finish loading: "
          f"sync {sync_slow:.1f} s, async {async_slow:.1f} s")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--no-browser", action="store_true")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args(argv)
    ratios, whole = fake_pages(args.rounds, args.calls)
    missed = [case for case, ratio in ratios.items() if ratio > 0.7]
    if whole > 1.0:
        missed.append(EXTRACT_ROW)
    print("    target: on every row, the compiled coroutines' own overhead at most 0.7 of Python's (the")
    print("    event-loop row: the whole call no slower) -> " + ("met" if not missed else "MISSED: " + "; ".join(missed)))
    if not args.no_browser:
        browser_pages(max(3, args.rounds // 3))
    return 0 if not missed or not args.check else 1


if __name__ == "__main__":
    sys.exit(main())
