"""The coroutines under what a host process does: every way a run can end, many
times over (reference counts kept, allocated blocks flat), two event loops in two
threads at once, and re-entry through awaits alone."""

import asyncio
import logging
import sys
import threading
import warnings

import pytest

from reliability.harness import allocated_blocks_growth, quiet_logger, raising, refcounts_kept
from support.async_fakes import run_in_loop
from support.processes import run_python

# Each test starts event loops of its own.
pytestmark = pytest.mark.usefixtures("without_running_loop")

ROUNDS = 300
NOISE = 8
# A run in an event loop makes and closes a loop of its own each time, and the blocks the
# interpreter keeps around that (selectors, the loop's own structures) come and go by a few
# dozen; a leak grows with the rounds, by hundreds here.
LOOP_NOISE = 40


class Ready:
    """An awaitable that pauses once, then gives `value` (or raises it, an exception
    class)."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield
        if isinstance(self.value, type) and issubclass(self.value, BaseException):
            raise self.value("awaited")
        return self.value


class Page:
    def __init__(self, evaluated="<html>e</html>", content="<html>c</html>", url="http://page.test/", frames=()):
        self.__dict__.update(evaluated=evaluated, html=content, url=url, frames=list(frames))

    def evaluate(self, script):
        return Ready(self.evaluated)

    def content(self):
        return Ready(self.html)


class Frame:
    def __init__(self, url="http://child.test/", html="<p>child</p>", wait=None):
        self.url, self.html, self.wait = url, html, wait

    def wait_for_load_state(self, timeout):
        return Ready(self.wait)

    def content(self):
        return Ready(self.html)


def stepped(coroutine, throw_at=None, close_at=None):
    """Drives `coroutine` by hand; throws or closes at the pause numbered so."""
    pause = 0
    try:
        value = None
        while True:
            if pause == throw_at:
                coroutine.throw(ValueError("thrown"))
            elif pause == close_at:
                coroutine.close()
                return
            else:
                coroutine.send(value)
            pause += 1
    except BaseException:
        pass


def in_loop(make, cancel_after=None):
    run_in_loop(make, cancel_after)  # its outcome is not the point here


def framed_page():
    return Page(frames=[Frame("http://page.test/"), Frame("about:blank"), Frame("http://a.test/", wait=TimeoutError),
                        Frame("http://b.test/", html=OSError), Frame("http://c.test/")])


# (module, page) -> one run of a path
PATHS = {
    "evaluated": lambda m, p: stepped(m.evaluate_dom_html(p)),
    "fell back": lambda m, p: stepped(m.evaluate_dom_html(Page(evaluated=""))),
    "evaluate raised": lambda m, p: stepped(m.evaluate_dom_html(Page(evaluated=KeyError))),
    "not awaitable": lambda m, p: stepped(m.evaluate_dom_html(type("P", (), {"evaluate": lambda s, x: 5})())),
    "stop iteration": lambda m, p: stepped(m.evaluate_dom_html(
        type("P", (), {"evaluate": raising(StopIteration, "s")})())),
    "thrown at start": lambda m, p: stepped(m.evaluate_dom_html(p), throw_at=0),
    "thrown while waiting": lambda m, p: stepped(m.evaluate_dom_html(p), throw_at=1),
    "closed at start": lambda m, p: stepped(m.evaluate_dom_html(p), close_at=0),
    "closed while waiting": lambda m, p: stepped(m.evaluate_dom_html(p), close_at=1),
    "never awaited": lambda m, p: m.evaluate_dom_html(p),
    "binding error": lambda m, p: _binding(m, p),
    "settled": lambda m, p: stepped(m._settle(Frame(wait=TimeoutError))),
    "extracted": lambda m, p: in_loop(lambda: m.extract_iframe_contents(framed_page())),
    "extract cancelled early": lambda m, p: in_loop(lambda: m.extract_iframe_contents(framed_page()), 1),
    "extract cancelled late": lambda m, p: in_loop(lambda: m.extract_iframe_contents(framed_page()), 4),
    "wait interrupted": lambda m, p: in_loop(lambda: m.extract_iframe_contents(
        Page(frames=[Frame(), Frame(wait=KeyboardInterrupt), Frame()]))),
    "body of async with raised": lambda m, p: _with_settle_broken(m),
}


IN_A_LOOP = {PATHS[name] for name in PATHS if name.startswith(("extract", "wait", "body"))}


def _binding(module, page):
    try:
        module.evaluate_dom_html(page, page)
    except TypeError:
        pass


def _with_settle_broken(module):
    settle = module._settle
    module._settle = raising(ValueError, "no settle")
    try:
        in_loop(lambda: module.extract_iframe_contents(framed_page()))
    finally:
        module._settle = settle


@pytest.fixture
def asyncio_silenced():
    """asyncio's own reports of tasks an interrupt left behind, which a test's log
    capture would keep."""
    logger = logging.getLogger("asyncio")
    logger.disabled = True
    yield
    logger.disabled = False


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
def test_every_ending_many_times(pagesift_async_module, asyncio_silenced, path):
    pagesift_async_module.logger = quiet_logger()
    page = Page()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        noise = LOOP_NOISE if path in IN_A_LOOP else NOISE
        with refcounts_kept(page, page.evaluated, page.html):
            assert allocated_blocks_growth(lambda: path(pagesift_async_module, page), ROUNDS, noise) <= noise


def test_two_event_loops_in_two_threads(pagesift_async_module):
    pagesift_async_module.logger = quiet_logger()
    results, failures = [], []
    expected = [("http://a.test/", "<p>child</p>"), ("http://b.test/", ""), ("http://c.test/", "<p>child</p>")]

    def crawl():
        async def many():
            for _ in range(200):
                html, frames = await asyncio.gather(pagesift_async_module.evaluate_dom_html(Page()),
                                                    pagesift_async_module.extract_iframe_contents(framed_page()))
                results.append((html, frames))

        try:
            asyncio.run(many())
        except BaseException as error:  # reported below, in the test's own thread
            failures.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=crawl) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
    assert results == [("<html>e</html>", expected)] * 400


@pytest.mark.parametrize("chain", ["content", "frame content"])
def test_endless_reentry_through_awaits_raises_recursion_error(chain):
    # A page whose content is the module's own function: each level awaits the next
    # without a Python frame between them.
    report = run_python(f"""
        import asyncio, functools, json
        from velorak.pipeline import pagesift_async as m

        class Done:
            def __await__(self):
                return iter(())

        class Page:
            url = "http://page.test/"
            def evaluate(self, script):
                return Done()

        page = Page()
        if {chain!r} == "content":
            page.content = functools.partial(m.evaluate_dom_html, page)
            call = m.evaluate_dom_html(page)
        else:
            class Frame:
                url = "http://child.test/"
                def wait_for_load_state(self, timeout):
                    return Done()
            frame = Frame()
            frame.content = functools.partial(m.evaluate_dom_html, page)
            page.content = frame.content
            page.frames = [frame]
            call = m.extract_iframe_contents(page)
        try:
            print(json.dumps(["return", repr(asyncio.run(call))[:60]]))
        except RecursionError as error:
            tb, names = error.__traceback__, set()
            while tb is not None:
                names.add(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            print(json.dumps(["raise", sorted(n for n in names if n.startswith("velorak"))]))
    """)
    if chain == "content":
        assert report == ["raise", ["velorak.pipeline.pagesift_async.evaluate_dom_html"]]
    else:
        # The frame's read catches the RecursionError as any Exception: its HTML is "".
        assert report == ["return", "[('http://child.test/', '')]"]


def test_a_throw_under_eight_running_bodies_keeps_the_thrown_exception():
    # With eight of the library's bodies running, the next one's guard looks at its
    # thread's stack, the first time through the thread-state dict; a coroutine
    # resumed by throw() enters its body with the thrown exception pending, which
    # that lookup must leave alone (it cleared it, and the process crashed). Eight
    # steps of evaluate_dom_html, each awaiting the next through the page's content,
    # run below the throw, in a fresh thread; in a fresh interpreter, for the crash.
    report = run_python("""
        import functools, json, threading
        from velorak.pipeline import pagesift_async as m

        class Once:
            def __await__(self):
                yield

        class Nothing:
            def __await__(self):
                return iter(())

        async def html():
            return "<html>"

        suspended = m.evaluate_dom_html(type("P", (), {"evaluate": staticmethod(lambda script: Once())})())
        suspended.send(None)
        outcome = []

        def throw_in(script):
            try:
                suspended.throw(KeyError("thrown"))
            except BaseException as error:
                outcome.append(repr(error))
            return html()

        page = type("P", (), {"evaluate": staticmethod(throw_in)})()
        for _ in range(7):
            page = type("P", (), {"evaluate": staticmethod(lambda script: Nothing()),
                                  "content": functools.partial(m.evaluate_dom_html, page)})()
        outermost = m.evaluate_dom_html(page)

        def run():
            try:
                outermost.send(None)
            except StopIteration:
                pass

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        print(json.dumps(outcome))
    """)
    assert report == ["KeyError('thrown')"]
