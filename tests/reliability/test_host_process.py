"""What a host process does to the frame: calls that re-enter without end, threads racing
the first execution, a second interpreter lifetime in one process, walks that never end.

Each case runs in a fresh interpreter (or a small embedding program), so that a crash or
a hang fails the test instead of the run.
"""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from support.processes import run_python, run_python_raw

MODULES = ["velorak.pipeline.url", "velorak.pipeline.pagesift"]


# ---- Re-entry without end --------------------------------------------------------

REENTRY = {
    "urljoin is normalize_url": ("velorak.pipeline.url.normalize_url", """
        import velorak.pipeline.url as m
        m.urljoin = m.normalize_url
        call = lambda: m.normalize_url("foo", "bar")
    """),
    "urlparse is a partial of normalize_url": ("velorak.pipeline.url.normalize_url", """
        import functools
        import velorak.pipeline.url as m
        m.urlparse = functools.partial(m.normalize_url, "x")
        call = lambda: m.normalize_url("//a", "b")
    """),
    "page.evaluate is evaluate_dom_html": ("velorak.pipeline.pagesift.evaluate_dom_html", """
        import types
        import velorak.pipeline.pagesift as m
        page = types.SimpleNamespace(evaluate=m.evaluate_dom_html)
        m._dom_html_script = page
        call = lambda: m.evaluate_dom_html(page)
    """),
}


@pytest.mark.parametrize("case", REENTRY)
def test_endless_reentry_raises_recursion_error(case):
    entry, setup = REENTRY[case]
    report = run_python(textwrap.dedent(setup) + textwrap.dedent("""
        import json, traceback
        try:
            call()
        except RecursionError as error:
            names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
            print(json.dumps({"message": str(error), "entries": names.count(ENTRY)}))
    """).replace("ENTRY", repr(entry)))
    # The limit may run out in a library function the chain calls, not in ours.
    assert report["message"].startswith("maximum recursion depth exceeded")
    assert report["entries"] > 100


# A frame whose content is read by extract_iframe_contents of the page again: each
# level catches the RecursionError below it, so the outermost call returns.
FRAME_CHAIN = """
    import functools, logging, types
    import velorak.pipeline.pagesift as m
    records = []
    handler = logging.Handler()
    handler.emit = lambda record: records.append(record.getMessage())
    m.logger.addHandler(handler)
    m.logger.setLevel(logging.DEBUG)
    page = types.SimpleNamespace(url="http://page.test/")
    frame = types.SimpleNamespace(url="http://frame.test/", wait_for_load_state=lambda timeout: None,
                                  content=functools.partial(m.extract_iframe_contents, page))
    page.frames = [frame]

    def call():
        result, depth = m.extract_iframe_contents(page), 0
        while isinstance(result, list):
            assert len(result) == 1 and result[0][0] == "http://frame.test/"
            result, depth = result[0][1], depth + 1
        return {"innermost": result, "depth": depth, "records": sorted(set(records))}
"""


def test_endless_reentry_through_a_frame_is_caught_and_logged():
    # RecursionError is an Exception: the frame's failed read is logged, and the
    # outermost call returns normally, as the same module in Python does.
    report = run_python(textwrap.dedent(FRAME_CHAIN) + textwrap.dedent("""
        import json
        report = call()
        print(json.dumps({"innermost": report["innermost"], "deep": report["depth"] > 100,
                          "records": report["records"]}))
    """))
    assert report == {"innermost": "", "deep": True,
                      "records": ["Failed to extract iframe content: http://frame.test/"]}


# The coroutines' steps re-enter through awaits alone: each level's await sends into
# the next level's coroutine.
AWAIT_CHAIN = """
    import asyncio, functools
    from velorak.pipeline import pagesift_async as m

    class Done:
        def __await__(self):
            return iter(())

    class Page:
        def evaluate(self, script):
            return Done()

    page = Page()
    page.content = functools.partial(m.evaluate_dom_html, page)
    call = lambda: asyncio.run(m.evaluate_dom_html(page))
"""

SMALL_STACK_CHAINS = {case: setup for case, (_, setup) in REENTRY.items()}
SMALL_STACK_CHAINS["frame content is a partial of extract_iframe_contents"] = FRAME_CHAIN
SMALL_STACK_CHAINS["page.content awaits pagesift_async's evaluate_dom_html"] = AWAIT_CHAIN


# Where the chain runs: small thread stacks, and a main thread whose stack may grow
# no further than its rlimit.
SMALL_STACKS = {
    "a 256 KiB thread": ("threading.stack_size(256 * 1024)", True),
    "a 512 KiB thread": ("threading.stack_size(512 * 1024)", True),
    "the main thread, limited to 512 KiB": (
        "resource.setrlimit(resource.RLIMIT_STACK, (512 * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))",
        False),
}


@pytest.mark.parametrize("stack", SMALL_STACKS)
@pytest.mark.parametrize("case", SMALL_STACK_CHAINS)
def test_endless_reentry_on_a_small_stack_ends_before_the_stack_does(case, stack):
    # The chain's depth is bounded by the stack left, not only by the interpreter's
    # count of C calls, whose limit needs more stack than these have.
    limit_the_stack, on_a_thread = SMALL_STACKS[stack]
    report = run_python(textwrap.dedent(SMALL_STACK_CHAINS[case]) + textwrap.dedent(f"""
        import json, resource, threading
        report = {{}}

        def run():
            try:
                report["returned"] = call()
            except RecursionError as error:
                report["raised"] = str(error)

        {limit_the_stack}
        if {on_a_thread}:
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
        else:
            run()
        print(json.dumps(report))
    """))
    if "frame" in case:
        returned = report["returned"]
        assert returned["innermost"] == "" and returned["depth"] > 50, returned
    else:
        assert report["raised"].startswith("maximum recursion depth exceeded"), report


# ---- Racing first executions -----------------------------------------------------

# The module's first statement imports this; its loader holds thread A inside it.
FIRST_IMPORT = {"velorak.pipeline.url": "urllib.parse", "velorak.pipeline.pagesift": "logging"}
COMPLETE = {
    "velorak.pipeline.url": "m.normalize_url('/a', 'http://h.test/x') == 'http://h.test/a'",
    "velorak.pipeline.pagesift": "m.extract_iframe_contents(type('P', (), {'url': '', 'frames': ()})()) == []"
                                 " and m.logger.name == m.__name__",
}
LOADERS = """
    import importlib, importlib.abc, importlib.machinery, importlib.util, json, sys, threading, time
    NAME = {name!r}
    FIRST_IMPORT = {first_import!r}
    spec = importlib.util.find_spec(NAME)
    sys.modules.pop(FIRST_IMPORT, None)

    def load(how):
        if how == "import":
            return importlib.import_module(NAME)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    def outcome(how):
        try:
            m = load(how)
            return "complete" if ({complete}) else "incomplete"
        except Exception as error:
            return f"{{type(error).__name__}}: {{error}}"

    def before_executing(fullname, action, thread=None):
        # Runs action() inside the import of fullname (in `thread` only, if named),
        # where the module's own code would start: under that module's lock only.
        class Finder(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name != fullname or thread not in (None, threading.current_thread().name):
                    return None
                found = importlib.machinery.PathFinder.find_spec(name, path)
                real = found.loader

                class Loader(importlib.abc.Loader):
                    def create_module(self, module_spec):
                        return real.create_module(module_spec)

                    def exec_module(self, module):
                        action()
                        real.exec_module(module)

                found.loader = Loader()
                return found

        sys.meta_path.insert(0, Finder())
"""


def loaders(name):
    return textwrap.dedent(LOADERS.format(name=name, first_import=FIRST_IMPORT[name], complete=COMPLETE[name]))


TWO_THREADS = """
    held, release = threading.Event(), threading.Event()

    def hold_a():
        held.set()
        release.wait(60)
        {after_release}

    before_executing(FIRST_IMPORT, hold_a, thread="A")
    outcomes = {{}}
    a = threading.Thread(name="A", target=lambda: outcomes.update(A=outcome({first!r})))
    b = threading.Thread(name="B", target=lambda: outcomes.update(B=outcome({second!r})))
    a.start()
    assert held.wait(60)
    b.start()
    b.join(0.5)
    b_returned_early = not b.is_alive()
    release.set()
    a.join(60)
    b.join(60)
"""


def two_threads(first, second, after_release="pass"):
    return textwrap.dedent(TWO_THREADS.format(first=first, second=second, after_release=after_release))


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("first, second", [("import", "import"), ("import", "exec_module"),
                                           ("exec_module", "import"), ("exec_module", "exec_module")])
def test_a_thread_meeting_an_execution_in_progress_waits_for_it(name, first, second):
    report = run_python(loaders(name) + two_threads(first, second) + textwrap.dedent("""
        print(json.dumps({"outcomes": outcomes, "b_returned_early": b_returned_early,
                          "one_module": sys.modules[NAME] is load("import")}))
    """))
    assert report == {"outcomes": {"A": "complete", "B": "complete"}, "b_returned_early": False,
                      "one_module": True}


@pytest.mark.parametrize("name", MODULES)
def test_a_thread_that_waited_on_a_failed_execution_runs_its_own(name):
    failing = two_threads("exec_module", "exec_module", after_release='raise ImportError("refused for A")')
    report = run_python(loaders(name) + failing + "print(json.dumps(outcomes))")
    assert report == {"A": "ImportError: refused for A", "B": "complete"}


def test_a_wait_that_would_deadlock_fails_at_once():
    # A runs the statements and, inside them, imports x; B is importing x and, inside
    # x, meets A's execution. Waiting would close the cycle: B fails, A goes on.
    report = run_python(loaders("velorak.pipeline.url") + textwrap.dedent("""
        import _frozen_importlib
        b_in_x = threading.Event()

        def a_imports_x():
            assert b_in_x.wait(60)
            import x

        class X(importlib.abc.MetaPathFinder, importlib.abc.Loader):
            def find_spec(self, fullname, path=None, target=None):
                return importlib.machinery.ModuleSpec("x", self) if fullname == "x" else None

            def exec_module(self, module):
                if threading.current_thread().name == "B":
                    b_in_x.set()
                    deadline = time.monotonic() + 60
                    while not _frozen_importlib._blocking_on.get(a.ident):  # until A waits for x
                        assert time.monotonic() < deadline
                        time.sleep(0.01)
                    importlib.util.module_from_spec(spec)

        before_executing(FIRST_IMPORT, a_imports_x, thread="A")
        sys.meta_path.insert(0, X())
        outcomes = {}
        a = threading.Thread(name="A", target=lambda: outcomes.update(A=outcome("exec_module")))
        b = threading.Thread(name="B", target=lambda: outcomes.update(B=outcome("x")))
        load_module = load
        load = lambda how: importlib.import_module("x") if how == "x" else load_module(how)
        a.start()
        b.start()
        a.join(60)
        b.join(60)
        print(json.dumps(outcomes))
    """))
    assert report == {"A": "complete",
                      "B": "ImportError: module 'velorak.pipeline.url' is being initialised in another thread"}


@pytest.mark.parametrize("name", MODULES)
def test_sixteen_threads_racing_the_first_execution(name):
    # Every thread gets the complete module or an error; a thread whose own module
    # object (module_from_spec) lost the race is refused as a second module.
    refused = f"RuntimeError: Module '{name.rsplit('.', 1)[1]}' has already been imported. Re-initialisation is not supported."
    script = loaders(name) + textwrap.dedent("""
        sys.setswitchinterval(1e-6)
        before_executing(FIRST_IMPORT, lambda: time.sleep(0.02))
        barrier = threading.Barrier(16)
        outcomes = [None] * 16

        def race(i):
            how = ("import", "exec_module")[i % 2]
            barrier.wait()
            outcomes[i] = (how, outcome(how))

        threads = [threading.Thread(target=race, args=(i,)) for i in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        print(json.dumps(outcomes))
    """)
    for _ in range(8):
        outcomes = run_python(script)
        for how, result in outcomes:
            assert result == "complete" or (how == "exec_module" and result == refused), outcomes
        assert any(result == "complete" for _, result in outcomes)


def test_reentry_of_the_executing_thread_sees_the_module_in_progress():
    # A statement whose import imports the module back gets it as it stands, as a
    # Python module's circular import does.
    report = run_python("""
        import importlib.util, json, sys
        seen = []

        class ImportBack:
            def find_spec(self, fullname, path=None, target=None):
                if fullname == "urllib.parse" and not seen:
                    import velorak.pipeline.url as back
                    seen.append(sorted(k for k in vars(back) if not k.startswith("__")))
                    spec = importlib.util.find_spec("velorak.pipeline.url")
                    again = importlib.util.module_from_spec(spec)
                    seen.append(again is back)
                return None

        sys.modules.pop("urllib.parse", None)
        sys.meta_path.insert(0, ImportBack())
        import velorak.pipeline.url as m
        print(json.dumps({"seen": seen, "complete": m.normalize_url("a", "http://h.test/") == "http://h.test/a"}))
    """)
    assert report == {"seen": [[], True], "complete": True}


# ---- Signals during the first execution --------------------------------------------

# The name each module's last statement binds.
LAST_BOUND = {"velorak.pipeline.url": "normalize_url", "velorak.pipeline.pagesift": "extract_iframe_contents"}


# Two ways an interrupt comes where no Python code of the execution follows, each
# arranged while B waits for the main thread's execution; and whether the failure
# carries the execution's "init" traceback entry.
INTERRUPTED_EXECUTIONS = {
    # The last statement frees an object whose finalizer, C only, interrupts the
    # main thread: nothing would run a signal handler before the lock's release.
    "by a finalizer of the last statement": ("""
        class InterruptWhenFreed:
            __del__ = _thread.interrupt_main

        before_executing(FIRST_IMPORT, start_b_and_let_it_wait, thread="MainThread")
        setattr(module, LAST_BOUND, InterruptWhenFreed())
    """, True),
    # The frame's acquire of the module lock raises on its way out, holding the lock.
    "in the lock's acquire, after it took the lock": ("""
        def on_return(frame, event, arg):
            if event == "return":
                start_b_and_let_it_wait()
                raise KeyboardInterrupt
            return on_return

        def frames_acquire(frame, event, arg):
            called_from_c = frame.f_back.f_code.co_name == "_call_with_frames_removed"
            return on_return if frame.f_code.co_name == "acquire" and called_from_c else None

        sys.settrace(frames_acquire)
    """, False),
}


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("interrupted", INTERRUPTED_EXECUTIONS)
def test_an_execution_interrupted_where_only_the_frame_runs_fails_and_frees_the_lock(name, interrupted):
    arrange, init_entry = INTERRUPTED_EXECUTIONS[interrupted]
    report = run_python(loaders(name) + f"LAST_BOUND = {LAST_BOUND[name]!r}\n" + textwrap.dedent("""
        import traceback, _frozen_importlib, _thread

        outcomes = {}
        b = threading.Thread(name="B", target=lambda: outcomes.update(B=outcome("import")), daemon=True)

        def start_b_and_let_it_wait():
            b.start()
            deadline = time.monotonic() + 60
            while not _frozen_importlib._blocking_on.get(b.ident):
                assert time.monotonic() < deadline
                time.sleep(0.01)

        module = importlib.util.module_from_spec(spec)
    """) + textwrap.dedent(arrange) + textwrap.dedent("""
        unraisable = []
        sys.unraisablehook = unraisable.append
        entries = []
        try:
            spec.loader.exec_module(module)
            outcomes["A"] = "returned"
        except KeyboardInterrupt as interrupt:
            outcomes["A"] = "KeyboardInterrupt"
            entries = [entry.name for entry in traceback.extract_tb(interrupt.__traceback__)]
        sys.settrace(None)
        b.join(10)
        print(json.dumps({"outcomes": outcomes, "b_waits": b.is_alive(), "init entry": "init " + NAME in entries,
                          "unraisable": [repr(u.exc_value) for u in unraisable],
                          "one_module": b.is_alive() or sys.modules[NAME] is load("import")}))
    """))
    assert report == {"outcomes": {"A": "KeyboardInterrupt", "B": "complete"}, "b_waits": False,
                      "init entry": init_entry, "unraisable": [], "one_module": True}


# What a snippet's work() gives in a forked child, as JSON.
IN_CHILD = """
import json, os


def in_child(work):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.write(write_end, json.dumps(work()).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    os.waitpid(pid, 0)
    return json.loads(data)
"""


RANDOM_INTERRUPTS = """
    import importlib, json, os, random, signal, sys, time, types


    def first_import(delay):
        delivered, unraisable = [], []

        def on_alarm(signum, frame):
            delivered.append(signum)
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, on_alarm)
        sys.unraisablehook = unraisable.append
        raised = "nowhere"
        try:
            signal.setitimer(signal.ITIMER_REAL, delay)
            try:
                importlib.import_module(NAME)
            except KeyboardInterrupt:
                raised = "import"
            if not delivered:
                time.sleep(10)  # until the alarm cuts it short (3.13.0 lets a busy loop's escape this try)
        except KeyboardInterrupt:
            raised = "after"
        # The import system's own weakref callbacks are Python code whose exceptions
        # can only be reported as unraisable: an interrupt raised there is lost in
        # any module.
        theirs = [u for u in unraisable if isinstance(u.object, types.FunctionType)
                  and u.object.__code__.co_filename == "<frozen importlib._bootstrap>"]
        return {"delivered": len(delivered), "raised": raised, "in the import system's callbacks": len(theirs),
                "unraisable": [f"{type(u.exc_value).__name__} in {u.object!r}" for u in unraisable],
                "complete": COMPLETE(importlib.import_module(NAME))}


    def import_time():
        started = time.perf_counter()
        importlib.import_module(NAME)
        return time.perf_counter() - started


    # Alarms spread over the import's own duration, measured without one first.
    window = 1.25 * sorted(in_child(import_time) for _ in range(5))[2]
    print(json.dumps([in_child(lambda: first_import(random.uniform(1e-6, window))) for _ in range(RUNS)]))
"""

# Imported before the alarms: the execution of the module is then C only but for
# what the statements call.
PRELOADED = {"velorak.pipeline.url": "urllib.parse", "velorak.pipeline.pagesift": "logging, pathlib"}


@pytest.mark.parametrize("name", MODULES)
def test_an_interrupt_at_a_random_moment_of_the_first_import_is_never_lost(name):
    runs = run_python(f"import {PRELOADED[name]}\nNAME = {name!r}\nRUNS = 300\n"
                      f"COMPLETE = lambda m: {COMPLETE[name]}\n" + IN_CHILD + textwrap.dedent(RANDOM_INTERRUPTS))
    # Importing again (in this thread: other threads may meet locks of the standard
    # library's own Python code that the interrupt left held) gives the whole module.
    assert all(run["delivered"] == 1 and run["complete"] for run in runs), runs
    lost = [run for run in runs if run["raised"] == "nowhere" and not run["in the import system's callbacks"]]
    assert lost == [], f"{len(lost)} of {len(runs)} lost: {lost[:3]}"
    assert any(run["raised"] == "import" for run in runs)


@pytest.mark.parametrize("name", [*MODULES, "velorak.pipeline.pagesift_async"])
def test_an_interrupt_right_after_the_global_lock_is_taken_leaves_it_free(name):
    # A trace function raises KeyboardInterrupt at the first line after the global import
    # lock's acquire, in any _get_module_lock that the execution (C, between importlib's
    # frames) runs: the lock must not stay held, and an interrupt raised must propagate.
    report = run_python(f"NAME = {name!r}\n" + textwrap.dedent("""
        import _imp, importlib, json, sys, asyncio, logging, pathlib, urllib.parse
        if NAME.endswith("_async"):
            import velorak.pipeline.pagesift
        interrupted, lines = [], []

        def after_acquire(frame, event, arg):
            # its first line is `_imp.acquire_lock()`, its second the `try` after it
            if event == "line" and not interrupted:
                lines.append(frame.f_lineno)
                if len(lines) == 2:
                    interrupted.append(frame.f_lineno)
                    raise KeyboardInterrupt
            return after_acquire

        def calls(frame, event, arg):
            lines.clear()
            from_c = frame.f_back is not None and frame.f_back.f_code.co_name == "_call_with_frames_removed"
            return after_acquire if frame.f_code.co_name == "_get_module_lock" and from_c else None

        sys.settrace(calls)
        try:
            importlib.import_module(NAME)
            outcome = "imported"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        sys.settrace(None)
        print(json.dumps({"outcome": outcome, "held": _imp.lock_held(), "traced": bool(interrupted)}))
    """))
    assert not report["held"], report
    assert report["outcome"] == ("KeyboardInterrupt" if report["traced"] else "imported"), report


# Alarms in the first moments of the module's execution: each run imports the module in
# a forked child whose alarm goes off at a random moment of the execution's first
# WINDOW seconds, then looks whether the global import lock stayed held (every other
# thread's imports would hang) and where the interrupt was raised.
EARLY_INTERRUPTS = """
    import _imp, importlib, importlib.abc, importlib.machinery, json, os, random, signal, sys, time, types


    def raised_in(interrupt):
        # The innermost entry, and for the import system's lock functions their caller:
        # the import system's own import steps (a Python module's import runs them too),
        # or the module's execution, from C.
        tb = interrupt.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        frame = tb.tb_frame.f_back if tb.tb_frame.f_code is on_alarm.__code__ else tb.tb_frame
        return frame.f_code.co_name, frame.f_back.f_code.co_name if frame.f_back else None


    delivered = []


    def on_alarm(signum, frame):
        delivered.append(signum)
        raise KeyboardInterrupt


    def first_import(delay):
        unraisable = []

        class Timed(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name != NAME:
                    return None
                spec = importlib.machinery.PathFinder.find_spec(name, path)
                real = spec.loader

                class Loader(importlib.abc.Loader):
                    def create_module(self, module_spec):
                        return real.create_module(module_spec)

                    def exec_module(self, module):
                        signal.setitimer(signal.ITIMER_REAL, delay)
                        real.exec_module(module)

                spec.loader = Loader()
                return spec

        signal.signal(signal.SIGALRM, on_alarm)
        sys.unraisablehook = unraisable.append
        sys.meta_path.insert(0, Timed())
        where = None
        try:
            try:
                importlib.import_module(NAME)
            except KeyboardInterrupt as interrupt:
                where = raised_in(interrupt)
            if not delivered:
                time.sleep(1)
        except KeyboardInterrupt:
            pass
        # The import system's weakref callbacks report an interrupt raised in them as
        # unraisable, after taking the global lock: theirs, in any module.
        in_callbacks = any(isinstance(u.object, types.FunctionType)
                           and u.object.__code__.co_filename == "<frozen importlib._bootstrap>" for u in unraisable)
        return {"held": _imp.lock_held(), "where": where, "in the import system's callbacks": in_callbacks}


    print(json.dumps([in_child(lambda: first_import(random.uniform(1e-6, WINDOW))) for _ in range(RUNS)]))
"""

# The import system's own steps whose interrupt leaves its global lock held: between
# _imp.acquire_lock() and the `try` after it, in _get_module_lock as the import steps
# call it, and in its weakref callback. A Python module's import meets them as well.
IMPORT_SYSTEMS_OWN = {"__enter__", "_find_and_load", "_lock_unlock_module", "_get_module_lock", "cb"}
EARLY_RUNS = int(os.environ.get("VELORAK_EARLY_INTERRUPT_RUNS", "100"))


def hangs(runs):
    """The runs that left the global import lock held: (ours, the import system's own)."""
    held = [run for run in runs if run["held"]]
    theirs = [run for run in held if run["in the import system's callbacks"]
              or (run["where"] and run["where"][0] in ("_get_module_lock", "cb")
                  and run["where"][1] in IMPORT_SYSTEMS_OWN)]
    return [run for run in held if run not in theirs], theirs


@pytest.mark.parametrize("name", [*MODULES, "velorak.pipeline.pagesift_async", "pagesift_async as Python"])
def test_an_early_interrupt_never_leaves_the_global_import_lock_held(name, tmp_path):
    # What the statements import is loaded first: the executions are then the module's own.
    setup = "import asyncio, logging, pathlib, urllib.parse\n"
    if "pagesift_async" in name:
        setup += "import velorak.pipeline.pagesift\n"
    if name == "pagesift_async as Python":
        from support.async_fakes import python_source

        (tmp_path / "pagesift_async_python.py").write_text(python_source())
        setup += f"sys.path.insert(0, {str(tmp_path)!r})\n"
        name = "pagesift_async_python"
    runs = run_python(f"import sys\n{setup}NAME = {name!r}\nRUNS = {EARLY_RUNS}\nWINDOW = 0.3e-3\n"
                      + IN_CHILD + textwrap.dedent(EARLY_INTERRUPTS))
    ours, theirs = hangs(runs)
    assert ours == [], f"{len(ours)} of {len(runs)} runs left the lock held ({len(theirs)} in the import system's own steps): {ours[:3]}"
    assert any(run["where"] for run in runs)  # the alarms came during the executions


# ---- A second interpreter lifetime in one process --------------------------------

EMBEDDER = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

static int other_component(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *value) {
    (void)event; (void)dict; (void)key; (void)value;
    return 0;
}

/* argv[1]: code of the first lifetime; argv[2]: of the second; argv[3] "watcher":
   another component adds a dict watcher at the start of the second lifetime. */
int main(int argc, char **argv) {
    if (argc != 4) return 2;
    for (int lifetime = 1; lifetime <= 2; lifetime++) {
        Py_Initialize();
        if (lifetime == 2 && strcmp(argv[3], "watcher") == 0 && PyDict_AddWatcher(other_component) < 0) return 3;
        if (PyRun_SimpleString(argv[lifetime]) != 0) return 10 + lifetime;
        if (Py_FinalizeEx() < 0) return 20 + lifetime;
    }
    return 0;
}
"""

FIRST_LIFETIMES = {
    "normal": """
        import velorak.pipeline.url as url, velorak.pipeline.pagesift as pagesift
        assert url.normalize_url("/a", "http://h.test/x") == "http://h.test/a"
        assert pagesift._load_script()
    """,
    "failed after the watcher": """
        import sys
        sys.modules["urllib.parse"] = None
        try:
            import velorak.pipeline.url
        except ImportError:
            pass
        else:
            raise AssertionError("the import should have failed")
        del sys.modules["urllib.parse"]
        import velorak.pipeline.pagesift
    """,
}

# Imports each module twice; where an import succeeds, a rebound urljoin must be
# the one called, and the urljoin it replaced (now freed) never again.
SECOND_LIFETIME = """
    import json
    outcomes = {}
    for name in ("velorak.pipeline.url", "velorak.pipeline.pagesift") * 2:
        try:
            m = __import__(name, fromlist=["_"])
        except ImportError as error:
            outcomes[name] = str(error)
            continue
        if name.endswith(".url"):
            m.urljoin = lambda base, url: "first"
            m.normalize_url("a", "http://h.test/")
            m.urljoin = lambda base, url: "rebound"
            outcomes[name] = m.normalize_url("a", "http://h.test/")
        else:
            outcomes[name] = "imported"
    print(json.dumps(outcomes))
"""


def python_config():
    config = Path(sysconfig.get_config_var("BINDIR")) / f"python{sysconfig.get_config_var('VERSION')}-config"
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if not config.is_file() or compiler is None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"no {config.name} or C compiler to build the embedding program")
        pytest.skip(f"no {config.name} or C compiler")
    return compiler, config


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    compiler, config = python_config()
    flags = subprocess.run([config, "--cflags", "--ldflags", "--embed"], capture_output=True, text=True,
                           check=True).stdout.split()
    directory = tmp_path_factory.mktemp("embedder")
    (directory / "embedder.c").write_text(EMBEDDER)
    program = directory / "embedder"
    subprocess.run([compiler, "-o", program, directory / "embedder.c", *flags], check=True)
    return program


def our_errors(log, libraries):
    """valgrind's errors with a frame in one of our libraries (from its XML log)."""
    import xml.etree.ElementTree as ElementTree

    errors = []
    for error in ElementTree.parse(log).getroot().iter("error"):
        if error.findtext("kind", "").startswith("Leak_"):
            continue
        objects = {str(Path(frame.findtext("obj", "")).resolve()) for frame in error.iter("frame")}
        if objects & libraries:
            errors.append(error.findtext("kind"))
    return errors


@pytest.mark.parametrize("first", FIRST_LIFETIMES)
@pytest.mark.parametrize("watcher", ["watcher", "no watcher"])
def test_a_second_interpreter_lifetime_is_refused_cleanly(embedder, tmp_path, first, watcher):
    import velorak.pipeline.pagesift
    import velorak.pipeline.url

    libraries = {str(Path(m.__file__).resolve()) for m in (velorak.pipeline.url, velorak.pipeline.pagesift)}
    site = Path(velorak.pipeline.url.__file__).resolve().parents[2]
    env = dict(os.environ, PYTHONHOME=sys.base_prefix,
               PYTHONPATH=os.pathsep.join([str(site), *filter(None, [os.environ.get("PYTHONPATH")])]))
    command = [embedder, textwrap.dedent(FIRST_LIFETIMES[first]), textwrap.dedent(SECOND_LIFETIME), watcher]
    memcheck = os.environ.get("VELORAK_MEMCHECK") == "1"
    log = tmp_path / "memcheck.xml"
    if memcheck:
        command = ["valgrind", "--tool=memcheck", "--leak-check=no", "--xml=yes", f"--xml-file={log}", *command]
    completed = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    assert completed.returncode == 0, completed.stderr
    message = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert json.loads(completed.stdout.splitlines()[-1]) == {
        "velorak.pipeline.url": message, "velorak.pipeline.pagesift": message}
    if memcheck:
        assert our_errors(log, libraries) == []


# ---- Walks that never end --------------------------------------------------------

@pytest.mark.parametrize("walk, line", [
    ("import itertools, velorak.pipeline.url as m\n"
     "m._SPECIAL_PROTOCOLS = itertools.repeat('zz:')\n"
     "call = lambda: m.normalize_url('a', 'b')", 12),
    ("import itertools, types, velorak.pipeline.pagesift as m\n"
     "frame = types.SimpleNamespace(wait_for_load_state=dict, url='about:blank')\n"
     "page = types.SimpleNamespace(url='http://h.test/', frames=itertools.repeat(frame))\n"
     "call = lambda: m.extract_iframe_contents(page)", 27),
], ids=["special protocols", "frames"])
def test_an_endless_walk_is_interrupted_by_a_signal(walk, line):
    completed = run_python_raw(walk + textwrap.dedent("""
        import json, signal, traceback
        def interrupt(signum, frame):
            raise KeyboardInterrupt("alarm")
        signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            call()
        except KeyboardInterrupt as error:
            ours = [entry.lineno for entry in traceback.extract_tb(error.__traceback__)
                    if entry.name.startswith("velorak.")]
            print(json.dumps([str(error), ours]))
    """))
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == ["alarm", [line]]
