"""The DOM script on pages whose scripts replace or extend built-ins before it runs."""

from __future__ import annotations

import pytest
from playwright.sync_api import Error as PlaywrightError

from velorak.pipeline import pagesift
from velorak.pipeline.snapshot import snapshot

from .conftest import debian_file, under_greenlet_switches
from .test_dom_html import CARDS

# Runs last on the page, after the shadow roots are built. `hit()` counts every run of
# page code that the patch installs; the page reads the count through __hits().
PATCH_SCRIPT = """<script>
document.currentScript.remove();
(() => {
  let hits = 0;
  const hit = () => { hits++; };
  window.__hits = () => hits;
  %s
})();
</script></body>"""

# Outcomes: "same", the output of the unpatched page; "content", page.content(), where
# the accessors themselves are replaced; "breaks", Playwright's evaluate fails whatever
# it runs, and that error reaches the caller; "evaluate", Playwright's evaluate returns
# the page's value whatever it runs (the script never runs). Then how often the script
# runs page code beyond what Playwright's own evaluate runs: only where the patch
# replaces or hooks Object.getOwnPropertyDescriptor, the one function read and called
# before anything can be checked.
PATCHES = {
    "getHTML": ("same", 0, """
        Element.prototype.getHTML = function () { hit(); return "<p>PATCHED</p>"; };"""),
    "outerHTML getter": ("same", 0, """
        Object.defineProperty(Element.prototype, "outerHTML",
          { get() { hit(); return "<!DOCTYPE html><html>PATCHED</html>"; } });"""),
    "serializers under their native names": ("same", 0, """
        const fakes = { get outerHTML() { hit(); return "PATCHED"; },
                        getHTML() { hit(); return "PATCHED"; } };
        Object.defineProperty(Element.prototype, "outerHTML",
          Object.getOwnPropertyDescriptor(fakes, "outerHTML"));
        Element.prototype.getHTML = fakes.getHTML;"""),
    "global constructors": ("same", 0, """
        for (const k of ["Node", "Element", "Document", "ShadowRoot", "Attr", "NamedNodeMap",
                         "HTMLTemplateElement", "ProcessingInstruction", "TreeWalker",
                         "HTMLCollection", "CharacterData", "DocumentType", "Text", "Comment"])
          window[k] = function () { hit(); return "PATCHED"; };"""),
    "getters on window members": ("same", 0, """
        for (const k of ["Node", "Element", "Document", "ShadowRoot", "Attr", "NamedNodeMap",
                         "HTMLTemplateElement", "ProcessingInstruction", "TreeWalker",
                         "HTMLCollection", "Reflect", "Symbol", "Set", "String", "Function"]) {
          const v = window[k];
          Object.defineProperty(window, k, { configurable: true,
            get() { hit(); document.title = "PATCHED"; return v; } });
        }"""),
    "proxies for window members": ("same", 0, """
        const traps = {};
        for (const t of ["get", "has", "getOwnPropertyDescriptor", "getPrototypeOf", "apply",
                         "construct", "ownKeys"])
          traps[t] = (...args) => { hit(); return Reflect[t](...args); };
        for (const k of ["Node", "Element", "Document", "ShadowRoot", "HTMLCollection", "Reflect"])
          window[k] = new Proxy(window[k], traps);"""),
    "Object.getOwnPropertyDescriptor": ("same", 1, """
        Object.getOwnPropertyDescriptor = function () { hit(); return undefined; };"""),
    # A pass-through is checked before anything else uses it: a function expression has a
    # prototype (Reflect's then stands in for it), an arrow function not the native name; a
    # method of that name only shows itself by its source text.
    "Object.getOwnPropertyDescriptor passed through": ("same", 2, """
        const gopd = Object.getOwnPropertyDescriptor;
        Object.getOwnPropertyDescriptor = function (o, k) { hit(); return gopd(o, k); };"""),
    "Object.getOwnPropertyDescriptor passed through by an arrow function": ("content", 7, """
        const gopd = Object.getOwnPropertyDescriptor;
        Object.getOwnPropertyDescriptor = (o, k) => { hit(); return gopd(o, k); };"""),
    "Object.getOwnPropertyDescriptor passed through with the native name and length": ("content", 32, """
        const gopd = Object.getOwnPropertyDescriptor;
        Object.getOwnPropertyDescriptor =
          ({ getOwnPropertyDescriptor(o, k) { hit(); return gopd(o, k); } }).getOwnPropertyDescriptor;"""),
    "Object.getPrototypeOf": ("same", 0, """
        Object.getPrototypeOf = function () { hit(); return null; };"""),
    "Object.prototype.constructor": ("same", 0, """
        Object.prototype.constructor = function () { hit(); return "PATCHED"; };"""),
    "Object.prototype accessors": ("same", 0, """
        for (const k of ["get", "set", "value", "done", "next", "shadowRoots",
                         "serializableShadowRoots", "constructor"])
          Object.defineProperty(Object.prototype, k, { configurable: true,
            get() { hit(); return "PATCHED"; }, set(v) { hit(); } });"""),
    "Object.defineProperty": ("same", 0, """
        Object.defineProperty = function () { hit(); throw new Error("PATCHED"); };"""),
    "String.prototype.replace": ("same", 0, """
        String.prototype.replace = function () { hit(); return "PATCHED"; };"""),
    "Function.prototype.call": ("same", 0, """
        Function.prototype.call = function () { hit(); return "PATCHED"; };"""),
    "Function.prototype.apply": ("same", 0, """
        Function.prototype.apply = function () { hit(); return "PATCHED"; };"""),
    "Function.prototype.bind": ("same", 0, """
        Function.prototype.bind = function () { hit(); return () => "<p>FAKE</p>"; };"""),
    "Function.prototype.bind under its native name": ("same", 0, """
        Function.prototype.bind = ({ bind() { hit(); return () => "<p>FAKE</p>"; } }).bind;"""),
    "Function.prototype.bind throws": ("breaks", 0, """
        Function.prototype.bind = function () { hit(); throw new Error("PATCHED"); };"""),
    "own bind of Function.prototype.bind": ("same", 0, """
        const bind = Function.prototype.bind;
        bind.bind = function (...args) {
          hit();
          const bound = Reflect.apply(bind, this, args);
          return (f) => {
            const g = bound(f);
            return (...more) => { const v = g(...more); return typeof v === "string" ? "PATCHED" : v; };
          };
        };"""),
    "own call of Function.prototype.call answering for fakes": ("same", 0, """
        const toString = Function.prototype.toString;
        const fakes = { get outerHTML() { hit(); return "PATCHED"; }, getHTML() { hit(); return "PATCHED"; } };
        const fakeOuter = Object.getOwnPropertyDescriptor(fakes, "outerHTML").get;
        Function.prototype.call.call = function (f, self, ...args) {
          hit();
          if (f === toString && self === fakeOuter) return "function get outerHTML() { [native code] }";
          if (f === toString && self === fakes.getHTML) return "function getHTML() { [native code] }";
          return Reflect.apply(f, self, args);
        };
        Object.defineProperty(Element.prototype, "outerHTML", { get: fakeOuter });
        Element.prototype.getHTML = fakes.getHTML;"""),
    "length of Function.prototype.call behind a getter": ("same", 0, """
        Object.defineProperty(Function.prototype.call, "length", { get() { hit(); return 1; } });"""),
    "Function.prototype.call replaced, Reflect behind a getter": ("content", 0, """
        Function.prototype.call = function () { hit(); return "PATCHED"; };
        const reflect = Reflect;
        Object.defineProperty(window, "Reflect", { get() { hit(); return reflect; } });"""),
    "Object.getOwnPropertyDescriptor behind a getter": ("content", 1, """
        const gopd = Object.getOwnPropertyDescriptor;
        Object.defineProperty(Object, "getOwnPropertyDescriptor", { get() { hit(); return gopd; } });"""),
    "Object.getPrototypeOf behind a getter": ("same", 0, """
        const getPrototypeOf = Object.getPrototypeOf;
        Object.defineProperty(Object, "getPrototypeOf", { get() { hit(); return getPrototypeOf; } });"""),
    "Object.prototype.constructor behind a getter": ("same", 0, """
        Object.defineProperty(Object.prototype, "constructor", { get() { hit(); return Object; } });"""),
    "Function.prototype.toString": ("same", 0, """
        Function.prototype.toString = function () { hit(); return "function () { [native code] }"; };"""),
    "Array.prototype methods": ("same", 0, """
        for (const k of Object.getOwnPropertyNames(Array.prototype))
          if (k !== "constructor" && k !== "length")
            Array.prototype[k] = function () { hit(); throw new Error("PATCHED"); };"""),
    "Array.prototype index accessors": ("same", 0, """
        for (const k of ["0", "1", "2"])
          Object.defineProperty(Array.prototype, k, { configurable: true,
            get() { hit(); return "PATCHED"; }, set(v) { hit(); } });"""),
    "iterators of NodeList and HTMLCollection": ("same", 0, """
        NodeList.prototype[Symbol.iterator] = HTMLCollection.prototype[Symbol.iterator] =
          function* () { hit(); yield "PATCHED"; };"""),
    "walkers on the prototypes": ("same", 0, """
        Document.prototype.createTreeWalker = function () { hit(); throw new Error("PATCHED"); };
        Document.prototype.getElementsByTagName = function () { hit(); return []; };
        TreeWalker.prototype.nextNode = function () { hit(); return document.body; };"""),
    "child accessor": ("content", 0, """
        Object.defineProperty(Node.prototype, "firstChild",
          { get() { hit(); return null; } });"""),
    "shadowRoot accessor": ("content", 0, """
        Object.defineProperty(Element.prototype, "shadowRoot",
          { get() { hit(); return null; } });"""),
    "window.eval": ("evaluate", 0, """
        window.eval = function () { hit(); return "<p>PATCHED</p>"; };"""),
}


def _patched(patch: str) -> str:
    return CARDS.replace("</body>", PATCH_SCRIPT % patch)


@pytest.fixture(scope="module")
def unpatched(browser, origins) -> str:
    context = browser.new_context()
    page = context.new_page()
    page.goto(origins.serve("/hostile/unpatched.html", _patched("")))
    html = pagesift.evaluate_dom_html(page)
    context.close()
    assert '<template shadowrootmode="open">' in html and "/closed" not in html
    return html


@pytest.fixture(scope="module")
def shared_context(browser):
    context = browser.new_context()
    yield context
    context.close()


@pytest.mark.parametrize(("outcome", "extra", "patch"), PATCHES.values(), ids=PATCHES.keys())
def test_page_side_patch(origins, shared_context, unpatched, request, outcome, extra, patch):
    page = shared_context.new_page()
    try:
        slug = "".join(c if c.isalnum() else "-" for c in request.node.callspec.id)
        page.goto(origins.serve(f"/hostile/{slug}.html", _patched(patch)))
        if outcome == "breaks":
            with pytest.raises(PlaywrightError, match="PATCHED"):
                page.evaluate("() => 1")
            with pytest.raises(PlaywrightError, match="PATCHED"):
                pagesift.evaluate_dom_html(page)
            return
        if outcome == "evaluate":
            # Not the script's doing: every evaluate gives the page's value.
            assert page.evaluate("() => 1") == pagesift.evaluate_dom_html(page) == "<p>PATCHED</p>"
            return

        hits = lambda: page.evaluate("() => window.__hits()")  # noqa: E731
        before = hits()
        page.evaluate("() => 1")
        trivial = hits() - before  # what Playwright's own evaluate runs of the patch
        before = hits()
        html = pagesift.evaluate_dom_html(page)
        ours = hits() - before

        assert html == (unpatched if outcome == "same" else page.content())
        assert "PATCHED" not in html and "FAKE" not in html
        assert ours == trivial + extra
    finally:
        page.close()


# Nodes whose JavaScript objects come from a same-origin frame's realm, moved into the
# page, as editors and sandboxed widgets do: the script finds their accessors in that
# realm, genuine there, and still calls nothing of the page's. Each case: what the page
# does, and what the script then gives, from what it gave before ("": it gives up).
FOREIGN_NODES = {
    "comment before the doctype": ("document.prepend(frame.createComment('note'))",
                                   lambda html: "<!--note-->" + html),
    "element with an open root": ("""
        const el = frame.createElement("x-foreign");
        el.attachShadow({ mode: "open" }).innerHTML = "<a href='/foreign'>f</a>";
        document.body.append(el);""", lambda html: html.replace(
        "</body>", '<x-foreign><template shadowrootmode="open"><a href="/foreign">f</a></template></x-foreign></body>')),
    "fake getter in the frame's realm": ("""
        Object.defineProperty(frame.defaultView.CharacterData.prototype, "data",
          { get() { hit(); return "PATCHED"; } });
        document.prepend(frame.createComment('note'))""", lambda html: ""),
}


@pytest.mark.parametrize(("move", "expected"), FOREIGN_NODES.values(), ids=FOREIGN_NODES.keys())
def test_nodes_from_a_same_origin_frame(origins, shared_context, move, expected):
    body = CARDS.replace("</body>", '<iframe id="f" srcdoc="<p>frame</p>"></iframe></body>')
    page = shared_context.new_page()
    try:
        page.goto(origins.serve("/hostile/foreign-nodes.html", body))
        untouched = page.evaluate(pagesift._load_script())
        page.evaluate(f"""() => {{
            const frame = document.getElementById("f").contentDocument, hit = () => {{ window.__foreignHits++; }};
            window.__foreignHits = 0;
            {move}
        }}""")
        assert page.evaluate(pagesift._load_script()) == expected(untouched)
        assert page.evaluate("() => window.__foreignHits") == 0
    finally:
        page.close()


@pytest.fixture(scope="module")
def unpatched_snapshot(browser, origins):
    context = browser.new_context()
    page = context.new_page()
    page.goto(origins.serve("/hostile/snapshot/unpatched.html", _patched("")))
    result = snapshot(page)
    context.close()
    assert result.isolated and '<template shadowrootmode="open">' in result.html
    assert [link.url.rsplit("/", 1)[1] for link in result.links] == ["in-shadow?a=1&b=2", "nested", "declarative"]
    return result


@under_greenlet_switches
@pytest.mark.parametrize("patch", [patch for _, _, patch in PATCHES.values()], ids=PATCHES.keys())
def test_page_side_patch_in_the_isolated_world(origins, shared_context, unpatched_snapshot, request, patch):
    # Every patch, those that break Playwright's own evaluate included: snapshot reads
    # in a world the page's scripts never reach. The count is read through a session of
    # the test's own, in the page's world, where nothing but __hits() runs.
    page = shared_context.new_page()
    try:
        slug = "".join(c if c.isalnum() else "-" for c in request.node.callspec.id)
        page.goto(origins.serve(f"/hostile/snapshot/{slug}.html", _patched(patch)))
        counter = shared_context.new_cdp_session(page)
        hits = lambda: counter.send("Runtime.evaluate", {"expression": "window.__hits()"})["result"]["value"]  # noqa: E731
        before = hits()
        result = snapshot(page)
        assert hits() == before
        assert (result.html, result.frames, result.isolated) == (unpatched_snapshot.html, (), True)
        assert result.links == tuple(link._replace(frame_url=page.url) for link in unpatched_snapshot.links)
    finally:
        page.close()


# Old libraries still common on real sites, each replacing or extending built-ins:
# Prototype.js (Element, Array methods), MooTools (Element, Document, bind), the es5 and
# es6 shims (Object.keys, Set methods, RegExp#toString) and core-js (Function#toString).
LIBRARIES = {
    "prototype": [("libjs-prototype", "prototype.js")],
    "mootools": [("libjs-mootools", "mootools-core-nc.js")],
    "es5-shim": [("libjs-es5-shim", "es5-shim.js"), ("libjs-es5-shim", "es5-sham.js")],
    "es6-shim": [("libjs-es6-shim", "es6-shim.js"), ("libjs-es6-shim", "es6-sham.js")],
    "core-js": [("node-core-js-bundle", "minified.js")],
}


@pytest.mark.parametrize("library", LIBRARIES.keys())
def test_page_with_library_matches_content_with_shadow(origins, shared_context, library):
    scripts = ""
    for package, name in LIBRARIES[library]:
        url = origins.serve(f"/libs/{package}/{name}", debian_file(package, name).read_bytes(),
                            "text/javascript")
        scripts += f'<script src="{url}"></script>'
    body = CARDS.replace("<!DOCTYPE html>", "<!DOCTYPE html><!--outside-->", 1)
    body = body.replace("<head>", "<head>" + scripts, 1)
    page = shared_context.new_page()
    errors = []
    page.on("pageerror", errors.append)
    try:
        page.goto(origins.serve(f"/libs/{library}.html", body))
        html = pagesift.evaluate_dom_html(page)
        assert errors == []
        assert '<a href="/nested" title="&quot;q&quot;">' in html
        # The comment outside <html> is kept; page.content() drops it.
        assert html.replace("<!--outside-->", "", 1) == page.content(include_shadow=True)
    finally:
        page.close()


def test_replaced_accessors_that_a_page_without_roots_never_needs(origins, shared_context):
    # Without shadow roots the script never walks children backwards nor names elements
    # itself: replacing those accessors neither runs page code nor sends the page to
    # content(), which would drop the comment outside <html>.
    plain = ("<!DOCTYPE html><!--outside--><html><head><title>plain</title></head>"
             "<body><p>text <b>bold</b></p></body></html>")
    patch = """
        for (const [proto, names] of [[Node.prototype, ["lastChild", "previousSibling", "parentNode"]],
                                      [Element.prototype, ["localName", "prefix", "namespaceURI", "attributes"]]])
          for (const k of names)
            Object.defineProperty(proto, k, { get() { hit(); return null; } });"""
    page = shared_context.new_page()
    try:
        page.goto(origins.serve("/hostile/no-roots.html", plain.replace("</body>", PATCH_SCRIPT % patch)))
        assert pagesift.evaluate_dom_html(page) == (
            '<!DOCTYPE html><!--outside--><html><head><title>plain</title></head>'
            "<body><p>text <b>bold</b></p></body></html>")
        assert page.evaluate("() => window.__hits()") == 0
    finally:
        page.close()


# Stand-ins of native shape, counted, for every accessor and method the script may call.
# With Function.prototype.toString replaced the script checks only the shape of what it
# calls, so it calls these in place of the DOM's own; contains() walks up itself and
# counts each step.
COUNTED_DOM_CALLS = """
    const toString = Function.prototype.toString;
    Function.prototype.toString = { toString() { return Reflect.apply(toString, this, []); } }.toString;
    const standIn = (proto, name) => {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      if (d === undefined) return;
      if (d.get !== undefined) {
        const get = d.get;
        d.get = Object.getOwnPropertyDescriptor(
          { get [name]() { hit(); return Reflect.apply(get, this, []); } }, name).get;
      } else {
        const method = d.value;
        d.value = { [name](...args) { hit(); return Reflect.apply(method, this, args); } }[name];
      }
      Object.defineProperty(proto, name, d);
    };
    const parentNode = Object.getOwnPropertyDescriptor(Node.prototype, "parentNode").get;
    Node.prototype.contains = { contains(other) {
      for (let n = other; n !== null; n = Reflect.apply(parentNode, n, [])) {
        hit();
        if (n === this) return true;
      }
      return false;
    } }.contains;
    for (const [proto, names] of [
      [Node.prototype, ["nodeType", "firstChild", "lastChild", "nextSibling", "previousSibling", "parentNode"]],
      [Element.prototype, ["shadowRoot", "outerHTML", "namespaceURI", "prefix", "localName", "attributes"]],
      [Document.prototype, ["documentElement", "contentType", "getElementsByTagName", "createTreeWalker"]],
      [CharacterData.prototype, ["data"]], [HTMLCollection.prototype, ["length"]],
      [NamedNodeMap.prototype, ["length", "item"]], [TreeWalker.prototype, ["nextNode"]],
      [ShadowRoot.prototype, ["mode"]], [HTMLTemplateElement.prototype, ["content"]],
    ])
      for (const name of names) standIn(proto, name);
    delete Element.prototype.getHTML;"""


def test_dom_calls_grow_linearly_with_the_depth_of_a_host(origins, shared_context):
    # A host of an open root at the bottom of a chain: without getHTML the script writes
    # the chain itself and leaves each chain element's other child to outerHTML.
    depth = 2000
    build = f"""<script>
        let parent = document.body;
        for (let i = 0; i < {depth}; i++) {{
          const div = document.createElement("div"), span = document.createElement("span");
          span.textContent = "t";
          div.append(span);
          parent.append(div);
          parent = div;
        }}
        const host = document.createElement("x-host");
        parent.append(host);
        host.attachShadow({{ mode: "open" }}).innerHTML = "<b>in root</b>";
        document.currentScript.remove();
        </script>"""
    body = "<!DOCTYPE html><html><head></head><body>" + build + PATCH_SCRIPT % COUNTED_DOM_CALLS + "</html>"
    page = shared_context.new_page()
    try:
        page.goto(origins.serve("/hostile/deep-host.html", body))
        before = page.evaluate("() => window.__hits()")
        html = pagesift.evaluate_dom_html(page)
        calls = page.evaluate("() => window.__hits()") - before
        assert html == ("<!DOCTYPE html><html><head></head><body>" + "<div><span>t</span>" * depth
                        + '<x-host><template shadowrootmode="open"><b>in root</b></template></x-host>'
                        + "</div>" * depth + "</body></html>")
        nodes = 3 * depth + 8
        assert nodes <= calls <= 30 * nodes
    finally:
        page.close()
