"""Outcomes, reference counts and allocation checks, plus small page and frame objects
whose every member can be made hostile."""

import contextlib
import gc
import itertools
import logging
import sys
import weakref
from urllib.parse import urlsplit


def outcome(fn, args=(), kwargs=None):
    """What `fn(*args, **kwargs)` gives: ("return", value) or ("raise", type, message,
    context type).

    The keyword dict reaches `fn` as it is: its keys are not hashed again. The exception
    itself is dropped here, so that its traceback (whose frames refer to the arguments)
    does not keep anything alive past the call.
    """
    try:
        return ("return", fn(*args, **(kwargs or {})))
    except BaseException as exc:  # KeyboardInterrupt and SystemExit are outcomes too
        context = exc.__context__
        return ("raise", type(exc), str(exc), None if context is None else type(context))


def raises(exc_type, message="", context=None):
    """The outcome of a call that raises `exc_type(message)`."""
    return ("raise", exc_type, message, context)


def returns(value):
    return ("return", value)


@contextlib.contextmanager
def refcounts_kept(*objects):
    """Asserts that the block leaves the reference count of each object as it found it.

    urlsplit's cache keeps the URLs it has seen; it is emptied on both sides.
    """
    urlsplit.cache_clear()
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    yield
    urlsplit.cache_clear()
    gc.collect()
    after = [sys.getrefcount(o) for o in objects]
    assert after == before, f"reference counts changed: {before} -> {after}"


def allocated_blocks_growth(action, rounds, noise, warmup=500):
    """How many more memory blocks the interpreter holds after `rounds` more runs of
    `action` than after `warmup` runs (which fill caches and free lists; a decode error
    raised from pathlib's read_text grows the interpreter's own by up to about 200 blocks
    over its first few thousand runs, under 3.12 and 3.13 alike, and then by none).

    A growth above `noise` is measured up to four more times and the least is taken: the
    interpreter's own allocations come and go, a leak is there every time. With
    PYTHONMALLOC=malloc (sanitizer and valgrind runs) the interpreter counts no blocks:
    a few runs then serve the reference counts, the one thing left to check.
    """
    if sys.getallocatedblocks() == 0:
        rounds = warmup = 3
    for _ in range(warmup):
        action()

    def growth():
        gc.collect()
        start = sys.getallocatedblocks()
        for _ in range(rounds):
            action()
        gc.collect()
        return sys.getallocatedblocks() - start

    least = growth()
    for _ in range(4):
        if least <= noise:
            break
        least = min(least, growth())
    return least


def raising(exc_type, *args):
    """A callable that raises a new `exc_type(*args)` at each call, whatever it is given.

    A new instance each time: one instance raised again and again would collect
    tracebacks whose frames keep the objects under test alive.
    """

    def raise_it(*_args, **_kwargs):
        raise exc_type(*args)

    return raise_it


def quiet_logger():
    """A logger that takes debug records and drops them, attached to no other logger."""
    logger = logging.Logger("velorak.reliability.quiet", logging.DEBUG)
    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    return logger


class Truthless:
    """An object whose truth value cannot be determined."""

    def __bool__(self):
        raise ZeroDivisionError("no truth value")


class Frame:
    """A frame: `url`, `wait_for_load_state(timeout=...)` and `content()`."""

    def __init__(self, url="http://child.test/", html="<p>child</p>"):
        # Through __dict__: a subclass may make `url` a property.
        self.__dict__["url"] = url
        self.html = html

    def wait_for_load_state(self, **kwargs):
        return None

    def content(self):
        return self.html


class Page:
    """A page: `url`, `frames`, `evaluate(script)` and `content()`."""

    def __init__(self, url="http://page.test/", frames=(), html="<html>page</html>",
                 evaluated="<html>evaluated</html>"):
        self.__dict__["url"] = url
        self.__dict__["frames"] = list(frames)
        self.html = html
        self.evaluated = evaluated

    def evaluate(self, script):
        return self.evaluated

    def content(self):
        return self.html


def text(value, **members):
    """An instance of a new str subclass with `members`."""
    return type("Text", (str,), members)(value)


def name_like(value, **members):
    """A keyword name: a str subclass instance, hashable like the str it equals."""
    return text(value, __hash__=str.__hash__, **members)


def keeping_self(value, **members):
    """A str subclass instance that survives strip(), so its overrides stay in play."""
    return text(value, strip=lambda self: self, **members)


def watched_objects(args, kwargs):
    """What a call must leave as it found: the arguments, the keyword names and, for a
    page, its frame list and frames."""
    objects = [*args, *kwargs, *kwargs.values()]
    for arg in args:
        frames = object.__getattribute__(arg, "__dict__").get("frames") if isinstance(arg, Page) else None
        if isinstance(frames, list):
            objects += [frames, *frames]
    return objects


def stub(**members):
    """An instance of a new class that has `members` as class attributes."""
    return type("Stub", (), members)()


def hostile(base, *args, **members):
    """A `base(*args)` turned into an instance of a new subclass of `base` that has
    `members` as class attributes (methods, properties): made first, so that members
    which refuse attribute access do not get in the way of `base.__init__`."""
    made = base(*args)
    made.__class__ = type("Hostile" + base.__name__, (base,), members)
    return made


def script_dir(read_text):
    """A stand-in for _JS_DIR whose script file's read_text is `read_text(encoding=...)`."""
    script_file = stub(read_text=lambda self, **kwargs: read_text(**kwargs))
    return stub(__truediv__=lambda self, name: script_file)


def cache_dropping_script_dir(module):
    """A stand-in for _JS_DIR whose read binds a value to `module._dom_html_script`
    that deletes that global once the read's text replaces it."""

    class Dropping:
        def __del__(self):
            vars(module).pop("_dom_html_script", None)

    def read_text(encoding):
        module._dom_html_script = Dropping()
        return "script"

    return script_dir(read_text)


_frame_ids = itertools.count()


class SnapFrame:
    """A frame for snapshot: `url`, `name`, `parent_frame`, `is_detached()` and, for the
    page's world, `evaluate(script)` and `content()`. In its parent's process unless
    `remote` (and then with a session to be had unless `sessionless`); its document's
    links are `rows`, as the snapshot script writes them; the frame tree names it
    `tree_name` (its name unless given). A session of its own answers as `answers`
    says (see SnapSession)."""

    def __init__(self, url, parent=None, name="", remote=False, rows="", html="<html>frame</html>",
                 sessionless=False, tree_name=None, answers=None):
        self.__dict__["url"] = url
        self.name, self.parent_frame, self.remote, self.sessionless = name, parent, remote, sessionless
        self.answers = answers or {}
        self.tree_name = name if tree_name is None else tree_name
        self.id = f"frame-{next(_frame_ids)}"
        self.rows, self.html, self.children = rows, html, []
        if parent is not None:
            parent.children.append(self)

    def read(self):
        return [self.url, self.html, "http://page.test", self.rows]

    def is_detached(self):
        return False

    def evaluate(self, script):
        return self.read()

    def content(self):
        return self.html


class SnapSession:
    """A CDP session of a page or an out-of-process frame: answers Page.getFrameTree with
    the frames of its process, and reads them in an isolated world whose context id is
    the frame's id. `answers` replaces a command's answer: an exception class is raised,
    anything else given. It holds its frames weakly: snapshot keeps sessions in a
    WeakKeyDictionary by frame, whose entry a session holding its frame would keep
    alive for good."""

    def __init__(self, root, answers):
        self.frames, self.answers = weakref.WeakValueDictionary(), answers
        self.tree = self.node(root)

    def node(self, frame):
        self.frames[frame.id] = frame
        node = {"frame": {"id": frame.id, "url": frame.url, "name": frame.tree_name}}
        children = [self.node(child) for child in frame.children if not child.remote]
        if children:
            node["childFrames"] = children
        return node

    def send(self, method, params=None, *, timeout=None):
        if method in self.answers:
            answer = self.answers[method]
            if isinstance(answer, type) and issubclass(answer, BaseException):
                raise answer("from the session")
            return answer
        if method == "Page.getFrameTree":
            return {"frameTree": self.tree}
        if method == "Page.createIsolatedWorld":
            return {"executionContextId": params["frameId"]}
        return {"result": {"value": self.frames[params["contextId"]].read()}}


class SnapContext:
    def __init__(self, page):
        self.page = page

    def new_cdp_session(self, target):
        if target is not self.page and (not target.remote or target.sessionless):
            raise RuntimeError("This frame does not have a separate CDP session")
        root = self.page.main if target is self.page else target
        return SnapSession(root, root.answers)


class SnapPage:
    """A page for snapshot: `url`, `frames` (its main frame first), `context` (unless not
    `cdp`), and for the page's world `evaluate(script)` and `content()`. Its sessions
    answer as `answers` says (see SnapSession)."""

    def __init__(self, url="http://page.test/", rows="", frames=(), cdp=True, answers=None):
        self.__dict__["url"] = url
        self.main = SnapFrame(url, rows=rows, html="<html>page</html>", answers=answers)
        self.__dict__["frames"] = [self.main, *frames]
        for frame in frames:
            if frame.parent_frame is None:
                frame.parent_frame = self.main
                self.main.children.append(frame)
        if cdp:
            self.context = SnapContext(self)

    def evaluate(self, script):
        return self.main.read()

    def content(self):
        return self.main.html
