"""Every way each function can fail, run many times: the objects it was given keep
their reference counts and the interpreter's allocated blocks stay flat.

Each case also pins the failure it exercises: the exception type and the line of the
module's traceback entry (the numbering of the Python listing atop each module source).
"""

import pytest

from reliability.harness import (
    Frame,
    Page,
    SnapFrame,
    SnapPage,
    Truthless,
    allocated_blocks_growth,
    cache_dropping_script_dir,
    hostile,
    keeping_self,
    name_like,
    quiet_logger,
    raising,
    refcounts_kept,
    stub,
    watched_objects,
)

ROUNDS = 300
# Blocks the interpreter may come to hold for its own reasons over the rounds
# (free lists, caches settling); a leak grows with the rounds.
NOISE = 8
# A decode error raised from the interpreter's own file reading (pathlib's read_text, as
# the script's loader calls it) takes blocks over its first few thousand runs, in plain
# Python too: those cases settle longer before they are measured.
WARMUP = {UnicodeDecodeError: 5000}

SOURCES = ("src/velorak/pipeline/url", "src/velorak/pipeline/pagesift", "src/velorak/pipeline/snapshot")


def call_of(fn, args=(), kwargs=None):
    """A call with fixed arguments, and the objects whose counts it must keep."""
    kwargs = kwargs or {}
    return (lambda: fn(*args, **kwargs)), watched_objects(args, kwargs)


def failure_of(call):
    """The exception type a call raises, and the line of the module's entry in its
    traceback (None without one); (None, None) when it returns."""
    try:
        call()
    except BaseException as exc:  # interrupts are failures of their own here
        tb, line = exc.__traceback__, None
        while tb is not None:
            if tb.tb_frame.f_code.co_filename in SOURCES:
                line = tb.tb_lineno
            tb = tb.tb_next
        return type(exc), line
    return None, None


def ignoring_failure(call):
    def run():
        try:
            call()
        except BaseException:
            pass

    return run


class RaisingIterable:
    """Gives `item`, then fails."""

    def __init__(self, item):
        self.item = item

    def __iter__(self):
        yield self.item
        raise RuntimeError("iteration")


def frame_page(frame):
    return Page(frames=[frame])


def unreadable():
    return hostile(Frame, content=raising(ValueError, "unreadable"))


def rebind(module, **globals_):
    vars(module).update(globals_)
    return module


def delete(module, *names):
    for name in names:
        delattr(module, name)
    return module


def bad_script_dir(tmp):
    (tmp / "dom_html.js").write_bytes(b"\xff\xfe not utf-8 \xc3")
    return tmp


# (url module, pagesift module, tmp dir) -> (call, watched objects, exception type, line)
def url_paths():
    return {
        # argument binding, reported at the definition
        "no_arguments": lambda u, p, t: (*call_of(u.normalize_url), TypeError, 5),
        "one_argument": lambda u, p, t: (*call_of(u.normalize_url, ("a",)), TypeError, 5),
        "three_arguments": lambda u, p, t: (*call_of(u.normalize_url, ("a", "b", "c")), TypeError, 5),
        "too_many_before_keywords": lambda u, p, t: (
            *call_of(u.normalize_url, ("a", "b", "c"), {"url": "d"}), TypeError, 5),
        "missing_after_keywords": lambda u, p, t: (*call_of(u.normalize_url, (), {"url": "a"}), TypeError, 5),
        "given_twice": lambda u, p, t: (*call_of(u.normalize_url, ("a",), {"url": "b"}), TypeError, 5),
        "unexpected_keyword": lambda u, p, t: (*call_of(u.normalize_url, (), {"pag": 1}), TypeError, 5),
        "unexpected_subclass_keyword": lambda u, p, t: (
            *call_of(u.normalize_url, (), {name_like("x"): 1}), TypeError, 5),
        "keyword_comparison_raises": lambda u, p, t: (
            *call_of(u.normalize_url, (), {name_like("url", __eq__=raising(ValueError)): 1}), ValueError, 5),
        "keywords_not_strings": lambda u, p, t: (*call_of(u.normalize_url, (), {1: 2}), TypeError, None),
        # the body, step by step
        "truth_test": lambda u, p, t: (*call_of(u.normalize_url, (Truthless(), "r")), ZeroDivisionError, 6),
        "url_without_strip": lambda u, p, t: (*call_of(u.normalize_url, (5, "r")), AttributeError, 8),
        "reference_without_strip": lambda u, p, t: (*call_of(u.normalize_url, ("/a", None)), AttributeError, 9),
        "membership_refused": lambda u, p, t: (*call_of(u.normalize_url, (b"/a", "r")), TypeError, 10),
        "protocols_missing": lambda u, p, t: (
            *call_of(delete(u, "_SPECIAL_PROTOCOLS").normalize_url, ("a", "r")), NameError, 12),
        "protocols_not_iterable": lambda u, p, t: (
            *call_of(rebind(u, _SPECIAL_PROTOCOLS=5).normalize_url, ("a", "r")), TypeError, 12),
        "protocols_iteration_raises": lambda u, p, t: (
            *call_of(rebind(u, _SPECIAL_PROTOCOLS=RaisingIterable("x:")).normalize_url, ("a", "r")),
            RuntimeError, 12),
        "protocol_not_a_str": lambda u, p, t: (
            *call_of(rebind(u, _SPECIAL_PROTOCOLS=(3,)).normalize_url, ("a", "r")), TypeError, 13),
        "protocol_test_has_no_truth": lambda u, p, t: (
            *call_of(u.normalize_url, (keeping_self("a", startswith=lambda s, x: Truthless()), "r")),
            ZeroDivisionError, 13),
        "double_slash_test_raises": lambda u, p, t: (
            *call_of(u.normalize_url, (keeping_self("a", startswith=lambda s, x: x == "//" and 1 / 0), "r")),
            ZeroDivisionError, 15),
        "urlparse_missing_for_reference": lambda u, p, t: (
            *call_of(delete(u, "urlparse").normalize_url, ("//h", "r")), NameError, 16),
        "urlparse_raises_for_reference": lambda u, p, t: (
            *call_of(rebind(u, urlparse=raising(ValueError)).normalize_url, ("//h", "r")), ValueError, 16),
        "reference_without_scheme_attribute": lambda u, p, t: (
            *call_of(rebind(u, urlparse=lambda r: 5).normalize_url, ("//h", "r")), AttributeError, 16),
        "scheme_refuses_format": lambda u, p, t: (
            *call_of(rebind(u, urlparse=lambda r: stub(scheme=stub(__format__=raising(KeyError)))).normalize_url,
                     ("//h", "r")), KeyError, 16),
        "slash_test_raises": lambda u, p, t: (
            *call_of(u.normalize_url, (keeping_self("a", startswith=lambda s, x: x == "/" and 1 / 0), "r")),
            ZeroDivisionError, 17),
        "urlparse_missing_for_url": lambda u, p, t: (
            *call_of(delete(u, "urlparse").normalize_url, ("a", "r")), NameError, 17),
        "urlparse_raises_for_url": lambda u, p, t: (
            *call_of(rebind(u, urlparse=raising(ValueError)).normalize_url, ("a", "r")), ValueError, 17),
        "url_without_scheme_attribute": lambda u, p, t: (
            *call_of(rebind(u, urlparse=lambda r: 5).normalize_url, ("a", "r")), AttributeError, 17),
        "scheme_has_no_truth": lambda u, p, t: (
            *call_of(rebind(u, urlparse=lambda r: stub(scheme=Truthless())).normalize_url, ("a", "r")),
            ZeroDivisionError, 17),
        "urljoin_missing": lambda u, p, t: (
            *call_of(delete(u, "urljoin").normalize_url, ("/a", "r")), NameError, 18),
        "urljoin_rejects_reference": lambda u, p, t: (
            *call_of(u.normalize_url, ("/a", "http://[::1")), ValueError, 18),
    }


def pagesift_paths():
    return {
        # _load_script: its argument checks add no traceback entry
        "script_with_argument": lambda u, p, t: (*call_of(p._load_script, (1,)), TypeError, None),
        "script_with_keyword": lambda u, p, t: (*call_of(p._load_script, (), {"x": 1}), TypeError, None),
        "script_cache_missing": lambda u, p, t: (
            *call_of(delete(p, "_dom_html_script")._load_script), NameError, 11),
        "script_dir_missing": lambda u, p, t: (
            *call_of(delete(rebind(p, _dom_html_script=None), "_JS_DIR")._load_script), NameError, 12),
        "script_dir_not_a_path": lambda u, p, t: (
            *call_of(rebind(p, _dom_html_script=None, _JS_DIR=5)._load_script), TypeError, 12),
        "script_file_missing": lambda u, p, t: (
            *call_of(rebind(p, _dom_html_script=None, _JS_DIR=t)._load_script), FileNotFoundError, 12),
        "script_not_utf8": lambda u, p, t: (
            *call_of(rebind(p, _dom_html_script=None, _JS_DIR=bad_script_dir(t))._load_script),
            UnicodeDecodeError, 12),
        "script_cache_gone_after_read": lambda u, p, t: (*cache_gone_after_read(p), NameError, 13),
        # evaluate_dom_html
        "evaluate_no_arguments": lambda u, p, t: (*call_of(p.evaluate_dom_html), TypeError, 16),
        "evaluate_two_arguments": lambda u, p, t: (*call_of(p.evaluate_dom_html, (Page(), Page())), TypeError, 16),
        "evaluate_unexpected_keyword": lambda u, p, t: (
            *call_of(p.evaluate_dom_html, (), {"pag": Page()}), TypeError, 16),
        "evaluate_page_given_twice": lambda u, p, t: (
            *call_of(p.evaluate_dom_html, (Page(),), {"page": Page()}), TypeError, 16),
        "load_script_missing": lambda u, p, t: (
            *call_of(delete(p, "_load_script").evaluate_dom_html, (Page(),)), NameError, 17),
        "load_script_raises": lambda u, p, t: (
            *call_of(rebind(p, _load_script=raising(OSError)).evaluate_dom_html, (Page(),)), OSError, 17),
        "page_without_evaluate": lambda u, p, t: (*call_of(p.evaluate_dom_html, (object(),)), AttributeError, 18),
        "evaluate_raises": lambda u, p, t: (
            *call_of(p.evaluate_dom_html, (hostile(Page, evaluate=raising(RuntimeError)),)), RuntimeError, 18),
        "evaluate_result_has_no_truth": lambda u, p, t: (
            *call_of(p.evaluate_dom_html, (Page(evaluated=Truthless()),)), ZeroDivisionError, 19),
        "content_raises": lambda u, p, t: (
            *call_of(p.evaluate_dom_html, (stub(evaluate=lambda self, script: "", content=raising(OSError)),)),
            OSError, 20),
        "page_without_content": lambda u, p, t: (
            *call_of(p.evaluate_dom_html, (stub(evaluate=lambda self, script: ""),)), AttributeError, 20),
        # extract_iframe_contents
        "extract_no_arguments": lambda u, p, t: (*call_of(p.extract_iframe_contents), TypeError, 24),
        "extract_unexpected_keyword": lambda u, p, t: (
            *call_of(p.extract_iframe_contents, (), {"frames": []}), TypeError, 24),
        "page_without_url": lambda u, p, t: (*call_of(p.extract_iframe_contents, (object(),)), AttributeError, 26),
        "page_without_frames": lambda u, p, t: (
            *call_of(p.extract_iframe_contents, (stub(url="u"),)), AttributeError, 27),
        "frames_not_iterable": lambda u, p, t: (
            *call_of(p.extract_iframe_contents, (stub(url="u", frames=5),)), TypeError, 27),
        "frames_iteration_raises": lambda u, p, t: (
            *call_of(p.extract_iframe_contents, (stub(url="u", frames=RaisingIterable(Frame())),)),
            RuntimeError, 27),
        "wait_interrupted": lambda u, p, t: (
            *call_of(p.extract_iframe_contents,
                     (frame_page(hostile(Frame, wait_for_load_state=raising(KeyboardInterrupt))),)),
            KeyboardInterrupt, 29),
        "frame_without_url": lambda u, p, t: (
            *call_of(p.extract_iframe_contents, (stub(url="u", frames=[object()]),)), AttributeError, 32),
        "frame_url_comparison_raises": lambda u, p, t: (
            *call_of(p.extract_iframe_contents, (frame_page(Frame(stub(__eq__=raising(ValueError)))),)),
            ValueError, 33),
        "frame_url_without_startswith": lambda u, p, t: (
            *call_of(p.extract_iframe_contents, (frame_page(Frame(5)),)), AttributeError, 33),
        "frame_url_startswith_raises": lambda u, p, t: (
            *call_of(p.extract_iframe_contents,
                     (frame_page(Frame(keeping_self("x", startswith=lambda s, x: x == "about:" and 1 / 0))),)),
            ZeroDivisionError, 33),
        "content_exits": lambda u, p, t: (
            *call_of(p.extract_iframe_contents, (frame_page(hostile(Frame, content=raising(SystemExit))),)),
            SystemExit, 36),
        "logger_missing": lambda u, p, t: (
            *call_of(delete(p, "logger").extract_iframe_contents, (frame_page(unreadable()),)), NameError, 38),
        "logger_without_debug": lambda u, p, t: (
            *call_of(rebind(p, logger=object()).extract_iframe_contents, (frame_page(unreadable()),)),
            AttributeError, 38),
        "debug_raises": lambda u, p, t: (
            *call_of(rebind(p, logger=stub(debug=raising(OSError))).extract_iframe_contents,
                     (frame_page(unreadable()),)), OSError, 38),
        # the two failures the function handles itself
        "wait_fails": lambda u, p, t: (
            *call_of(p.extract_iframe_contents,
                     (frame_page(hostile(Frame, wait_for_load_state=raising(TimeoutError))),)), None, None),
        "content_fails": lambda u, p, t: (
            *call_of(rebind(p, logger=quiet_logger()).extract_iframe_contents, (frame_page(unreadable()),)),
            None, None),
    }


def cache_gone_after_read(p):
    """_load_script whose read binds a value that, once replaced, deletes the cache."""
    p._JS_DIR = cache_dropping_script_dir(p)

    def call():
        p._dom_html_script = None
        return p._load_script()

    return call, []


PATHS = {**url_paths(), **pagesift_paths()}


@pytest.mark.parametrize("case", PATHS)
def test_error_path_keeps_counts_and_memory(case, url_module, pagesift_module, tmp_path):
    call, watched, exc_type, line = PATHS[case](url_module, pagesift_module, tmp_path)
    assert failure_of(call) == (exc_type, line)
    with refcounts_kept(*watched):
        growth = allocated_blocks_growth(ignoring_failure(call), ROUNDS, NOISE, WARMUP.get(exc_type, 500))
    assert growth <= NOISE


# ---- snapshot, on fake Chromium pages (reliability.harness.SnapPage) -----------------------

ROW = "a/x rel\ttoken text\n"  # a link, as the snapshot script writes it


def framed_page(**page):
    """Frames in the page's process and in others, one with no session to be had."""
    remote = SnapFrame("http://b.test/", remote=True, rows=ROW + "b/shadow  s\n")
    return SnapPage(rows=ROW * 3, frames=[
        SnapFrame("http://a.test/", rows=ROW), remote, SnapFrame("http://b.test/in", remote, rows=ROW),
        SnapFrame("about:blank"), SnapFrame("http://c.test/", remote=True, sessionless=True)], **page)


def snapshot_call(s, page, **kwargs):
    watched = [page, *vars(page)["frames"]]
    return (lambda: s.snapshot(page, **kwargs)), watched


def snapshot_paths():
    return {
        # what it reads when it can
        "frames_everywhere": lambda s: (*snapshot_call(s, framed_page()), None, None),
        "page_world": lambda s: (*snapshot_call(s, framed_page(cdp=False)), None, None),
        "links_the_general_way": lambda s: (
            *snapshot_call(rebind(s, Link=lambda *fields: fields), framed_page()), None, None),
        "frame_tree_fails": lambda s: (
            *snapshot_call(s, SnapPage(frames=[SnapFrame("http://b.test/", remote=True, answers={
                "Page.getFrameTree": OSError})])), None, None),
        "frame_read_fails": lambda s: (
            *snapshot_call(s, SnapPage(frames=[SnapFrame("http://b.test/", remote=True, answers={
                "Runtime.evaluate": {"exceptionDetails": {"text": "Uncaught"}}})])), None, None),
        # binding and the time limit
        "no_page": lambda s: (*call_of(s.snapshot), TypeError, 214),
        "timeout_by_position": lambda s: (*call_of(s.snapshot, (SnapPage(), 1.0)), TypeError, 214),
        "timeout_not_a_number": lambda s: (*call_of(s.snapshot, (SnapPage(),), {"timeout": "x"}), TypeError, 215),
        "no_time_left": lambda s: (*snapshot_call(s, SnapPage(), timeout=0), TimeoutError, 221),
        # the page's own read
        "exception_details": lambda s: (
            *snapshot_call(s, SnapPage(answers={"Runtime.evaluate": {"exceptionDetails": {"text": "Uncaught"}}})),
            RuntimeError, 127),
        "page_session_fails": lambda s: (
            *snapshot_call(s, SnapPage(answers={"Page.createIsolatedWorld": KeyError})), KeyError, 119),
        "page_world_read_fails": lambda s: (
            *snapshot_call(s, hostile(SnapPage, "http://p.test/", "", (), False, evaluate=raising(OSError))),
            OSError, 192),
        "monotonic_missing": lambda s: (*snapshot_call(delete(s, "monotonic"), SnapPage()), NameError, 215),
        # a _sessions that cannot keep the page is one that keeps nothing
        "sessions_not_a_mapping": lambda s: (*snapshot_call(rebind(s, _sessions=5), SnapPage()), None, None),
        # rows the script never writes
        "row_of_one_field": lambda s: (*snapshot_call(s, SnapPage(rows="a/x\n")), ValueError, 36),
        "code_out_of_range": lambda s: (*snapshot_call(s, SnapPage(rows="~/x  t\n")), IndexError, 41),
        "empty_row": lambda s: (*snapshot_call(s, SnapPage(rows=ROW + "\n")), IndexError, 35),
        "rows_not_a_str": lambda s: (*snapshot_call(s, SnapPage(rows=b"a/x  t\n")), TypeError, 34),
        # the frames
        "frames_missing": lambda s: (
            *snapshot_call(s, hostile(SnapPage, frames=property(raising(AttributeError)))), AttributeError, 224),
        "frame_url_not_a_str": lambda s: (*snapshot_call(s, SnapPage(frames=[SnapFrame(5)])), AttributeError, 29),
        "frame_read_interrupted": lambda s: (
            *snapshot_call(s, framed_page(answers={"Page.createIsolatedWorld": KeyboardInterrupt})),
            KeyboardInterrupt, 119),
        # a named frame not yet navigated, after every wanted frame: no share is left for it
        "named_frame_not_navigated": lambda s: (
            *snapshot_call(s, SnapPage(frames=[SnapFrame("http://a.test/"), SnapFrame("", tree_name="ad")])),
            None, None),
    }


SNAPSHOT_PATHS = snapshot_paths()


@pytest.mark.parametrize("case", SNAPSHOT_PATHS)
def test_snapshot_path_keeps_counts_and_memory(case, snapshot_module):
    call, watched, exc_type, line = SNAPSHOT_PATHS[case](snapshot_module)
    assert failure_of(call) == (exc_type, line)
    with refcounts_kept(*watched):
        growth = allocated_blocks_growth(ignoring_failure(call), ROUNDS, NOISE, WARMUP.get(exc_type, 500))
    assert growth <= NOISE
