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
  const UNCOLLAPSED = /[\t\n\f\r]|^ | $|  /;
  const doc = document;

  // ASCII white space collapsed to single spaces, none at either end.
  const collapse = (s) => (UNCOLLAPSED.test(s) ? collapsed(s) : s);
  const collapsed = (s) => {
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
  // plain http: or https: one. Rows name URLs under the base's origin without it (most
  // links are, and the rows cross the protocol faster for it), so the parts but the
  // origin are kept in that form, each starting with "/".
  const base = (() => {
    const url = doc.baseURI;
    if (!(url.startsWith("https:") || url.startsWith("http:"))) return null;
    const u = new URL(url);
    if (u.username !== "" || u.password !== "") return null;
    // From the serialized URL, where the first "#" starts the fragment and the first "?"
    // the query, an empty one too (which `search` does not show).
    const prefix = u.protocol + "//" + u.host;
    const hash = url.indexOf("#");
    const withoutFragment = (hash < 0 ? url : url.slice(0, hash)).slice(prefix.length);
    const query = withoutFragment.indexOf("?");
    const path = u.pathname;
    return {
      prefix,
      withoutQuery: query < 0 ? withoutFragment : withoutFragment.slice(0, query),
      withoutFragment,
      directory: path.slice(0, path.lastIndexOf("/") + 1),
    };
  })();
  // Characters the parser keeps as they are in every part of an http(s) URL.
  const PLAIN = /^[A-Za-z0-9\-._~!$&()*+,;=:@\/?%#]+$/;
  // The commonest of them in one test: "/" and a path, with no "//" at the start, no
  // "/." and no "%2" in the path, then maybe a query or fragment.
  const ROOTED = /^\/(?![\/.])(?:[A-Za-z0-9\-._~!$&()*+,;=:@]|\/(?!\.)|%(?!2))*(?:[?#][A-Za-z0-9\-._~!$&()*+,;=:@\/?%#]*)?$/;
  // A reference made only of those, with no scheme, authority or dot segment, resolves
  // by concatenation: its URL in the rows' form; null for any other, which the
  // element's getter resolves.
  const resolve = (raw) => (base === null ? null : ROOTED.test(raw) ? raw : resolveUnrooted(raw));
  const resolveUnrooted = (raw) => {
    if (!PLAIN.test(raw)) return null;
    const first = raw.charCodeAt(0);
    if (first === 35) return base.withoutFragment + raw;  // #
    if (first === 63) return base.withoutQuery + raw;  // ?
    // The path ends at the first "?" or "#"; "/." and "%2" (a "." escaped) in it may
    // start a dot segment.
    const query = raw.indexOf("?"), hash = raw.indexOf("#");
    let end = raw.length;
    if (query >= 0) end = query;
    if (hash >= 0 && hash < end) end = hash;
    const dot = raw.indexOf("/."), escaped = raw.indexOf("%2");
    if (first === 46 || (dot >= 0 && dot < end) || (escaped >= 0 && escaped < end)) return null;
    if (first === 47) return raw.charCodeAt(1) === 47 ? null : raw;  // /
    // A ":" before the first "/" of the path would make a scheme.
    const colon = raw.indexOf(":");
    if (colon >= 0) {
      const slash = raw.indexOf("/");
      if (colon < (slash < 0 || slash > end ? end : slash)) return null;
    }
    return base.directory + raw;
  };

  const elided = base === null ? null : base.prefix + "/";
  // A row's letter: "a" + the kind, then 2 when the link is nofollow. A kind is the
  // tag's place in this list times 4, plus 1 inside a shadow root.
  const A = 0, AREA = 4, LINK = 8, IFRAME = 12, FRAME = 16, FORM = 20, META = 24;
  const LETTERS = "abcdefghijklmnopqrstuvwxyz{|";
  let rows = "";

  // A row: one letter for the tag and flags, the URL, the rel tokens (tab-separated),
  // the text, each after a space; the text may hold spaces, the others cannot. `url` is
  // in the rows' form.
  const add = (url, text, kind, rel) => {
    let nofollow = nofollowAll;
    if (rel !== "") {
      rel = collapse(rel.toLowerCase());
      nofollow ||= (" " + rel + " ").includes(" nofollow ");
      rel = rel.replaceAll(" ", "\t");
    }
    rows += LETTERS[nofollow ? kind + 2 : kind] + url + " " + rel + " " + text + "\n";
  };

  // A link whose URL the element's getter (or the refresh parsing) gave, kept when it
  // is http: or https:. A value the parser rejects comes back from the getter as
  // written: only such a value is parsed again.
  const addResolved = (url, raw, text, kind, rel) => {
    if (!(url.startsWith("https:") || url.startsWith("http:"))) return;
    if ((url === raw || url === raw.trim()) && !URL.canParse(url)) return;
    add(elided !== null && url.startsWith(elided) ? url.slice(elided.length - 1) : url, text, kind, rel);
  };

  // Elements with a rel attribute, by scope: few, and a lookup costs less than a read.
  const withRel = new Set();
  const noteRel = (scope) => {
    const found = scope.querySelectorAll("[rel]");
    for (let i = 0, n = found.length; i < n; i++) withRel.add(found[i]);
  };
  const relOf = (el) => (withRel.size !== 0 && withRel.has(el) ? el.getAttribute("rel") : "");

  // A link of a URL attribute (href, src), resolved here or by the element's getter.
  const linkOf = (el, attribute, kind, text, rel) => {
    const raw = el.getAttribute(attribute);
    if (raw === null) return;
    const url = resolve(raw);
    if (url !== null) add(url, text(el), kind, rel);
    else addResolved(attribute === "href" ? el.href : el.src, raw, text(el), kind, rel);
  };
  const noText = () => "";
  const anchorText = (el) => collapse(el.textContent);
  const areaText = (el) => collapse(el.alt);

  const visit = (el, shadow) => {
    if (el.namespaceURI !== HTML_NS) return;
    switch (el.localName) {
      case "a":
        linkOf(el, "href", A + shadow, anchorText, relOf(el));
        break;
      case "area":
        linkOf(el, "href", AREA + shadow, areaText, relOf(el));
        break;
      case "link":
        linkOf(el, "href", LINK + shadow, noText, relOf(el));
        break;
      case "iframe":
        linkOf(el, "src", IFRAME + shadow, noText, "");
        break;
      case "frame":
        linkOf(el, "src", FRAME + shadow, noText, "");
        break;
      case "form": {
        // An empty action is the document's URL, not the base's: the getter knows.
        const raw = el.getAttribute("action");
        if (raw !== null) addResolved(el.action, raw, "", FORM + shadow, relOf(el));
        break;
      }
      case "meta":
        if (el.httpEquiv.toLowerCase() === "refresh") {
          const url = refreshURL(el.content);
          if (url !== null) addResolved(url, "", "", META + shadow, "");
        }
        break;
    }
  };

  // Shadow-including tree order: a host's open root comes right after the host.
  const SOURCES = "a[href],area[href],link[href],iframe[src],frame[src],form[action],meta[http-equiv]";
  // `shadow`: 1 inside a shadow root, else 0.
  const walk = (scope, shadow) => {
    noteRel(scope);
    const all = scope.querySelectorAll("*");
    for (let i = 0, n = all.length; i < n; i++) {
      const el = all[i];
      visit(el, shadow);
      const root = el.shadowRoot;
      if (root !== null) walk(root, 1);
    }
  };

  const html = documentHTML();
  // The DOM script writes every open root it finds in an HTML document as a declarative
  // template, so one whose HTML names none has none: its links are one query away.
  if (html === "" || doc.contentType !== "text/html" || html.includes("shadowrootmode")) {
    walk(doc, 0);
  } else {
    noteRel(doc);
    const sources = doc.querySelectorAll(SOURCES);
    // Anchors, most links by far, go a shorter way once the first is known: by their
    // prototype, with no tag or namespace read, and their rows written here.
    let anchor = null;
    const plain = LETTERS[nofollowAll ? A + 2 : A];
    for (let i = 0, n = sources.length; i < n; i++) {
      const el = sources[i];
      if (Object.getPrototypeOf(el) === anchor) {
        const raw = el.getAttribute("href");
        if (raw === null) continue;
        // resolve() and collapse() written out: this loop runs before the JIT has them
        const url = base === null ? null : ROOTED.test(raw) ? raw : resolveUnrooted(raw);
        let text = el.textContent;
        if (UNCOLLAPSED.test(text)) text = collapsed(text);
        const rel = relOf(el);
        if (url === null) addResolved(el.href, raw, text, A, rel);
        else if (rel === "") rows += plain + url + "  " + text + "\n";
        else add(url, text, A, rel);
        continue;
      }
      visit(el, 0);
      if (anchor === null && el.localName === "a" && el.namespaceURI === HTML_NS) anchor = Object.getPrototypeOf(el);
    }
  }
  return [doc.URL, html, elided === null ? "" : base.prefix, rows];
}
