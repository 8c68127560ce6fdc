"""pagesift_async against its own Python, run as a plain module: the same fake
pages, the same calls in the same order, the same results and exceptions, however
the coroutines are driven (an event loop, send/throw/close by hand, cancellation)."""

import asyncio
import sys

import pytest

from support.async_fakes import Pausing, awaiting, both, drive, python_module, run_in_loop
from support.fakes import MISSING, Call, Effect, FakeFrame, FakeLogger, FakePage, Raises, Url

# Each test starts event loops of its own.
pytestmark = pytest.mark.usefixtures("without_running_loop")

PAGE_URL = "https://a.test/page"


@pytest.fixture
def modules(pagesift_async_module):
    return pagesift_async_module, python_module()


class Undecidable:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


class AwaitGives:
    """An awaitable whose __await__ gives `result` (a non-iterator, a coroutine...)."""

    def __init__(self, result):
        self.result = result

    def __await__(self):
        return self.result


async def native(value):
    return value


def recorded_script(module, log):
    """Binds a recording `_load_script` that gives "SCRIPT"."""
    owner = type("Loader", (), {"label": "loader"})()
    module._load_script = lambda: log.append(Call(owner, "_load_script", (), {})) or "SCRIPT"


def prepared(*steps):
    def prepare(module, log):
        recorded_script(module, log)
        module.logger = FakeLogger(log, "logger")
        for step in steps:
            step(module, log)

    return prepare


def assert_same(results):
    (compiled, compiled_log), (python, python_log) = results
    assert compiled == python
    assert compiled_log == python_log


# ---- evaluate_dom_html ------------------------------------------------------------

EVALUATE_PAGES = {
    "true result": lambda log: FakePage(log, "page", evaluate=awaiting(log, "evaluate", "<html>")),
    "false result, content": lambda log: FakePage(
        log, "page", evaluate=awaiting(log, "evaluate", ""), content=awaiting(log, "content", "<c>")),
    "None, None": lambda log: FakePage(
        log, "page", evaluate=awaiting(log, "evaluate", None), content=awaiting(log, "content", None)),
    "true non-str": lambda log: FakePage(log, "page", evaluate=awaiting(log, "evaluate", [1])),
    "false non-str": lambda log: FakePage(
        log, "page", evaluate=awaiting(log, "evaluate", 0), content=awaiting(log, "content", "<c>")),
    "paused thrice": lambda log: FakePage(log, "page", evaluate=awaiting(log, "evaluate", "<h>", pauses=3)),
    "no pause": lambda log: FakePage(log, "page", evaluate=awaiting(log, "evaluate", "<h>", pauses=0)),
    "tuple result": lambda log: FakePage(log, "page", evaluate=awaiting(log, "evaluate", ("a", "b"))),
    "native coroutine": lambda log: FakePage(log, "page", evaluate=Effect(lambda s: native("<n>"))),
    "evaluate raises": lambda log: FakePage(log, "page", evaluate=Raises(ValueError("e"))),
    "evaluate missing": lambda log: FakePage(log, "page", evaluate=MISSING),
    "evaluate raises StopIteration": lambda log: FakePage(log, "page", evaluate=Raises(StopIteration("s"))),
    "await raises": lambda log: FakePage(log, "page", evaluate=awaiting(log, "evaluate", Raises(ValueError("late")))),
    "await interrupted": lambda log: FakePage(
        log, "page", evaluate=awaiting(log, "evaluate", Raises(KeyboardInterrupt()))),
    "not awaitable": lambda log: FakePage(log, "page", evaluate="<html>"),
    "__await__ non-iterator": lambda log: FakePage(log, "page", evaluate=AwaitGives(5)),
    "__await__ coroutine": lambda log: FakePage(log, "page", evaluate=Effect(lambda s: AwaitGives(native(1)))),
    "truth test raises": lambda log: FakePage(
        log, "page", evaluate=awaiting(log, "evaluate", Undecidable(ValueError("t")))),
    "content raises": lambda log: FakePage(
        log, "page", evaluate=awaiting(log, "evaluate", ""), content=Raises(OSError("c"))),
    "content missing": lambda log: FakePage(log, "page", evaluate=awaiting(log, "evaluate", ""), content=MISSING),
    "content not awaitable": lambda log: FakePage(log, "page", evaluate=awaiting(log, "evaluate", ""), content="c"),
    "content await raises": lambda log: FakePage(
        log, "page", evaluate=awaiting(log, "evaluate", ""), content=awaiting(log, "content", Raises(OSError("x")))),
}

# What is done at a pause instead of send(None).
ACTIONS = {
    "send value": ("send", "sent"),
    "throw instance": ("throw", ValueError("thrown")),
    "throw class": ("throw", LookupError),
    "throw GeneratorExit": ("throw", GeneratorExit()),
    "throw interrupt": ("throw", KeyboardInterrupt()),
    "throw cancel": ("throw", asyncio.CancelledError()),
    "throw non-exception": ("throw", 42),
    "close": ("close",),
}


@pytest.mark.parametrize("page", EVALUATE_PAGES.values(), ids=EVALUATE_PAGES.keys())
def test_evaluate_dom_html_stepped_by_hand(modules, page):
    assert_same(both(*modules, page, lambda m, p: drive(m.evaluate_dom_html(p)), prepared()))


@pytest.mark.parametrize("page", EVALUATE_PAGES.values(), ids=EVALUATE_PAGES.keys())
def test_evaluate_dom_html_in_an_event_loop(modules, page):
    assert_same(both(*modules, page, lambda m, p: run_in_loop(lambda: m.evaluate_dom_html(p)), prepared()))


# Awaitables that answer throw and close in each of their ways.
AWAITED = {
    "plain": {},
    "swallows the throw": {"on_throw": "swallowed"},
    "pauses on throw": {"on_throw": "pause"},
    "throw raises": {"on_throw": Raises(RuntimeError("in throw"))},
    "close raises": {"on_close": Raises(OSError("in close"))},
}


@pytest.mark.parametrize("action", ACTIONS.values(), ids=ACTIONS.keys())
@pytest.mark.parametrize("options", AWAITED.values(), ids=AWAITED.keys())
@pytest.mark.parametrize("at", [0, 1, 2])
def test_evaluate_dom_html_at_each_await(modules, action, options, at):
    def page(log):
        return FakePage(log, "page", evaluate=awaiting(log, "evaluate", "", pauses=2, **options),
                        content=awaiting(log, "content", "<c>", pauses=1, **options))

    assert_same(both(*modules, page, lambda m, p: drive(m.evaluate_dom_html(p), {at: action}), prepared()))


@pytest.mark.parametrize("turns", range(6))
def test_evaluate_dom_html_cancelled_at_each_turn(modules, turns):
    def page(log):
        return FakePage(log, "page", evaluate=Effect(lambda s: asyncio.sleep(0, "")),
                        content=Effect(lambda: asyncio.sleep(0, "<c>")))

    assert_same(both(*modules, page, lambda m, p: run_in_loop(lambda: m.evaluate_dom_html(p), turns), prepared()))


def test_a_running_coroutine_cannot_be_reentered(modules):
    def run(module, page):
        running = []
        page.configure(evaluate=Effect(lambda script: running[0].send(None)))
        running.append(module.evaluate_dom_html(page))
        return drive(running[0])

    assert_same(both(*modules, lambda log: FakePage(log, "page"), run, prepared()))


def test_awaiting_what_another_await_drives_or_has_finished(modules):
    def run(module, page):
        inner = native("<n>")
        outer = module.evaluate_dom_html(page)
        page.configure(evaluate=Effect(lambda script: inner))
        first = drive(outer)  # finishes `inner`
        again = drive(module.evaluate_dom_html(page))
        busy = Pausing(page.log, "busy", "x")

        async def holder():
            return await busy

        held = holder()
        held.send(None)
        driven = asyncio.iscoroutine(held) and held
        page.configure(evaluate=Effect(lambda script: driven))
        taken = drive(module.evaluate_dom_html(page))
        held.close()
        return first, again, taken

    assert_same(both(*modules, lambda log: FakePage(log, "page"), run, prepared()))


# ---- _settle -------------------------------------------------------------------------

SETTLE_FRAMES = {
    "waits": lambda log: FakeFrame(log, "f", wait_for_load_state=awaiting(log, "wait", None, pauses=2)),
    "wait gives a value": lambda log: FakeFrame(log, "f", wait_for_load_state=awaiting(log, "wait", "v")),
    "wait raises": lambda log: FakeFrame(log, "f", wait_for_load_state=Raises(TimeoutError("t"))),
    "await raises": lambda log: FakeFrame(log, "f", wait_for_load_state=awaiting(log, "wait", Raises(TimeoutError()))),
    "wait missing": lambda log: FakeFrame(log, "f", wait_for_load_state=MISSING),
    "not awaitable": lambda log: FakeFrame(log, "f", wait_for_load_state=None),
    "interrupted": lambda log: FakeFrame(log, "f", wait_for_load_state=awaiting(log, "wait", Raises(KeyboardInterrupt()))),
    "exits": lambda log: FakeFrame(log, "f", wait_for_load_state=Raises(SystemExit(3))),
}


@pytest.mark.parametrize("frame", SETTLE_FRAMES.values(), ids=SETTLE_FRAMES.keys())
@pytest.mark.parametrize("action", [None, *ACTIONS.values()], ids=["none", *ACTIONS.keys()])
def test_settle_at_each_await(modules, frame, action):
    actions = {} if action is None else {1: action}
    assert_same(both(*modules, frame, lambda m, f: drive(m._settle(f), actions), prepared()))


# ---- extract_iframe_contents -----------------------------------------------------


class SequentialTaskGroup:
    """A task group that awaits its coroutines one after another when the block ends,
    recording its protocol and what __aexit__ is handed."""

    def __init__(self, log, suppress=False):
        self.log, self.label, self.suppress, self.coroutines = log, "group", suppress, []

    async def __aenter__(self):
        self.log.append(Call(self, "__aenter__", (), {}))
        await Pausing(self.log, "enter", None)
        return self

    def create_task(self, coroutine):
        self.log.append(Call(self, "create_task", (coroutine,), {}))
        self.coroutines.append(coroutine)

    async def __aexit__(self, kind, error, traceback):
        self.log.append(Call(self, "__aexit__", (kind, error, traceback is not None), {}))
        for coroutine in self.coroutines:
            await coroutine
        return self.suppress


def sequential_groups(suppress=False):
    def prepare(module, log):
        module.asyncio = type("FakeAsyncio", (), {"TaskGroup": lambda: SequentialTaskGroup(log, suppress)})

    return prepare


def frames_page(log, *frames, url=PAGE_URL):
    return FakePage(log, "page", url=url, frames=list(frames))


def frame(log, label, url, content="<html>", **results):
    if not isinstance(content, (Raises, Effect)) and content is not MISSING:
        content = awaiting(log, f"{label}.read", content)
    results.setdefault("wait_for_load_state", awaiting(log, f"{label}.wait", None))
    return FakeFrame(log, label, url=url, content=content, **results)


def failing_frames(log, error):
    yield frame(log, "f0", "https://b.test/")
    raise error


EXTRACT_PAGES = {
    "no frames": lambda log: frames_page(log),
    "the frames a crawler meets": lambda log: frames_page(
        log, frame(log, "main", PAGE_URL), frame(log, "b", "https://b.test/"), frame(log, "blank", "about:blank"),
        frame(log, "data", "data:text/html,x"), frame(log, "upper", "ABOUT:blank"), frame(log, "empty", ""),
        frame(log, "again", "https://b.test/")),
    "unreadable frame": lambda log: frames_page(
        log, frame(log, "f0", "https://b.test/", Raises(RuntimeError("detached"))), frame(log, "f1", "https://c.test/")),
    "read fails on await": lambda log: frames_page(log, frame(log, "f0", "https://b.test/", Raises(OSError("gone")))),
    "content missing": lambda log: frames_page(log, frame(log, "f0", "https://b.test/", MISSING)),
    "content not awaitable": lambda log: frames_page(log, frame(log, "f0", "https://b.test/", Effect(lambda: "x"))),
    "content interrupted": lambda log: frames_page(
        log, frame(log, "f0", "https://b.test/", awaiting(log, "r", Raises(KeyboardInterrupt())))),
    "waits fail": lambda log: frames_page(
        log, frame(log, "f0", "https://b.test/", wait_for_load_state=Raises(TimeoutError("t"))),
        frame(log, "f1", "https://c.test/", wait_for_load_state=MISSING),
        frame(log, "f2", "https://d.test/", wait_for_load_state=None)),
    "wait interrupted": lambda log: frames_page(
        log, frame(log, "f0", "https://b.test/"),
        frame(log, "f1", "https://c.test/", wait_for_load_state=awaiting(log, "w", Raises(KeyboardInterrupt()))),
        frame(log, "f2", "https://d.test/")),
    "page url raises": lambda log: FakePage(log, "page", url=Raises(ValueError("u"))),
    "frames raises": lambda log: FakePage(log, "page", url=PAGE_URL, frames=Raises(ValueError("f"))),
    "frames not iterable": lambda log: FakePage(log, "page", url=PAGE_URL, frames=42),
    "frames fail midway": lambda log: FakePage(log, "page", url=PAGE_URL, frames=failing_frames(log, ValueError())),
    "frames change": lambda log: FakePage(log, "page", url=PAGE_URL, frames=changing_frames(log)),
    "frame url raises": lambda log: frames_page(log, frame(log, "f0", Raises(ValueError("u")))),
    "frame url None": lambda log: frames_page(log, frame(log, "f0", None)),
    "equality raises": lambda log: frames_page(log, frame(log, "f0", Url(log, "https://b.test/", eq=Raises(ValueError())))),
    "startswith raises": lambda log: frames_page(
        log, frame(log, "f0", Url(log, "https://b.test/", startswith=Raises(ValueError())))),
    "startswith truth raises": lambda log: frames_page(
        log, frame(log, "f0", Url(log, "https://b.test/", startswith=Undecidable(ValueError())))),
}


def changing_frames(log):
    """A frame list that one frame's wait empties: the walk after the waits still
    sees the frames as listed at the start."""
    frames = []
    frames.append(frame(log, "f0", "https://b.test/", wait_for_load_state=Effect(lambda timeout: frames.clear() or
                                                                                 Pausing(log, "w", None))))
    frames.append(frame(log, "f1", "https://c.test/"))
    return frames


@pytest.mark.parametrize("page", EXTRACT_PAGES.values(), ids=EXTRACT_PAGES.keys())
def test_extract_iframe_contents_in_an_event_loop(modules, page):
    assert_same(both(*modules, page, lambda m, p: run_in_loop(lambda: m.extract_iframe_contents(p)), prepared()))


@pytest.mark.parametrize("page", EXTRACT_PAGES.values(), ids=EXTRACT_PAGES.keys())
@pytest.mark.parametrize("suppress", [False, True])
def test_extract_iframe_contents_with_a_task_group_of_the_host(modules, page, suppress):
    run = lambda m, p: drive(m.extract_iframe_contents(p))  # noqa: E731
    assert_same(both(*modules, page, run, prepared(sequential_groups(suppress))))


def two_frames(log):
    return frames_page(
        log, frame(log, "f0", "https://b.test/", awaiting(log, "r0", "<0>", pauses=2)),
        frame(log, "f1", "https://c.test/", awaiting(log, "r1", "<1>", on_throw="caught")))


@pytest.mark.parametrize("action", ACTIONS.values(), ids=ACTIONS.keys())
@pytest.mark.parametrize("at", range(9))
def test_extract_iframe_contents_at_each_await(modules, action, at):
    run = lambda m, p: drive(m.extract_iframe_contents(p), {at: action})  # noqa: E731
    assert_same(both(*modules, two_frames, run, prepared(sequential_groups())))


@pytest.mark.parametrize("turns", range(12))
def test_extract_iframe_contents_cancelled_at_each_turn(modules, turns):
    def page(log):
        def slow(value):
            return Effect(lambda *args, **kwargs: asyncio.sleep(0, value))

        return frames_page(log, frame(log, "f0", "https://b.test/", slow("<0>"), wait_for_load_state=slow(None)),
                           frame(log, "f1", "https://c.test/", slow("<1>"), wait_for_load_state=slow(None)))

    run = lambda m, p: run_in_loop(lambda: m.extract_iframe_contents(p), turns)  # noqa: E731
    assert_same(both(*modules, page, run, prepared()))


REBOUND = {
    "list as tuple": lambda m, log: setattr(m, "list", tuple),
    "list as a walk": lambda m, log: setattr(m, "list", iter),
    "list deleted by a host that shadowed it": lambda m, log: setattr(m, "list", Raises),
    "_settle rebound": lambda m, log: setattr(m, "_settle", lambda frame: native(None)),
    "_settle deleted": lambda m, log: delattr(m, "_settle"),
    "asyncio deleted": lambda m, log: delattr(m, "asyncio"),
    "no TaskGroup": lambda m, log: setattr(m, "asyncio", type("A", (), {})),
    "a group without __aexit__": lambda m, log: setattr(
        m, "asyncio", type("A", (), {"TaskGroup": type("G", (), {"__aenter__": SequentialTaskGroup.__aenter__})})),
    "a group that is no context manager": lambda m, log: setattr(m, "asyncio", type("A", (), {"TaskGroup": object})),
    "logger deleted": lambda m, log: delattr(m, "logger"),
    "logger without debug": lambda m, log: setattr(m, "logger", object()),
}


@pytest.mark.parametrize("rebind", REBOUND.values(), ids=REBOUND.keys())
def test_extract_iframe_contents_with_globals_rebound(modules, rebind):
    def page(log):
        return frames_page(log, frame(log, "f0", "https://b.test/", Raises(RuntimeError("detached"))),
                           frame(log, "f1", "https://c.test/"))

    run = lambda m, p: run_in_loop(lambda: m.extract_iframe_contents(p))  # noqa: E731
    assert_same(both(*modules, page, run, prepared(rebind)))


def test_the_module_globals(pagesift_async_module):
    import velorak.pipeline.pagesift as pagesift

    assert pagesift_async_module._load_script is pagesift._load_script
    assert pagesift_async_module.logger is pagesift.logger
    assert pagesift_async_module.asyncio is sys.modules["asyncio"]


def test_the_guide_lists_the_module_as_it_is():
    from pathlib import Path

    from support.async_fakes import python_source

    guide = (Path(__file__).resolve().parents[1] / "docs" / "pagesift.md").read_text(encoding="utf-8")
    listing = guide.split("## Async hosts", 1)[1].split("```py\n", 1)[1].split("```", 1)[0]
    assert listing == python_source()
