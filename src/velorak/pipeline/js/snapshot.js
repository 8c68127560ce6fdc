// What a crawler takes from one document: its HTML, as the DOM script serializes it, and
// its navigable links. Called with the DOM script's function; returns [document URL, HTML,
// prefix, rows]. The rows are one string, a line per link: a letter for the tag and the
// flags (nofollow, in a shadow root), the URL, its rel tokens (separated by tabs) and its
// text, each after a space; a URL that starts with "/" is under `prefix`, the origin of the
// document's base URL. Only the text may hold spaces, and no field a line break: URLs lose
// them to the URL parser, and white space in text is collapsed. One string crosses the
// protocol far faster than an array of rows.
//
// Meant for an isolated world, where every built-in is the browser's own. Where it runs in
// the page's world, the HTML is the DOM script's, with its checks; the links are only as
// good as the page's own accessors.
(serializeDocument) => {
  "use strict";
  const HTML_NS = "http://www.w3.org/1999/xhtml";
  const SPACES = /[\t\n\f\r ]+/g;
  const doc = document;

  // ASCII white space collapsed to single spaces, none at either end.
  const collapse = (s) => {
    s = s.replace(SPACES, " ");
    const from = s.charCodeAt(0) === 32 ? 1 : 0;
    const to = s.length > from && s.charCodeAt(s.length - 1) === 32 ? s.length - 1 : s.length;
    return from === 0 && to === s.length ? s : s.slice(from, to);
  };

  // A top-level XML document without a stylesheet is shown in Chromium's XML viewer, which
  // replaces the document's element with its rendering and keeps the document's own nodes
  // in one element of it.
  const viewerSource = () => {
    const type = doc.contentType;
    if (type === "text/html" || type === "application/xhtml+xml" || type === "image/svg+xml") return null;
    if (doc.getElementById("xml-viewer-style") === null) return null;
    return doc.getElementById("webkit-xml-viewer-source-xml");
  };

  const documentHTML = () => {
    const source = viewerSource();
    if (source !== null) {
      const serializer = new XMLSerializer();
      let out = "";
      for (let n = source.firstChild; n !== null; n = n.nextSibling) out += serializer.serializeToString(n);
      return out;
    }
    const html = serializeDocument();
    if (html) return html;
    // What page.content() gives: the doctype and the document element.
    let out = doc.doctype !== null ? new XMLSerializer().serializeToString(doc.doctype) : "";
    if (doc.documentElement !== null) out += doc.documentElement.outerHTML;
    return out;
  };

  // <meta name=robots content="..., nofollow"> (or "none") makes every link nofollow.
  const robotsNofollow = () => {
    for (const meta of doc.getElementsByTagName("meta")) {
      if (meta.name.toLowerCase() !== "robots") continue;
      for (const token of meta.content.toLowerCase().split(",")) {
        const t = collapse(token);
        if (t === "nofollow" || t === "none") return true;
      }
    }
    return false;
  };

  // The URL of <meta http-equiv=refresh content="5; url=...">, as the HTML standard's
  // refresh parsing finds it, resolved against the document's base URL; else null.
  const refreshURL = (content) => {
    let i = 0;
    const n = content.length;
    const isSpace = (c) => c === 32 || c === 9 || c === 10 || c === 12 || c === 13;
    while (i < n && isSpace(content.charCodeAt(i))) i++;
    const digits = i;
    while (i < n && content.charCodeAt(i) >= 48 && content.charCodeAt(i) <= 57) i++;
    if (i === digits && (i >= n || content.charCodeAt(i) !== 46)) return null;
    while (i < n && (content.charCodeAt(i) === 46 || (content.charCodeAt(i) >= 48 && content.charCodeAt(i) <= 57))) i++;
    if (i < n && !isSpace(content.charCodeAt(i)) && content.charCodeAt(i) !== 59 && content.charCodeAt(i) !== 44) return null;
    while (i < n && isSpace(content.charCodeAt(i))) i++;
    if (i < n && (content.charCodeAt(i) === 59 || content.charCodeAt(i) === 44)) i++;
    while (i < n && isSpace(content.charCodeAt(i))) i++;
    if (i >= n) return null;
    let rest = content.slice(i);
    const named = /^[Uu][Rr][Ll][\t\n\f\r ]*=[\t\n\f\r ]*/.exec(rest);
    if (named !== null) rest = rest.slice(named[0].length);
    else if (i === 0) return null;
    const quote = rest.charAt(0);
    if (quote === "'" || quote === '"') {
      const end = rest.indexOf(quote, 1);
      rest = end < 0 ? rest.slice(1) : rest.slice(1, end);
    }
    try {
      return new URL(rest, doc.baseURI).href;
    } catch (e) {
      return null;
    }
  };

  const nofollowAll = robotsNofollow();

  // The document's base URL, split for resolving plain references as the URL parser
  // would (the getters cost more than the rest of a link); null for any base but a
  // plain http: or https: one.
  const base = (() => {
    const url = doc.baseURI;
    if (!(url.startsWith("https:") || url.startsWith("http:"))) return null;
    const u = new URL(url);
    if (u.username !== "" || u.password !== "") return null;
    // From the serialized URL, where the first "#" starts the fragment and the first "?"
    // the query, an empty one too (which `search` does not show).
    const hash = url.indexOf("#");
    const withoutFragment = hash < 0 ? url : url.slice(0, hash);
    const query = withoutFragment.indexOf("?");
    const path = u.pathname;
    const prefix = u.protocol + "//" + u.host;
    return {
      prefix,
      withoutQuery: query < 0 ? withoutFragment : withoutFragment.slice(0, query),
      withoutFragment,
      directory: prefix + path.slice(0, path.lastIndexOf("/") + 1),
    };
  })();
  // Characters the parser keeps as they are in every part of an http(s) URL.
  const PLAIN = /^[A-Za-z0-9\-._~!$&()*+,;=:@\/?%#]+$/;
  // A reference made only of those, with no scheme, authority or dot segment, resolves
  // by concatenation; null for any other, which the element's getter resolves.
  const resolve = (raw) => {
    if (base === null || !PLAIN.test(raw)) return null;
    const first = raw.charCodeAt(0);
    if (first === 35) return base.withoutFragment + raw;  // #
    if (first === 63) return base.withoutQuery + raw;  // ?
    let end = raw.length;
    const query = raw.indexOf("?"), hash = raw.indexOf("#");
    if (query >= 0) end = query;
    if (hash >= 0 && hash < end) end = hash;
    const path = raw.slice(0, end);
    if (path.includes("%2") || ("/" + path).includes("/.")) return null;
    if (first === 47) return raw.charCodeAt(1) === 47 ? null : base.prefix + raw;  // /
    const slash = path.indexOf("/");
    if (path.slice(0, slash < 0 ? path.length : slash).includes(":")) return null;
    return base.directory + raw;
  };

  // Rows name URLs under the base's origin without it: most links are, and the rows
  // cross the protocol faster for it.
  const elided = base === null ? null : base.prefix + "/";
  const TAGS = { __proto__: null, a: 0, area: 1, link: 2, iframe: 3, frame: 4, form: 5, meta: 6 };
  const LETTERS = "abcdefghijklmnopqrstuvwxyz{|";
  let rows = "";

  // One link: `url` as the URL parser gives it (`resolved`), or as the element's getter
  // does, kept when it is http: or https:. A value the parser rejects comes back from the
  // getter as written: only such a value is parsed again.
  // A row: one letter for the tag and flags, the URL, the rel tokens (tab-separated),
  // the text, each after a space; the text may hold spaces, the others cannot.
  const add = (url, resolved, raw, text, tag, rel, inShadow) => {
    if (!resolved) {
      if (!(url.startsWith("https:") || url.startsWith("http:"))) return;
      if ((url === raw || url === raw.trim()) && !URL.canParse(url)) return;
    }
    if (elided !== null && url.startsWith(elided)) url = url.slice(elided.length - 1);
    let nofollow = nofollowAll;
    if (rel !== "") {
      rel = collapse(rel.toLowerCase());
      nofollow ||= (" " + rel + " ").includes(" nofollow ");
      rel = rel.replaceAll(" ", "\t");
    }
    rows += LETTERS[TAGS[tag] * 4 + (nofollow ? 2 : 0) + (inShadow ? 1 : 0)] + url + " " + rel + " " + text + "\n";
  };

  // Elements with a rel attribute, by scope: few, and a lookup costs less than a read.
  const withRel = new Set();
  const noteRel = (scope) => {
    for (const el of scope.querySelectorAll("[rel]")) withRel.add(el);
  };
  const relOf = (el) => (withRel.has(el) ? el.getAttribute("rel") : "");

  // A link of a URL attribute (href, src) that the element's getter resolves.
  const linkOf = (el, attribute, tag, text, rel, inShadow) => {
    const raw = el.getAttribute(attribute);
    if (raw === null) return;
    const url = resolve(raw);
    if (url !== null) add(url, true, raw, text(el), tag, rel, inShadow);
    else add(attribute === "href" ? el.href : el.src, false, raw, text(el), tag, rel, inShadow);
  };
  const noText = () => "";
  const anchorText = (el) => collapse(el.textContent);
  const areaText = (el) => collapse(el.alt);

  const visit = (el, inShadow) => {
    if (el.namespaceURI !== HTML_NS) return;
    const tag = el.localName;
    switch (tag) {
      case "a":
        linkOf(el, "href", tag, anchorText, relOf(el), inShadow);
        break;
      case "area":
        linkOf(el, "href", tag, areaText, relOf(el), inShadow);
        break;
      case "link":
        linkOf(el, "href", tag, noText, relOf(el), inShadow);
        break;
      case "iframe":
      case "frame":
        linkOf(el, "src", tag, noText, "", inShadow);
        break;
      case "form": {
        // An empty action is the document's URL, not the base's: the getter knows.
        const raw = el.getAttribute("action");
        if (raw !== null) add(el.action, false, raw, "", tag, relOf(el), inShadow);
        break;
      }
      case "meta":
        if (el.httpEquiv.toLowerCase() === "refresh") {
          const url = refreshURL(el.content);
          if (url !== null) add(url, true, "", "", tag, "", inShadow);
        }
        break;
    }
  };

  // Shadow-including tree order: a host's open root comes right after the host.
  const SOURCES = "a[href],area[href],link[href],iframe[src],frame[src],form[action],meta[http-equiv]";
  const walk = (scope, inShadow) => {
    noteRel(scope);
    for (const el of scope.querySelectorAll("*")) {
      visit(el, inShadow);
      const root = el.shadowRoot;
      if (root !== null) walk(root, true);
    }
  };

  const html = documentHTML();
  // The DOM script writes every open root it finds in an HTML document as a declarative
  // template, so one whose HTML names none has none: its links are one query away.
  if (html === "" || doc.contentType !== "text/html" || html.includes("shadowrootmode")) {
    walk(doc, false);
  } else {
    noteRel(doc);
    for (const el of doc.querySelectorAll(SOURCES)) visit(el, false);
  }
  return [doc.URL, html, elided === null ? "" : base.prefix, rows];
}
