"""velorak.pipeline.snapshot_async against its own Python, run as a plain module, on the
fake Chromium pages of test_snapshot.py with the members Playwright's async API awaits
made coroutines: the same results, exceptions and calls in the same order. The pure
helpers both take from velorak.pipeline.snapshot, whose own test covers them."""

import asyncio
import weakref
from pathlib import Path

import pytest

from support.async_fakes import python_module
from support.namespaces import restored
from support.fakes import CallLog, Effect, _answer
from support.snapshot_fakes import Clock, Session, Site, described_log, outcome, prepare
from test_snapshot import PAGES

import velorak.pipeline.snapshot as snapshot_module
import velorak.pipeline.snapshot_async as compiled

SOURCE_CPP = Path(__file__).resolve().parents[1] / "src" / "velorak" / "pipeline" / "snapshot_async.cpp"

pytestmark = pytest.mark.usefixtures("without_running_loop")


async def ready(result, *args):
    """What an awaited member gives: its sync counterpart's `result` for `args`, once
    awaited, and raised there."""
    return _answer(result, args, {})


class AsyncSession(Session):
    async def send(self, method, params=None, *, timeout=None):
        return Session.send(self, method, params, timeout=timeout)


class AsyncSite(Site):
    """The site with the members the async API awaits made coroutines."""

    def build(self):
        page = super().build()
        for fake in [spec.fake for spec in self.specs] + [page]:
            awaited = {name: fake.results[name] for name in ("evaluate", "content")}
            fake.configure(**{name: Effect(lambda *args, result=result: ready(result, *args))
                              for name, result in awaited.items()})
        context = page.results.get("context")
        if self.context_result is None:
            opening = context.results["new_cdp_session"]
            context.configure(new_cdp_session=Effect(lambda target: ready(opening, target)))
        return page

    def open_session(self, target):
        session = super().open_session(target)
        if type(session) is Session:
            session.__class__ = AsyncSession
        return session


def run_both(build, steps):
    with restored(compiled), restored(snapshot_module):
        return _run_both(build, steps)


def _run_both(build, steps):
    assert asyncio._get_running_loop() is None
    results = []
    for module in (compiled, python_module(SOURCE_CPP, __file__=compiled.__file__)):
        log = CallLog()
        clock = Clock(log)
        prepare(module, log, clock)
        # The helpers from snapshot read the clock there.
        snapshot_module.monotonic, snapshot_module._load_script = clock, module._load_script
        site = AsyncSite(log, clock)
        build(site)
        page = site.build()
        outcomes = []
        for step in steps:
            if callable(step):
                step(site, module)
            else:
                outcomes.append(outcome(lambda: asyncio.run(module.snapshot(page, **step))))
        results.append((outcomes, described_log(log)))
    return results


# The steps of some cases are written for the sync module (they rebind its globals).
SYNC_ONLY = set()


@pytest.mark.parametrize("build, steps", [PAGES[name] for name in PAGES if name not in SYNC_ONLY],
                         ids=[name for name in PAGES if name not in SYNC_ONLY])
def test_on_fake_pages(build, steps):
    (compiled_outcomes, compiled_log), (python_outcomes, python_log) = run_both(build, steps)
    assert compiled_outcomes == python_outcomes
    assert compiled_log == python_log
