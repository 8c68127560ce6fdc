// Serializes the live document to HTML, writing every open shadow root in place as
// declarative shadow DOM: <template shadowrootmode="open"> as the host's first child.
//
// Every accessor and method is taken from the prototypes before use, so markup that
// clobbers properties (<form><input name="firstChild">, <img name="createTreeWalker">)
// or scripts that replace globals cannot redirect the walk. Parts are joined with `+=`,
// which no page script can patch. The page is only read: no node is created or changed.
// Returns "" when there is no document element or anything fails; the caller then
// falls back to the page's own content.
() => {
  "use strict";
  const HTML_NS = "http://www.w3.org/1999/xhtml";
  const XML_NS = "http://www.w3.org/XML/1998/namespace";
  const XMLNS_NS = "http://www.w3.org/2000/xmlns/";
  const XLINK_NS = "http://www.w3.org/1999/xlink";
  const SHOW_ELEMENT = 1;
  // No real page has this many nodes, or this many beside its document element; a walk
  // that gets this far runs in a cycle made by patched accessors.
  const MAX_STEPS = 1e7;
  const MAX_DOCUMENT_CHILDREN = 1e4;

  const VOID = {
    __proto__: null, area: 1, base: 1, basefont: 1, bgsound: 1, br: 1, col: 1, embed: 1,
    frame: 1, hr: 1, img: 1, input: 1, keygen: 1, link: 1, meta: 1, param: 1, source: 1,
    track: 1, wbr: 1,
  };
  const RAW_TEXT = {
    __proto__: null, style: 1, script: 1, xmp: 1, iframe: 1, noembed: 1, noframes: 1,
    plaintext: 1,
  };
  const ENTITY = {
    __proto__: null, "&": "&amp;", "\u00a0": "&nbsp;", '"': "&quot;", "<": "&lt;", ">": "&gt;",
  };

  try {
    const doc = document;
    const noop = () => {};
    const uncurry = noop.bind.bind(noop.call);
    const gopd = ({}).constructor.getOwnPropertyDescriptor;
    const getter = (proto, name) => {
      const d = proto && gopd(proto, name);
      return d && typeof d.get === "function" ? uncurry(d.get) : null;
    };
    const method = (proto, name) => {
      const d = proto && gopd(proto, name);
      return d && typeof d.value === "function" ? uncurry(d.value) : null;
    };
    const required = (f) => {
      if (f === null) throw 0;
      return f;
    };
    const proto = (name) => {
      const c = window[name];
      return c ? c.prototype : null;
    };

    const NodeP = proto("Node"), ElementP = proto("Element"), AttrP = proto("Attr");
    const ShadowRootP = proto("ShadowRoot"), DocumentP = proto("Document");
    const CharacterDataP = proto("CharacterData"), DocumentTypeP = proto("DocumentType");

    const nodeType = required(getter(NodeP, "nodeType"));
    const firstChild = required(getter(NodeP, "firstChild"));
    const nextSibling = required(getter(NodeP, "nextSibling"));
    const documentElement = required(getter(DocumentP, "documentElement"));
    const data = required(getter(CharacterDataP, "data"));
    const piTarget = required(getter(proto("ProcessingInstruction"), "target"));
    const doctypeName = required(getter(DocumentTypeP, "name"));
    const publicId = required(getter(DocumentTypeP, "publicId"));
    const systemId = required(getter(DocumentTypeP, "systemId"));
    const contentType = getter(DocumentP, "contentType");
    const outerHTML = getter(ElementP, "outerHTML");
    const getHTML = method(ElementP, "getHTML");
    const createTreeWalker = method(DocumentP, "createTreeWalker");
    const nextNode = method(proto("TreeWalker"), "nextNode");
    const shadowRoot = getter(ElementP, "shadowRoot");
    // The document's element list is the fastest full walk; shadow roots have none.
    const allElements = method(DocumentP, "getElementsByTagName");
    const collectionLength = getter(proto("HTMLCollection"), "length") || ((c) => c.length);

    let steps = 0;
    const step = () => {
      if (++steps > MAX_STEPS) throw 0;
    };

    const comment = (n) => "<!--" + data(n) + "-->";
    const processingInstruction = (n) => "<?" + piTarget(n) + " " + data(n) + "?>";
    const doctype = (n) => {
      const pub = publicId(n), sys = systemId(n);
      let s = "<!DOCTYPE " + doctypeName(n);
      if (pub !== "") {
        s += ' PUBLIC "' + pub + '"';
        if (sys !== "") s += ' "' + sys + '"';
      } else if (sys !== "") {
        s += ' SYSTEM "' + sys + '"';
      }
      return s + ">";
    };

    const walkElements = (top, visit) => {
      const walker = required(createTreeWalker)(doc, top, SHOW_ELEMENT);
      for (let el = nextNode(walker); el !== null; el = nextNode(walker)) visit(el);
    };

    // Open shadow roots of the document and, in turn, of the roots found. Template
    // contents are a separate tree and are searched by neither walk.
    const openShadowRoots = () => {
      const roots = [];
      if (shadowRoot === null) return roots;
      const found = (el) => {
        step();
        const root = shadowRoot(el);
        if (root !== null) roots[roots.length] = root;
      };
      if (allElements !== null) {
        const all = allElements(doc, "*");
        for (let i = 0, n = collectionLength(all); i < n; i++) found(all[i]);
      } else {
        walkElements(doc, found);
      }
      for (let i = 0; i < roots.length; i++) walkElements(roots[i], found);
      return roots;
    };

    // The serializer proper, used when the browser's own cannot write shadow roots. It
    // writes what Chromium's writes: qualified element names, PIs closed with "?>".
    // With `shortcut`, an element with no host of `roots` at or below it is left to
    // outerHTML, which writes the same.
    const makeSerializer = (roots, shortcut) => {
      const replace = required(method(("").constructor.prototype, "replace"));
      const ATTR_SPECIAL = /[&\u00a0"<>]/g;
      const TEXT_SPECIAL = /[&\u00a0<>]/g;
      const entity = (c) => ENTITY[c];
      const escapeAttr = (s) => replace(s, ATTR_SPECIAL, entity);
      const escapeText = (s) => replace(s, TEXT_SPECIAL, entity);
      if (escapeAttr('&\u00a0"<>\'') !== "&amp;&nbsp;&quot;&lt;&gt;'" ||
          escapeText('&\u00a0"<>') !== '&amp;&nbsp;"&lt;&gt;') throw 0;

      const lastChild = required(getter(NodeP, "lastChild"));
      const previousSibling = required(getter(NodeP, "previousSibling"));
      const ownerDocument = required(getter(NodeP, "ownerDocument"));
      const namespaceURI = required(getter(ElementP, "namespaceURI"));
      const prefix = required(getter(ElementP, "prefix"));
      const localName = required(getter(ElementP, "localName"));
      const attributes = required(getter(ElementP, "attributes"));
      const attrCount = required(getter(proto("NamedNodeMap"), "length"));
      const attrAt = required(method(proto("NamedNodeMap"), "item"));
      const attrNamespace = required(getter(AttrP, "namespaceURI"));
      const attrPrefix = required(getter(AttrP, "prefix"));
      const attrLocalName = required(getter(AttrP, "localName"));
      const attrValue = required(getter(AttrP, "value"));
      const templateContent = required(getter(proto("HTMLTemplateElement"), "content"));
      const mode = required(getter(ShadowRootP, "mode"));
      const delegatesFocus = getter(ShadowRootP, "delegatesFocus");
      const serializable = getter(ShadowRootP, "serializable");
      const slotAssignment = getter(ShadowRootP, "slotAssignment");
      const clonable = getter(ShadowRootP, "clonable");
      const registry = getter(ShadowRootP, "customElementRegistry");
      const referenceTarget = getter(ShadowRootP, "referenceTarget");
      const globalRegistry = registry === null ? null : window.customElements;
      const parentNode = required(getter(NodeP, "parentNode"));
      const host = required(getter(ShadowRootP, "host"));

      // Hosts and their ancestors, across shadow boundaries. null: no shortcut.
      const pathToHosts = () => {
        const SetC = window.Set;
        const add = method(SetC && SetC.prototype, "add");
        const has = method(SetC && SetC.prototype, "has");
        if (outerHTML === null || add === null || has === null) return null;
        const set = new SetC();
        add(set, doc);
        if (has(set, doc) !== true || has(set, set) !== false) return null;
        for (let i = 0; i < roots.length; i++) {
          for (let n = host(roots[i]); n !== null && !has(set, n);) {
            step();
            add(set, n);
            const p = parentNode(n);
            n = p !== null && nodeType(p) === 11 ? host(p) : p;
          }
        }
        return (el) => has(set, el);
      };
      const onPath = shortcut && roots.length !== 0 ? pathToHosts() : null;

      const qualified = (p, local) => (p === null ? local : p + ":" + local);
      const attrName = (a) => {
        const ns = attrNamespace(a), local = attrLocalName(a);
        if (ns === null) return local;
        if (ns === XML_NS) return "xml:" + local;
        if (ns === XMLNS_NS) return local === "xmlns" ? local : "xmlns:" + local;
        if (ns === XLINK_NS) return "xlink:" + local;
        return qualified(attrPrefix(a), local);
      };
      const startTag = (el, name) => {
        let s = "<" + name;
        const attrs = attributes(el);
        for (let i = 0, n = attrCount(attrs); i < n; i++) {
          const a = attrAt(attrs, i);
          s += " " + attrName(a) + '="' + escapeAttr(attrValue(a)) + '"';
        }
        return s + ">";
      };
      const templateTag = (root) => {
        let s = '<template shadowrootmode="' + mode(root) + '"';
        if (delegatesFocus !== null && delegatesFocus(root)) s += ' shadowrootdelegatesfocus=""';
        if (serializable !== null && serializable(root)) s += ' shadowrootserializable=""';
        if (slotAssignment !== null && slotAssignment(root) === "manual") {
          s += ' shadowrootslotassignment="manual"';
        }
        if (clonable !== null && clonable(root)) s += ' shadowrootclonable=""';
        if (referenceTarget !== null) {
          const target = referenceTarget(root);
          if (target !== null) s += ' shadowrootreferencetarget="' + escapeAttr(target) + '"';
        }
        if (registry !== null && registry(root) !== globalRegistry) {
          s += ' shadowrootcustomelementregistry=""';
        }
        return s + ">";
      };
      // `el` written around `inner`, the serialization of its children.
      const around = (el, inner) => {
        const name = qualified(prefix(el), localName(el));
        const start = startTag(el, name);
        if (namespaceURI(el) === HTML_NS && VOID[localName(el)] === 1) return start;
        return start + inner + "</" + name + ">";
      };

      // Writes `top` and its subtree. The stack holds nodes still to write and strings
      // (end tags, raw text) to emit as they are; children go on it last first.
      const serialize = (top) => {
        let out = "";
        const stack = [top];
        let depth = 1;
        while (depth > 0) {
          step();
          const item = stack[--depth];
          if (typeof item === "string") {
            out += item;
            continue;
          }
          switch (nodeType(item)) {
            case 1: {
              if (onPath !== null && !onPath(item)) {
                const s = outerHTML(item);
                if (typeof s !== "string") throw 0;
                out += s;
                break;
              }
              const ns = namespaceURI(item), local = localName(item);
              const name = qualified(prefix(item), local);
              out += startTag(item, name);
              const html = ns === HTML_NS;
              if (html && VOID[local] === 1) break;
              stack[depth++] = "</" + name + ">";
              const parent = html && local === "template" ? templateContent(item) : item;
              // noscript is raw text only where scripting runs, i.e. not in template contents.
              const raw = html && (RAW_TEXT[local] === 1 ||
                (local === "noscript" && ownerDocument(item) === doc));
              for (let c = lastChild(parent); c !== null; c = previousSibling(c)) {
                step();
                stack[depth++] = raw && nodeType(c) === 3 ? data(c) : c;
              }
              const root = shadowRoot(item);
              if (root !== null && ownerDocument(item) === doc) {
                stack[depth++] = "</template>";
                for (let c = lastChild(root); c !== null; c = previousSibling(c)) {
                  step();
                  stack[depth++] = c;
                }
                stack[depth++] = templateTag(root);
              }
              break;
            }
            case 3:
            case 4:
              out += escapeText(data(item));
              break;
            case 7:
              out += processingInstruction(item);
              break;
            case 8:
              out += comment(item);
              break;
          }
        }
        return out;
      };
      return { serialize, around };
    };

    // The document element: the browser's own serializer when no shadow root is
    // involved, or when the document is XML (declarative shadow DOM is HTML only).
    const serializeRoot = (root) => {
      const roots = openShadowRoots();
      const html = contentType === null || contentType(doc) === "text/html";
      if (roots.length === 0 || !html) {
        if (outerHTML !== null) {
          try {
            const s = outerHTML(root);
            if (typeof s === "string") return s;
          } catch (e) {}
        }
        if (!html) return null;
      }
      const serializer = makeSerializer(roots, true);
      if (roots.length !== 0 && getHTML !== null) {
        try {
          const inner = getHTML(root, { serializableShadowRoots: false, shadowRoots: roots });
          if (typeof inner === "string") return serializer.around(root, inner);
        } catch (e) {}
      }
      try {
        return serializer.serialize(root);
      } catch (e) {
        return makeSerializer(roots, false).serialize(root);
      }
    };

    const root = documentElement(doc);
    if (root === null) return "";
    let out = "";
    let count = 0;
    for (let n = firstChild(doc); n !== null; n = nextSibling(n)) {
      if (++count > MAX_DOCUMENT_CHILDREN) return "";
      switch (nodeType(n)) {
        case 1: {
          if (n !== root) return "";
          const s = serializeRoot(n);
          if (s === null) return "";
          out += s;
          break;
        }
        case 7:
          out += processingInstruction(n);
          break;
        case 8:
          out += comment(n);
          break;
        case 10:
          out += doctype(n);
          break;
      }
    }
    return out;
  } catch (e) {
    return "";
  }
}
