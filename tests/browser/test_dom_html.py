"""The DOM script, run through evaluate_dom_html on real pages in Chromium."""

from __future__ import annotations

from xml.etree import ElementTree

import pytest

from velorak.pipeline import pagesift

# Shadow roots made by the parser (declarative) and by script, nested, and a closed one
# that must stay out. The script removes itself, so the expected HTML is short.
CARDS = """<!DOCTYPE html><html lang="en"><head><title>Cards &amp; co</title></head><body>\
<main id="marker">main document</main>\
<x-card id="card"><b>light child</b></x-card>\
<div id="dsd"><template shadowrootmode="open" shadowrootdelegatesfocus>\
<a href="/declarative">declared</a></template></div>\
<p id="closed"></p>\
<script>
const root = document.getElementById("card").attachShadow({ mode: "open" });
root.innerHTML = '<a href="/in-shadow?a=1&amp;b=2">shadow link</a><span id="inner"></span><slot></slot>';
root.getElementById("inner").attachShadow({ mode: "open" }).innerHTML =
  '<a href="/nested" title="&quot;q&quot;">nested &lt;link&gt;</a>';
document.getElementById("closed").attachShadow({ mode: "closed" }).innerHTML = '<a href="/closed">c</a>';
document.currentScript.remove();
</script></body></html>"""

CARDS_HTML = (
    '<!DOCTYPE html><html lang="en"><head><title>Cards &amp; co</title></head><body>'
    '<main id="marker">main document</main>'
    '<x-card id="card"><template shadowrootmode="open">'
    '<a href="/in-shadow?a=1&amp;b=2">shadow link</a>'
    '<span id="inner"><template shadowrootmode="open">'
    '<a href="/nested" title="&quot;q&quot;">nested &lt;link&gt;</a></template></span>'
    "<slot></slot></template><b>light child</b></x-card>"
    '<div id="dsd"><template shadowrootmode="open" shadowrootdelegatesfocus="">'
    '<a href="/declarative">declared</a></template></div>'
    '<p id="closed"></p>'
    "</body></html>"
)

# Markup the serializer must write exactly as the browser does, on a page that also
# clobbers the DOM properties a naive walk would read (<form> controls and <img> names).
RICH = """<!DOCTYPE html><!-- before --><html lang=en><head><title>t &amp; &lt;</title>
<style>p > a { color: red }</style><script>var x = 1 < 2 && "</";</script></head><body>
<p id=marker title='a&amp;b&nbsp;"<>' x="'">t&amp;&lt;&gt;&nbsp;"'</p>
<form><input name=firstChild><input name=nextSibling><input name=attributes><input name=nodeType>
<input name=localName><input name=shadowRoot><input name=outerHTML><input name=getHTML></form>
<img name=createTreeWalker><img name=documentElement><img name=getElementsByTagName><img name=doctype>
<svg viewBox="0 0 1 1"><foreignObject><div>x</div></foreignObject>
<a xlink:href="#x" xml:lang="en" xmlns:xlink="http://www.w3.org/1999/xlink">s</a>
<linearGradient gradientUnits=userSpaceOnUse /><style>a<b</style></svg>
<math><mi mathvariant=bold>x</mi><annotation-xml encoding="text/html"><p>h</p></annotation-xml></math>
<template><noscript>a&lt;b</noscript><p>in template<template><b>deep</b></template></p></template>
<noscript>&lt;raw</noscript><textarea>
ta &lt;</textarea><pre>
pre</pre><xmp><b>xmp</b></xmp><noembed>&lt;e</noembed><noframes>&lt;f</noframes>
<iframe srcdoc="<p>x</p>">fallback &amp;</iframe><table><tr><td>1<td>2</table>
<input value="v&quot;"><br><hr><wbr><area><embed><source><track><link><meta><param><keygen>
<div id=dsd><template shadowrootmode=open shadowrootdelegatesfocus shadowrootclonable><b>d</b>
<form><input name=parentNode><input name=host></form>
<div><template shadowrootmode=open><a href=/dsd-nested>n</a></template></div></template>light</div>
<script>
const b = document.body;
const host = (tag, init, html) => {
  const el = document.createElement(tag);
  b.append(el);
  const root = el.attachShadow(init);
  root.innerHTML = html;
  return root;
};
host("div", { mode: "open", delegatesFocus: true, serializable: true, clonable: true,
              slotAssignment: "manual", customElementRegistry: null, referenceTarget: 't"' },
     '<a href="/in-shadow">s</a><slot></slot>');
host("section", { mode: "open" }, '<span>x</span><div id="n"></div>')
  .getElementById("n").attachShadow({ mode: "open" })
  .innerHTML = '<a href="/nested">n&amp;</a><style>a<b</style>';
host("span", { mode: "closed" }, '<a href="/closed">c</a>');
const inTemplate = document.createElement("template");
inTemplate.content.append(document.createElement("div"));
inTemplate.content.firstChild.attachShadow({ mode: "open" }).innerHTML = "<i>unreached</i>";
b.append(inTemplate);
const img = document.createElement("img");
img.append("child of a void element");
const svgScript = document.createElementNS("http://www.w3.org/2000/svg", "script");
svgScript.textContent = "a<b&c";
const prefixed = document.createElementNS("http://www.w3.org/1999/xhtml", "h:SPAN");
prefixed.setAttributeNS("http://www.w3.org/XML/1998/namespace", "xml:Lang", "x");
prefixed.setAttributeNS("http://www.w3.org/2000/xmlns/", "xmlns", "u");
prefixed.setAttributeNS("http://www.w3.org/2000/xmlns/", "xmlns:Q", "u");
prefixed.setAttributeNS("http://www.w3.org/1999/xlink", "zz:Href", "u");
prefixed.setAttributeNS("urn:o", "Href", "v");
prefixed.setAttributeNS("urn:p", "p:x", "w");
const style = document.createElement("style");
style.append("a<", document.createElement("b"), "&");
const template = document.createElement("template");
template.append("light");
template.content.append("frag&<");
b.append(img, document.createElementNS("http://www.w3.org/2000/svg", "frame"), svgScript,
  document.createProcessingInstruction("x", "y >z"), document.createComment("c-->d"), prefixed,
  document.createElementNS("http://www.w3.org/1998/Math/MathML", "m:mi"),
  document.createElementNS("http://www.w3.org/1999/xhtml", "h:br"),
  document.createElementNS("urn:x", "br"), style, template);
b.setAttribute("data-x", "<&>\\"\\u00a0'");
document.currentScript.remove();
</script></body></html><!-- after -->"""


def _watch(page) -> None:
    """Starts recording mutations, custom-element reactions and events in the page."""
    page.evaluate("""() => {
        const probe = { records: 0, reactions: 0, events: [] };
        const observer = new MutationObserver((list) => { probe.records += list.length; });
        const options = { subtree: true, childList: true, attributes: true, characterData: true };
        const types = new Set(["slotchange", "DOMContentLoaded", "selectionchange"]);
        for (const target of [window, Document.prototype, HTMLElement.prototype])
          for (const key in target) if (key.startsWith("on")) types.add(key.slice(2));
        // The browser fires these as a new page settles, or once a sensor listener is
        // added, whatever runs in it; focus is compared by its outcome instead.
        for (const type of ["focus", "blur", "focusin", "focusout", "visibilitychange",
                            "pageshow", "pagereveal", "resize", "devicemotion", "deviceorientation",
                            "deviceorientationabsolute"])
          types.delete(type);
        const watch = (node) => {
          observer.observe(node, options);
          for (const type of types)
            node.addEventListener(type, (e) => probe.events.push(e.type), true);
          for (const el of node.querySelectorAll("*")) if (el.shadowRoot) watch(el.shadowRoot);
        };
        watch(document);
        for (const type of types) window.addEventListener(type, (e) => probe.events.push(e.type), true);
        probe.observer = observer;
        window.__probe = probe;
    }""")


def _observed(page) -> dict:
    return page.evaluate("""() => {
        const probe = window.__probe;
        probe.records += probe.observer.takeRecords().length;
        return { records: probe.records, reactions: probe.reactions, events: probe.events };
    }""")


def test_output_is_doctype_and_live_dom_with_open_shadow_roots_in_place(origins, page):
    page.goto(origins.serve("/dom/cards.html", CARDS))
    assert pagesift.evaluate_dom_html(page) == CARDS_HTML


def test_reading_the_page_leaves_it_as_it_was(origins, page):
    # A custom element counts its reactions: being cloned, moved or touched shows there.
    page.goto(origins.serve("/dom/quiet.html", CARDS + """<script>
        const react = () => { if (window.__probe) window.__probe.reactions++; };
        customElements.define("x-watched", class extends HTMLElement {
          constructor() { super(); react(); this.attachShadow({ mode: "open" }).innerHTML = "<a href=/w>w</a>"; }
          connectedCallback() { react(); }
          disconnectedCallback() { react(); }
          adoptedCallback() { react(); }
          attributeChangedCallback() { react(); }
          static get observedAttributes() { return ["id", "class"]; }
        });
        document.body.append(document.createElement("x-watched"));
        </script>"""))
    _watch(page)
    globals_before = page.evaluate("() => Object.getOwnPropertyNames(window)")
    focus_before = page.evaluate("() => [document.activeElement.tagName, getSelection().rangeCount]")

    html = pagesift.evaluate_dom_html(page)
    html_again = pagesift.evaluate_dom_html(page)

    assert '<a href="/w">w</a>' in html and html_again == html
    assert _observed(page) == {"records": 0, "reactions": 0, "events": []}
    assert page.evaluate("() => Object.getOwnPropertyNames(window)") == globals_before
    assert page.evaluate("() => [document.activeElement.tagName, getSelection().rangeCount]") == focus_before


def test_page_without_document_element_falls_back_to_content(origins, page):
    page.goto(origins.serve("/dom/empty.html",
                            "<!DOCTYPE html><script>document.documentElement.remove()</script>"))
    assert page.evaluate(pagesift._load_script()) == ""
    assert pagesift.evaluate_dom_html(page) == page.content() == "<!DOCTYPE html>"


@pytest.mark.parametrize(
    ("content_type", "body", "expected"),
    [
        pytest.param(
            "application/xml",
            '<?xml version="1.0"?><?xml-stylesheet href="s.css" type="text/css"?>'
            '<!DOCTYPE root [<!ENTITY e "entity">]><!--c--><root><a href="x">&e;&amp;</a>'
            "<![CDATA[ <c> ]]><empty/></root>",
            '<?xml-stylesheet href="s.css" type="text/css"?><!DOCTYPE root><!--c-->'
            '<root><a href="x">entity&amp;</a><![CDATA[ <c> ]]><empty/></root>',
            id="xml",
        ),
        pytest.param(
            "image/svg+xml",
            '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">'
            '<a xlink:href="/svg-link"><rect width="5" height="5"/></a></svg>',
            '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">'
            '<a xlink:href="/svg-link"><rect width="5" height="5"/></a></svg>',
            id="svg",
        ),
        pytest.param(
            "text/html",
            '<!DOCTYPE html><frameset cols="50%,50%"><frame src="about:blank"><frame></frameset>',
            '<!DOCTYPE html><html><head></head><frameset cols="50%,50%"><frame src="about:blank">'
            "<frame></frameset></html>",
            id="frameset",
        ),
        pytest.param(
            "text/html",
            '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">'
            "<p>old",
            '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">'
            "<html><head></head><body><p>old</p></body></html>",
            id="legacy-doctype",
        ),
        pytest.param(
            # page.content() writes no doctype without a name, and neither does the script.
            "text/html",
            "<!DOCTYPE><p>x",
            "<html><head></head><body><p>x</p></body></html>",
            id="nameless-doctype",
        ),
        pytest.param(
            "text/html",
            "<!DOCTYPE html>" + "<!--c-->" * 10_001 + "<p>x",
            "<!DOCTYPE html>" + "<!--c-->" * 10_001 + "<html><head></head><body><p>x</p></body></html>",
            id="ten-thousand-top-level-comments",
        ),
    ],
)
def test_other_kinds_of_document(origins, page, request, content_type, body, expected):
    page.goto(origins.serve(f"/dom/kinds/{request.node.callspec.id}", body, content_type))
    # The script's own result, not the fallback to page.content().
    assert page.evaluate(pagesift._load_script()) == expected


XHTML_NS = "http://www.w3.org/1999/xhtml"
# Open roots in XML documents: in place, as templates in the XHTML namespace, each template
# and each of a root's nodes as the browser writes it alone; the rest is the browser's own
# XML form. Before the host, a comment and a PI holding "<" and ">", and a template with
# contents, which the script must pass over to find the host's start tag.
XML_WITH_ROOTS = {
    "xhtml": ("application/xhtml+xml", f"""<?xml version="1.0"?><!DOCTYPE html>\
<html xmlns="{XHTML_NS}"><body><!-- a <comment> --><?pi a<b>?><template><p>in <b>template</b></p></template>\
<p title="a&gt;b">t&#160;&amp;</p><div id="h"><b>light</b></div><br/><script><![CDATA[
const r = document.getElementById("h").attachShadow({{ mode: "open" }});
r.innerHTML = '<a href="/in-root">x &amp; y</a><p id="n"/>';
r.getElementById("n").attachShadow({{ mode: "open", delegatesFocus: true }}).innerHTML = '<a href="/nested">n</a>';
r.append("a<b\\u00a0");
document.currentScript.remove();
]]></script></body></html>""", (
        f'<!DOCTYPE html><html xmlns="{XHTML_NS}"><body><!-- a <comment> --><?pi a<b>?>'
        "<template><p>in <b>template</b></p></template><p title=\"a&gt;b\">t\u00a0&amp;</p>"
        f'<div id="h"><template xmlns="{XHTML_NS}" shadowrootmode="open">'
        f'<a xmlns="{XHTML_NS}" href="/in-root">x &amp; y</a><p xmlns="{XHTML_NS}" id="n">'
        f'<template xmlns="{XHTML_NS}" shadowrootmode="open" shadowrootdelegatesfocus="">'
        f'<a xmlns="{XHTML_NS}" href="/nested">n</a></template></p>a&lt;b\u00a0</template>'
        "<b>light</b></div><br /></body></html>"), ["/in-root", "/nested"]),
    # The host in a foreignObject, its tag prefixed: the default namespace there is SVG's.
    "svg": ("image/svg+xml", f"""<svg xmlns="http://www.w3.org/2000/svg" xmlns:h="{XHTML_NS}">\
<foreignObject width="10" height="10"><h:div id="h"><h:i>light</h:i></h:div></foreignObject><script><![CDATA[
document.getElementById("h").attachShadow({{ mode: "open" }}).innerHTML = '<a href="/svg-root">s</a>';
document.currentScript.remove();
]]></script></svg>""", (
        f'<svg xmlns="http://www.w3.org/2000/svg" xmlns:h="{XHTML_NS}"><foreignObject width="10" height="10">'
        f'<h:div id="h"><template xmlns="{XHTML_NS}" shadowrootmode="open">'
        '<a xmlns="http://www.w3.org/2000/svg" href="/svg-root">s</a></template><h:i>light</h:i></h:div>'
        "</foreignObject></svg>"), ["/svg-root"]),
}


@pytest.mark.parametrize(("content_type", "body", "expected", "links"), XML_WITH_ROOTS.values(),
                         ids=XML_WITH_ROOTS.keys())
def test_open_roots_in_xml_documents(origins, page, request, content_type, body, expected, links):
    page.goto(origins.serve(f"/dom/xml-roots/{request.node.callspec.id}", body, content_type))
    html = page.evaluate(pagesift._load_script())
    assert html == expected

    document = ElementTree.fromstring(html)  # well-formed XML
    templates = [t for t in document.iter(f"{{{XHTML_NS}}}template") if t.get("shadowrootmode") == "open"]
    assert [a.get("href") for t in templates[:1] for a in t.iter() if a.tag.endswith("}a")] == links
    hosts = [parent.get("id") for parent in document.iter() if templates[0] in list(parent)]
    assert hosts == ["h"]


# Elements made with createElement("div", { is }) carry their is value in no attribute:
# one undefined and one defined as a customized built-in, on the way to a root, and one
# whose is attribute wins over its is value. The script's own serializer, which writes
# them where the page replaced getHTML, writes what the browser writes.
IS_VALUES = """<!DOCTYPE html><html><head></head><body><script>
customElements.define("x-defined", class extends HTMLDivElement {}, { extends: "div" });
const outer = document.createElement("div", { is: "x-undefined" });
const host = document.createElement("div", { is: "x-defined" });
const attributed = document.createElement("div", { is: "x-value" });
attributed.setAttribute("is", "x-attribute");
host.attachShadow({ mode: "open" }).innerHTML = "<p>in root</p>";
attributed.attachShadow({ mode: "open" }).innerHTML = "<p>in another</p>";
outer.append(host);
document.body.append(outer, attributed);
document.currentScript.remove();
</script></body></html>"""
IS_VALUES_HTML = (
    '<!DOCTYPE html><html><head></head><body><div is="x-undefined"><div is="x-defined">'
    '<template shadowrootmode="open"><p>in root</p></template></div></div>'
    '<div is="x-attribute"><template shadowrootmode="open"><p>in another</p></template></div>'
    "</body></html>"
)


@pytest.mark.parametrize("sabotage", ["", "Element.prototype.getHTML = () => ''", "delete Element.prototype.getHTML"],
                         ids=["getHTML", "getHTML replaced", "getHTML removed"])
def test_is_values_are_written(origins, page, sabotage):
    page.goto(origins.serve("/dom/is-values.html", IS_VALUES))
    assert page.content(include_shadow=True) == IS_VALUES_HTML
    page.evaluate(f"() => {{ {sabotage} }}")
    assert page.evaluate(pagesift._load_script()) == IS_VALUES_HTML


# Page scripts that replace what the script could have used. "same": the output is what
# the untouched page gives; "content": the script gives up and the page's content() is used.
SABOTAGE = {
    "no getHTML": ("same", "delete Element.prototype.getHTML"),
    "no getHTML, no outerHTML": (
        "same", "delete Element.prototype.getHTML; delete Element.prototype.outerHTML"),
    "getHTML returns a number": ("same", "Element.prototype.getHTML = () => 42"),
    "outerHTML and getHTML throw": ("same", """
        Element.prototype.getHTML = () => { throw new Error("getHTML"); };
        Object.defineProperty(Element.prototype, "outerHTML", { get() { throw new Error("outer"); } });"""),
    "array methods": ("same", """
        for (const k of ["join", "push", "pop", "map", "forEach", "indexOf", "includes", "slice"])
          Array.prototype[k] = () => { throw new Error(k); };"""),
    # Not Object, Array or Map: Playwright itself needs them to hand back any result.
    "globals": ("same", """
        for (const k of ["String", "JSON", "Reflect", "Set", "WeakMap", "Symbol", "Proxy",
                         "Promise", "parseInt", "escape", "encodeURIComponent"])
          window[k] = undefined;"""),
    "node and element methods": ("same", """
        for (const k of ["appendChild", "removeChild", "insertBefore", "contains", "cloneNode",
                         "getRootNode", "hasChildNodes", "normalize", "isEqualNode"])
          Node.prototype[k] = () => { throw new Error(k); };
        for (const k of ["getAttribute", "getAttributeNames", "hasAttribute", "querySelectorAll",
                         "getElementsByTagName", "closest", "matches"])
          Element.prototype[k] = () => { throw new Error(k); };"""),
    "document's own walkers": ("same", """
        document.createTreeWalker = document.getElementsByTagName = () => { throw new Error("w"); };"""),
    "function toString": ("same", "Function.prototype.toString = () => { throw new Error(); }"),
    "prototype walkers": ("same", """
        Document.prototype.createTreeWalker = () => { throw new Error("w"); };
        Document.prototype.getElementsByTagName = () => { throw new Error("w"); };"""),
    "string replace": ("same", "String.prototype.replace = () => 'x'"),
    "sibling cycle": ("content", """
        Object.defineProperty(Node.prototype, "nextSibling", { get() { return this; } });"""),
    "child cycle": ("content", """
        Element.prototype.getHTML = undefined;
        Object.defineProperty(Node.prototype, "lastChild", { get() { return this; } });"""),
    "walker cycle": ("same", "TreeWalker.prototype.nextNode = () => document.body"),
    "Node removed": ("same", "window.Node = undefined"),
    "function call": ("same", "Function.prototype.call = () => { throw new Error(); }"),
}


@pytest.mark.parametrize(("outcome", "sabotage"), SABOTAGE.values(), ids=SABOTAGE.keys())
def test_hostile_page_gets_the_same_html_or_falls_back(origins, page, outcome, sabotage):
    page.goto(origins.serve("/dom/rich.html", RICH))
    untouched = pagesift.evaluate_dom_html(page)
    assert untouched.startswith("<!DOCTYPE html><!-- before --><html lang=\"en\">")
    assert untouched.endswith("</html><!-- after -->")
    assert '<a href="/in-shadow">s</a>' in untouched and '<a href="/nested">' in untouched
    assert "/closed" not in untouched and "unreached" not in untouched

    page.evaluate(f"() => {{ {sabotage} }}")
    html = pagesift.evaluate_dom_html(page)

    assert html == (untouched if outcome == "same" else page.content())
