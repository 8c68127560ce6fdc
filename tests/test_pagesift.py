"""evaluate_dom_html and extract_iframe_contents, driven through recording fakes."""

import builtins
import gc
import logging
import sys

import pytest

from support.fakes import (
    MISSING,
    CallLog,
    Effect,
    FakeFrame,
    FakeLogger,
    FakePage,
    Raises,
    Url,
)

SOURCE = "src/velorak/pipeline/pagesift"
PAGE_URL = "https://a.test/page"
FAILED_MESSAGE = "Failed to extract iframe content: %s"
EVALUATE, EXTRACT = "evaluate_dom_html", "extract_iframe_contents"


@pytest.fixture
def log():
    return CallLog()


@pytest.fixture
def module(pagesift_module):
    return pagesift_module


def fresh(text):
    """An equal str that is not the same object (nor interned)."""
    return "".join(list(text)) if len(text) > 1 else text


def entries(error):
    tb, found = error.__traceback__, []
    while tb is not None:
        code = tb.tb_frame.f_code
        found.append((code.co_filename, code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def module_entries(error):
    return [entry for entry in entries(error) if entry[0] == SOURCE]


def raised_earlier(error):
    """`error`, raised and caught once, so that it carries a traceback already."""

    def origin():
        raise error

    try:
        origin()
    except BaseException as caught:
        return caught


class Undecidable:
    """A result whose truth test raises `error`."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


def frame(log, label, url, **results):
    results.setdefault("content", f"<html {label}>")
    return FakeFrame(log, label, url=url, **results)


def assert_pairs(result, expected):
    """`result` is a list of exact 2-tuples holding the very objects expected."""
    assert type(result) is list
    assert len(result) == len(expected), result
    for pair, (url, html) in zip(result, expected):
        assert type(pair) is tuple and len(pair) == 2
        assert pair[0] is url and pair[1] is html, (pair, (url, html))


# ---- argument binding ---------------------------------------------------------


@pytest.mark.parametrize("name, line", [(EVALUATE, 16), (EXTRACT, 24)])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "{}() takes exactly 1 positional argument (0 given)"),
        (("p", "q"), {}, "{}() takes exactly 1 positional argument (2 given)"),
        ((), {"pag": "p"}, "{}() got an unexpected keyword argument 'pag'"),
        (("p",), {"page": "p"}, "{}() got multiple values for keyword argument 'page'"),
        (("p", "q"), {"page": "p"}, "{}() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_binding_errors_touch_nothing(module, log, name, line, args, kwargs, message):
    page = FakePage(log, "page", url=PAGE_URL, frames=[], evaluate="<html/>")
    args = tuple(page if a == "p" else FakePage(log, "other") for a in args)
    kwargs = {k: page for k in kwargs}
    with pytest.raises(TypeError) as caught:
        getattr(module, name)(*args, **kwargs)
    assert str(caught.value) == message.format(name)
    assert log == []
    assert module_entries(caught.value) == [(SOURCE, f"velorak.pipeline.pagesift.{name}", line)]


@pytest.mark.parametrize("name", [EVALUATE, EXTRACT])
def test_page_by_keyword_is_the_same_call(module, name):
    logs = []
    for call in (lambda f, page: f(page), lambda f, page: f(page=page)):
        log = CallLog()
        html = fresh("<html/>")
        frames = [frame(log, "f", fresh("https://b.test/"))]
        page = FakePage(log, "page", url=PAGE_URL, frames=frames, evaluate=html)
        result = call(getattr(module, name), page)
        assert result is html if name == EVALUATE else result == [("https://b.test/", "<html f>")]
        logs.append([(c.step, c.args, c.kwargs) for c in log])
    assert logs[0] == logs[1]


# ---- evaluate_dom_html --------------------------------------------------------


class Truthy:
    def __bool__(self):
        return True


@pytest.mark.parametrize(
    "html", [fresh("<html>x</html>"), ["x"], {"k": 1}, True, 7, 0.5, Truthy()], ids=repr
)
def test_true_script_result_is_returned_as_it_is(module, log, html):
    page = FakePage(log, "page", evaluate=html, content="<never/>")
    assert module.evaluate_dom_html(page) is html
    assert log.steps() == ["page.evaluate"]


@pytest.mark.parametrize("content", [fresh("<html>full</html>"), "", None], ids=repr)
@pytest.mark.parametrize("html", [None, "", 0, 0.0, False, [], {}], ids=repr)
def test_false_script_result_falls_back_to_content(module, log, html, content):
    page = FakePage(log, "page", evaluate=html, content=content)
    assert module.evaluate_dom_html(page) is content
    assert log.steps() == ["page.evaluate", "page.content"]
    assert (log[1].args, log[1].kwargs) == ((), {})


def test_evaluate_gets_the_loaded_script_alone(module, log):
    script = module._load_script()
    page = FakePage(log, "page", evaluate="<html/>")
    module.evaluate_dom_html(page)
    module.evaluate_dom_html(page=page)
    assert log.steps() == ["page.evaluate", "page.evaluate"]
    for call in log:
        assert len(call.args) == 1 and call.args[0] is script
        assert call.kwargs == {}


def test_rebound_load_script_is_what_reaches_evaluate(module, log):
    replacement_script, received = object(), []

    def replacement(*args, **kwargs):
        received.append((args, kwargs))
        return replacement_script

    module._load_script = replacement
    page = FakePage(log, "page", evaluate="<html/>")
    module.evaluate_dom_html(page)
    assert received == [((), {})]
    assert log[0].args[0] is replacement_script


def test_failed_script_load_leaves_the_page_alone(module, log, tmp_path):
    module._JS_DIR = tmp_path / "nowhere"
    module._dom_html_script = None
    page = FakePage(log, "page", evaluate="<html/>", content="<html/>")
    with pytest.raises(FileNotFoundError) as caught:
        module.evaluate_dom_html(page)
    assert log == []
    assert module._dom_html_script is None
    assert module_entries(caught.value) == [
        (SOURCE, "velorak.pipeline.pagesift.evaluate_dom_html", 17),
        (SOURCE, "velorak.pipeline.pagesift._load_script", 12),
    ]


def test_failing_evaluate_does_not_fall_back(module, log):
    error = ValueError("evaluate failed")
    page = FakePage(log, "page", evaluate=Raises(error), content="<html/>")
    with pytest.raises(ValueError) as caught:
        module.evaluate_dom_html(page)
    assert caught.value is error
    assert log.steps() == ["page.evaluate"]


# ---- extract_iframe_contents: what is read, in which order ---------------------


def test_frames_are_waited_on_examined_and_read_in_order(module, log):
    page_url = Url(log, PAGE_URL, "page_url")
    kept = Url(log, "https://b.test/", "kept")
    same = Url(log, PAGE_URL, "same")
    data = Url(log, "data:text/html,x", "data")
    about = Url(log, "about:blank", "about")
    frames = [frame(log, f"f{i}", url) for i, url in enumerate([kept, same, data, about], 1)]
    page = FakePage(log, "page", url=page_url, frames=frames)

    result = module.extract_iframe_contents(page)

    assert_pairs(result, [(kept, frames[0].results["content"])])
    # fmt: off
    assert log.steps() == [
        "page.url", "page.frames",
        "f1.wait_for_load_state", "f1.url", "kept.__eq__", "kept.startswith", "kept.startswith",
        "f1.content",
        "f2.wait_for_load_state", "f2.url", "same.__eq__",
        "f3.wait_for_load_state", "f3.url", "data.__eq__", "data.startswith",
        "f4.wait_for_load_state", "f4.url", "about.__eq__", "about.startswith", "about.startswith",
    ]
    # fmt: on
    for call in log:
        if call.name == "wait_for_load_state":
            assert call.args == () and list(call.kwargs) == ["timeout"]
            assert type(call.kwargs["timeout"]) is int and call.kwargs["timeout"] == 5000
        elif call.name == "__eq__":
            assert call.args[0] is page_url
        elif call.name == "startswith":
            assert call.kwargs == {} and len(call.args) == 1 and type(call.args[0]) is str
        elif call.name == "content":
            assert (call.args, call.kwargs) == ((), {})
    assert [c.args[0] for c in log.of("kept.startswith")] == ["data:", "about:"]
    assert [c.args[0] for c in log.of("about.startswith")] == ["data:", "about:"]


@pytest.mark.parametrize(
    "page_url, frame_urls, collected",
    [
        pytest.param(PAGE_URL, [], [], id="no frames"),
        pytest.param(PAGE_URL, [PAGE_URL], [], id="only the top frame"),
        pytest.param(
            PAGE_URL,
            ["about:blank", "about:srcdoc", "data:text/html,x", "https://b.test/"],
            [3],
            id="about and data frames",
        ),
        pytest.param(
            PAGE_URL,
            ["ABOUT:blank", "Data:text/html,x", " about:blank", "https://b.test/about:"],
            [0, 1, 2, 3],
            id="prefix tests are case-sensitive and anchored",
        ),
        pytest.param(
            PAGE_URL, ["https://b.test/", PAGE_URL, "https://c.test/"], [0, 2], id="child with page URL"
        ),
        pytest.param(
            "https://a.test/✓",
            ["data:,✓", "about:blank#😀", "https://a.test/✓", "https://ü.test/", "https://b.test/😀"],
            [3, 4],
            id="non-ASCII URLs",
        ),
        pytest.param(PAGE_URL, [""], [0], id="empty URL"),
        pytest.param("", ["", "https://b.test/"], [1], id="empty URL on a page with empty URL"),
        pytest.param(PAGE_URL, ["https://b.test/", "https://b.test/"], [0, 1], id="equal URLs"),
        pytest.param(None, [None, "https://b.test/"], [1], id="no URL on a page without URL"),
    ],
)
def test_which_frames_are_collected(module, log, page_url, frame_urls, collected):
    urls = [fresh(u) if u is not None else None for u in frame_urls]
    frames = [frame(log, f"f{i}", url) for i, url in enumerate(urls)]
    page = FakePage(log, "page", url=page_url, frames=frames)

    result = module.extract_iframe_contents(page)

    assert_pairs(result, [(urls[i], frames[i].results["content"]) for i in collected])
    assert [c.owner for c in log if c.name == "wait_for_load_state"] == frames
    assert [c.owner for c in log if c.name == "content"] == [frames[i] for i in collected]
    assert log.steps().count("page.url") == log.steps().count("page.frames") == 1


@pytest.mark.parametrize(
    "eq, startswith, collected",
    [
        (1, False, False),
        ("yes", False, False),
        ([], False, True),
        (None, False, True),
        (False, [0], False),
        (False, 0.0, True),
        (False, None, True),
    ],
    ids=repr,
)
def test_skip_tests_take_truth_values(module, log, eq, startswith, collected):
    url = Url(log, "https://b.test/", "u", eq=eq, startswith=startswith)
    page = FakePage(log, "page", url=PAGE_URL, frames=[frame(log, "f", url)])
    assert len(module.extract_iframe_contents(page)) == int(collected)


def test_equality_is_asked_even_of_the_page_url_itself(module, log):
    url = Url(log, PAGE_URL, "u", eq=False)
    f = frame(log, "f", url)
    page = FakePage(log, "page", url=url, frames=[f])
    assert_pairs(module.extract_iframe_contents(page), [(url, f.results["content"])])
    assert log.steps().count("u.__eq__") == 1


@pytest.mark.parametrize(
    "wait",
    [None, Raises(TimeoutError("30000ms exceeded")), Raises(ValueError), MISSING, "ignored"],
    ids=repr,
)
def test_wait_failures_are_ignored_silently(module, log, wait):
    module.logger = FakeLogger(log, "logger")
    url = fresh("https://b.test/")
    f = frame(log, "f", url, wait_for_load_state=wait)
    page = FakePage(log, "page", url=PAGE_URL, frames=[f])

    assert_pairs(module.extract_iframe_contents(page), [(url, f.results["content"])])
    assert "logger.debug" not in log.steps()
    assert log.steps()[-2:] == ["f.url", "f.content"]


@pytest.mark.parametrize("content", [None, 42, b"<html/>", ["x"]], ids=repr)
def test_content_is_taken_as_it_is(module, log, content):
    url = fresh("https://b.test/")
    page = FakePage(log, "page", url=PAGE_URL, frames=[frame(log, "f", url, content=content)])
    assert_pairs(module.extract_iframe_contents(page), [(url, content)])


class Countdown:
    """An iterator that ends by raising StopIteration from __next__."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise StopIteration
        return self.items.pop(0)


class BackwardsList(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class BackwardsTuple(tuple):
    def __iter__(self):
        return reversed(list(super().__iter__()))


@pytest.mark.parametrize(
    "make, order",
    [
        (tuple, [0, 1, 2]),
        (lambda frames: (f for f in frames), [0, 1, 2]),
        (Countdown, [0, 1, 2]),
        (lambda frames: {f: None for f in frames}, [0, 1, 2]),
        (BackwardsList, [2, 1, 0]),
        (BackwardsTuple, [2, 1, 0]),
    ],
    ids=["tuple", "generator", "iterator", "dict", "list subclass", "tuple subclass"],
)
def test_frames_may_be_any_iterable(module, log, make, order):
    urls = [fresh(f"https://{i}.test/") for i in range(3)]
    frames = [frame(log, f"f{i}", url) for i, url in enumerate(urls)]
    page = FakePage(log, "page", url=PAGE_URL, frames=make(frames))
    result = module.extract_iframe_contents(page)
    assert_pairs(result, [(urls[i], frames[i].results["content"]) for i in order])


@pytest.mark.parametrize(
    "change, walked",
    [
        (lambda frames: frames.append(frames[1]), ["f0", "f1", "f2", "f1"]),
        (lambda frames: frames.pop(), ["f0", "f1"]),
        (lambda frames: frames.remove(frames[0]), ["f0", "f2"]),
        (lambda frames: frames.clear(), ["f0"]),
        (lambda frames: frames.insert(0, frames[2]), ["f0", "f0", "f1", "f2"]),
    ],
    ids=["grows", "shrinks at the end", "loses the current frame", "empties", "grows in front"],
)
def test_frame_list_changed_during_the_walk(module, log, change, walked):
    frames = [frame(log, f"f{i}", fresh(f"https://{i}.test/")) for i in range(3)]
    # The first wait changes the list, as a frame attaching or detaching would.
    first = frames[0]
    first.configure(
        wait_for_load_state=Effect(
            lambda **_: (change(frames), first.configure(wait_for_load_state=None))
        )
    )
    page = FakePage(log, "page", url=PAGE_URL, frames=frames)

    result = module.extract_iframe_contents(page)

    assert [c.owner.label for c in log if c.name == "wait_for_load_state"] == walked
    assert [pair[0] for pair in result] == [f"https://{label[1]}.test/" for label in walked]


# ---- extract_iframe_contents: frames whose HTML cannot be read ----------------


@pytest.mark.parametrize("within_handler", [False, True], ids=["at top level", "inside except"])
@pytest.mark.parametrize("content", [Raises(ValueError("detached")), MISSING], ids=["raises", "missing"])
def test_unreadable_frame_gives_empty_html_and_one_debug_call(module, log, content, within_handler):
    module.logger = FakeLogger(log, "logger")
    bad_url, good_url = Url(log, "https://bad.test/", "bad"), Url(log, "https://good.test/", "good")
    bad, good = frame(log, "bad", bad_url, content=content), frame(log, "good", good_url)
    page = FakePage(log, "page", url=PAGE_URL, frames=[bad, good])

    def call():
        before = sys.exc_info()
        result = module.extract_iframe_contents(page)
        assert sys.exc_info() == before
        return result

    if within_handler:
        try:
            raise KeyError("outer")
        except KeyError:
            result = call()
    else:
        result = call()

    assert result[0][1] == "" and type(result[0][1]) is str
    assert_pairs(result, [(bad_url, result[0][1]), (good_url, good.results["content"])])
    debug_calls = log.of("logger.debug")
    assert len(debug_calls) == 1
    (debug,) = debug_calls
    assert debug.args == (FAILED_MESSAGE, bad_url) and debug.args[1] is bad_url
    assert type(debug.args[0]) is str and debug.kwargs == {}
    # The failure is the exception being handled while debug runs.
    handled = debug.exc_info[1]
    if content is MISSING:
        assert isinstance(handled, AttributeError)
    else:
        assert handled is content.error
    assert log.steps().index("logger.debug") < log.steps().index("good.wait_for_load_state")


def test_exception_state_restored_inside_a_generator(module, log):
    module.logger = FakeLogger(log, "logger")
    page = FakePage(
        log, "page", url=PAGE_URL, frames=[frame(log, "f", "https://b.test/", content=Raises(ValueError))]
    )

    def walk():
        module.extract_iframe_contents(page)
        yield sys.exc_info()
        yield sys.exc_info()

    walker = walk()
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert next(walker)[1] is outer
    # Resumed outside any handler, the generator handles nothing either.
    assert next(walker) == (None, None, None)


def test_debug_record_through_the_real_logger(module, log, caplog):
    caplog.set_level(logging.DEBUG, logger=module.__name__)
    url = fresh("https://b.test/")
    page = FakePage(log, "page", url=PAGE_URL, frames=[frame(log, "f", url, content=Raises(OSError))])
    assert module.extract_iframe_contents(page) == [(url, "")]
    (record,) = caplog.records
    assert record.name == "velorak.pipeline.pagesift" and record.levelno == logging.DEBUG
    assert record.getMessage() == "Failed to extract iframe content: https://b.test/"
    assert record.exc_info is None


def test_logger_is_looked_up_when_needed(module, log, monkeypatch):
    page = FakePage(
        log, "page", url=PAGE_URL, frames=[frame(log, "f", "https://b.test/", content=Raises(ValueError))]
    )
    module.logger = FakeLogger(log, "replacement")
    module.extract_iframe_contents(page)
    assert "replacement.debug" in log.steps()

    del module.logger
    monkeypatch.setattr(builtins, "logger", FakeLogger(log, "builtin"), raising=False)
    module.extract_iframe_contents(page)
    assert "builtin.debug" in log.steps()


@pytest.mark.parametrize(
    "logger, error_type, message",
    [
        (MISSING, NameError, "name 'logger' is not defined"),
        (object(), AttributeError, None),
        ("fake raising", RuntimeError, "debug failed"),
    ],
    ids=["deleted", "without debug", "debug raises"],
)
def test_failure_while_reporting_carries_the_read_failure(module, log, logger, error_type, message):
    if logger is MISSING:
        del module.logger
    elif logger == "fake raising":
        module.logger = FakeLogger(log, "logger", debug=Raises(RuntimeError("debug failed")))
    else:
        module.logger = logger
    failure = ValueError("detached")
    later = frame(log, "later", "https://c.test/")
    page = FakePage(
        log,
        "page",
        url=PAGE_URL,
        frames=[frame(log, "f", "https://b.test/", content=Raises(failure)), later],
    )
    with pytest.raises(error_type) as caught:
        module.extract_iframe_contents(page)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__context__ is failure
    assert sys.exc_info() == (None, None, None)
    assert "later.wait_for_load_state" not in log.steps()
    assert module_entries(caught.value) == [
        (SOURCE, "velorak.pipeline.pagesift.extract_iframe_contents", 38)
    ]


# ---- failures that end the call -----------------------------------------------


def failing_iteration(log, error):
    yield frame(log, "f0", "https://b.test/")
    raise error


def page_with_frame(log, url="https://b.test/", **frame_results):
    return FakePage(log, "page", url=PAGE_URL, frames=[frame(log, "f", url, **frame_results)])

# The function called, the page built around `error`, the exception expected
# (`error` itself unless the interpreter makes one) and the line of its entry.
FAILURES = [
    pytest.param(
        EVALUATE, lambda log, e: FakePage(log, "page", evaluate=Raises(e)), ValueError, 18,
        id="evaluate raises",
    ),
    pytest.param(
        EVALUATE, lambda log, e: FakePage(log, "page", evaluate=MISSING), AttributeError, 18,
        id="evaluate missing",
    ),
    pytest.param(
        EVALUATE, lambda log, e: FakePage(log, "page", evaluate=Undecidable(e)), ValueError, 19,
        id="truth test raises",
    ),
    pytest.param(
        EVALUATE, lambda log, e: FakePage(log, "page", evaluate="", content=Raises(e)), ValueError, 20,
        id="content raises",
    ),
    pytest.param(
        EVALUATE, lambda log, e: FakePage(log, "page", evaluate=None, content=MISSING), AttributeError,
        20, id="content missing",
    ),
    pytest.param(
        EXTRACT, lambda log, e: FakePage(log, "page", url=Raises(e)), ValueError, 26,
        id="page url raises",
    ),
    pytest.param(
        EXTRACT, lambda log, e: FakePage(log, "page", url=PAGE_URL, frames=Raises(e)), ValueError, 27,
        id="frames raises",
    ),
    pytest.param(
        EXTRACT, lambda log, e: FakePage(log, "page", url=PAGE_URL, frames=42), TypeError, 27,
        id="frames not iterable",
    ),
    pytest.param(
        EXTRACT, lambda log, e: FakePage(log, "page", url=PAGE_URL, frames=failing_iteration(log, e)),
        ValueError, 27, id="iteration raises",
    ),
    pytest.param(
        EXTRACT, lambda log, e: page_with_frame(log, wait_for_load_state=Raises(e)), KeyboardInterrupt,
        29, id="wait interrupted",
    ),
    pytest.param(
        EXTRACT, lambda log, e: page_with_frame(log, wait_for_load_state=Raises(e)), SystemExit, 29,
        id="wait exits",
    ),
    pytest.param(
        EXTRACT, lambda log, e: page_with_frame(log, Raises(e)), ValueError, 32, id="frame url raises"
    ),
    pytest.param(
        EXTRACT, lambda log, e: page_with_frame(log, None), AttributeError, 33, id="frame url None"
    ),
    pytest.param(
        EXTRACT, lambda log, e: page_with_frame(log, Url(log, "https://b.test/", eq=Raises(e))),
        ValueError, 33, id="equality raises",
    ),
    pytest.param(
        EXTRACT, lambda log, e: page_with_frame(log, Url(log, "https://b.test/", eq=Undecidable(e))),
        ValueError, 33, id="equality truth test raises",
    ),
    pytest.param(
        EXTRACT, lambda log, e: page_with_frame(log, Url(log, "https://b.test/", startswith=Raises(e))),
        ValueError, 33, id="startswith raises",
    ),
    pytest.param(
        EXTRACT,
        lambda log, e: page_with_frame(log, Url(log, "https://b.test/", startswith=Undecidable(e))),
        ValueError, 33, id="startswith truth test raises",
    ),
    pytest.param(
        EXTRACT, lambda log, e: page_with_frame(log, content=Raises(e)), KeyboardInterrupt, 36,
        id="content interrupted",
    ),
    pytest.param(
        EXTRACT, lambda log, e: page_with_frame(log, content=Raises(e)), SystemExit, 36,
        id="content exits",
    ),
]


@pytest.mark.parametrize("function, build, error_type, line", FAILURES)
def test_failure_propagates_with_one_traceback_entry(module, log, function, build, error_type, line):
    module.logger = FakeLogger(log, "logger")
    error = raised_earlier(error_type("from the page"))
    earlier = entries(error)
    with pytest.raises(error_type) as caught:
        getattr(module, function)(build(log, error))

    raised = caught.value
    (entry,) = module_entries(raised)
    assert entry == (SOURCE, f"velorak.pipeline.pagesift.{function}", line)
    if raised is error:
        assert str(raised) == "from the page"
        # The traceback it had is still there, after the new entry.
        tail = entries(raised)
        assert tail[-len(earlier):] == earlier
        assert tail.index(entry) < len(tail) - len(earlier)
    else:
        assert error_type in (AttributeError, TypeError)
    assert "logger.debug" not in log.steps()


def test_failure_ends_the_walk(module, log):
    error = KeyboardInterrupt()
    frames = [
        frame(log, "f0", "https://b.test/"),
        frame(log, "f1", "https://c.test/", content=Raises(error)),
        frame(log, "f2", "https://d.test/"),
    ]
    page = FakePage(log, "page", url=PAGE_URL, frames=frames)
    with pytest.raises(KeyboardInterrupt) as caught:
        module.extract_iframe_contents(page)
    assert caught.value is error
    assert "f2.wait_for_load_state" not in log.steps()


# ---- references ---------------------------------------------------------------


def test_repeated_calls_leak_no_references(module):
    log = CallLog()
    page_url = fresh(PAGE_URL)
    urls = [fresh(f"https://{i}.test/") for i in range(4)]
    htmls = [fresh(f"<html {i}>") for i in range(4)]
    url_object = Url(log, urls[3])
    frames = [
        FakeFrame(log, "kept", url=urls[0], content=htmls[0]),
        FakeFrame(log, "unreadable", url=urls[1], content=Raises(ValueError)),
        FakeFrame(log, "slow", url=urls[2], content=htmls[2], wait_for_load_state=Raises(TimeoutError)),
        FakeFrame(log, "top", url=page_url, content=htmls[3]),
        FakeFrame(log, "about", url="about:blank", content=htmls[3]),
        FakeFrame(log, "object url", url=url_object, content=htmls[1]),
    ]
    frame_list = list(frames)
    page = FakePage(log, "page", url=page_url, frames=frame_list, evaluate=htmls[0], content=htmls[1])
    fallback = FakePage(log, "fallback", evaluate="", content=htmls[2])
    failing = FakePage(log, "failing", evaluate=Raises(RuntimeError))
    broken = FakePage(
        log, "broken", url=page_url, frames=[FakeFrame(log, "bad", url=Raises(LookupError))]
    )
    watched = [page, fallback, failing, broken, frame_list, page_url, *frames, url_object, *urls, *htmls]

    def round_of_calls():
        module.extract_iframe_contents(page)
        module.extract_iframe_contents(page=page)
        module.evaluate_dom_html(page)
        module.evaluate_dom_html(page=fallback)
        try:
            module.evaluate_dom_html(failing)
        except RuntimeError:
            pass
        try:
            module.extract_iframe_contents(broken)
        except LookupError:
            pass
        try:
            module.evaluate_dom_html()
        except TypeError:
            pass
        log.clear()

    for _ in range(200):
        round_of_calls()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    for _ in range(3000):
        round_of_calls()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert sys.getallocatedblocks() - blocks < 20
