"""Fake Chromium pages for velorak.pipeline.snapshot, and the module's Python as a plain
module, to run the two side by side.

A `Site` lists a page's frames and which of them run in a process of their own. It builds
the page, frame, context and CDP-session objects the module reads, each of which records
every use in one log, and its sessions answer Page.getFrameTree, Page.createIsolatedWorld
and Runtime.evaluate from the frames' documents, as Chromium does. Time is a `Clock`,
bound as the module's `monotonic`: it moves only when a command takes time.
"""

import copy
import math
import weakref
from pathlib import Path
from urllib.parse import urlsplit

from support.async_fakes import describe, python_module
from support.fakes import Call, CallLog, Effect, Fake, Raises, _answer, _Attribute, _Method

SOURCE_CPP = Path(__file__).resolve().parents[2] / "src" / "velorak" / "pipeline" / "snapshot.cpp"
SOURCE = "src/velorak/pipeline/snapshot"
TWIN_SOURCE = "snapshot_python.py"
PAGE_URL = "https://a.test/page"
SCRIPT = "SCRIPT"  # what the tests' own _load_script gives
KEEP_OPEN = '(globalThis["velorak.pipeline.snapshot"] = () => '  # the script, kept in the world
RERUN = 'globalThis["velorak.pipeline.snapshot"]?.()'  # and run again from there
TAGS = ("a", "area", "link", "iframe", "frame", "form", "meta")


def snapshot_twin():
    """The module's Python as a fresh plain module, finding the installed scripts."""
    import velorak.pipeline.snapshot as compiled

    return python_module(SOURCE_CPP, __file__=compiled.__file__)


class Error(Exception):
    """Playwright's Error."""


class TimeoutError(Error):  # noqa: A001 - Playwright's name, not the builtin
    """Playwright's TimeoutError, which is no builtin TimeoutError."""


def row(tag, url, rel=(), text="", nofollow=False, shadow=False):
    """One link as the snapshot script writes it."""
    code = 97 + TAGS.index(tag) * 4 + (2 if nofollow else 0) + (1 if shadow else 0)
    return f"{chr(code)}{url} {chr(9).join(rel)} {text}\n"


def document(url, html=None, rows="", prefix=None):
    """What the snapshot script gives for a document: [URL, HTML, prefix, rows]."""
    if prefix is None:
        parts = urlsplit(url)
        prefix = f"{parts.scheme}://{parts.netloc}" if parts.scheme in ("http", "https") else ""
    return [url, f"<html>{url}</html>" if html is None else html, prefix, rows]


class Clock:
    """The module's `monotonic`: each reading is recorded."""

    label = "clock"

    def __init__(self, log, now=1000.0):
        self.log, self.now = log, now

    def __call__(self):
        self.log.append(Call(self, "monotonic", (), {}))
        return self.now


class Page(Fake):
    url = _Attribute()
    frames = _Attribute()
    context = _Attribute()
    evaluate = _Method()
    content = _Method()


class Frame(Fake):
    url = _Attribute()
    name = _Attribute()
    parent_frame = _Attribute()
    is_detached = _Method()
    evaluate = _Method()
    content = _Method()


class Context(Fake):
    new_cdp_session = _Method()


class Session:
    """A CDP session of one target: its sends are recorded with a copy of their
    parameters (the module reuses the dict), and answered by the site."""

    def __init__(self, site, root, number):
        self.site, self.root, self.label = site, root, f"session {root.label}#{number}"
        self.broken = None  # an exception class: every send raises it from now on

    def send(self, method, params=None, *, timeout=None):
        self.site.log.append(Call(self, "send", (method, copy.deepcopy(params)), {"timeout": timeout}))
        return self.site.answer(self, method, params, timeout)

    def __repr__(self):
        return f"<Session {self.label}>"


class Spec:
    """One frame of the site: its URLs, name, process and document."""

    def __init__(self, site, label, url, parent, name, remote, doc, tree_name, unreachable):
        self.site, self.label, self.url, self.parent, self.name = site, label, url, parent, name
        self.remote, self.tree_name, self.unreachable = remote, tree_name, unreachable
        self.doc = document(url) if doc is None else doc
        self.id = f"ID-{label}"
        self.detached = False
        self.answers = {}  # method -> a result for commands on this frame (value, Raises, Effect)
        self.delays = {}  # method -> seconds the command takes (math.inf: it never answers)
        self.early = 0.0  # how long before its time limit a command that takes longer fails
        self.children = []
        self.page_world = {}  # member -> result, for reads in the page's world
        self.fake_members = {}  # member -> result, replacing what the frame object gives
        self.fake = None


class Site:
    """A page and its frames. `frame()` adds a frame; `build()` makes the page object."""

    def __init__(self, log, clock, url=PAGE_URL, doc=None):
        self.log, self.clock = log, clock
        self.specs = []
        self.main = self.frame("main", url, None, doc=doc)
        self.contexts = {}  # execution context id -> spec
        self.kept = set()  # the contexts whose global keeps the snapshot script
        self.sessions = {}  # label -> the sessions opened for it, in order
        self.context_result = None  # what page.context gives, when not the site's context
        self.session_result = {}  # label -> what new_cdp_session gives for it (Raises...)

    def frame(self, label, url, parent="main", *, name="", remote=False, doc=None, tree_name=None,
              unreachable=False):
        parent_spec = None if parent is None else next(s for s in self.specs if s.label == parent)
        spec = Spec(self, label, url, parent_spec, name, remote, doc, name if tree_name is None else tree_name,
                    unreachable)
        if parent_spec is not None:
            parent_spec.children.append(spec)
        self.specs.append(spec)
        return spec

    def __getitem__(self, label):
        return next(s for s in self.specs if s.label == label)

    # ---- the objects the module reads

    def build(self):
        log = self.log
        for spec in self.specs:
            spec.fake = Frame(log, spec.label, url=spec.url, name=spec.name,
                              is_detached=Effect(lambda spec=spec: spec.detached),
                              evaluate=spec.page_world.get("evaluate", Effect(lambda script, spec=spec: list(spec.doc))),
                              content=spec.page_world.get("content", f"<content {spec.label}>"))
        for spec in self.specs:
            spec.fake.configure(parent_frame=None if spec.parent is None else spec.parent.fake)
            spec.fake.configure(**spec.fake_members)
        main = self.main
        context = Context(log, "context", new_cdp_session=Effect(self.open_session))
        self.page = Page(
            log, "page", url=main.url, frames=Effect(lambda: [s.fake for s in self.specs if not s.detached]),
            context=context if self.context_result is None else self.context_result,
            evaluate=main.page_world.get("evaluate", Effect(lambda script: list(main.doc))),
            content=main.page_world.get("content", "<content main>"))
        return self.page

    def open_session(self, target):
        spec = self.main if target is self.page else next((s for s in self.specs if s.fake is target), None)
        label = "page" if spec is self.main else getattr(spec, "label", repr(target))
        if label in self.session_result:
            return _answer(self.session_result[label], (target,), {})
        if spec is None or not (spec is self.main or spec.remote):
            raise Error("This frame does not have a separate CDP session, it is a part of the parent frame's session")
        opened = self.sessions.setdefault(label, [])
        opened.append(Session(self, spec, len(opened) + 1))
        return opened[-1]

    # ---- what Chromium answers

    def process_of(self, root):
        """The frames a session of `root` sees: root and its descendants in its process."""
        found = [root]
        for child in root.children:
            if not child.remote and not child.detached:
                found += self.process_of(child)
        return found

    def tree(self, spec):
        url, _, fragment = spec.url.partition("#")
        frame = {"id": spec.id, "url": url}
        if fragment:
            frame["urlFragment"] = "#" + fragment
        if spec.tree_name:
            frame["name"] = spec.tree_name
        if spec.unreachable:
            frame["unreachableUrl"] = spec.url
        node = {"frame": frame}
        children = [self.tree(c) for c in spec.children if not c.remote and not c.detached]
        if children:
            node["childFrames"] = children
        return node

    def answer(self, session, method, params, timeout):
        if session.broken is not None:
            raise session.broken("Target page, context or browser has been closed")
        if method == "Page.getFrameTree":
            spec = session.root
        elif method == "Page.createIsolatedWorld":
            spec = next((s for s in self.process_of(session.root) if s.id == params["frameId"]), None)
            if spec is None:
                raise Error("Protocol error (Page.createIsolatedWorld): No frame for given id found")
        elif method == "Runtime.evaluate":
            spec = self.contexts.get(params["contextId"])
            if spec is None or spec.detached:
                raise Error("Protocol error (Runtime.evaluate): Cannot find context with specified id")
        else:
            raise Error(f"Protocol error: '{method}' wasn't found")
        delay = spec.delays.get(method, 0.0)
        if timeout is not None and delay * 1000 >= timeout:
            # The driver's timer can fire before the caller's clock reaches the limit.
            self.clock.now += timeout / 1000 - spec.early
            raise TimeoutError(f"CDPSession.send: Timeout {timeout}ms exceeded.")
        self.clock.now += delay
        if method in spec.answers:
            return _answer(spec.answers[method], (method, params), {})
        if method == "Page.getFrameTree":
            return {"frameTree": self.tree(spec)}
        if method == "Page.createIsolatedWorld":
            # one world per document, as Chromium makes it
            world = getattr(spec, "world", None)
            if world is None or world[1] is not spec.doc:
                world = spec.world = (len(self.contexts) + 1, spec.doc)
                self.contexts[world[0]] = spec
            return {"executionContextId": world[0], "frameId": spec.id}
        expression = params["expression"]
        if expression == RERUN:
            if params["contextId"] not in self.kept:
                return {"result": {"type": "undefined"}}
            expression = SCRIPT
        elif expression.startswith(KEEP_OPEN) and expression.endswith(")()"):
            self.kept.add(params["contextId"])
            expression = expression[len(KEEP_OPEN):-3]
        if expression == SCRIPT or expression.startswith("(("):  # the snapshot script
            return {"result": {"type": "object", "value": copy.deepcopy(spec.doc)}}
        return {"result": {"type": "string", "value": f"<serialized {spec.label}>"}}


NEVER = math.inf


# ---- running both modules ------------------------------------------------------------


def entries(error):
    """(function, line) of the module's traceback entries, for either module."""
    found, tb = [], error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename in (SOURCE, TWIN_SOURCE, SOURCE + "_async", "snapshot_async_python.py"):
            found.append((code.co_name.rsplit(".", 1)[-1], tb.tb_lineno))
        tb = tb.tb_next
    return found


def described(value):
    """`describe`, with the type and fields of named tuples (the result types)."""
    if isinstance(value, tuple) and hasattr(type(value), "_fields"):
        fields = ", ".join(f"{name}={described(item)}" for name, item in zip(type(value)._fields, value))
        return f"{type(value).__name__}({fields})"
    if isinstance(value, (tuple, list)):
        inner = ", ".join(described(item) for item in value)
        return f"({inner})" if isinstance(value, tuple) else f"[{inner}]"
    return describe(value)


def outcome(call):
    """What a call gives, described: its result, or its exception with the exception's
    context and cause and the module's traceback entries."""
    try:
        return ("return", described(call()))
    except BaseException as error:  # noqa: BLE001 - interrupts are outcomes here
        context, cause = error.__context__, error.__cause__
        return ("raise", type(error).__name__, str(error), None if context is None else described(context),
                None if cause is None else described(cause), entries(error))


def described_log(log):
    return [(call.step, described(call.args), described(sorted(call.kwargs.items())), described(call.exc_info[1]))
            for call in log]


def prepare(module, log, clock):
    """The module's globals a run replaces: its clock, its kept sessions and their sweep's
    mark, and a script loader that gives SCRIPT and records each call."""
    owner = type("Loader", (), {"label": "loader"})()
    module.monotonic = clock
    module._sessions = weakref.WeakKeyDictionary()
    module._kept = weakref.WeakKeyDictionary()
    module._swept = [0]
    module._load_script = lambda: log.append(Call(owner, "_load_script", (), {})) or SCRIPT


def run_both(modules, build, steps=({},), rebind=None, raw=False):
    """For each module: a fresh log, clock and site made by `build(site)`, then the
    steps (keyword arguments for a snapshot call, or a function of the site and the
    module to run between calls). Returns, per module, the outcomes and the log,
    described (or as it is, with `raw`)."""
    results = []
    for module in modules:
        log = CallLog()
        clock = Clock(log)
        prepare(module, log, clock)
        site = Site(log, clock)
        build(site)
        page = site.build()
        if rebind is not None:
            rebind(module, site)
        outcomes = []
        for step in steps:
            if callable(step):
                step(site, module)
            else:
                outcomes.append(outcome(lambda: module.snapshot(page, **step)))
        if raw:
            results.append((outcomes, log))
            continue
        results.append((outcomes, described_log(log)))
        log.clear()
    return results


__all__ = ["CallLog", "Effect", "Raises", "NEVER"]
