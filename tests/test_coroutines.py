"""The frame's coroutines as hosts meet them: what asyncio and inspect make of them,
their states, traceback entries, warnings, garbage collection and references, and
pagesift_async's concurrent load waits."""

import asyncio
import bdb
import collections.abc
import copy
import gc
import inspect
import re
import sys
import traceback
import types
import warnings
import weakref

import pytest

from support.async_fakes import Pausing, awaiting, python_module
from support.fakes import MISSING, CallLog, Effect, FakeFrame, FakePage, Raises, Url
from support.tracebacks import entries_in

# Each test starts event loops of its own.
pytestmark = pytest.mark.usefixtures("without_running_loop")

SOURCE = "src/velorak/pipeline/pagesift_async"
FUNCTIONS = ["evaluate_dom_html", "_settle", "extract_iframe_contents"]


@pytest.fixture
def module(pagesift_async_module):
    return pagesift_async_module


@pytest.fixture
def log():
    return CallLog()


async def native(value):
    return value


def module_entries(error):
    return entries_in(error, SOURCE)


def finish(coroutine):
    """Steps `coroutine` by hand to its end; returns its value."""
    try:
        while True:
            coroutine.send(None)
    except StopIteration as stop:
        return stop.value


def held_page(log):
    """A page whose evaluate pauses once and gives "<h>"."""
    return FakePage(log, "page", evaluate=awaiting(log, "evaluate", "<h>"), content=awaiting(log, "content", "<c>"))


# ---- what asyncio and inspect see ---------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_async_functions_and_their_coroutines_are_recognised(module, log, name):
    function = getattr(module, name)
    assert inspect.iscoroutinefunction(function)
    assert asyncio.iscoroutinefunction(function)
    assert str(inspect.signature(function)) == str(inspect.signature(getattr(python_module(), name)))

    coroutine = function(FakePage(log, "page"))
    assert asyncio.iscoroutine(coroutine)
    assert isinstance(coroutine, collections.abc.Coroutine)
    assert (coroutine.__name__, coroutine.__qualname__) == (name, name)
    assert repr(coroutine).startswith(f"<coroutine object {name} at 0x")
    assert coroutine.cr_code is function.__code__ and coroutine.cr_origin is None
    coroutine.close()
    assert log == []
    with pytest.raises(TypeError, match="not iterable"):
        iter(coroutine)
    with pytest.raises(TypeError):
        type(coroutine)()


def test_states_through_a_run(module, log):
    # No Python frame runs the coroutine: cr_frame is None throughout, as CPython
    # allows (so inspect.getcoroutinestate() reports one not yet started as closed).
    states = []
    page = held_page(log)
    coroutine = module.evaluate_dom_html(page)
    page.configure(evaluate=Effect(lambda script: states.append(
        (inspect.getcoroutinestate(coroutine), coroutine.cr_running, coroutine.cr_await))
        or Pausing(log, "evaluate", "<h>")))
    states.append((coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_frame))

    assert coroutine.send(None) is None
    awaited = coroutine.cr_await
    assert isinstance(awaited, Pausing)
    states.append((inspect.getcoroutinestate(coroutine), coroutine.cr_frame))
    with pytest.raises(StopIteration) as done:
        coroutine.send(None)
    assert done.value.value == "<h>"
    states.append((inspect.getcoroutinestate(coroutine), coroutine.cr_frame, coroutine.cr_await))
    assert states == [
        (False, False, None),
        ("CORO_RUNNING", True, None),
        ("CORO_SUSPENDED", None),
        ("CORO_CLOSED", None, None),
    ]
    assert inspect.getcoroutinelocals(coroutine) == {}
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


def test_asyncio_takes_them_everywhere(module, log):
    def page(html):
        return FakePage(log, "page", evaluate=Effect(lambda script: asyncio.sleep(0, html)))

    async def main():
        results = [await module.evaluate_dom_html(page("<await>"))]
        results.append(await asyncio.create_task(module.evaluate_dom_html(page("<task>"))))
        results += await asyncio.gather(module.evaluate_dom_html(page("<g1>")), module.evaluate_dom_html(page("<g2>")))
        results.append(await asyncio.wait_for(module.evaluate_dom_html(page("<wait_for>")), 10))
        async with asyncio.timeout(10):
            results.append(await module.evaluate_dom_html(page("<timeout>")))
        async with asyncio.TaskGroup() as group:
            task = group.create_task(module.evaluate_dom_html(page("<group>")))
        results.append(task.result())
        return results

    assert asyncio.run(module.evaluate_dom_html(page("<run>"))) == "<run>"
    assert asyncio.run(main()) == ["<await>", "<task>", "<g1>", "<g2>", "<wait_for>", "<timeout>", "<group>"]

    # __await__'s iterator, driven as `yield from` would drive it
    iterator = module.evaluate_dom_html(held_page(log)).__await__()
    assert iter(iterator) is iterator and next(iterator) is None
    with pytest.raises(StopIteration) as done:
        next(iterator)
    assert done.value.value == "<h>"


def test_time_limits_cancel_them(module, log):
    never = Effect(lambda script: asyncio.get_running_loop().create_future())

    async def main():
        outcomes = []
        for limit in (lambda c: asyncio.wait_for(c, 0.01), lambda c: timeout_of(c, 0.01)):
            try:
                await limit(module.evaluate_dom_html(FakePage(log, "page", evaluate=never)))
            except TimeoutError:
                outcomes.append("timed out")
        return outcomes

    async def timeout_of(coroutine, seconds):
        async with asyncio.timeout(seconds):
            return await coroutine

    assert asyncio.run(main()) == ["timed out", "timed out"]


def test_awaited_twice_from_python(module, log):
    async def main():
        coroutine = module.evaluate_dom_html(held_page(log))
        first = await coroutine
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await coroutine
        return first

    assert asyncio.run(main()) == "<h>"


def test_throw_and_close_arguments_as_the_interpreter_checks_them(module, log):
    coroutine = module.evaluate_dom_html(held_page(log))
    for args, message in [
        ((), "throw expected at least 1 argument, got 0"),
        ((ValueError, 1, 2, 3), "throw expected at most 3 arguments, got 4"),
        ((ValueError("x"), 1), "instance exception may not have a separate value"),
        ((ValueError, None, 5), "throw() third argument must be a traceback object"),
    ]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            with pytest.raises(TypeError) as caught:
                coroutine.throw(*args)
        assert str(caught.value) == message
    with pytest.raises(TypeError, match=r"throw\(\) takes no keyword arguments"):
        coroutine.throw(ValueError, value=1)
    with pytest.warns(DeprecationWarning, match=r"the \(type, exc, tb\) signature of throw\(\) is deprecated"):
        with pytest.raises(ValueError, match="^late$"):
            coroutine.throw(ValueError, "late")
    assert coroutine.close() is None and log == []
    coroutine = module.evaluate_dom_html(held_page(log))
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coroutine.send(1)
    coroutine.close()


# ---- failures ------------------------------------------------------------------------------


def frames_page(log, *frames):
    return FakePage(log, "page", url="https://a.test/", frames=list(frames))


def frame(log, label, url, **results):
    results.setdefault("wait_for_load_state", awaiting(log, f"{label}.wait"))
    results.setdefault("content", awaiting(log, f"{label}.read", "<f>"))
    return FakeFrame(log, label, url=url, **results)


# Function, page, a change to the module, the exception type and the entry's line.
FAILURES = [
    ("evaluate_dom_html", lambda log: FakePage(log, "page", evaluate=Raises(ValueError)), None, ValueError, 7),
    ("evaluate_dom_html", lambda log: FakePage(log, "page", evaluate=awaiting(log, "e", Raises(ValueError))),
     None, ValueError, 7),
    ("evaluate_dom_html", lambda log: FakePage(log, "page", evaluate="<not awaitable>"), None, TypeError, 7),
    ("evaluate_dom_html", lambda log: FakePage(log, "page", evaluate=awaiting(log, "e", ""), content=MISSING),
     None, AttributeError, 9),
    ("evaluate_dom_html", lambda log: FakePage(log, "page"), lambda m: delattr(m, "_load_script"), NameError, 6),
    ("_settle", lambda log: FakeFrame(log, "f", wait_for_load_state=Raises(KeyboardInterrupt)), None,
     KeyboardInterrupt, 15),
    ("extract_iframe_contents", lambda log: FakePage(log, "page", url=Raises(ValueError)), None, ValueError, 22),
    ("extract_iframe_contents", lambda log: FakePage(log, "page", url="u", frames=3), None, TypeError, 23),
    ("extract_iframe_contents", lambda log: frames_page(log), lambda m: delattr(m, "asyncio"), NameError, 24),
    ("extract_iframe_contents", lambda log: frames_page(log, frame(log, "f", "https://b.test/")),
     lambda m: delattr(m, "_settle"), ExceptionGroup, 24),
    ("extract_iframe_contents", lambda log: frames_page(log, frame(log, "f", Raises(ValueError))), None,
     ValueError, 28),
    ("extract_iframe_contents", lambda log: frames_page(log, frame(log, "f", None)), None, AttributeError, 29),
    ("extract_iframe_contents", lambda log: frames_page(log, frame(log, "f", "https://b.test/",
                                                                   content=Raises(KeyboardInterrupt))),
     None, KeyboardInterrupt, 32),
    ("extract_iframe_contents", lambda log: frames_page(log, frame(log, "f", "https://b.test/",
                                                                   content=Raises(OSError))),
     lambda m: delattr(m, "logger"), NameError, 34),
]


@pytest.mark.parametrize("name, build, change, error_type, line", FAILURES)
def test_failures_carry_one_traceback_entry(module, log, name, build, change, error_type, line):
    if change is not None:
        change(module)
    with pytest.raises(error_type) as caught:
        asyncio.run(getattr(module, name)(build(log)))
    assert module_entries(caught.value) == [(f"velorak.pipeline.pagesift_async.{name}", line)]


def test_a_stop_iteration_from_the_page_becomes_a_runtime_error(module, log):
    page = FakePage(log, "page", evaluate=Raises(StopIteration("from the page")))
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as caught:
        finish(module.evaluate_dom_html(page))
    stop = caught.value.__cause__
    assert isinstance(stop, StopIteration) and caught.value.__context__ is stop
    assert module_entries(stop) == [("velorak.pipeline.pagesift_async.evaluate_dom_html", 7)]


@pytest.mark.parametrize("name", ["evaluate_dom_html", "extract_iframe_contents"])
def test_binding_errors_come_at_the_call_before_any_coroutine(module, name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 1 positional argument \(2 given\)$") as error:
            getattr(module, name)(1, 2)
        del error
        gc.collect()
    assert caught == []


# ---- never awaited, garbage, references ------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_never_awaited_warns_as_the_interpreter_does(module, log, name):
    reports = []
    for functions in (module, python_module()):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            coroutine = getattr(functions, name)(FakePage(log, "page"))
            del coroutine
        reports.append([(w.category, str(w.message), w.lineno) for w in caught])
    assert reports[0] == reports[1] == [(RuntimeWarning, f"coroutine '{name}' was never awaited",
                                         reports[0][0][2])]


def test_never_awaited_as_an_error_goes_to_the_unraisable_hook(module, log, monkeypatch):
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: hooked.append(
        (type(report.exc_value), str(report.exc_value), report.object)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coroutine = module.evaluate_dom_html(FakePage(log, "page"))
        del coroutine
    assert [(kind, message) for kind, message, _ in hooked] == [
        (RuntimeWarning, "coroutine 'evaluate_dom_html' was never awaited")]


def test_a_suspended_coroutine_in_a_cycle_is_collected_and_closed(module, log):
    page = type("Page", (), {"evaluate": lambda self, script: Pausing(log, "evaluate", "<h>")})()
    coroutine = module.evaluate_dom_html(page)
    page.holder = coroutine  # page -> coroutine -> page
    coroutine.send(None)
    gone = weakref.ref(coroutine)
    del page, coroutine
    gc.collect()
    assert gone() is None
    assert log.steps()[-1] == "evaluate.close"


@pytest.mark.parametrize("end", ["returned", "awaited from Python", "raised", "closed", "closed at start",
                                 "thrown at start", "cancelled"])
def test_no_reference_survives_an_ended_coroutine(module, log, end):
    result, script = object(), module._load_script()

    class Page:  # records nothing: the log would hold what it saw
        evaluated = result

        def evaluate(self, script):
            return Pausing([], "evaluate", self.evaluated)

        def content(self):
            return Pausing([], "content", Raises(ValueError))

    page = Page()
    watched = [page, result, script]
    before = [sys.getrefcount(o) for o in watched]
    coroutine = module.evaluate_dom_html(page)
    if end == "returned":
        assert finish(coroutine) is result
    elif end == "awaited from Python":
        async def outer():
            return await coroutine

        assert finish(outer()) is result
    elif end == "raised":
        page.evaluated = ""
        with pytest.raises(ValueError):
            finish(coroutine)
    elif end == "closed":
        coroutine.send(None)
        coroutine.close()
    elif end == "closed at start":
        coroutine.close()
    elif end == "thrown at start":
        with pytest.raises(KeyError):
            coroutine.throw(KeyError)
    else:
        async def cancelled():
            task = asyncio.ensure_future(coroutine)
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(cancelled())
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    assert gc.get_referents(coroutine) == [type(coroutine), module.evaluate_dom_html]


# ---- the load waits, at once ------------------------------------------------------------


def test_all_waits_start_before_any_ends_and_the_results_keep_frame_order(module, log):
    events = []

    class Frame:
        def __init__(self, name, url):
            self.name, self.url, self.done = name, url, None

        async def wait_for_load_state(self, timeout):
            events.append(f"{self.name} waits")
            self.done = asyncio.Event()
            await self.done.wait()
            events.append(f"{self.name} loaded")

        async def content(self):
            events.append(f"{self.name} read")
            return f"<{self.name}>"

    frames = [Frame("f0", "https://b.test/"), Frame("f1", "about:blank"), Frame("f2", "https://c.test/")]
    page = type("Page", (), {"url": "https://a.test/", "frames": frames})()

    async def main():
        task = asyncio.create_task(module.extract_iframe_contents(page))
        for _ in range(3):
            await asyncio.sleep(0)
        events.append("all started")
        for frame in reversed(frames):  # the last one loads first
            frame.done.set()
            await asyncio.sleep(0)
        return await task

    assert asyncio.run(main()) == [("https://b.test/", "<f0>"), ("https://c.test/", "<f2>")]
    assert events == ["f0 waits", "f1 waits", "f2 waits", "all started", "f2 loaded", "f1 loaded",
                      "f0 loaded", "f0 read", "f2 read"]


def test_an_interrupted_wait_cancels_the_waits_in_progress(module, log):
    def run(functions):
        events = []

        class Frame:
            def __init__(self, url, interrupts):
                self.url, self.interrupts = url, interrupts

            async def wait_for_load_state(self, timeout):
                events.append(f"{self.url} waits")
                if self.interrupts:
                    raise KeyboardInterrupt
                try:
                    await asyncio.sleep(10)
                except asyncio.CancelledError:
                    events.append(f"{self.url} cancelled")
                    raise

        frames = [Frame("f0", False), Frame("f1", False), Frame("f2", True), Frame("f3", False)]
        page = type("Page", (), {"url": "u", "frames": frames})()
        with pytest.raises(KeyboardInterrupt):
            asyncio.run(functions.extract_iframe_contents(page))
        return events

    # asyncio.run cancels what is left in no fixed order (a set of tasks)
    events = run(module)
    assert events[:3] == ["f0 waits", "f1 waits", "f2 waits"]
    assert sorted(events[3:]) == ["f0 cancelled", "f1 cancelled"]
    assert sorted(events) == sorted(run(python_module()))


# ---- what debuggers, frameworks and the interpreter's exit see, against the Python version ----


def stops_stepping_over_an_await(functions, page):
    """The debugger's stops in `main` when it steps with `next` from main's first line."""
    async def main():
        html = await functions.evaluate_dom_html(page)
        return html

    first, stops = main.__code__.co_firstlineno, []

    class Stepper(bdb.Bdb):
        def user_line(self, frame):
            if frame.f_code is main.__code__:
                stops.append(("line", frame.f_lineno - first))
                self.set_next(frame)
            elif not stops:
                self.set_break(__file__, first + 1)
                self.set_continue()

        def user_exception(self, frame, exc_info):
            stops.append(("exception", repr(exc_info[1])))

    Stepper().runcall(asyncio.run, main())
    return stops


def test_the_debugger_steps_over_an_await_in_one_stop(module, log):
    # bdb skips only an exception that `is StopIteration` and has no traceback.
    def page():
        return FakePage(log, "page", evaluate=Effect(lambda script: asyncio.sleep(0, "<html>")))

    stops = [stops_stepping_over_an_await(functions, page()) for functions in (module, python_module())]
    assert stops[0] == stops[1] == [("line", 1), ("line", 2)]

    raised = []
    async def main():
        return await module.evaluate_dom_html(page())

    sys.monitoring.use_tool_id(sys.monitoring.DEBUGGER_ID, "test")
    try:
        sys.monitoring.register_callback(sys.monitoring.DEBUGGER_ID, sys.monitoring.events.RAISE,
                                         lambda code, offset, error: code is main.__code__ and raised.append(error))
        sys.monitoring.set_events(sys.monitoring.DEBUGGER_ID, sys.monitoring.events.RAISE)
        assert asyncio.run(main()) == "<html>"
    finally:
        sys.monitoring.set_events(sys.monitoring.DEBUGGER_ID, 0)
        sys.monitoring.free_tool_id(sys.monitoring.DEBUGGER_ID)
    # as every awaitable that is not the interpreter's own coroutine ends (an asyncio Future's);
    # 3.12 tells no extension whether a monitoring tool listens (only whether a trace
    # function does), and there it is a StopIteration of the frame's own
    (error,) = raised
    assert (error.value, error.__traceback__) == ("<html>", None)
    assert type(error) is StopIteration if sys.version_info >= (3, 13) else isinstance(error, StopIteration)


def test_a_coroutine_being_awaited_cannot_be_awaited_again(module, log):
    def run(functions):
        outcomes = []

        async def main():
            never = asyncio.get_running_loop().create_future()
            coroutine = functions.evaluate_dom_html(FakePage(log, "page", evaluate=Effect(lambda script: never)))
            task = asyncio.create_task(coroutine)
            await asyncio.sleep(0)
            for second_await in (lambda: asyncio.wait_for(coroutine, 5),  # from Python
                                 lambda: module.evaluate_dom_html(FakePage(log, "p", evaluate=Effect(
                                     lambda script: coroutine)))):  # from a compiled coroutine
                try:
                    await second_await()
                except RuntimeError as error:
                    outcomes.append((str(error), module_entries(error)))
            task.cancel()
            outcomes.append(isinstance(coroutine.__await__(), collections.abc.Iterator))

        asyncio.run(main())
        return outcomes

    assert run(module) == run(python_module()) == [
        ("coroutine is being awaited already", []),
        ("coroutine is being awaited already", [("velorak.pipeline.pagesift_async.evaluate_dom_html", 7)]),
        True]


TRIO_INTERRUPT = """
    import _thread, json, sys, threading, time, traceback, trio
    sys.path.insert(0, "tests")
    from support.async_fakes import python_module
    from velorak.pipeline import pagesift_async
    functions = pagesift_async if sys.argv[1] == "compiled" else python_module()

    class Page:
        def evaluate(self, script):
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:  # a synchronous loop a signal should cut short
                pass
            return trio.sleep(0)

    threading.Timer(0.1, _thread.interrupt_main).start()
    try:
        trio.run(functions.evaluate_dom_html, Page())
        print(json.dumps("returned"))
    except KeyboardInterrupt as interrupt:
        print(json.dumps("evaluate" in [entry.name for entry in traceback.extract_tb(interrupt.__traceback__)]))
"""


@pytest.mark.parametrize("functions", ["compiled", "python"])
def test_under_trio_an_interrupt_comes_at_once(functions):
    # trio runs a coroutine without a Python frame (cr_frame None) in a wrapper of its
    # own, whose frame lets KeyboardInterrupt through
    from support.processes import ROOT, run_python

    assert run_python(TRIO_INTERRUPT.replace("sys.argv[1]", repr(functions)), cwd=ROOT) is True  # in the loop


def test_trio_and_inspect_take_them_for_coroutines(module, log):
    import trio

    coroutine = module.evaluate_dom_html(FakePage(log, "page"))
    assert inspect.iscoroutine(coroutine) and type(coroutine) is not types.CoroutineType
    assert coroutine.__class__ is types.CoroutineType
    with pytest.raises(TypeError, match="__class__ assignment only supported"):
        coroutine.__class__ = object
    coroutine.close()

    async def in_a_thread():
        return await trio.to_thread.run_sync(module.evaluate_dom_html, FakePage(log, "page"))

    with pytest.raises(TypeError, match="appears to be asynchronous"):
        trio.run(in_a_thread)


def created_here(functions, page):
    return functions.evaluate_dom_html(page)


def test_origin_tracking_records_where_they_were_made(module, log):
    reports = []
    for functions in (module, python_module()):
        depth = sys.get_coroutine_origin_tracking_depth()
        sys.set_coroutine_origin_tracking_depth(2)
        try:
            coroutine = created_here(functions, FakePage(log, "page"))
        finally:
            sys.set_coroutine_origin_tracking_depth(depth)
        origin = coroutine.cr_origin
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del coroutine
            gc.collect()
        reports.append((origin, [str(w.message) for w in caught]))
    assert reports[0] == reports[1]
    origin, (message,) = reports[0]
    assert [name for _, _, name in origin] == ["created_here", "test_origin_tracking_records_where_they_were_made"]
    assert "Coroutine created at (most recent call last)" in message and "created_here" in message
    untracked = module.evaluate_dom_html(FakePage(log, "page"))
    assert untracked.cr_origin is None  # tracking off
    untracked.close()


AT_EXIT = """
    import sys
    sys.path.insert(0, "tests")
    from support.async_fakes import python_module
    from velorak.pipeline import pagesift_async
    functions = pagesift_async if WHICH == "compiled" else python_module()
    kept = functions.evaluate_dom_html(object())  # never awaited, alive until the interpreter's exit
"""


def test_a_coroutine_alive_at_exit_warns_as_the_interpreters_do():
    from support.processes import ROOT, run_python_raw

    said = [run_python_raw(AT_EXIT.replace("WHICH", repr(which)), cwd=ROOT).stderr for which in ("compiled", "python")]
    assert said[0] == said[1]
    assert "never awaited" in said[0] and "Exception ignored" not in said[0]


def test_a_failed_task_group_body_keeps_its_traceback_entry(module):
    def run(functions):
        functions._settle = lambda frame: 1 / 0  # host-rebound, raises
        frame = type("Frame", (), {"url": "https://b.test/"})()
        page = type("Page", (), {"url": "https://a.test/", "frames": [frame]})()
        with pytest.raises(ExceptionGroup) as caught:
            asyncio.run(functions.extract_iframe_contents(page))
        (error,) = caught.value.exceptions
        return type(error), [line for name, line in traceback_lines(error, functions.__name__)]

    def traceback_lines(error, name):
        return [(entry.name, entry.lineno) for entry in traceback.extract_tb(error.__traceback__)
                if "extract_iframe_contents" in entry.name]

    try:
        assert run(module) == run(python_module()) == (ZeroDivisionError, [26])
    finally:
        del module._settle


def test_yield_from_takes_them_in_a_generator_coroutine_only(module, log):
    def run(functions):
        page = FakePage(log, "page", evaluate=Effect(lambda script: native("<html>")))

        @types.coroutine
        def generator_coroutine():
            return (yield from functions.evaluate_dom_html(page))

        def plain_generator():
            return (yield from functions.evaluate_dom_html(page))

        outcomes = [asyncio.run(asyncio.wait_for(generator_coroutine(), 5))]
        for misuse in (plain_generator, lambda: iter(functions.evaluate_dom_html(page)),
                       lambda: [x for x in functions.evaluate_dom_html(page)]):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                try:
                    next(misuse()) if misuse is plain_generator else misuse()
                except TypeError as error:
                    outcomes.append(re.sub(r"^'[\w.]+' object", "'T' object", str(error)))
                gc.collect()
        return outcomes

    compiled = run(module)
    assert compiled[:2] == run(python_module())[:2] == [
        "<html>", "cannot 'yield from' a coroutine object in a non-coroutine generator"]
    assert compiled[2:] == ["'T' object is not iterable"] * 2
    coroutine = module.evaluate_dom_html(FakePage(log, "page"))
    assert not hasattr(coroutine, "__iter__") and not isinstance(coroutine, collections.abc.Iterable)
    coroutine.close()


def test_names_can_be_set_as_on_the_interpreters(module, log):
    def run(functions):
        coroutine = functions.evaluate_dom_html(FakePage(log, "page"))
        coroutine.__name__, coroutine.__qualname__ = "renamed", "Host.renamed"
        outcomes = [coroutine.__name__, coroutine.__qualname__, repr(coroutine).split(" at ")[0]]
        for name in ("__name__", "__qualname__"):
            for value in (1, None):
                try:
                    setattr(coroutine, name, value) if value is not None else delattr(coroutine, name)
                except TypeError as error:
                    outcomes.append(str(error))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del coroutine
        return outcomes + [str(w.message) for w in caught]

    assert run(module) == run(python_module()) == [
        "renamed", "Host.renamed", "<coroutine object Host.renamed",
        "__name__ must be set to a string object", "__name__ must be set to a string object",
        "__qualname__ must be set to a string object", "__qualname__ must be set to a string object",
        "coroutine 'Host.renamed' was never awaited"]


class GeneratorAwaitable:
    """An awaitable whose iterator is a native generator."""

    def __await__(self):
        try:
            yield "paused"
        except LookupError as error:
            return f"caught {error!r}"
        return "done"


def generator_awaitable(functions, log):
    return GeneratorAwaitable()


def module_coroutine_awaiting_a_generator(functions, log):
    return functions.evaluate_dom_html(FakePage(log, "inner", evaluate=Effect(lambda script: GeneratorAwaitable())))


@pytest.mark.parametrize("started, arguments, awaited", [
    (True, (LookupError, LookupError("three"), None), generator_awaitable),
    (True, (LookupError, LookupError("three"), None), module_coroutine_awaiting_a_generator),
    (False, (StopIteration(7),), generator_awaitable),
    (False, (StopIteration,), generator_awaitable),
], ids=["three arguments at an await of a generator", "three arguments through a coroutine of the module",
        "StopIteration(7) at start", "StopIteration at start"])
def test_throw_as_the_interpreter_forwards_it(module, log, started, arguments, awaited):
    def run(functions):
        coroutine = functions.evaluate_dom_html(FakePage(log, "page", evaluate=Effect(
            lambda script: awaited(functions, log))))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if started:
                coroutine.send(None)
            try:
                outcome = ("yielded", coroutine.throw(*map(copy.copy, arguments)))
            except StopIteration as stop:
                outcome = ("returned", stop.value)
            except BaseException as error:
                outcome = ("raised", repr(error), repr(error.__cause__))
        coroutine.close()
        return outcome, [(w.category.__name__, str(w.message)) for w in caught]

    assert run(module) == run(python_module())
