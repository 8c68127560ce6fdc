"""velorak.pipeline.snapshot against its own Python, run as a plain module, on fake
Chromium pages: the same results, the same exceptions (with their context, cause and
traceback entries), and the same calls in the same order, down to each reading of the
clock and each command's time limit."""

import collections
import pickle
import weakref

import pytest

from support.fakes import MISSING, Effect, Raises
from support.snapshot_fakes import (
    KEEP_OPEN,
    NEVER,
    PAGE_URL,
    RERUN,
    SCRIPT,
    TAGS,
    Error,
    document,
    entries,
    outcome,
    row,
    run_both,
    snapshot_twin,
)

ROWS = (row("a", "/guide.html#intro", text="Guide to it") + row("a", "https://b.test/x", ("nofollow", "ugc"), "ext",
                                                                 True)
        + row("link", "/s.css", ("stylesheet",)) + row("a", "/in-shadow", text="in a root", shadow=True)
        + row("iframe", "/f1") + row("meta", "/refreshed", nofollow=True))


@pytest.fixture
def modules(snapshot_module):
    return snapshot_module, snapshot_twin()


def assert_same(results):
    (compiled, compiled_log), (python, python_log) = results
    assert compiled == python
    assert compiled_log == python_log
    return compiled


def frame_doc(url, *links):
    return document(url, rows="".join(links))


# ---- the table of pages ------------------------------------------------------------------
#
# Each builds a site (see support.snapshot_fakes) and gives the steps of its run: keyword
# arguments of a snapshot call, or a function of the site and the module, run between calls.

PAGES = {}


def page(*steps):
    def register(build):
        PAGES[build.__name__] = (build, steps or ({},))
        return build

    return register


@page()
def links_of_the_page_alone(site):
    site.main.doc = document(PAGE_URL, rows=ROWS)


@page()
def frames_in_the_page_process(site):
    site.frame("f1", "https://a.test/f1", doc=frame_doc("https://a.test/f1", row("a", "/one", text="1")))
    site.frame("f1a", "https://a.test/f1a", "f1", doc=frame_doc("https://a.test/f1a", row("form", "/search")))
    site.frame("hash", "https://a.test/f2#top", name="named")
    site.frame("blank", "about:blank")
    site.frame("under-blank", "https://a.test/under-blank", "blank")
    site.frame("uncommitted", "")
    site.frame("data", "data:text/html,x")
    site.frame("same-url", "https://a.test/f1", doc=frame_doc("https://a.test/f1", row("a", "/two", text="2")))


@page()
def frames_in_processes_of_their_own(site):
    site.frame("r1", "https://b.test/r1", remote=True,
               doc=frame_doc("https://b.test/r1", row("a", "/b", text="b", shadow=True)))
    site.frame("r1a", "https://b.test/r1a", "r1")
    site.frame("r1b", "https://a.test/back", "r1", remote=True)
    site.frame("r1b-child", "https://a.test/back-child", "r1b")
    site.frame("f1", "https://a.test/f1")
    site.frame("r2", "https://c.test/r2", remote=True)
    site.frame("r2a", "https://c.test/r2a", "r2")
    site.session_result["r2"] = Raises(Error("Target closed"))


@page({}, {})
def sessions_are_kept_for_the_next_call(site):
    site.frame("f1", "https://a.test/f1")
    site.frame("r1", "https://b.test/r1", remote=True)


def break_session(label, error=Error):
    def step(site, module):
        site.sessions[label][-1].broken = error

    return step


def detached(*labels, opens="late"):
    """The frames `labels` went with their parent's document, and frame `opens` can
    have a session from now on."""

    def step(site, module):
        for label in labels:
            site[label].detached = True
        del site.session_result[opens]

    return step


@page({}, detached(*(f"r{n}" for n in range(10))), {})
def the_sessions_of_frames_gone_are_let_go(site):
    # Playwright keeps a detached Frame for its page's life. The first call keeps 16
    # sessions (the page's and 15 frames'); in the last, the session that frame "late"
    # can have by then lets go of the ten frames gone.
    site.frame("late", "https://c.test/late", remote=True)
    site.session_result["late"] = Raises(Error("Target closed"))
    for n in range(15):
        site.frame(f"r{n}", f"https://b.test/r{n}", remote=True)


@page({}, break_session("r1"), {}, {})
def a_kept_frame_session_that_fails_is_replaced(site):
    site.frame("r1", "https://b.test/r1", remote=True)
    site.frame("r1a", "https://b.test/r1a", "r1")


@page({}, break_session("page"), {}, {})
def a_kept_page_session_that_fails_in_time_is_dropped(site):
    site.frame("f1", "https://a.test/f1")


def stall(label, method, seconds=NEVER):
    def step(site, module):
        site[label].delays[method] = seconds

    return step


@page({}, stall("main", "Page.createIsolatedWorld"), {"timeout": 2.5})
def a_kept_page_session_that_fails_late(site):
    pass


@page({"timeout": 2.5})
def the_main_document_not_read_in_time(site):
    site.main.delays["Runtime.evaluate"] = NEVER


@page({"timeout": 5})
def a_stuck_frame_takes_its_share_only(site):
    site.frame("f1", "https://a.test/f1")
    site.frame("stuck", "https://a.test/stuck")
    site.frame("f2", "https://a.test/f2")
    site.frame("slow", "https://a.test/slow")
    site.frame("f3", "https://a.test/f3")
    site["stuck"].delays["Runtime.evaluate"] = NEVER
    site["slow"].delays["Page.createIsolatedWorld"] = 0.25


@page({"timeout": 3})
def a_stuck_process_fails_with_every_frame_below_it(site):
    site.frame("r1", "https://b.test/r1", remote=True)
    site.frame("r1a", "https://b.test/r1a", "r1")
    site.frame("r1-blank", "about:blank", "r1")
    site.frame("r1b", "https://b.test/r1b", "r1-blank")
    site.frame("f1", "https://a.test/f1")
    site["r1"].delays["Page.getFrameTree"] = NEVER


@page({"timeout": 3})
def a_frame_answering_late_with_another_error(site):
    site.frame("f1", "https://a.test/f1")
    site.frame("f2", "https://a.test/f2")
    site["f1"].delays["Runtime.evaluate"] = 1.5
    site["f1"].answers["Runtime.evaluate"] = Raises(Error("Execution context was destroyed"))


@page({"timeout": 0}, {"timeout": -1}, {"timeout": 1}, {"timeout": "soon"}, {"timeout": None})
def time_limits_of_every_kind(site):
    site.frame("f1", "https://a.test/f1")


@page()
def script_exceptions_in_a_frame(site):
    site.frame("f1", "https://a.test/f1")
    site.frame("f2", "https://a.test/f2")
    site["f1"].answers["Runtime.evaluate"] = {"exceptionDetails": {"text": "Uncaught SyntaxError"}}


@page()
def script_exception_in_the_page(site):
    site.main.answers["Runtime.evaluate"] = {"exceptionDetails": {"text": "Uncaught ReferenceError"}}


@page()
def no_html_from_the_dom_script(site):
    site.main.doc = document(PAGE_URL, html="", rows=row("a", "/x"))
    site.frame("f1", "https://a.test/f1", doc=document("https://a.test/f1", html=""))
    site.frame("r1", "https://b.test/r1", remote=True, doc=document("https://b.test/r1", html=""))


@page()
def error_pages(site):
    site.frame("unreachable", "chrome-error://chromewebdata/", unreachable=True)
    site.frame("remote", "chrome-error://chromewebdata/", remote=True, name="r", unreachable=True)
    site.frame("read-as-error", "https://a.test/e", doc=document("chrome-error://chromewebdata/"))


@page()
def the_page_world_where_the_page_has_no_context(site):
    site.context_result = MISSING
    site.main.doc = document(PAGE_URL, rows=ROWS)
    site.frame("f1", "https://a.test/f1", doc=frame_doc("https://a.test/f1", row("a", "/f", text="f")))
    site.frame("gone", "https://a.test/gone")
    site["gone"].page_world["evaluate"] = Raises(Error("Execution context was destroyed"))
    site.frame("empty", "https://a.test/empty", doc=document("https://a.test/empty", html=""))
    site.frame("r1", "https://b.test/r1", remote=True)


@page()
def the_page_world_where_no_session_can_be_had(site):
    site.session_result["page"] = Raises(Error("CDP session is only available in Chromium"))
    site.frame("f1", "https://a.test/f1")
    site.main.page_world["evaluate"] = Effect(lambda script: document(PAGE_URL, html=""))


@page()
def a_page_world_read_that_fails(site):
    site.context_result = MISSING
    site.main.page_world["evaluate"] = Raises(Error("Execution context was destroyed"))


@page({}, lambda site, module: site.main.answers.update({"Page.getFrameTree": Raises(Error("Target crashed"))}), {})
def the_frame_tree_cannot_be_had(site):
    site.frame("f1", "https://a.test/f1")
    site.frame("f2", "https://a.test/f2")


@page()
def a_frame_detached_during_the_call(site):
    site.frame("f1", "https://a.test/f1")
    site.frame("f2", "https://a.test/f2")
    site.frame("f2a", "https://a.test/f2a", "f2")
    site.frame("r1", "https://b.test/r1", remote=True)

    def world_of_f1(method, params):
        site["f2"].detached = site["f2a"].detached = site["r1"].detached = True
        site.contexts[99] = site["f1"]
        return {"executionContextId": 99}

    site["f1"].answers["Page.createIsolatedWorld"] = Effect(world_of_f1)


@page()
def a_frame_whose_parent_is_gone(site):
    site.frame("ghost", "https://a.test/ghost")
    site.frame("orphan", "https://a.test/orphan", "ghost")
    site["ghost"].detached = True


@page()
def frames_the_tree_names_otherwise(site):
    site.frame("renamed", "https://a.test/f1", tree_name="window-name")
    site.frame("sandboxed", "https://a.test/same", remote=True)
    site.frame("plain", "https://a.test/same")


@page()
def a_named_frame_not_yet_navigated_after_the_others(site):
    site.frame("f1", "https://a.test/f1")
    site.frame("ad", "", tree_name="ad")  # Playwright's name is "" until a navigation commits


@page()
def an_interrupt_in_a_frame_read(site):
    site.frame("f1", "https://a.test/f1")
    site["f1"].answers["Runtime.evaluate"] = Raises(KeyboardInterrupt("stop"))


@page()
def a_detached_frame_that_times_out(site):
    site.frame("f1", "https://a.test/f1")

    def raise_and_detach(*args):
        site["f1"].detached = True
        raise TimeoutError("builtin")

    site["f1"].answers["Runtime.evaluate"] = Effect(raise_and_detach)


@page()
def answers_of_unexpected_shapes(site):
    site.frame("f1", "https://a.test/f1")
    site.frame("f2", "https://a.test/f2")
    site["f1"].answers["Page.createIsolatedWorld"] = {"no": "context"}
    site["f2"].answers["Runtime.evaluate"] = {"result": {"type": "undefined"}}


@page()
def a_frame_read_of_the_wrong_length(site):
    site.frame("f1", "https://a.test/f1")
    site["f1"].answers["Runtime.evaluate"] = {"result": {"value": ["https://a.test/f1", "<html>", ""]}}


@page()
def rows_the_fast_path_leaves_to_the_general_one(site):
    site.main.doc = document(PAGE_URL, rows=(
        row("a", "/ok", text="fine") + "Zhttps://a.test/negative-code  n\n" + row("area", "", text="no url")
        + row("a", "/after", text="again")))


@page()
def a_row_without_its_second_space(site):
    site.main.doc = document(PAGE_URL, rows=row("a", "/ok") + "b/no-second-space\n")


@page()
def rows_with_a_code_out_of_range(site):
    site.main.doc = document(PAGE_URL, rows=row("a", "/ok") + "}/x  t\n")


@page()
def an_empty_row(site):
    site.main.doc = document(PAGE_URL, rows=row("a", "/ok") + "\n" + row("a", "/after"))


@page()
def a_read_of_the_wrong_length(site):
    site.main.doc = ["https://a.test/page", "<html>", ""]


@page()
def frame_members_that_raise(site):
    site.frame("f1", "https://a.test/f1")
    site.frame("f2", "https://a.test/f2")
    site["f1"].answers["Runtime.evaluate"] = Raises(Error("Execution context was destroyed"))
    site["f1"].fake_members = {"is_detached": Raises(OSError("is_detached"))}


@page()
def a_frame_url_that_raises(site):
    site.frame("f1", "https://a.test/f1")
    site["f1"].fake_members = {"url": Raises(LookupError("url"))}


@page()
def a_parent_frame_that_raises(site):
    site.frame("f1", "https://a.test/f1")
    site["f1"].fake_members = {"parent_frame": Raises(LookupError("parent_frame"))}


@page({}, {})
def twins_in_and_out_of_process(site):
    # Siblings of one URL, some in processes of their own (as Chromium puts sandboxed
    # frames): the frame tree has nodes for the others only.
    for label, remote in (("t1", True), ("t2", False), ("t3", True), ("t4", False)):
        site.frame(label, "https://a.test/twin", remote=remote, doc=frame_doc("https://a.test/twin", row("a", f"/{label}")))
    site.frame("t2a", "https://a.test/twin-child", "t2")
    site.frame("error-1", "chrome-error://chromewebdata/")
    site.frame("error-2", "chrome-error://chromewebdata/")


def into_the_page_process(label):
    def step(site, module):
        site[label].remote = False
        site.sessions[label][-1].broken = Error

    return step


@page({}, into_the_page_process("r1"), {})
def a_frame_that_came_into_the_page_process(site):
    site.frame("r1", "https://b.test/r1", remote=True, doc=frame_doc("https://b.test/r1", row("a", "/r1")))


def world_taken(site, module):
    """The renderer went, and its successor gave the kept worlds' numbers to worlds
    without the script."""
    site.kept.clear()


def navigated(label):
    def step(site, module):
        site[label].doc = list(site[label].doc)

    return step


@page({}, {}, world_taken, {}, navigated("main"), {})
def the_script_kept_in_each_world(site):
    site.main.doc = document(PAGE_URL, rows=ROWS)
    site.frame("f1", "https://a.test/f1", doc=frame_doc("https://a.test/f1", row("a", "/one", text="1")))
    site.frame("r1", "https://b.test/r1", remote=True, doc=frame_doc("https://b.test/r1", row("a", "/r1")))


@pytest.mark.parametrize("build, steps", PAGES.values(), ids=PAGES.keys())
def test_on_fake_pages(modules, build, steps):
    assert_same(run_both(modules, build, steps))


# ---- what the table shows, spelled out where it is the design --------------------------


def run_compiled(snapshot_module, build, steps=({},)):
    """The outcomes and the log as it is, of the compiled module alone."""
    return run_both([snapshot_module], build, steps, raw=True)[0]


def sends(log, method=None):
    """(session, command, time limit) of each command sent."""
    return [(call.owner.label, call.args[0], call.kwargs["timeout"]) for call in log
            if call.name == "send" and (method is None or call.args[0] == method)]


def test_frames_get_fair_shares_of_what_is_left(snapshot_module):
    (result,), log = run_compiled(snapshot_module, PAGES["a_stuck_frame_takes_its_share_only"][0], [{"timeout": 5}])
    assert result[0] == "return"
    # The page: 5 s. Then each of the five frames gets what is left over the frames
    # still to read, when its turn comes: the stuck one takes its own share only.
    assert [limit for _, _, limit in sends(log)] == [5000.0] * 3 + [1000.0, 1000.0] + [1250.0, 1250.0] + [
        1250.0, 1250.0] + [1875.0, 1625.0] + [3500.0, 3500.0]
    assert result[1].count("error='timeout'") == 1 and result[1].count("error=None") == 4


def test_sessions_are_opened_once_per_page_and_out_of_process_frame(snapshot_module):
    build, steps = PAGES["sessions_are_kept_for_the_next_call"]
    outcomes, log = run_compiled(snapshot_module, build, steps)
    assert outcomes[0] == outcomes[1] and outcomes[0][0] == "return"
    assert [call.args[0].label for call in log.of("context.new_cdp_session")] == ["page", "r1"]
    # The second call asks the page's tree once, for its frames: the main frame's id is kept.
    assert [session for session, _, _ in sends(log, "Page.getFrameTree")] == [
        "session main#1", "session r1#1", "session main#1", "session r1#1"]


def test_a_kept_session_that_fails_is_replaced_once(snapshot_module):
    build, steps = PAGES["a_kept_frame_session_that_fails_is_replaced"]
    outcomes, log = run_compiled(snapshot_module, build, steps)
    assert outcomes[0] == outcomes[1] == outcomes[2] and "error=None" in outcomes[0][1]
    assert [call.args[0].label for call in log.of("context.new_cdp_session")] == ["page", "r1", "r1"]


def test_a_world_keeps_the_script_for_the_next_call_on_its_document(snapshot_module):
    build, steps = PAGES["the_script_kept_in_each_world"]
    outcomes, log = run_compiled(snapshot_module, build, steps)
    assert outcomes[0][0] == "return" and len(set(outcomes)) == 1
    script, kept = f"{KEEP_OPEN}{SCRIPT})()", RERUN
    expressions = [(call.owner.label, call.args[1]["expression"]) for call in log
                   if call.name == "send" and call.args[0] == "Runtime.evaluate"]
    in_order = ["session main#1", "session main#1", "session r1#1"]
    assert expressions == (
        list(zip(in_order, [script] * 3))  # the first call keeps the script in each world
        + list(zip(in_order, [kept] * 3))  # the next runs it from there
        # worlds of those numbers without it: the script again
        + [("session main#1", kept), ("session main#1", script), ("session main#1", kept),
           ("session main#1", script), ("session r1#1", kept), ("session r1#1", script)]
        # a new document of the page: a new world
        + list(zip(in_order, [script, kept, kept])))


def test_kept_worlds_are_bounded_and_sessions_without_weak_references_keep_none(modules):
    for module in modules:
        scripts = dict.fromkeys(range(64), "S")
        evaluation = {"expression": "S", "contextId": 64}
        assert module._keep(evaluation, scripts) is None
        assert scripts == {64: "S"} and evaluation == {"expression": f"{KEEP_OPEN}S)()", "contextId": 64}
        assert module._kept_scripts(weakref.WeakKeyDictionary(), 42) == {}
        kept = weakref.WeakKeyDictionary()
        session = Error()
        assert module._kept_scripts(kept, session) is kept[session] is module._kept_scripts(kept, session)


def test_sessions_of_detached_frames_go_once_the_kept_ones_have_doubled(modules):
    # type(key) is type(target) tells the frames from the pages among the keys
    class Target:
        def __init__(self, log, label, gone=False):
            self.log, self.label, self.gone = log, label, gone

        def is_detached(self):
            self.log.append(self.label)
            if isinstance(self.gone, Exception):
                raise self.gone
            return self.gone

    class OtherPage:
        pass

    def run(module, live, gone, swept, target="live frame", failing=False):
        log = []
        page, other = OtherPage(), OtherPage()
        frames = [Target(log, f"gone {n}", Error("no answer") if n == 0 and failing else True) for n in range(gone)]
        frames += [Target(log, f"live {n}") for n in range(live)]
        sessions = weakref.WeakKeyDictionary({key: [key] for key in [page, other, *frames]})
        marks = [swept]
        chosen = {"live frame": Target(log, "new"), "page": page}[target]
        try:
            module._forget_detached(sessions, marks, page, chosen)
        except Exception as error:
            return "raise", repr(error), entries(error), log
        return sorted(getattr(key, "label", "page") for key in sessions), marks, log

    cases = {
        "fewer than 16 kept: no sweep": dict(live=3, gone=10, swept=0),
        "16 kept: the gone frames go": dict(live=4, gone=10, swept=0),
        "not yet twice the last sweep's and 16 more": dict(live=10, gone=11, swept=4),
        "twice the last sweep's and 16 more": dict(live=10, gone=12, swept=4),
        "the page's own session never sweeps": dict(live=4, gone=20, swept=0, target="page"),
        "a frame that fails to say": dict(live=4, gone=20, swept=0, failing=True),
    }
    compiled, python = modules
    got = {case: run(compiled, **arguments) for case, arguments in cases.items()}
    assert got == {case: run(python, **arguments) for case, arguments in cases.items()}
    assert got["fewer than 16 kept: no sweep"][2] == []
    remaining, marks, asked = got["16 kept: the gone frames go"]
    assert remaining == ["live 0", "live 1", "live 2", "live 3", "page", "page"] and marks == [6] and len(asked) == 14
    assert got["not yet twice the last sweep's and 16 more"][2] == []
    assert got["twice the last sweep's and 16 more"][1] == [12]
    assert got["the page's own session never sweeps"][2] == []
    assert got["a frame that fails to say"][:3] == ("raise", "Error('no answer')", [("_forget_detached", 303)])


def test_a_crawl_keeps_no_session_of_a_frame_gone(snapshot_module):
    build, steps = PAGES["the_sessions_of_frames_gone_are_let_go"]
    outcomes, log = run_compiled(snapshot_module, build, steps)
    # each frame's session opened once: the frames still there keep theirs
    opened = [call.args[0].label for call in log.of("context.new_cdp_session")]
    assert opened == ["page", "late", *(f"r{n}" for n in range(15)), "late"]
    assert {key.label for key in snapshot_module._sessions} == {"page", "late", *(f"r{n}" for n in range(10, 15))}
    assert snapshot_module._swept == [6]
    late = "FrameSnapshot(url='https://c.test/late', parent_url='https://a.test/page', html='<html>https://c.test/late"
    assert late + "</html>', error=None)" in outcomes[1][1]


def test_the_main_document_not_read_in_time_is_a_timeout_error(snapshot_module):
    (result,), _ = run_compiled(snapshot_module, PAGES["the_main_document_not_read_in_time"][0], [{"timeout": 2.5}])
    assert result == ("raise", "TimeoutError", "the page was not read within 2.5 seconds",
                      "TimeoutError('CDPSession.send: Timeout 2500.0ms exceeded.',)",
                      "TimeoutError('CDPSession.send: Timeout 2500.0ms exceeded.',)", [("snapshot", 221)])


# ---- _links on rows the script never writes -----------------------------------------------

READS = {
    "rows of every tag and flag": (["u", "h", "https://a.test", "".join(
        row(tag, f"/{tag}", ("x", "y") if k % 2 else (), f"t {k}", k % 3 == 0, k % 2 == 1)
        for k, tag in enumerate(TAGS))], []),
    "no rows": (["u", "h", "p", ""], []),
    "a last row without its line end": (["u", "h", "p", row("a", "/kept") + "a/dropped  t"], []),
    "text with spaces, tabs and line breaks of other kinds": (["u", "h", "", "a/x  a \t b\r\x85 c\n"], []),
    "fragments": (["u", "h", "https://a.test", "a/x#a#b  \naz#  \na#only  \n"], []),
    "non-ASCII": (["u", "h", "https://ä.test", "a/\u00e9\U0001f600  \u2028 x\n"], []),
    "non-ASCII text beside ASCII URLs": (["u", "h", "https://a.test", "a/x#f  \u20ac\na/y  \u00e9\n"], []),
    "a prefix with a fragment": (["u", "h", "https://a.test#p", "a/x#f  t\n"], []),
    "Latin-1 text, one byte a character": (["u", "h", "https://a.test", "a/x#f\u00e9 r\ts caf\u00e9\na/y  ab\n"], []),
    "ASCII rows under a non-ASCII prefix": (["u", "h", "https://\u00e4.test", "a/x#f r\ts ab\n"], []),
    "links not a list": (["u", "h", "p", row("a", "/x")], collections.deque()),
    "a list subclass": (["u", "h", "p", row("a", "/x")], type("Links", (list,), {})()),
    "rows not a str": (["u", "h", "p", b"a/x  t\n"], []),
    "rows a str subclass": (["u", "h", "p", type("Rows", (str,), {})(row("a", "/x"))], []),
    "prefix not a str": (["u", "h", None, row("a", "/x")], []),
    "prefix not a str for an absolute link": (["u", "h", None, row("a", "https://b.test/")], []),
    "a read of three": (["u", "h", "p"], []),
    "a read that is no sequence": (42, []),
    "a row of one field": (["u", "h", "p", "a/x\n"], []),
    "an empty row": (["u", "h", "p", "\n"], []),
    "a code below the table": (["u", "h", "p", "A/x  t\n"], []),
    "a code above the table": (["u", "h", "p", "~/x  t\n"], []),
    "a code that wraps around the table": (["u", "h", "p", "Z/x  t\n"], []),
}


@pytest.mark.parametrize("read, links", READS.values(), ids=READS.keys())
def test_links_of_rows(modules, read, links):
    results = []
    for module in modules:
        made = type(links)()
        results.append((outcome(lambda: module._links(read, made)), [(type(x).__name__, tuple(x)) for x in made],
                        type(made).__name__))
    assert results[0] == results[1]


# ---- globals a host rebinds, seen at the next use ---------------------------------------


def rebinding(**globals_):
    def rebind(module, site):
        for name, value in globals_.items():
            if value is MISSING:
                delattr(module, name)
            else:
                setattr(module, name, value(module) if callable(value) and getattr(value, "lazy", False) else value)

    return rebind


def lazy(fn):
    fn.lazy = True
    return fn


class Recording:
    """A global replaced by a wrapper that counts its calls and defers to the original."""

    def __init__(self, name):
        self.name = name

    def __call__(self, module):
        original = getattr(module, self.name)
        calls = []

        def wrapper(*args, **kwargs):
            calls.append(len(args))
            return original(*args, **kwargs)

        wrapper.calls = calls
        return wrapper


class FastClock:
    """A clock that moves a second at each reading, recorded like the site's."""

    def __init__(self, clock):
        self.clock = clock
        self.label = "fast clock"

    def __call__(self):
        self.clock.now += 1
        return self.clock()


def link_factory(*fields):
    return ("made by the host", fields)


REBOUND = {
    "Link as a function": rebinding(Link=link_factory),
    "Link as a subclass": rebinding(Link=lazy(lambda m: type("Link", (m.Link,), {"__slots__": ()}))),
    "Link deleted": rebinding(Link=MISSING),
    "_links wrapped": rebinding(_links=lazy(Recording("_links"))),
    "_links deleted": rebinding(_links=MISSING),
    "_TAGS in capitals": rebinding(_TAGS=tuple(tag.upper() for tag in TAGS)),
    "_TAGS too short": rebinding(_TAGS=("a",)),
    "tuple shadowed by list": rebinding(tuple=list),
    "ord shadowed": rebinding(ord=lambda c: 97 + 4),
    "monotonic that runs fast": rebinding(monotonic=lazy(lambda m: FastClock(m.monotonic))),
    "_WORLD and _CONTENT": rebinding(_WORLD="another world", _CONTENT="document.title"),
    "_send wrapped": rebinding(_send=lazy(Recording("_send"))),
    "_read raises": rebinding(_read=lambda *args: (_ for _ in ()).throw(LookupError("host"))),
    "PageSnapshot and FrameSnapshot as tuples": rebinding(PageSnapshot=lambda *a: a, FrameSnapshot=lambda *a: a),
    "TimeoutError shadowed": rebinding(TimeoutError=type("HostTimeout", (Exception,), {})),
    "isinstance, type, str, len and list shadowed": rebinding(
        isinstance=lambda o, t: False, type=lambda o: object, str=object, len=lambda o: 1, list=tuple),
    "_sessions a plain dict": rebinding(_sessions={}),
    "_sessions deleted": rebinding(_sessions=MISSING),
    "_wanted takes every frame": rebinding(_wanted=lambda url: True),
    "_children, _place and _fail wrapped": rebinding(_children=lazy(Recording("_children")),
                                                    _place=lazy(Recording("_place")), _fail=lazy(Recording("_fail"))),
    "_twins wrapped": rebinding(_twins=lazy(Recording("_twins"))),
    "_twins raises": rebinding(_twins=lambda children: (_ for _ in ()).throw(LookupError("host"))),
    "_twins deleted": rebinding(_twins=MISSING),
    "zip shadowed": rebinding(zip=lambda *iterables: iter([])),
    "_kept a plain dict": rebinding(_kept={}),
    "_kept deleted": rebinding(_kept=MISSING),
    "len shadowed": rebinding(len=lambda o: 64),
    "_RERUN another expression": rebinding(_RERUN="document.title"),
    "_swept below zero: every miss sweeps": rebinding(_swept=[-8]),
    "_swept deleted": rebinding(_swept=MISSING),
    "_forget_detached wrapped": rebinding(_forget_detached=lazy(Recording("_forget_detached"))),
    "_forget_detached raises": rebinding(
        _forget_detached=lambda *arguments: (_ for _ in ()).throw(LookupError("host"))),
    "_forget_detached deleted": rebinding(_forget_detached=MISSING),
    "_evaluate, _keep and _kept_scripts wrapped": rebinding(
        _evaluate=lazy(Recording("_evaluate")), _keep=lazy(Recording("_keep")),
        _kept_scripts=lazy(Recording("_kept_scripts"))),
    "_load_script giving another script each call": lambda module, site: setattr(
        module, "_load_script", lambda scripts=iter(f"((script {n}))" for n in range(99)): next(scripts)),
    "_links deleted by the page's read": lambda module, site: site.main.answers.update(
        {"Runtime.evaluate": Effect(lambda method, params: deleted(module, "_links", site.main))}),
    "_read and _reason deleted by a frame's read": lambda module, site: site["f1"].answers.update(
        {"Page.createIsolatedWorld": Effect(lambda method, params: deleted(module, ("_read", "_reason"), None))}),
}


def deleted(module, names, spec):
    """Deletes module globals from inside a command, then answers it (with `spec`'s
    document, or as a failure)."""
    for name in (names,) if isinstance(names, str) else names:
        delattr(module, name)
    if spec is None:
        raise Error("Execution context was destroyed")
    return {"result": {"value": list(spec.doc)}}


def rebound_site(site):
    site.main.doc = document(PAGE_URL, rows=ROWS)
    site.frame("f1", "https://a.test/f1", doc=frame_doc("https://a.test/f1", row("a", "/one", ("me",), "1")))
    site.frame("f1-twin", "https://a.test/f1", remote=True)
    site.frame("blank", "about:blank")
    site.frame("r1", "https://b.test/r1", remote=True, doc=document("https://b.test/r1", html=""))
    site.frame("r1a", "https://b.test/r1a", "r1")
    site.frame("r2", "https://c.test/r2", remote=True)
    site["r2"].delays["Page.getFrameTree"] = NEVER


@pytest.mark.parametrize("rebind", REBOUND.values(), ids=REBOUND.keys())
def test_with_globals_rebound(modules, rebind):
    assert_same(run_both(modules, rebound_site, ({"timeout": 30}, {"timeout": 30}), rebind=rebind))


def test_a_rebound_link_type_is_used_from_the_next_row_on(snapshot_module):
    compiled = snapshot_module
    site_rows = ["u", "h", "https://a.test", row("a", "/x") + row("a", "/y")]
    original = compiled.Link
    links = []
    compiled._links(site_rows, links)
    compiled.Link = link_factory
    compiled._links(site_rows, links)
    compiled.Link = original
    compiled._links(site_rows, links)
    assert [type(x) for x in links] == [original, original, tuple, tuple, original, original]


# ---- the result types --------------------------------------------------------------------


def a_snapshot(module):
    link = module.Link("https://a.test/x", "top", "text", "a", ("nofollow",), True, PAGE_URL, False)
    frame = module.FrameSnapshot("https://b.test/f", PAGE_URL, "<html>f</html>", None)
    failed = module.FrameSnapshot("https://c.test/g", PAGE_URL, "", "timeout")
    return module.PageSnapshot(PAGE_URL, "<html></html>", (frame, failed), (link,), True)


def test_the_result_types(snapshot_module):
    m = snapshot_module
    assert [(t.__name__, t.__module__, t._fields) for t in (m.PageSnapshot, m.FrameSnapshot, m.Link)] == [
        ("PageSnapshot", "velorak.pipeline.snapshot", ("url", "html", "frames", "links", "isolated")),
        ("FrameSnapshot", "velorak.pipeline.snapshot", ("url", "parent_url", "html", "error")),
        ("Link", "velorak.pipeline.snapshot",
         ("url", "fragment", "text", "tag", "rel", "nofollow", "frame_url", "in_shadow")),
    ]
    result = a_snapshot(m)
    with pytest.raises(AttributeError):
        result.url = "changed"
    assert hash(result) == hash(a_snapshot(m))


def test_results_pickle_by_reference(snapshot_module):
    result = a_snapshot(snapshot_module)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(result, protocol))
        assert again == result and type(again) is snapshot_module.PageSnapshot
        assert type(again.frames[0]) is snapshot_module.FrameSnapshot and type(again.links[0]) is snapshot_module.Link
    assert b"velorak.pipeline.snapshot" in pickle.dumps(result)


def test_results_cross_processes_as_dask_sends_them(snapshot_module):
    cloudpickle = pytest.importorskip("cloudpickle")  # Dask's serializer for tasks and results
    result = a_snapshot(snapshot_module)
    again = pickle.loads(cloudpickle.dumps(result))
    assert again == result and type(again) is snapshot_module.PageSnapshot
    assert pickle.loads(cloudpickle.dumps(snapshot_module.snapshot)) is snapshot_module.snapshot


# ---- the module itself ---------------------------------------------------------------


def test_the_script_is_the_snapshot_script_called_with_the_dom_script(snapshot_module):
    from velorak.pipeline import pagesift

    snapshot_module._snapshot_script = None
    script = snapshot_module._load_script()
    own = (snapshot_module._JS_DIR / "snapshot.js").read_text(encoding="utf-8")
    assert script == "(" + own + ")(" + pagesift._load_script() + ")"
    assert snapshot_module._load_script() is script is snapshot_module._snapshot_script
    assert snapshot_module._JS_DIR == pagesift._JS_DIR
    assert snapshot_module._load_dom_script is pagesift._load_script


def test_the_module_globals(snapshot_module):
    import time

    assert snapshot_module.monotonic is time.monotonic
    assert type(snapshot_module._sessions) is weakref.WeakKeyDictionary
    assert snapshot_module._TAGS == ("a", "area", "link", "iframe", "frame", "form", "meta")
    assert snapshot_module._WORLD == "velorak.pipeline.snapshot"


# ---- faults of the design, each shown on the compiled module and its Python ---------------


def test_a_frame_that_renamed_its_window_is_read(modules):
    def build(site):
        site.frame("renamed", "https://a.test/f1", tree_name="window-name")

    for outcomes, _ in run_both(modules, build):
        assert "error=None" in outcomes[0][1]


def test_siblings_of_one_url_and_name_in_two_processes_are_both_read(modules):
    # Chromium puts a sandboxed frame in another process than its unsandboxed twin: the
    # frame tree of the page has a node for the twin only.
    def build(site):
        site.frame("sandboxed", "https://a.test/same", remote=True,
                   doc=frame_doc("https://a.test/same", row("a", "/sandboxed")))
        site.frame("plain", "https://a.test/same", doc=frame_doc("https://a.test/same", row("a", "/plain")))

    for outcomes, _ in run_both(modules, build):
        assert outcomes[0][1].count("error=None") == 2
        assert outcomes[0][1].index("/sandboxed'") < outcomes[0][1].index("/plain'")
    for outcomes, _ in run_both(modules, PAGES["twins_in_and_out_of_process"][0], ({}, {})):
        for taken in outcomes:
            assert taken[1].count("error=None") == 5 and taken[1].count("error='error page'") == 2
            assert [taken[1].index(f"/t{n}'") for n in range(1, 5)] == sorted(taken[1].index(f"/t{n}'") for n in range(1, 5))


def test_a_frame_that_came_into_the_page_process_is_read_there(modules):
    for outcomes, _ in run_both(modules, PAGES["a_frame_that_came_into_the_page_process"][0],
                                PAGES["a_frame_that_came_into_the_page_process"][1]):
        assert [taken[1].count("error=None") for taken in outcomes] == [1, 1]


@pytest.mark.parametrize("stuck", ["main", "f1"])
def test_a_command_timing_out_just_before_its_limit(modules, stuck):
    def build(site):
        site.frame("f1", "https://a.test/f1")
        site[stuck].delays["Runtime.evaluate"] = NEVER
        site[stuck].early = 0.001

    for outcomes, _ in run_both(modules, build, [{"timeout": 2}]):
        if stuck == "main":
            assert outcomes[0][:3] == ("raise", "TimeoutError", "the page was not read within 2 seconds")
        else:
            assert "error='timeout'" in outcomes[0][1]


class SlottedPage:
    """A page-like object that cannot be weakly referenced."""

    __slots__ = ("page",)

    def __init__(self, page):
        object.__setattr__(self, "page", page)

    def __getattr__(self, name):
        return getattr(object.__getattribute__(self, "page"), name)


def test_a_page_that_cannot_be_weakly_referenced_is_read(modules):
    for module in modules:
        got = []
        run_both([module], lambda site: None,
                 [lambda site, module: got.append(outcome(lambda: module.snapshot(SlottedPage(site.page))))])
        assert got[0][0] == "return", got[0]
