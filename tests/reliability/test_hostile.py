"""Hostile arguments, globals changed under a running call, re-entrant calls and
interrupts: every call ends with the expected result or exception, and leaves the
reference counts of the objects it was given as it found them."""

import gc
import sys

import pytest

from reliability.harness import (
    Frame,
    Page,
    SnapFrame,
    SnapPage,
    Truthless,
    cache_dropping_script_dir,
    hostile,
    keeping_self,
    name_like,
    outcome,
    raises,
    raising,
    refcounts_kept,
    returns,
    script_dir,
    stub,
    text,
    watched_objects,
)


def comparable(result):
    """An outcome with str subclass instances (of classes made per run) as plain text."""
    if result[0] == "return" and isinstance(result[1], str) and type(result[1]) is not str:
        return ("return", type(result[1]).__name__, str.__str__(result[1]))
    return result


def check(fn, args, kwargs, expected):
    with refcounts_kept(*watched_objects(args, kwargs)):
        got = outcome(fn, args, kwargs)
        assert comparable(got) == comparable(expected)
        del got


# ---- normalize_url, against the pure-Python version ------------------------------
#
# Each case builds its arguments for one module (the compiled one or the pure-Python
# one), so that callbacks change the globals of the module under test.

URL_CASES = []


def url_case(build):
    URL_CASES.append(pytest.param(build, id=build.__name__))
    return build


@url_case
def truth_test_raises(m):
    return Truthless(), "http://r.test/"


@url_case
def truth_test_returns_int(m):
    return stub(__bool__=lambda self: 1), "http://r.test/"


@url_case
def false_url_leaves_reference_alone(m):
    return stub(__bool__=lambda self: False), Truthless()


@url_case
def strip_raises(m):
    return text(" /a ", strip=raising(RuntimeError, "no strip")), "http://r.test/"


@url_case
def strip_returns_int(m):
    return text(" /a ", strip=lambda self: 5), "http://r.test/"


@url_case
def stripped_url_refuses_membership(m):
    stripped = stub(__contains__=raising(LookupError, "no membership"))
    return text("x", strip=lambda self: stripped), "http://r.test/"


@url_case
def startswith_result_has_no_truth(m):
    return keeping_self("a/b", startswith=lambda self, prefix: Truthless()), "http://r.test/"


@url_case
def startswith_truthy_list(m):
    return keeping_self("a/b", startswith=lambda self, prefix: [prefix]), "http://r.test/"


@url_case
def startswith_fails_for_double_slash(m):
    def startswith(self, prefix):
        if prefix == "//":
            raise ValueError("no //")
        return str.startswith(self, prefix)

    return keeping_self("a/b", startswith=startswith), "http://r.test/"


@url_case
def startswith_fails_for_slash(m):
    def startswith(self, prefix):
        return Truthless() if prefix == "/" else str.startswith(self, prefix)

    return keeping_self("a/b", startswith=startswith), "http://r.test/"


@url_case
def reference_none(m):
    return "/a", None


@url_case
def reference_strip_returns_int(m):
    return "//h.test/p", text("http://r.test/", strip=lambda self: 5)


@url_case
def reference_strip_raises(m):
    return "/a", text("http://r.test/", strip=raising(KeyError, "reference"))


@url_case
def unhashable_url_reaches_urlparse(m):
    # urlsplit caches by its arguments, so the url is hashed there.
    return keeping_self("a/b", __hash__=raising(TypeError, "unhashable url")), "http://r.test/"


@url_case
def raising_eq_url_with_separator(m):
    return keeping_self("x://y", __eq__=raising(AssertionError, "compared")), "http://r.test/"


@url_case
def bytes_url(m):
    return b" /a ", "http://r.test/"


@url_case
def strip_deletes_special_protocols(m):
    def strip(self):
        del m._SPECIAL_PROTOCOLS
        return "mailto:x"

    return text("mailto:x", strip=strip), ""


@url_case
def strip_deletes_urlparse(m):
    def strip(self):
        del m.urlparse
        return "a/b"

    return text("a/b", strip=strip), "http://r.test/"


@url_case
def strip_deletes_urlparse_protocol_relative(m):
    def strip(self):
        del m.urlparse
        return "//h.test/"

    return text("//h.test/", strip=strip), "http://r.test/"


@url_case
def startswith_deletes_urljoin(m):
    def startswith(self, prefix):
        if prefix == "/":
            del m.urljoin
        return str.startswith(self, prefix)

    return keeping_self("/a", startswith=startswith), "http://r.test/"


@url_case
def strip_rebinds_urljoin_to_raise(m):
    def strip(self):
        m.urljoin = raising(OSError, "join")
        return "/a"

    return text("/a", strip=strip), "http://r.test/"


@url_case
def strip_rebinds_urljoin_to_return_int(m):
    def strip(self):
        m.urljoin = lambda base, url: 7
        return "/a"

    return text("/a", strip=strip), "http://r.test/"


@url_case
def urlparse_result_without_scheme(m):
    def strip(self):
        m.urlparse = lambda url: object()
        return "a/b"

    return text("a/b", strip=strip), "http://r.test/"


@url_case
def urlparse_scheme_has_no_truth(m):
    def strip(self):
        m.urlparse = lambda url: stub(scheme=Truthless())
        return "a/b"

    return text("a/b", strip=strip), "http://r.test/"


@url_case
def urlparse_scheme_refuses_format(m):
    def strip(self):
        m.urlparse = lambda url: stub(scheme=stub(__format__=raising(ValueError, "fmt")))
        return "//h.test/"

    return text("//h.test/", strip=strip), "http://r.test/"


@url_case
def urlparse_scheme_formats_oddly(m):
    def strip(self):
        m.urlparse = lambda url: stub(scheme=12)
        return "//h.test/"

    return text("//h.test/", strip=strip), "http://r.test/"


@url_case
def special_protocols_not_iterable(m):
    m._SPECIAL_PROTOCOLS = 5
    return "a/b", "http://r.test/"


@url_case
def special_protocols_hold_an_int(m):
    m._SPECIAL_PROTOCOLS = ("about:", 3)
    return "a/b", "http://r.test/"


@url_case
def special_protocols_hold_a_tuple(m):
    m._SPECIAL_PROTOCOLS = (("x:", "a/"),)
    return "a/b", "http://r.test/"


@url_case
def special_protocols_iteration_raises(m):
    def protocols():
        yield "x:"
        raise RuntimeError("iteration")

    m._SPECIAL_PROTOCOLS = protocols()
    return "a/b", "http://r.test/"


@url_case
def special_protocols_next_raises_stop_iteration(m):
    m._SPECIAL_PROTOCOLS = stub(__iter__=lambda self: self,
                                   __next__=raising(StopIteration))
    return "mailto:x", "http://r.test/"


@url_case
def special_protocols_grow_while_walked(m):
    protocols = m._SPECIAL_PROTOCOLS = ["x:"]

    def startswith(self, prefix):
        if prefix == "x:":
            protocols.append("a/")
        return str.startswith(self, prefix)

    return keeping_self("a/b", startswith=startswith), "http://r.test/"


@url_case
def special_protocols_shrink_while_walked(m):
    protocols = m._SPECIAL_PROTOCOLS = ["x:", "mailto:"]

    def startswith(self, prefix):
        protocols.clear()
        return str.startswith(self, prefix)

    return keeping_self("mailto:a", startswith=startswith), "http://r.test/"


@url_case
def special_protocols_rebound_while_walked(m):
    def startswith(self, prefix):
        m._SPECIAL_PROTOCOLS = ()
        return str.startswith(self, prefix)

    return keeping_self("tel:1", startswith=startswith), "http://r.test/"


@url_case
def global_key_with_raising_eq(m):
    # A key that collides with the name's hash and refuses to compare.
    value = m._SPECIAL_PROTOCOLS
    del m._SPECIAL_PROTOCOLS
    vars(m)[name_like("_SPECIAL_PROTOCOLS", __eq__=raising(RecursionError, "key"))] = value
    return "a/b", "http://r.test/"


@url_case
def builtins_rebound_then_name_error(m):
    def strip(self):
        m.__builtins__ = 0
        del m.urlparse
        return "a/b"

    return text("a/b", strip=strip), "http://r.test/"


@url_case
def gc_collect_in_strip(m):
    def strip(self):
        gc.collect()
        return "/a"

    return text("/a", strip=strip), "http://r.test/"


@url_case
def keyboard_interrupt_in_strip(m):
    return text("/a", strip=raising(KeyboardInterrupt)), "http://r.test/"


@url_case
def system_exit_in_startswith(m):
    return keeping_self("a/b", startswith=raising(SystemExit, 3)), "http://r.test/"


@url_case
def reentrant_call_in_strip(m):
    def strip(self):
        return m.normalize_url(" //h.test/p ", m.normalize_url("/q", " HTTPS://r.test/ "))

    return text("x", strip=strip), "http://r.test/"


@pytest.mark.parametrize("build", URL_CASES)
def test_normalize_url_hostile(build, url_module, oracle):
    expected = outcome(oracle.normalize_url, build(oracle))
    check(url_module.normalize_url, build(url_module), {}, expected)


class Seen(Exception):
    pass


class SeenWhenIterated:
    def __iter__(self):
        raise Seen()


def store_global(namespace, value):
    namespace["_value"] = value
    exec("def store():\n    global _SPECIAL_PROTOCOLS\n    _SPECIAL_PROTOCOLS = _value\nstore()", namespace)
    del namespace["_value"], namespace["store"]


# Every way the namespace can change; each leaves the new value bound (or none).
REBINDINGS = {
    "setattr": lambda m, value: setattr(m, "_SPECIAL_PROTOCOLS", value),
    "item": lambda m, value: vars(m).__setitem__("_SPECIAL_PROTOCOLS", value),
    "update": lambda m, value: vars(m).update(_SPECIAL_PROTOCOLS=value),
    "in_place_or": lambda m, value: vars(m).__ior__({"_SPECIAL_PROTOCOLS": value}),
    "setdefault_after_delete": lambda m, value: (vars(m).pop("_SPECIAL_PROTOCOLS"),
                                                 vars(m).setdefault("_SPECIAL_PROTOCOLS", value)),
    "dict_init": lambda m, value: dict.__init__(vars(m), _SPECIAL_PROTOCOLS=value),
    "store_global": lambda m, value: store_global(vars(m), value),
    "clear_and_refill": lambda m, value: (lambda saved: (vars(m).clear(), vars(m).update(
        saved, _SPECIAL_PROTOCOLS=value)))(dict(vars(m))),
    "equal_key_of_a_subclass": lambda m, value: vars(m).__setitem__(name_like("_SPECIAL_PROTOCOLS"), value),
    "deleted": lambda m, value: delattr(m, "_SPECIAL_PROTOCOLS"),
}


@pytest.mark.parametrize("rebind", REBINDINGS)
def test_rebound_global_is_seen_at_next_call(rebind, url_module):
    # A tuple only the namespace holds: were a stale lookup to hand it out after the
    # rebinding, it would be freed memory.
    url_module._SPECIAL_PROTOCOLS = tuple(["x:", "y:"])
    assert url_module.normalize_url("a", "http://r.test/") == "http://r.test/a"
    REBINDINGS[rebind](url_module, SeenWhenIterated())
    with pytest.raises(NameError if rebind == "deleted" else Seen):
        url_module.normalize_url("a", "http://r.test/")


# ---- keyword names ---------------------------------------------------------------


class HashOnce(str):
    """Hashes once (when the call's keyword dict is built), then refuses."""

    def __hash__(self):
        if getattr(self, "hashed", False):
            raise TypeError("hashed again")
        self.hashed = True
        return str.__hash__(self)


def forgets_urlparse(url):
    """A name equal to "reference_url" whose comparison deletes the module's urlparse."""

    def eq(self, other):
        vars(url).pop("urlparse", None)
        return str.__eq__(self, other)

    return name_like("reference_url", __eq__=eq)


JOINED = returns("http://r.test/a")  # normalize_url("/a", "http://r.test/")
EQ_RAISES = dict(__eq__=raising(ValueError, "compared"))

# Each case: (url module, pagesift module) -> (function, positional, keywords, outcome).
KEYWORD_CASES = {
    "subclass_names": lambda u, p: (
        u.normalize_url, (), {name_like("url"): "/a", name_like("reference_url"): "http://r.test/"}, JOINED),
    "runtime_built_names": lambda u, p: (
        u.normalize_url, (), {"".join(["u", "rl"]): "/a", "".join(["reference_", "url"]): "http://r.test/"},
        JOINED),
    "subclass_name_after_positional": lambda u, p: (
        u.normalize_url, ("/a",), {name_like("reference_url"): "http://r.test/"}, JOINED),
    "hash_raises_after_dict_is_built": lambda u, p: (
        u.normalize_url, (), {HashOnce("url"): "/a", HashOnce("reference_url"): "http://r.test/"}, JOINED),
    "eq_returns_not_implemented": lambda u, p: (
        u.normalize_url, ("/a",),
        {name_like("reference_url", __eq__=lambda s, o: NotImplemented): "http://r.test/"}, JOINED),
    "eq_raises": lambda u, p: (
        u.normalize_url, (), {"url": "/a", name_like("reference_url", **EQ_RAISES): "x"},
        raises(ValueError, "compared")),
    "eq_result_has_no_truth": lambda u, p: (
        u.normalize_url, (), {name_like("url", __eq__=lambda s, o: Truthless()): "/a"},
        raises(ZeroDivisionError, "no truth value")),
    "eq_deletes_urlparse": lambda u, p: (
        u.normalize_url, (), {"url": "a/b", forgets_urlparse(u): "http://r.test/"},
        raises(NameError, "name 'urlparse' is not defined")),
    "subclass_name_given_twice": lambda u, p: (
        u.normalize_url, ("/a",), {name_like("url"): "/b", "reference_url": "x"},
        raises(TypeError, "normalize_url() got multiple values for keyword argument 'url'")),
    "subclass_name_unexpected": lambda u, p: (
        u.normalize_url, (), {name_like("pag"): 1},
        raises(TypeError, "normalize_url() got an unexpected keyword argument 'pag'")),
    "name_not_a_str": lambda u, p: (
        u.normalize_url, (), {1: 2}, raises(TypeError, "keywords must be strings")),
    "no_arguments_ignores_names": lambda u, p: (
        p._load_script, (), {name_like("x", **EQ_RAISES): 1},
        raises(TypeError, "_load_script() takes no keyword arguments")),
    "page_by_subclass_name": lambda u, p: (
        p.evaluate_dom_html, (), {name_like("page"): Page(evaluated="evaluated")}, returns("evaluated")),
    "page_name_eq_raises": lambda u, p: (
        p.extract_iframe_contents, (), {name_like("page", **EQ_RAISES): Page()}, raises(ValueError, "compared")),
    "page_name_hashed_once": lambda u, p: (
        p.extract_iframe_contents, (), {HashOnce("page"): Page(frames=[Frame()])},
        returns([("http://child.test/", "<p>child</p>")])),
}


@pytest.mark.parametrize("case", KEYWORD_CASES)
def test_keyword_names(case, url_module, pagesift_module):
    fn, args, kwargs, expected = KEYWORD_CASES[case](url_module, pagesift_module)
    check(fn, args, kwargs, expected)


# ---- pagesift ----------------------------------------------------------------------
#
# Each case: pagesift module -> (function, positional arguments, outcome).

PAGESIFT_CASES = {}


def pagesift_case(build):
    PAGESIFT_CASES[build.__name__] = build
    return build


@pagesift_case
def script_dir_refuses_division(m):
    m._dom_html_script = None
    m._JS_DIR = stub(__truediv__=raising(PermissionError, "division"))
    return m._load_script, (), raises(PermissionError, "division")


@pagesift_case
def script_reads_as_int(m):
    m._dom_html_script = None
    m._JS_DIR = script_dir(lambda encoding: 5)
    return m._load_script, (), returns(5)


@pagesift_case
def script_read_deletes_cache(m):
    def read_text(encoding):
        del m._dom_html_script
        return "script"

    m._dom_html_script = None
    m._JS_DIR = script_dir(read_text)
    return m._load_script, (), returns("script")


@pagesift_case
def script_read_binds_value_that_deletes_cache_when_replaced(m):
    m._dom_html_script = None
    m._JS_DIR = cache_dropping_script_dir(m)
    return m._load_script, (), raises(NameError, "name '_dom_html_script' is not defined")


@pagesift_case
def script_read_reenters(m):
    depth = []

    def read_text(encoding):
        depth.append(1)
        return "inner" if len(depth) > 1 else "outer:" + m._load_script()

    m._dom_html_script = None
    m._JS_DIR = script_dir(read_text)
    return m._load_script, (), returns("outer:inner")


@pagesift_case
def script_read_interrupted(m):
    m._dom_html_script = None
    m._JS_DIR = script_dir(raising(KeyboardInterrupt))
    return m._load_script, (), raises(KeyboardInterrupt)


@pagesift_case
def script_read_collects_garbage(m):
    def read_text(encoding):
        gc.collect()
        return "script"

    m._dom_html_script = None
    m._JS_DIR = script_dir(read_text)
    return m._load_script, (), returns("script")


@pagesift_case
def script_cache_deleted(m):
    del m._dom_html_script
    return m._load_script, (), raises(NameError, "name '_dom_html_script' is not defined")


@pagesift_case
def script_dir_deleted(m):
    m._dom_html_script = None
    del m._JS_DIR
    return m._load_script, (), raises(NameError, "name '_JS_DIR' is not defined")


@pagesift_case
def page_refuses_attribute_access(m):
    page = hostile(Page, __getattribute__=raising(LookupError, "no members"))
    return m.evaluate_dom_html, (page,), raises(LookupError, "no members")


@pagesift_case
def evaluate_result_has_no_truth(m):
    page = hostile(Page, evaluate=lambda self, script: Truthless(),
                   content=raising(AssertionError, "content called"))
    return m.evaluate_dom_html, (page,), raises(ZeroDivisionError, "no truth value")


@pagesift_case
def evaluate_interrupted(m):
    page = hostile(Page, evaluate=raising(KeyboardInterrupt))
    return m.evaluate_dom_html, (page,), raises(KeyboardInterrupt)


@pagesift_case
def evaluate_reenters(m):
    inner = Page(evaluated="inner")
    page = hostile(Page, evaluate=lambda self, script: "outer:" + m.evaluate_dom_html(inner))
    return m.evaluate_dom_html, (page,), returns("outer:inner")


@pagesift_case
def evaluate_deletes_globals(m):
    def evaluate(self, script):
        del m._load_script, m._dom_html_script
        gc.collect()
        return ""

    return m.evaluate_dom_html, (hostile(Page, evaluate=evaluate),), returns("<html>page</html>")


@pagesift_case
def load_script_rebound_to_exit(m):
    m._load_script = raising(SystemExit, 2)
    page = hostile(Page, evaluate=raising(AssertionError, "page used"))
    return m.evaluate_dom_html, (page,), raises(SystemExit, "2")


@pagesift_case
def load_script_rebound_to_int(m):
    m._load_script = lambda: 5
    page = hostile(Page, evaluate=lambda self, script: ("evaluated", script))
    return m.evaluate_dom_html, (page,), returns(("evaluated", 5))


@pagesift_case
def content_raises_after_false_result(m):
    page = hostile(Page, evaluate=lambda self, script: [], content=raising(OSError, "closed"))
    return m.evaluate_dom_html, (page,), raises(OSError, "closed")


@pagesift_case
def content_missing_after_false_result(m):
    page = hostile(Page, evaluate=lambda self, script: 0, content=property(raising(AttributeError, "content")))
    return m.evaluate_dom_html, (page,), raises(AttributeError, "content")


@pagesift_case
def page_url_raises(m):
    page = hostile(Page, url=property(raising(ConnectionError, "url")))
    return m.extract_iframe_contents, (page,), raises(ConnectionError, "url")


@pagesift_case
def page_frames_raise(m):
    page = hostile(Page, frames=property(raising(ConnectionError, "frames")))
    return m.extract_iframe_contents, (page,), raises(ConnectionError, "frames")


@pagesift_case
def page_frames_not_iterable(m):
    page = hostile(Page, frames=property(lambda self: 5))
    return m.extract_iframe_contents, (page,), raises(TypeError, "'int' object is not iterable")


@pagesift_case
def frames_iteration_raises(m):
    def frames(self):
        yield Frame("http://a.test/")
        raise RuntimeError("detached")

    page = hostile(Page, frames=property(frames))
    return m.extract_iframe_contents, (page,), raises(RuntimeError, "detached")


@pagesift_case
def frames_next_raises_stop_iteration(m):
    frames = stub(__iter__=lambda self: self, __next__=raising(StopIteration))
    return m.extract_iframe_contents, (hostile(Page, frames=frames),), returns([])


# Frames taken out of the list stay referenced here, so that the counts of every frame
# the call was given stay comparable.
@pagesift_case
def frames_grow_while_walked(m):
    late = Frame("http://late.test/")
    first = hostile(Frame, "http://a.test/", wait_for_load_state=lambda self, **kw: page.frames.append(late))
    page = Page(frames=[first, Frame("http://b.test/")])
    expected = [(url, "<p>child</p>") for url in ("http://a.test/", "http://b.test/", "http://late.test/")]
    return m.extract_iframe_contents, (page,), returns(expected)


@pagesift_case
def frames_shrink_while_walked(m):
    taken = []

    def wait(self, **kwargs):
        taken.extend(page.frames)
        page.frames.clear()

    page = Page(frames=[hostile(Frame, "http://a.test/", wait_for_load_state=wait), Frame("http://b.test/")])
    return m.extract_iframe_contents, (page,), returns([("http://a.test/", "<p>child</p>")])


@pagesift_case
def frames_lose_their_head_while_walked(m):
    taken = []
    first = hostile(Frame, "http://a.test/", wait_for_load_state=lambda self, **kw: taken.append(page.frames.pop(0)))
    page = Page(frames=[first, Frame("http://b.test/"), Frame("http://c.test/")])
    expected = [("http://a.test/", "<p>child</p>"), ("http://c.test/", "<p>child</p>")]
    return m.extract_iframe_contents, (page,), returns(expected)


@pagesift_case
def frames_rebound_while_walked(m):
    taken = []

    def wait(self, **kwargs):
        taken.append(page.frames)
        page.__dict__["frames"] = []

    page = Page(frames=[hostile(Frame, "http://a.test/", wait_for_load_state=wait), Frame("http://b.test/")])
    expected = [("http://a.test/", "<p>child</p>"), ("http://b.test/", "<p>child</p>")]
    return m.extract_iframe_contents, (page,), returns(expected)


@pagesift_case
def wait_raises_exception(m):
    frame = hostile(Frame, wait_for_load_state=raising(TimeoutError, "slow"))
    return m.extract_iframe_contents, (Page(frames=[frame]),), returns([("http://child.test/", "<p>child</p>")])


@pagesift_case
def wait_interrupted(m):
    frame = hostile(Frame, wait_for_load_state=raising(KeyboardInterrupt))
    return m.extract_iframe_contents, (Page(frames=[frame]),), raises(KeyboardInterrupt)


@pagesift_case
def content_exits(m):
    frame = hostile(Frame, content=raising(SystemExit, 1))
    return m.extract_iframe_contents, (Page(frames=[frame]),), raises(SystemExit, "1")


@pagesift_case
def frame_url_raises(m):
    frame = hostile(Frame, url=property(raising(ConnectionError, "frame url")))
    return m.extract_iframe_contents, (Page(frames=[frame]),), raises(ConnectionError, "frame url")


@pagesift_case
def frame_url_refuses_comparison(m):
    frame = Frame(text("http://child.test/", __eq__=raising(ArithmeticError, "eq")))
    return m.extract_iframe_contents, (Page(frames=[frame]),), raises(ArithmeticError, "eq")


@pagesift_case
def frame_url_comparison_has_no_truth(m):
    frame = Frame(text("http://child.test/", __eq__=lambda self, other: Truthless()))
    return m.extract_iframe_contents, (Page(frames=[frame]),), raises(ZeroDivisionError, "no truth value")


@pagesift_case
def frame_url_startswith_has_no_truth(m):
    frame = Frame(text("http://child.test/", startswith=lambda self, prefix: Truthless()))
    return m.extract_iframe_contents, (Page(frames=[frame]),), raises(ZeroDivisionError, "no truth value")


@pagesift_case
def frame_url_none(m):
    return (m.extract_iframe_contents, (Page(frames=[Frame(None)]),),
            raises(AttributeError, "'NoneType' object has no attribute 'startswith'"))


@pagesift_case
def frame_url_unhashable(m):
    frame = Frame(text("http://child.test/", __hash__=None))
    return m.extract_iframe_contents, (Page(frames=[frame]),), returns([("http://child.test/", "<p>child</p>")])


@pagesift_case
def wait_deletes_logger_before_content_fails(m):
    frame = hostile(Frame, wait_for_load_state=lambda self, **kw: delattr(m, "logger"),
                    content=raising(ValueError, "unreadable"))
    return (m.extract_iframe_contents, (Page(frames=[frame]),),
            raises(NameError, "name 'logger' is not defined", ValueError))


@pagesift_case
def logger_without_debug(m):
    m.logger = object()
    frame = hostile(Frame, content=raising(ValueError, "unreadable"))
    return (m.extract_iframe_contents, (Page(frames=[frame]),),
            raises(AttributeError, "'object' object has no attribute 'debug'", ValueError))


@pagesift_case
def logger_debug_raises(m):
    m.logger = stub(debug=raising(BrokenPipeError, "log"))
    frame = hostile(Frame, content=raising(ValueError, "unreadable"))
    return (m.extract_iframe_contents, (Page(frames=[frame]),),
            raises(BrokenPipeError, "log", ValueError))


@pagesift_case
def logger_debug_reenters(m):
    inner = Page(frames=[Frame("http://inner.test/")])
    m.logger = stub(debug=lambda self, message, url: m.extract_iframe_contents(inner))
    frame = hostile(Frame, content=raising(ValueError, "unreadable"))
    return m.extract_iframe_contents, (Page(frames=[frame]),), returns([("http://child.test/", "")])


@pagesift_case
def content_reenters(m):
    inner = Page(frames=[Frame("http://inner.test/")])
    frame = hostile(Frame, content=lambda self: m.extract_iframe_contents(inner))
    expected = [("http://child.test/", [("http://inner.test/", "<p>child</p>")])]
    return m.extract_iframe_contents, (Page(frames=[frame]),), returns(expected)


@pagesift_case
def callbacks_collect_garbage(m):
    def content(self):
        gc.collect()
        raise ValueError("unreadable")

    frame = hostile(Frame, wait_for_load_state=lambda self, **kw: gc.collect(), content=content)
    return m.extract_iframe_contents, (Page(frames=[frame, Frame("http://b.test/")]),), returns(
        [("http://child.test/", ""), ("http://b.test/", "<p>child</p>")])


@pagesift_case
def content_not_a_str(m):
    frame = hostile(Frame, content=lambda self: None)
    return m.extract_iframe_contents, (Page(frames=[frame]),), returns([("http://child.test/", None)])


@pytest.mark.parametrize("case", PAGESIFT_CASES)
def test_pagesift_hostile(case, pagesift_module):
    fn, args, expected = PAGESIFT_CASES[case](pagesift_module)
    check(fn, args, {}, expected)


def test_handled_exception_restored_inside_generator(pagesift_module):
    """A failed frame read is handled inside the call only: afterwards the handled
    exception is what it was, also for code running in a generator."""
    page = Page(frames=[hostile(Frame, content=raising(ValueError, "unreadable"))])

    def crawl():
        yield
        pagesift_module.extract_iframe_contents(page)
        yield sys.exc_info()[1]
        yield sys.exc_info()[1]

    steps = crawl()
    next(steps)
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert steps.send(None) is outer
    assert next(steps) is None


def test_frame_dropped_by_its_own_wait(pagesift_module):
    """The frame list may let go of the frame being handled, its only holder: the frame
    (and its URL) must stay alive until the call is done with them."""
    def wait(self, **kwargs):
        page.frames.clear()

    page = Page(frames=[hostile(Frame, "".join(["http://", "child.test/"]), wait_for_load_state=wait)])
    assert pagesift_module.extract_iframe_contents(page) == [("http://child.test/", "<p>child</p>")]


# ---- snapshot ------------------------------------------------------------------------


def reentering_page(m, depth):
    """A page whose out-of-process frame's session calls snapshot on the page again,
    `depth` times (None: without end), from inside its Runtime.evaluate."""
    remote = SnapFrame("http://b.test/", remote=True)
    page = SnapPage(rows="a/x  x\n", frames=[remote])
    nested = []

    def read_and_reenter():
        if depth is None or len(nested) < depth:
            level = len(nested)
            nested.append(None)
            nested[level] = m.snapshot(page)
        return SnapFrame.read(remote)

    remote.read = read_and_reenter
    return page, nested


def test_snapshot_reentered_from_a_command(snapshot_module):
    page, nested = reentering_page(snapshot_module, 3)
    with refcounts_kept(page, *vars(page)["frames"]):
        result = snapshot_module.snapshot(page)
        assert [f.error for f in result.frames] == [None]
        assert len(nested) == 3 and all(inner == result for inner in nested)
        del result, nested[:]


def test_snapshot_reentered_without_end(snapshot_module):
    # The innermost read fails with RecursionError, which fails that frame, as any
    # Exception of a frame read does; the calls around it then end as usual.
    page, nested = reentering_page(snapshot_module, None)
    with refcounts_kept(page, *vars(page)["frames"]):
        result = snapshot_module.snapshot(page)
        assert result.frames[0].error is None and len(nested) > 50
        errors = {inner.frames[0].error for inner in nested if inner is not None} - {None}
        assert len(errors) == 1 and errors.pop().startswith("RecursionError: maximum recursion depth exceeded")
        del result, nested[:]


def test_snapshot_frames_dropped_by_a_command(snapshot_module):
    """The page lets go of its frames (and the frames of their children) while a frame is
    read, and the garbage is collected: the call still holds what it walks."""
    frames = [SnapFrame("".join(["http://", "a.test/"]), rows="a/a  a\n"), SnapFrame("http://b.test/", remote=True),
              SnapFrame("http://c.test/")]
    page = SnapPage(frames=frames)
    remote, read = frames[1], frames[1].read

    def read_and_drop():
        for frame in vars(page)["frames"]:
            frame.children.clear()
        vars(page)["frames"].clear()
        gc.collect()
        return read()

    remote.read = read_and_drop
    del frames, remote
    result = snapshot_module.snapshot(page)
    assert [(f.url, f.error) for f in result.frames] == [
        ("http://a.test/", None), ("http://b.test/", None), ("http://c.test/", None)]
    assert [link.frame_url for link in result.links] == ["http://a.test/"]
