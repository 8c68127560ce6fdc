"""For the async page functions: awaitables whose iterators record what happens to
them, the module's Python (from the header of its C++ source) as a plain module,
and drivers that run a coroutine and describe what it yields, returns or raises.

Everything a run records is described in plain strings, so that a run of the
compiled module and a run of the Python one can be compared as they are.
"""

import asyncio
import copy
import gc
import re
import types
import warnings
from pathlib import Path

from support.fakes import Call, CallLog, Raises

SOURCE_CPP = Path(__file__).resolve().parents[2] / "src" / "velorak" / "pipeline" / "pagesift_async.cpp"


def python_source(source=SOURCE_CPP):
    """The module as Python, from the numbered lines at the top of its C++ source."""
    lines = {}
    for text in Path(source).read_text(encoding="utf-8").splitlines():
        match = re.fullmatch(r"//\s*(\d+)(?:  (.*))?", text)
        if match:
            lines[int(match[1])] = match[2] or ""
        elif lines:
            break
    assert sorted(lines) == list(range(1, len(lines) + 1)), "numbered lines out of order"
    return "\n".join(lines[n] for n in sorted(lines)) + "\n"


def python_module(source=SOURCE_CPP, **namespace):
    """A fresh module made of that Python, as a host would import it, named after the
    source (`<name>_python`, from `<name>_python.py`); `namespace` is bound first."""
    name = f"{Path(source).stem}_python"
    module = types.ModuleType(name)
    vars(module).update(namespace)
    exec(compile(python_source(source), f"{name}.py", "exec"), vars(module))
    return module


class Pausing:
    """An awaitable that pauses `pauses` times (each a bare yield to whoever drives
    the await), then ends with `result` (a value, or `Raises`). Its iterator records
    every send, throw and close. A throw raises what is thrown unless `on_throw` says
    otherwise (`Raises` to raise that, "pause" to pause once more, anything else to
    end the await with it); a close returns None unless `on_close` is a `Raises`."""

    def __init__(self, log, label, result=None, pauses=1, on_throw=None, on_close=None):
        self.log, self.label, self.result, self.pauses = log, label, result, pauses
        self.on_throw, self.on_close = on_throw, on_close
        self.paused = 0

    def __repr__(self):
        return f"<Pausing {self.label}>"

    def __await__(self):
        self.log.append(Call(self, "__await__", (), {}))
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def _pause(self):
        # A bare yield, as asyncio's own sleep(0) makes: an event loop takes it too.
        self.paused += 1

    def send(self, value):
        self.log.append(Call(self, "send", (value,), {}))
        if self.paused < self.pauses:
            return self._pause()
        if isinstance(self.result, Raises):
            raise self.result.make()
        raise StopIteration(self.result)

    def throw(self, *args):
        self.log.append(Call(self, "throw", args, {}))
        if self.on_throw is None:
            raise args[0] if len(args) == 1 or isinstance(args[0], BaseException) else args[0](args[1])
        if isinstance(self.on_throw, Raises):
            raise self.on_throw.make()
        if self.on_throw == "pause":
            return self._pause()
        raise StopIteration(self.on_throw)

    def close(self):
        self.log.append(Call(self, "close", (), {}))
        if isinstance(self.on_close, Raises):
            raise self.on_close.make()


def awaiting(log, label, result=None, **options):
    """A member that gives a fresh Pausing at every call."""
    from support.fakes import Effect

    return Effect(lambda *args, **kwargs: Pausing(log, label, result, **options))


def describe(value):
    """A run-independent description of what a fake saw or a driver got."""
    if isinstance(value, BaseException):
        return re.sub(r" at 0x[0-9a-f]+", "", f"{type(value).__name__}{value.args!r}")
    if isinstance(value, type):
        return value.__name__
    if asyncio.iscoroutine(value):
        return f"coroutine {value.__qualname__}"
    if isinstance(value, tuple):
        return "(" + ", ".join(describe(v) for v in value) + ")"
    if isinstance(value, list):
        return "[" + ", ".join(describe(v) for v in value) + "]"
    return re.sub(r" at 0x[0-9a-f]+", "", repr(value))


def described_log(log):
    """Each use: who, which member, the arguments and the exception being handled."""
    return [
        (call.step, describe(call.args), describe(sorted(call.kwargs.items())), describe(call.exc_info[1]))
        for call in log
    ]


def described_error(error):
    context, cause = error.__context__, error.__cause__
    return ("raise", type(error).__name__, str(error),
            None if context is None else describe(context), None if cause is None else describe(cause))


def fresh(thrown):
    """A copy of an exception instance, so that no run sees the traceback, context or
    frames another run left on it; anything else as it is."""
    return copy.copy(thrown) if isinstance(thrown, BaseException) else thrown


def drive(coroutine, actions=None):
    """Steps `coroutine` by hand with send(None). At the pause numbered k (from 0),
    `actions[k]` is done instead: ("send", value), ("throw", exception...) or
    ("close",); a thrown instance is a fresh copy each time. Returns the events: what
    it yielded, then how it ended."""
    actions = actions or {}
    events, pause, action = [], 0, ("send", None)
    while True:
        try:
            if action[0] == "close":
                events.append(("closed", describe(coroutine.close())))
                return events
            if action[0] == "send":
                yielded = coroutine.send(action[1])
            else:
                yielded = coroutine.throw(*map(fresh, action[1:]))
        except StopIteration as stop:
            events.append(("return", describe(stop.value)))
            return events
        except BaseException as error:
            events.append(described_error(error))
            return events
        events.append(("yield", describe(yielded)))
        action = actions.get(pause, ("send", None))
        pause += 1


def run_in_loop(make_coroutine, cancel_after=None):
    """Runs the coroutine as a task of a fresh event loop; with `cancel_after=k`,
    cancels the task after k turns of the loop. Returns how it ended."""

    async def main():
        task = asyncio.ensure_future(make_coroutine())
        if cancel_after is not None:
            for _ in range(cancel_after):
                await asyncio.sleep(0)
            task.cancel()
        try:
            return ("return", describe(await task))
        except BaseException as error:
            return described_error(error)

    assert asyncio._get_running_loop() is None, "an event loop runs in this thread already"
    try:
        return asyncio.run(main())
    except BaseException as error:  # what leaves the loop itself (KeyboardInterrupt, SystemExit)
        return ("loop",) + described_error(error)[1:]


def both(compiled, python, build, run, prepare=None):
    """`run(function module, page)` on a fresh `build(log)` for each module; returns
    the two (outcome, described log) pairs. The outcome ends with the warnings the
    run gave, the collection of its garbage included ("never awaited")."""
    results = []
    for module in (compiled, python):
        log = CallLog()
        if prepare is not None:
            prepare(module, log)
        gc.collect()  # what earlier runs left
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            outcome = run(module, build(log))
            described = described_log(log)
            log.clear()  # the log holds what the run handed out (coroutines given to create_task)
            gc.collect()
        said = [f"{w.category.__name__}: {w.message}" for w in caught]
        results.append(((outcome, said), described))
    return results


