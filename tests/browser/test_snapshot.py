"""snapshot on real pages in Chromium: a fixture site on two sites at once (127.0.0.1 and
localhost, whose frames Chromium puts in processes of their own), frames that never
answer or are stuck in a loop, XML documents, the URL parser's own test inputs, and a
crawl of one Page."""

from __future__ import annotations

import json
import threading
import time
import weakref
from pathlib import Path

import pytest

from tests.support.browser import send
from velorak.pipeline import pagesift
from velorak.pipeline import snapshot as snapshot_module
from velorak.pipeline.snapshot import FrameSnapshot, Link, snapshot

from .conftest import under_greenlet_switches

pytestmark = under_greenlet_switches
DATA = Path(__file__).resolve().parents[1] / "data" / "wpt-urltestdata.json"
# What any call may take beyond its time limit: Playwright's own round trips.
SLACK = 1.5


def wanted(frames):
    return [f for f in frames if f.url and not f.url.startswith(("about:", "data:"))]


def live_sessions(page):
    """The CDP sessions of the page's context that Playwright's driver holds open."""
    return sum(1 for o in page.context._impl_obj._objects.values() if o._type == "CDPSession")


def on_host(url, host):
    """`url` of the localhost server under another name: each *.localhost name is a site
    of its own to Chromium (another process), and the loopback all the same."""
    return url.replace("//localhost:", f"//{host}:", 1)


def settled(page, count, timeout=10.0):
    """Waits until `count` frames beyond the main one have a document, each loaded."""
    end = time.monotonic() + timeout
    while len(wanted(page.frames[1:])) < count:
        assert time.monotonic() < end, [f.url for f in page.frames]
        page.wait_for_timeout(20)
    for frame in wanted(page.frames[1:]):
        frame.wait_for_load_state("load")


# ---- the fixture site -----------------------------------------------------------------


@pytest.fixture(scope="module")
def site(origins):
    main, cross = origins.main.origin, origins.cross.origin
    pages = {
        "fixture": f"""<!DOCTYPE html><html><head><title>Fixture</title>
<base href="{main}/docs/">
<meta name="robots" content="noindex">
<link rel="Stylesheet  Alternate" href="style.css">
<meta http-equiv="refresh" content="30; URL='/refreshed?x=1'">
</head><body>
<a href="guide.html#intro">  Guide
  to <b>it</b> </a>
<a href="/login?next=http://host/account.html">Log in</a>
<a href="//{cross.removeprefix("http://")}/elsewhere">other site</a>
<a href="https://example.test/ext?a=1#b" rel="NoFollow  External">ext</a>
<a href="mailto:team@example.test">mail</a><a href="javascript:void(0)">js</a><a href="tel:+1">tel</a>
<a href="data:text/html,x">data</a><a href="blob:{main}/b">blob</a><a>no href</a><a href="">empty</a>
<img srcset="/small.png 1x, /big.png 2x" src="/img.png" alt=""><picture><source srcset="/source.webp"></picture>
<map name="m"><area href="/area" alt=" An   area " shape="rect" coords="0,0,1,1"></map>
<form action="/search?q=1"><input name="q"></form><form></form>
<x-card id="card"><b>light</b></x-card><p id="closed"></p>
<iframe src="{main}/snapshot/same.html"></iframe>
<iframe name="cross" src="{cross}/snapshot/cross.html"></iframe>
<iframe srcdoc="<a href=/srcdoc>s</a>"></iframe>
<iframe src="about:blank"></iframe>
<iframe src="http://127.0.0.1:1/refused"></iframe>
<iframe name="dead" src="http://localhost:1/refused"></iframe>
<script>
const root = document.getElementById("card").attachShadow({{ mode: "open" }});
root.innerHTML = '<a href="in-shadow">in a root</a><span id="inner"></span><slot></slot>';
root.getElementById("inner").attachShadow({{ mode: "open" }}).innerHTML = '<a href="/nested" rel="next">nested</a>';
document.getElementById("closed").attachShadow({{ mode: "closed" }}).innerHTML = '<a href="/closed">closed</a>';
document.currentScript.remove();
</script></body></html>""",
        "same": f"""<!DOCTYPE html><html><head><title>same</title></head><body>
<a href="page.html?x=1">relative in a frame</a><div id="host"></div>
<iframe src="{cross}/snapshot/nested-cross.html"></iframe>
<script>document.getElementById("host").attachShadow({{ mode: "open" }}).innerHTML =
  '<a href="/frame-shadow">in the frame root</a>'; document.currentScript.remove();</script></body></html>""",
        "cross": f"""<!DOCTYPE html><html><head><meta name="robots" content="noindex, NoFollow"></head><body>
<a href="/cross-link" rel="ugc">cross</a><x-w id="w"></x-w><iframe src="{main}/snapshot/back.html"></iframe>
<script>document.getElementById("w").attachShadow({{ mode: "open" }}).innerHTML =
  '<a href="/cross-shadow">cross root</a>'; document.currentScript.remove();</script></body></html>""",
        "back": '<!DOCTYPE html><a href="/back-link">back</a>',
        "nested-cross": '<!DOCTYPE html><a href="/nested-cross-link">nc</a>',
    }
    for name, body in pages.items():
        server = origins.cross if name.endswith("cross") else origins.main
        server.serve(f"/snapshot/{name}.html", body)
    return main, cross


def expected_links(main, cross):
    page, same = f"{main}/snapshot/fixture.html", f"{main}/snapshot/same.html"
    frame, back, nested = f"{cross}/snapshot/cross.html", f"{main}/snapshot/back.html", f"{cross}/snapshot/nested-cross.html"
    return {
        page: [
            Link(f"{main}/docs/style.css", "", "", "link", ("stylesheet", "alternate"), False, page, False),
            Link(f"{main}/refreshed?x=1", "", "", "meta", (), False, page, False),
            Link(f"{main}/docs/guide.html", "intro", "Guide to it", "a", (), False, page, False),
            Link(f"{main}/login?next=http://host/account.html", "", "Log in", "a", (), False, page, False),
            Link(f"{cross}/elsewhere", "", "other site", "a", (), False, page, False),
            Link("https://example.test/ext?a=1", "b", "ext", "a", ("nofollow", "external"), True, page, False),
            Link(f"{main}/docs/", "", "empty", "a", (), False, page, False),
            Link(f"{main}/area", "", "An area", "area", (), False, page, False),
            Link(f"{main}/search?q=1", "", "", "form", (), False, page, False),
            Link(f"{main}/docs/in-shadow", "", "in a root", "a", (), False, page, True),
            Link(f"{main}/nested", "", "nested", "a", ("next",), False, page, True),
            Link(same, "", "", "iframe", (), False, page, False),
            Link(frame, "", "", "iframe", (), False, page, False),
            Link("http://127.0.0.1:1/refused", "", "", "iframe", (), False, page, False),
            Link("http://localhost:1/refused", "", "", "iframe", (), False, page, False),
        ],
        same: [
            Link(f"{main}/snapshot/page.html?x=1", "", "relative in a frame", "a", (), False, same, False),
            Link(f"{main}/frame-shadow", "", "in the frame root", "a", (), False, same, True),
            Link(nested, "", "", "iframe", (), False, same, False),
        ],
        frame: [  # meta robots: every link nofollow
            Link(f"{cross}/cross-link", "", "cross", "a", ("ugc",), True, frame, False),
            Link(f"{cross}/cross-shadow", "", "cross root", "a", (), True, frame, True),
            Link(back, "", "", "iframe", (), True, frame, False),
        ],
        back: [Link(f"{main}/back-link", "", "back", "a", (), False, back, False)],
        nested: [Link(f"{cross}/nested-cross-link", "", "nc", "a", (), False, nested, False)],
        "chrome-error://chromewebdata/": [],
    }


@pytest.fixture(scope="module")
def fixture_page(browser, site):
    context = browser.new_context()
    page = context.new_page()
    page.goto(f"{site[0]}/snapshot/fixture.html")
    settled(page, 6)
    yield page
    context.close()


def test_the_fixture_site(fixture_page, site):
    page = fixture_page
    result = snapshot(page)
    links = expected_links(*site)

    assert result.url == page.url and result.isolated is True
    assert result.html == pagesift.evaluate_dom_html(page)
    assert '<template shadowrootmode="open">' in result.html and "/closed" not in result.html
    # Every frame but the main one, in page.frames order; srcdoc and about:blank left out.
    frames = wanted(page.frames[1:])
    assert len(frames) == 6 and len(page.frames) == 9
    assert [(f.url, f.parent_url) for f in result.frames] == [(f.url, f.parent_frame.url) for f in frames]
    for got, frame in zip(result.frames, frames):
        if frame.url.startswith("chrome-error:"):
            assert got == FrameSnapshot(frame.url, frame.parent_frame.url, "", "error page")
        else:
            assert got == FrameSnapshot(frame.url, frame.parent_frame.url, pagesift.evaluate_dom_html(frame), None)
    assert result.links == tuple(links[page.url] + [link for f in result.frames for link in links[f.url]])


class WithoutContext:
    """A page less its `context`: no CDP session to be had."""

    def __init__(self, page):
        self.page = page

    url = property(lambda self: self.page.url)
    frames = property(lambda self: self.page.frames)
    evaluate = property(lambda self: self.page.evaluate)
    content = property(lambda self: self.page.content)


def test_the_page_world_gives_the_same_where_no_session_can_be_had(fixture_page):
    in_page_world, isolated = snapshot(WithoutContext(fixture_page)), snapshot(fixture_page)
    assert in_page_world.isolated is False
    assert (in_page_world.url, in_page_world.html, in_page_world.links) == (isolated.url, isolated.html, isolated.links)
    documents = [(a, b) for a, b in zip(in_page_world.frames, isolated.frames) if not a.url.startswith("chrome-error:")]
    assert len(documents) == 4 and all(a == b for a, b in documents)


def test_error_pages_in_the_page_world(fixture_page):
    errors = [f for f in snapshot(WithoutContext(fixture_page)).frames if f.url.startswith("chrome-error:")]
    assert [(f.html, f.error) for f in errors] == [("", "error page")] * 2


# ---- documents of other kinds ----------------------------------------------------------

ATOM = ('<?xml version="1.0" encoding="utf-8"?><!-- a feed --><feed xmlns="http://www.w3.org/2005/Atom">'
        '<title>T &amp; t</title><link href="http://a.test/x"/><entry><title>One</title></entry></feed>')
XHTML = ('<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>x</title>'
         '<base href="/xhtml/"/></head><body><a href="one.html">one</a><svg xmlns="http://www.w3.org/2000/svg">'
         '<a href="/svg-link"><text>svg</text></a></svg>%s</body></html>')


def test_an_xml_page_gives_its_own_xml(page, origins):
    page.goto(origins.serve("/snapshot/feed.xml", ATOM, "application/xml"))
    result = snapshot(page)
    assert "xml-viewer-style" in page.content()  # Chromium shows it in its XML viewer
    assert result.html == ATOM.split("?>", 1)[1]
    assert (result.links, result.frames, result.isolated) == ((), (), True)


def test_an_xhtml_page(page, origins):
    url = origins.serve("/snapshot/page.xhtml", XHTML % "", "application/xhtml+xml")
    page.goto(url)
    result = snapshot(page)
    assert result.html == pagesift.evaluate_dom_html(page)
    assert result.html.startswith('<html xmlns="http://www.w3.org/1999/xhtml"><head><title>x</title><base href="/xhtml/" />')
    # The SVG anchor is no HTML element: not taken.
    assert result.links == (Link(f"{origins.main.origin}/xhtml/one.html", "", "one", "a", (), False, url, False),)


def test_links_in_the_open_roots_of_an_xhtml_page(page, origins):
    script = ('<div id="h"></div><script>document.getElementById("h").attachShadow({ mode: "open" }).innerHTML = '
              '"&lt;a href=\\"/in-root\\"&gt;in a root&lt;/a&gt;";</script>')
    url = origins.serve("/snapshot/roots.xhtml", XHTML % script, "application/xhtml+xml")
    page.goto(url)
    assert page.evaluate("document.getElementById('h').shadowRoot.querySelector('a').href").endswith("/in-root")
    assert snapshot(page).links[-1] == Link(f"{origins.main.origin}/in-root", "", "in a root", "a", (), False, url, True)


# ---- frames that cannot be read --------------------------------------------------------


def test_frames_that_never_answer_or_are_stuck(page, origins):
    main, cross = origins.main, origins.cross
    loop = ("<!DOCTYPE html><p>looping</p><script>console.log('looping %s'); while (true) {}</script>")
    urls = {
        # Each of another site, so each in a process of its own, which its loop freezes.
        "loop": on_host(cross.serve("/snapshot/loop-1.html", loop % 1), "a.localhost"),
        "loop2": on_host(cross.serve("/snapshot/loop-2.html", loop % 2), "b.localhost"),
        "partial": origins.hold("/snapshot/partial.html", begun=b"<!DOCTYPE html><p>first part</p>"),
        "gone": main.serve("/snapshot/gone.html", "<!DOCTYPE html><a href='/gone-link'>gone</a>"),
        "readable": main.serve("/snapshot/readable.html", "<!DOCTYPE html><a href='/readable-link'>r</a>"),
        "held": origins.hold("/snapshot/held.html"),
    }
    # No names: a frame named but not yet navigated is another fault (see below).
    frames = "".join(f'<iframe{" id=gone" if key == "gone" else ""} src="{url}"></iframe>' for key, url in urls.items())
    url = main.serve("/snapshot/stuck.html", f"""<!DOCTYPE html>{frames}<script>
        window.detachLater = (ms) => setTimeout(() => document.getElementById("gone").remove(), ms);</script>""")
    logged = []
    page.on("console", lambda message: logged.append(message.text))
    page.goto(url, wait_until="commit")
    end = time.monotonic() + 10
    while not {"looping 1", "looping 2"} <= set(logged) or len(wanted(page.frames[1:])) < 5:
        assert time.monotonic() < end, (logged, [f.url for f in page.frames])
        page.wait_for_timeout(20)
    for frame in page.frames:
        if frame.url.endswith(("gone.html", "readable.html")):
            frame.wait_for_load_state("load")

    # The frame "gone" goes while the first loop holds the call: 0.3 s is its share.
    page.evaluate("detachLater(150)")
    start = time.monotonic()
    result = snapshot(page, timeout=1.5)
    elapsed = time.monotonic() - start

    assert elapsed < 1.5 + SLACK
    readable = pagesift.evaluate_dom_html(page.frames[-2])
    assert [(f.url, f.html, f.error) for f in result.frames] == [
        (urls["loop"], "", "timeout"),
        (urls["loop2"], "", "timeout"),
        (urls["partial"], "<!DOCTYPE html><html><head></head><body><p>first part</p></body></html>", None),
        (urls["gone"], "", "detached"),
        (urls["readable"], readable, None),
    ]  # the frame whose server never answers has no document: left out
    assert [link.url for link in result.links if link.tag == "a"] == [f"{main.origin}/readable-link"]


def test_a_same_site_frame_in_an_endless_loop_stops_the_page(page, origins):
    logged = []
    page.on("console", lambda message: logged.append(message.text))
    frame = origins.serve("/snapshot/same-site-loop.html",
                          "<!DOCTYPE html><script>console.log('looping'); while (true) {}</script>")
    page.goto(origins.serve("/snapshot/stopped.html", f'<!DOCTYPE html><iframe src="{frame}"></iframe>'),
              wait_until="commit")
    end = time.monotonic() + 10
    while "looping" not in logged:
        assert time.monotonic() < end
        page.wait_for_timeout(20)
    start = time.monotonic()
    with pytest.raises(TimeoutError) as caught:
        snapshot(page, timeout=1.0)
    assert time.monotonic() - start < 1.0 + SLACK
    assert str(caught.value) == "the page was not read within 1.0 seconds" and caught.value.__cause__ is not None


def test_a_time_limit_of_weeks(page, origins):
    anchors = "".join(f'<a href="/l/{i}">{i}</a>' for i in range(5000))  # a read of more than 1 ms
    page.goto(origins.serve("/snapshot/weeks.html", "<!DOCTYPE html>" + anchors))
    assert len(snapshot(page, timeout=30 * 86400.0).links) == 5000


# ---- frames the frame tree names otherwise --------------------------------------------


def test_a_named_frame_still_waiting_for_its_server(page, origins):
    held = origins.hold("/snapshot/held-named.html")
    readable = origins.serve("/snapshot/before-held.html", "<!DOCTYPE html><a href='/b'>b</a>")
    page.goto(origins.serve("/snapshot/named-held.html", f'<!DOCTYPE html><iframe src="{readable}"></iframe>'
                            f'<iframe name="ad" src="{held}"></iframe>'), wait_until="domcontentloaded")
    settled(page, 1)  # the frame of the server that never answers has no document
    assert [f.error for f in snapshot(page, timeout=2).frames] == [None]


def test_a_named_frame_read_once_its_server_answers(page, origins):
    late = threading.Event()
    body = "<!DOCTYPE html><a href='/late-link'>late</a>"
    origins.cross.routes["/snapshot/late.html"] = lambda handler: late.wait(30) and send(handler, body)
    url = origins.cross.url("/snapshot/late.html")
    readable = origins.serve("/snapshot/beside-late.html", "<!DOCTYPE html><a href='/b'>b</a>")
    page.goto(origins.serve("/snapshot/named-late.html", f'<!DOCTYPE html><iframe name="w" src="{url}"></iframe>'
                            f'<iframe src="{readable}"></iframe>'), wait_until="domcontentloaded")
    settled(page, 1)
    assert [f.url for f in snapshot(page, timeout=2).frames] == [readable]  # not yet navigated: left out
    late.set()
    settled(page, 2)
    assert [(f.url, f.error) for f in snapshot(page, timeout=2).frames] == [(url, None), (readable, None)]



def test_a_frame_that_sets_its_window_name(page, origins):
    frame = origins.serve("/snapshot/named.html", "<!DOCTYPE html><a href='/n'>n</a><script>window.name = 'x'</script>")
    page.goto(origins.serve("/snapshot/names.html", f'<!DOCTYPE html><iframe src="{frame}"></iframe>'))
    assert [f.error for f in snapshot(page).frames] == [None]


def twins_page(origins):
    """A page of two frames of one URL and name, the first sandboxed, each writing a link
    of its own."""
    frame = origins.serve("/snapshot/twin.html", """<!DOCTYPE html><body><script>
        const a = document.createElement("a");
        a.href = window.origin === "null" ? "/sandboxed" : "/plain";
        document.body.append(a);
        document.currentScript.remove();</script></body>""")
    return origins.serve("/snapshot/twins.html", f'<!DOCTYPE html><iframe sandbox="allow-scripts" src="{frame}">'
                         f'</iframe><iframe src="{frame}"></iframe>')


def test_a_sandboxed_frame_beside_its_unsandboxed_twin(page, origins):
    # Chromium puts a sandboxed frame in a process of its own: two siblings of one URL
    # and name, one node in the page's frame tree.
    page.goto(twins_page(origins))
    result = snapshot(page)
    assert [f.error for f in result.frames] == [None, None]
    assert [link.url.rsplit("/", 1)[1] for link in result.links if link.tag == "a"] == ["sandboxed", "plain"]
    assert snapshot(page) == result


# ---- the URL parser's own test inputs --------------------------------------------------

WPT_SCRIPT = """<script>
for (const [i, raw] of %s.entries()) {
  const a = document.createElement("a");
  a.setAttribute("href", raw);
  a.textContent = String(i);
  document.body.append(a);
}
document.currentScript.remove();
</script>"""

BASES = {
    "no base": None,
    "a base with a query and a fragment": "/base/dir/index.html?q=1#f",
    "a base of another origin": "https://example.test:8443/x/y/z",
    "a base with credentials": "http://u:p@example.test/a/",
    "a bracketed host": "http://[::1]:81/d/",
    "dot segments": "http://example.test/a/./b/../c",
    "a document whose query is empty": "?",
}


# References at the edges of what the script resolves by itself.
EDGES = ["/", "/a/./b", "/a/../b", "/.x", "/a/.", "/a/..", "/%2e/x", "/a/%2E%2e/b", "/a%2fb", "/a%2", "/a%",
         "/a%20b", "/a%25", "//other.test/x", "/a//b", "/a?/./b", "/a?%2e", "/a#/../x", "/a?b#c/./d",
         "/~!$&()*+,;=:@-._", "/a:b/c", "a:b/c", "./a:b", "a/b:c", "?/./x", "#/./x", "/a\\b", "/a b", "/\u00e9"]


@pytest.mark.parametrize("base", BASES.values(), ids=BASES.keys())
def test_links_resolve_as_their_elements_do(page, origins, base):
    inputs = [case["input"] for case in json.loads(DATA.read_text(encoding="utf-8")) if isinstance(case, dict)] + EDGES
    head = "" if base in (None, "?") else f'<base href="{base}">'
    body = WPT_SCRIPT % json.dumps(inputs).replace("</", "<\\/")
    slug = "".join(c for c in str(base) if c.isalnum())
    url = origins.serve(f"/snapshot/wpt-{slug}.html", f"<!DOCTYPE html><html><head>{head}</head><body>{body}</body></html>")
    page.goto(url + ("?" if base == "?" else ""))
    anchors = page.evaluate("""() => Array.from(document.querySelectorAll("a"), (a) => {
        let parsed = true;
        try { new URL(a.getAttribute("href"), document.baseURI); } catch (e) { parsed = false; }
        return [a.textContent, a.href, parsed];
    })""")
    expected = [(text, *href.partition("#")[::2]) for text, href, parsed in anchors
                if parsed and href.startswith(("http:", "https:"))]
    got = [(link.text, link.url, link.fragment) for link in snapshot(page).links]
    assert len(expected) > 300
    assert got == expected


# ---- a crawl on one Page ------------------------------------------------------------------


def test_a_crawl_of_one_page_keeps_its_sessions(page, origins, monkeypatch):
    # the module's sessions and their sweep's mark as a new process has them
    monkeypatch.setattr(snapshot_module, "_sessions", weakref.WeakKeyDictionary())
    monkeypatch.setattr(snapshot_module, "_swept", [0])
    child = origins.cross.serve("/snapshot/crawl-child.html", "<!DOCTYPE html><a href='/c'>c</a>")
    for n in range(2):
        origins.serve(f"/snapshot/crawl-{n}.html", f"<!DOCTYPE html><a href='crawl-{1 - n}.html'>next</a>"
                      f'<iframe src="{child}?{n}"></iframe>')
    counts = []
    # 80 pages, each with a frame in another process, and 240 calls: a session opened
    # per call or per frame and never closed would show as 80 or 240 more.
    for n in range(80):
        page.goto(f"{origins.main.origin}/snapshot/crawl-{n % 2}.html")
        for _ in range(3):
            result = snapshot(page)
            assert [f.error for f in result.frames] == [None] and len(result.links) == 3
            counts.append(live_sessions(page))
    # One for the page, one for the frame in a process of its own: each frame's goes
    # with its process, whatever the driver's timing of telling us so.
    assert counts[0] == 2 and max(counts) <= 3 and counts[-1] <= 3
    # Playwright keeps the 80 frames gone; the module lets go of their sessions
    frames_gone = [key for key in snapshot_module._sessions if key is not page and key.is_detached()]
    assert len(frames_gone) <= 16


def test_later_calls_read_the_document_as_it_is_then(page, origins):
    # A call leaves the script in the document's isolated world, and later calls run it
    # from there: they must read the document as it is by then, and a document in
    # another renderer, whose worlds may have the kept ones' numbers, in full.
    first = origins.serve("/snapshot/kept-1.html", "<!DOCTYPE html><a href='/one'>one</a>")
    other = origins.cross.serve("/snapshot/kept-2.html", "<!DOCTYPE html><a href='/two'>two</a>")
    page.goto(first)
    assert [link.url for link in snapshot(page).links] == [f"{origins.main.origin}/one"]
    page.evaluate("document.body.insertAdjacentHTML('beforeend', \"<a href='/added'>added</a>\")")
    result = snapshot(page)
    assert [link.url for link in result.links] == [f"{origins.main.origin}/one", f"{origins.main.origin}/added"]
    assert result.html == pagesift.evaluate_dom_html(page)
    for url, origin, path in [(other, origins.cross.origin, "/two"), (first, origins.main.origin, "/one")] * 2:
        page.goto(url)
        result = snapshot(page)
        assert [link.url for link in result.links] == [origin + path] and result.isolated
        assert result.html == pagesift.evaluate_dom_html(page) and snapshot(page) == result
