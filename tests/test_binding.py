"""Argument binding of the compiled functions, and the traceback entries of failed calls."""

import ctypes
import sys
import traceback

import pytest

from velorak.pipeline import pagesift, snapshot
from velorak.pipeline.url import normalize_url

URL_ENTRY = ("velorak.pipeline.url.normalize_url", "src/velorak/pipeline/url")
DEFINITIONS = {"normalize_url": ("url", 5), "evaluate_dom_html": ("pagesift", 16), "extract_iframe_contents": ("pagesift", 24),
               "snapshot": ("snapshot", 214)}


def last_entry(error):
    frame = traceback.extract_tb(error.__traceback__)[-1]
    return frame.name, frame.filename, frame.lineno


class Page:
    url = "http://p/"
    frames = ()

    def evaluate(self, script):
        return "<html>"

    def content(self):
        return "<content>"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: normalize_url("a"), "normalize_url() takes exactly 2 positional arguments (1 given)"),
        (lambda: normalize_url(), "normalize_url() takes exactly 2 positional arguments (0 given)"),
        (lambda: normalize_url("a", "b", "c"), "normalize_url() takes exactly 2 positional arguments (3 given)"),
        (lambda: normalize_url(url="a"), "normalize_url() takes exactly 2 positional arguments (1 given)"),
        (lambda: normalize_url(reference_url="b"), "normalize_url() takes exactly 2 positional arguments (0 given)"),
        (lambda: normalize_url("a", "b", "c", url="d"), "normalize_url() takes exactly 2 positional arguments (3 given)"),
        (lambda: normalize_url("a", url="b"), "normalize_url() got multiple values for keyword argument 'url'"),
        (lambda: normalize_url("a", "b", url="c"), "normalize_url() got multiple values for keyword argument 'url'"),
        (lambda: normalize_url("a", urll="b"), "normalize_url() got an unexpected keyword argument 'urll'"),
        (lambda: normalize_url(x=1, url="a"), "normalize_url() got an unexpected keyword argument 'x'"),
        (lambda: normalize_url(url="a", x=1), "normalize_url() got an unexpected keyword argument 'x'"),
        (lambda: pagesift.evaluate_dom_html(), "evaluate_dom_html() takes exactly 1 positional argument (0 given)"),
        (lambda: pagesift.evaluate_dom_html(1, 2), "evaluate_dom_html() takes exactly 1 positional argument (2 given)"),
        (lambda: pagesift.evaluate_dom_html(pag=1), "evaluate_dom_html() got an unexpected keyword argument 'pag'"),
        (lambda: pagesift.extract_iframe_contents(1, page=1), "extract_iframe_contents() got multiple values for keyword argument 'page'"),
        # timeout is keyword-only
        (lambda: snapshot.snapshot(), "snapshot() takes exactly 1 positional argument (0 given)"),
        (lambda: snapshot.snapshot(timeout=1), "snapshot() takes exactly 1 positional argument (0 given)"),
        (lambda: snapshot.snapshot(Page(), 1.0), "snapshot() takes exactly 1 positional argument (2 given)"),
        (lambda: snapshot.snapshot(Page(), page=Page()), "snapshot() got multiple values for keyword argument 'page'"),
        (lambda: snapshot.snapshot(Page(), timeot=1), "snapshot() got an unexpected keyword argument 'timeot'"),
        (lambda: snapshot.snapshot(Page(), timeout=1, x=2), "snapshot() got an unexpected keyword argument 'x'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    function = message.split("(")[0]
    module, line = DEFINITIONS[function]
    assert last_entry(caught.value) == (f"velorak.pipeline.{module}.{function}", f"src/velorak/pipeline/{module}", line)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: pagesift._load_script(1), "_load_script() takes no arguments (1 given)"),
        (lambda: pagesift._load_script(1, 2), "_load_script() takes no arguments (2 given)"),
        (lambda: pagesift._load_script(x=1), "_load_script() takes no keyword arguments"),
        (lambda: pagesift._load_script(1, x=1), "_load_script() takes no keyword arguments"),
    ],
)
def test_no_argument_function_refuses_arguments_without_an_entry(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert not last_entry(caught.value)[0].startswith("velorak.")


def test_keywords_bind_in_any_order():
    assert normalize_url(reference_url="http://r/", url="/a") == "http://r/a"
    assert normalize_url("/a", reference_url="http://r/") == "http://r/a"
    assert pagesift.evaluate_dom_html(page=Page()) == "<html>"
    assert pagesift.extract_iframe_contents(page=Page()) == []


def test_keyword_names_built_at_run_time():
    url, reference = "".join(["u", "rl"]), "_".join(["reference", "url"])
    assert url is not "url"  # noqa: F632 - the point is that they are different objects
    assert normalize_url(**{url: "/a", reference: "http://r/"}) == "http://r/a"
    with pytest.raises(TypeError, match="multiple values for keyword argument 'url'"):
        normalize_url("a", **{url: "b"})


class LoggedName(str):
    comparisons = []

    def __eq__(self, other):
        self.comparisons.append((str(self), other))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_str_subclass_keyword_names_compare_with_equality():
    LoggedName.comparisons = []
    assert normalize_url(**{LoggedName("reference_url"): "http://r/", LoggedName("url"): "/a"}) == "http://r/a"
    assert LoggedName.comparisons == [("reference_url", "url"), ("reference_url", "reference_url"), ("url", "url")]

    # Unbound parameters are searched first, then those bound by position.
    LoggedName.comparisons = []
    with pytest.raises(TypeError, match="^normalize_url\\(\\) got multiple values for keyword argument 'url'$"):
        normalize_url("a", **{LoggedName("url"): "b"})
    assert LoggedName.comparisons == [("url", "reference_url"), ("url", "url")]

    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        normalize_url("a", **{LoggedName("other"): "b"})


class Unhappy(Exception):
    pass


class RaisingEq(str):
    def __eq__(self, other):
        raise Unhappy("eq")

    __hash__ = str.__hash__


class Untrue:
    def __bool__(self):
        raise Unhappy("bool")


class UntrueEq(str):
    def __eq__(self, other):
        return Untrue()

    __hash__ = str.__hash__


@pytest.mark.parametrize("name_type", [RaisingEq, UntrueEq])
def test_keyword_name_comparison_that_raises_ends_the_call(name_type):
    with pytest.raises(Unhappy) as caught:
        normalize_url("a", **{name_type("reference_url"): "b"})
    assert URL_ENTRY[0] in [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]


def vectorcall(function, args, kwnames):
    """PyObject_Vectorcall(function, args, len(args) - len(kwnames), kwnames), raw."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    array = (ctypes.py_object * len(args))(*args)
    return call(function, ctypes.cast(array, ctypes.c_void_p), len(args) - len(kwnames), kwnames)


def classic_call(function, args, kwargs):
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(function, args, kwargs)


def test_classic_call():
    assert classic_call(normalize_url, ("/a", "http://r/"), {}) == "http://r/a"
    assert classic_call(normalize_url, ("/a",), {"reference_url": "http://r/"}) == "http://r/a"
    assert classic_call(pagesift.evaluate_dom_html, (), {"page": Page()}) == "<html>"
    with pytest.raises(TypeError) as caught:
        classic_call(normalize_url, ("a", "b"), {1: 2})
    assert str(caught.value) == "keywords must be strings"
    assert not last_entry(caught.value)[0].startswith("velorak.")


def test_vector_call_with_a_keyword_name_that_is_not_a_str():
    with pytest.raises(TypeError) as caught:
        vectorcall(normalize_url, ("a", "b"), (1,))
    assert str(caught.value) == "normalize_url() keywords must be strings"
    assert last_entry(caught.value) == (*URL_ENTRY, 5)
    assert vectorcall(normalize_url, ("/a", "http://r/"), ("reference_url",)) == "http://r/a"


def test_arguments_are_not_modified_and_released():
    # Fresh objects, referred to by nothing else; no urllib.parse call, whose caches keep arguments.
    url, reference = "".join([" a://b", " "]), "".join(["http://", "r/"])
    before = sys.getrefcount(url), sys.getrefcount(reference)
    for _ in range(1000):
        normalize_url(url=url, reference_url=reference)
        with pytest.raises(TypeError):
            normalize_url(url, url=reference)
    assert (sys.getrefcount(url), sys.getrefcount(reference)) == before


class TestTracebackEntries:
    def test_body_failure_keeps_the_exception_and_its_traceback(self):
        raised = Unhappy("from strip")

        class Url(str):
            def strip(self):
                raise raised

        with pytest.raises(Unhappy) as caught:
            normalize_url(Url("x"), "r")
        assert caught.value is raised and str(caught.value) == "from strip"
        entries = traceback.extract_tb(caught.value.__traceback__)
        assert [(e.name, e.filename, e.lineno) for e in entries[-2:-1]] == [(*URL_ENTRY, 8)]
        assert entries[-1].name == "strip"

    @pytest.mark.parametrize(
        "url, reference_url, error, line",
        [
            (1, "r", AttributeError, 8),
            ("x", None, AttributeError, 9),
            (b"x", "r", TypeError, 10),
        ],
    )
    def test_entry_names_the_failing_statement(self, url, reference_url, error, line):
        with pytest.raises(error) as caught:
            normalize_url(url, reference_url)
        assert last_entry(caught.value) == (*URL_ENTRY, line)

    def test_binding_error_entry_is_at_the_definition(self):
        with pytest.raises(TypeError) as caught:
            normalize_url()
        assert last_entry(caught.value) == (*URL_ENTRY, 5)
        assert caught.value.__traceback__.tb_next.tb_frame.f_globals is vars(sys.modules["velorak.pipeline.url"])
