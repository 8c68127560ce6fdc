// Serializes the live document to HTML, writing every open shadow root in place as
// declarative shadow DOM: <template shadowrootmode="open"> as the host's first child.
//
// It runs in the page's own world, after the page's scripts, so it trusts nothing it
// finds there. It reaches the DOM from `document` alone, which pages cannot replace; every
// function it calls is taken from the prototypes of the objects themselves, read through
// property descriptors so that no accessor runs, and used only once it shows itself to be
// the engine's own. Strings are built with `+=` and compared with `===`; lists are
// prototype-less objects. Where a serializing method fails the check the script writes the
// markup itself over the genuine accessors; where an accessor fails it, the result is ""
// and the caller falls back to the page's content(). No node is created or changed.
() => {
  "use strict";
  const HTML_NS = "http://www.w3.org/1999/xhtml", XML_NS = "http://www.w3.org/XML/1998/namespace",
    XMLNS_NS = "http://www.w3.org/2000/xmlns/", XLINK_NS = "http://www.w3.org/1999/xlink";
  const SHOW_ELEMENT = 1, METHOD = true;
  const TEXT = 0, ATTRIBUTE = 1, XML_TEXT = 2;
  // Every DOM call counts. A 10⁶-node page makes a few times 10⁷; a walk that gets this
  // far runs in a cycle made by patched accessors.
  const MAX_STEPS = 1e8;

  const VOID = {
    __proto__: null, area: 1, base: 1, basefont: 1, bgsound: 1, br: 1, col: 1, embed: 1,
    frame: 1, hr: 1, img: 1, input: 1, keygen: 1, link: 1, meta: 1, param: 1, source: 1,
    track: 1, wbr: 1,
  };
  const RAW_TEXT = {
    __proto__: null, style: 1, script: 1, xmp: 1, iframe: 1, noembed: 1, noframes: 1,
    plaintext: 1,
  };
  const native = (name) => "function " + name + "() { [native code] }";

  // The functions every check rests on: getOwnPropertyDescriptor, getPrototypeOf,
  // Function.prototype.toString and a way to call a function with a given `this`. A check
  // is only as good as the functions that make it, so each of these is called only once
  // the checks that need no call have passed, and called in a way no property the page
  // added can intercept.
  //
  // One read has to come first: no operator reads a property without running an accessor
  // that is there. It is Object.getOwnPropertyDescriptor, from the global Object (which
  // Playwright's evaluate reads anyway); everything else is read through descriptors.
  // Reflect, read through its descriptor on window, stands in for the Object functions
  // that fail. Only where Object's getOwnPropertyDescriptor has been replaced by another
  // function (whose code has then run) are Reflect and its getOwnPropertyDescriptor read
  // as plain properties. That function is checked before anything else uses it, so that a
  // replacement is called as few times as possible.
  const noop = () => {};
  const reflection = () => {
    // `gd` as `holder`'s own getOwnPropertyDescriptor, a data property, and without a
    // `prototype`, as built-in functions are (a replacement written as a function
    // expression fails at its second call). An accessor there has run page code: give up.
    const reportsItself = (gd, holder) => {
      if (typeof gd !== "function") return false;
      const d = gd(holder, "getOwnPropertyDescriptor");
      if (typeof d !== "object" || d === null || gd(gd, "prototype") !== undefined) return false;
      if (gd(d, "get") !== undefined) throw 0;
      const v = gd(d, "value");
      return v !== undefined && v.value === gd;
    };
    const O = Object;
    let getDesc = O.getOwnPropertyDescriptor, R = null;
    if (!reportsItself(getDesc, O)) {
      R = Reflect;
      getDesc = R.getOwnPropertyDescriptor;
      if (!reportsItself(getDesc, R)) return null;
    }
    // A descriptor's own `value` or `get`. A field a descriptor lacks would be looked up
    // on Object.prototype, so each is read through a descriptor of its own.
    const field = (o, k, f) => {
      const d = getDesc(o, k);
      if (d === undefined) return undefined;
      const v = getDesc(d, f);
      return v === undefined ? undefined : v.value;
    };
    const value = (o, k) => field(o, k, "value");
    const reflect = () => {
      if (R === null) R = value(window, "Reflect");
      return typeof R === "object" && R !== null ? R : null;
    };
    // Object's function `name` where `use` accepts it, else Reflect's `reflectName`.
    const either = (name, reflectName, use) => {
      const f = use(value(O, name), name);
      if (f !== null) return f;
      const r = reflect();
      return r === null ? null : use(value(r, reflectName), reflectName);
    };
    // Built-in functions that are not constructors have data properties `length` and
    // `name` with the built-in's values and no `prototype`; that much shows without a call.
    const bare = (f, name, length) => typeof f === "function" && getDesc(f, "prototype") === undefined &&
      value(f, "name") === name && (length === undefined || value(f, "length") === length);
    // Then the rest of getDesc's shape: an arrow function's name fails at its seventh call.
    if (!bare(getDesc, "getOwnPropertyDescriptor", 2)) return null;
    const getProto = either("getPrototypeOf", "getPrototypeOf", (f) => {
      if (!bare(f, "getPrototypeOf", 1)) return null;
      const FP = f(noop), OP = f({});
      return typeof FP === "function" && f(f) === FP && f(FP) === OP && f(OP) === null ? f : null;
    });
    if (getProto === null) return null;
    const FP = getProto(noop), shape = (f, name, length) => bare(f, name, length) && getProto(f) === FP;

    // f.toString() reaches FP's toString and nothing else when f has no toString of its
    // own and FP is f's prototype: the native text then comes from no call or bind.
    const toString = value(FP, "toString");
    const ownText = (f) => (getDesc(f, "toString") === undefined ? f.toString() : null);
    // Where a page replaced toString (core-js does), only the shape of a function is checked.
    const trusted = shape(toString, "toString", 0) && ownText(toString) === native("toString") &&
      (ownText(noop) === "() => {}" || ownText(noop) === "()=>{}");
    const root = (f, name, length) => shape(f, name, length) && (!trusted || ownText(f) === native(name));
    if (!root(getDesc, "getOwnPropertyDescriptor", 2) || !root(getProto, "getPrototypeOf", 1)) return null;

    // call.bind(f) calls FP's bind on call when call has no own `bind`; bind reads call's
    // own `length` and `name`, data properties (shape). The bound function then calls f
    // through call with no lookup at all. Without bind, call.call(f, …) finds FP's call
    // when call has no own `call`; without either, Reflect.apply needs no lookup.
    const marker = { __proto__: null };
    const probe = function (a, b) { return this === marker && a === 1 && b === 2; };
    const call = value(FP, "call"), bind = value(FP, "bind");
    let uncurry = null;
    if (root(call, "call", 1)) {
      if (getDesc(call, "bind") === undefined && root(bind, "bind", 1)) uncurry = (f) => call.bind(f);
      else if (getDesc(call, "call") === undefined) uncurry = (f) => (self, a, b) => call.call(f, self, a, b);
    }
    if (uncurry === null || uncurry(probe)(marker, 1, 2) !== true) {
      const r = reflect(), apply = r === null ? null : value(r, "apply");
      uncurry = root(apply, "apply", 3) ? (f) => (self, a, b) => apply(f, self, [a, b]) : null;
      if (uncurry === null || uncurry(probe)(marker, 1, 2) !== true) return null;
    }
    const text = trusted ? uncurry(toString) : null;
    // The native text first: unlike a lookup, it runs no trap of a proxy. Only engine
    // functions have it, so with it a function may also come from another realm, a
    // same-origin frame whose node the page moved here: its prototype is then that realm's
    // Function.prototype, which has the native text too. Without the text, only this
    // realm's functions pass.
    const foreign = (P) => text !== null && typeof P === "function" && text(P) === native("");
    const genuine = (f, name) => typeof f === "function" && (text === null || text(f) === native(name)) &&
      bare(f, name) && (getProto(f) === FP || foreign(getProto(f)));
    // A built-in constructor's `prototype` is a fixed data property.
    const genuineClass = (f, name) => typeof f === "function" && (text === null || text(f) === native(name)) &&
      value(f, "name") === name && getProto(f) === FP && field(f, "prototype", "writable") === false;
    const keys = either("getOwnPropertySymbols", "ownKeys", (f, name) => (genuine(f, name) ? f : null));
    return {
      __proto__: null, getProto: getProto, field: field, value: value, genuine: genuine,
      genuineClass: genuineClass, uncurry: uncurry, keys: keys, text: text,
    };
  };

  try {
    const doc = document;
    const kit = reflection();
    if (kit === null) return "";
    const getProto = kit.getProto, field = kit.field, value = kit.value, genuine = kit.genuine;
    const uncurry = kit.uncurry;

    let steps = 0;
    const step = (calls) => {
      steps += calls;
      if (steps > MAX_STEPS) throw 0;
    };
    const required = (f) => {
      if (f === null) throw 0;
      return f;
    };
    // The engine's own getter (or METHOD) `name` for `obj`: the first genuine one up its
    // prototype chain. Anything the page put in front of it is never called.
    const find = (obj, name, method, self) => {
      for (let p = self ? obj : getProto(obj); p !== null; p = getProto(p)) {
        step(1);
        const f = field(p, name, method ? "value" : "get");
        if (f !== undefined && genuine(f, method ? name : "get " + name)) return uncurry(f);
      }
      return null;
    };
    // An accessor of a kind of node or object the walk may never meet, found on the first
    // one it does meet: `late` calls it, and `optional` gives it, or null, for a sample.
    const late = (name, method) => {
      let f = null;
      return (n, a, b) => (f !== null ? f : (f = required(find(n, name, method))))(n, a, b);
    };
    const optional = (name, method) => {
      let f, looked = false;
      return (sample) => {
        if (!looked) {
          f = find(sample, name, method);
          looked = true;
        }
        return f;
      };
    };

    const nodeType = required(find(doc, "nodeType")),
      firstChild = required(find(doc, "firstChild")),
      nextSibling = required(find(doc, "nextSibling")),
      documentElement = required(find(doc, "documentElement")),
      contentType = find(doc, "contentType"), allByTag = find(doc, "getElementsByTagName", METHOD);
    const data = late("data"), piTarget = late("target"), doctypeName = late("name"),
      publicId = late("publicId"), systemId = late("systemId"),
      nextNode = optional("nextNode", METHOD), collectionLength = late("length"),
      mode = late("mode");
    // Needed only where there are shadow roots or the serializers are replaced.
    const lastChild = late("lastChild"), previousSibling = late("previousSibling"),
      parentNode = late("parentNode"), createTreeWalker = optional("createTreeWalker", METHOD),
      getHTML = optional("getHTML", METHOD), namespaceURI = late("namespaceURI"),
      prefix = late("prefix"), localName = late("localName"),
      attributes = late("attributes");

    const comment = (n) => "<!--" + data(n) + "-->";
    const processingInstruction = (n) => "<?" + piTarget(n) + " " + data(n) + "?>";
    // As page.content() writes it: nothing for a doctype without a name.
    const doctype = (n) => {
      const name = doctypeName(n), pub = publicId(n), sys = systemId(n);
      if (name === "") return "";
      let s = "<!DOCTYPE " + name;
      if (pub !== "") {
        s += ' PUBLIC "' + pub + '"';
        if (sys !== "") s += ' "' + sys + '"';
      } else if (sys !== "") {
        s += ' SYSTEM "' + sys + '"';
      }
      return s + ">";
    };

    const root = documentElement(doc);
    if (root === null) return "";
    const shadowRoot = required(find(root, "shadowRoot"));
    const outerHTML = find(root, "outerHTML");

    // Element subtrees in tree order, below `top` (a document or a shadow root): the
    // browser's walker where it is genuine, else the child and sibling links.
    const walkElements = (top, visit) => {
      const walk = createTreeWalker(doc);
      if (walk !== null) {
        const walker = walk(doc, top, SHOW_ELEMENT), next = nextNode(walker);
        if (next !== null) {
          for (let el = next(walker); el !== null; el = next(walker)) {
            step(1);
            visit(el);
          }
          return;
        }
      }
      let n = firstChild(top);
      while (n !== null) {
        step(2);
        if (nodeType(n) === 1) visit(n);
        let next = firstChild(n);
        while (next === null && n !== top) {
          step(2);
          next = nextSibling(n);
          if (next === null) {
            n = parentNode(n);
            if (n === null) throw 0;
          }
        }
        if (next === null) break;
        n = next;
      }
    };

    // Open shadow roots of the document and, in turn, of the roots found. Tree 0 is the
    // document, tree k the k-th root (roots[k - 1]); each tree lists its hosts in tree
    // order with the tree of each host's root. Template contents are a separate tree
    // and are searched by neither walk.
    const roots = { __proto__: null }, rootHosts = { __proto__: null }, hosts = { __proto__: null },
      hostTree = { __proto__: null };
    let rootCount = 0;
    const hostsOf = (tree) => {
      const list = { __proto__: null }, trees = { __proto__: null };
      let n = 0;
      list.length = 0;
      hosts[tree] = list;
      hostTree[tree] = trees;
      return (el, r) => {
        rootHosts[rootCount] = el;
        roots[rootCount++] = r;
        list[n] = el;
        trees[n++] = rootCount;
        list.length = n;
      };
    };
    const scan = (tree) => {
      const found = hostsOf(tree);
      return (el) => {
        step(1);
        const r = shadowRoot(el);
        if (r !== null) found(el, r);
      };
    };
    if (allByTag !== null) {
      // The document's element list is the fastest full walk (shadow roots have none),
      // and its length bounds the loop. This loop is most of the script's time on a
      // large page, so it calls nothing it does not need: its calls are counted at once.
      const found = hostsOf(0), all = allByTag(doc, "*");
      const n = collectionLength(all);
      step(n);
      for (let i = 0; i < n; i++) {
        const el = all[i], r = shadowRoot(el);
        if (r !== null) found(el, r);
      }
    } else {
      walkElements(doc, scan(0));
    }
    for (let k = 1; k <= rootCount; k++) {
      walkElements(roots[k - 1], scan(k));
    }

    // The iteration key of arrays, where arrays still iterate with the engine's own
    // function: getHTML takes the roots as an iterable.
    const iteratorKey = () => {
      if (kit.keys === null) return null;
      const AP = getProto([]);
      const values = value(AP, "values");
      if (!genuine(values, "values")) return null;
      const keys = kit.keys(AP);
      for (let i = 0, n = keys.length; i < n; i++) {
        const k = keys[i];
        if (typeof k === "symbol" && value(AP, k) === values) return k;
      }
      return null;
    };

    // Text escaped as the browser escapes it, with a genuine slice where there is one.
    const slice = (() => {
      let SP = null;
      try {
        SP = getProto("");
      } catch (e) {}
      const f = SP === null ? undefined : value(SP, "slice");
      if (!genuine(f, "slice")) return null;
      const s = uncurry(f);
      return s("a&b", 1, 2) === "&" ? s : null;
    })();
    const cut = (s, from, to) => {
      if (slice !== null) return slice(s, from, to);
      let out = "";
      for (let i = from; i < to; i++) out += s[i];
      return out;
    };
    // Modes: TEXT and ATTRIBUTE as the HTML serializer escapes, XML_TEXT as the XML one.
    const escape = (s, mode) => {
      let out = "", from = 0;
      for (let i = 0, n = s.length; i < n; i++) {
        const c = s[i];
        let e;
        if (c === "&") e = "&amp;";
        else if (c === "<") e = "&lt;";
        else if (c === ">") e = "&gt;";
        else if (c === "\u00a0" && mode !== XML_TEXT) e = "&nbsp;";
        else if (mode === ATTRIBUTE && c === '"') e = "&quot;";
        else continue;
        out += cut(s, from, i) + e;
        from = i + 1;
      }
      return from === 0 ? s : out + cut(s, from, s.length);
    };

    // The start tag of a shadow root's template; `xmlns` declares its namespace in the XML
    // form.
    const delegatesFocus = optional("delegatesFocus"), serializable = optional("serializable"),
      slotAssignment = optional("slotAssignment"), clonable = optional("clonable"),
      registry = optional("customElementRegistry"), referenceTarget = optional("referenceTarget");
    const templateTag = (r, xmlns) => {
      let s = "<template" + xmlns + ' shadowrootmode="' + mode(r) + '"';
      const f = (acc) => {
        const g = acc(r);
        return g === null ? null : g(r);
      };
      if (f(delegatesFocus) === true) s += ' shadowrootdelegatesfocus=""';
      if (f(serializable) === true) s += ' shadowrootserializable=""';
      if (f(slotAssignment) === "manual") s += ' shadowrootslotassignment="manual"';
      if (f(clonable) === true) s += ' shadowrootclonable=""';
      const target = f(referenceTarget);
      if (typeof target === "string") s += ' shadowrootreferencetarget="' + escape(target, ATTRIBUTE) + '"';
      if (registry(r) !== null) {
        const globalRegistry = required(find(window, "customElements", false, true));
        if (f(registry) !== globalRegistry(window)) s += ' shadowrootcustomelementregistry=""';
      }
      return s + ">";
    };

    const attrCount = late("length"), attrAt = late("item", METHOD),
      attrNamespace = late("namespaceURI"), attrPrefix = late("prefix"),
      attrLocalName = late("localName"), attrValue = late("value");

    const qualified = (p, local) => (p === null ? local : p + ":" + local);
    const attrName = (a) => {
      const ns = attrNamespace(a), local = attrLocalName(a);
      if (ns === null) return local;
      if (ns === XML_NS) return "xml:" + local;
      if (ns === XMLNS_NS) return local === "xmlns" ? local : "xmlns:" + local;
      if (ns === XLINK_NS) return "xlink:" + local;
      return qualified(attrPrefix(a), local);
    };
    // An element made with createElement(name, { is }) holds its is value in no attribute
    // and no accessor; the browser's serializers write it first, unless the element has an
    // is attribute. An element of a built-in name has one when it is undefined, or defined
    // as an instance of a class of the page's (whose constructor has no native text): the
    // start tag of its outerHTML shows it. Without genuine matches and outerHTML, none is
    // written.
    const matches = optional("matches", METHOD);
    let lastProto = null, lastCustom = false;
    const isValue = (el, name, local) => {
      const defined = matches(el);
      if (outerHTML === null || defined === null) return "";
      for (let i = 0; i < local.length; i++) if (local[i] === "-") return "";
      step(2);
      if (defined(el, ":defined") === true) {
        const P = getProto(el);
        if (P !== lastProto) {
          const C = value(P, "constructor");
          lastProto = P;
          lastCustom = typeof C === "function" && kit.text !== null && kit.text(C) !== native(value(C, "name"));
        }
        if (!lastCustom) return "";
      }
      const s = outerHTML(el), head = "<" + name + ' is="';
      if (typeof s !== "string" || cut(s, 0, head.length) !== head) return "";
      let end = head.length;
      while (end < s.length && s[end] !== '"') end++;
      return ' is="' + cut(s, head.length, end) + '"';
    };
    const startTag = (el, name, html, local) => {
      let s = "", is = false;
      const attrs = attributes(el);
      const n = attrCount(attrs);
      step(2 + 5 * n);
      for (let i = 0; i < n; i++) {
        const a = attrAt(attrs, i), attr = attrName(a);
        if (attr === "is") is = true;
        s += " " + attr + '="' + escape(attrValue(a), ATTRIBUTE) + '"';
      }
      return "<" + name + (html && !is ? isValue(el, name, local) : "") + s + ">";
    };
    // `el` written around `inner`, the serialization of its children.
    const around = (el, inner) => {
      const local = localName(el), name = qualified(prefix(el), local);
      const html = namespaceURI(el) === HTML_NS;
      const start = startTag(el, name, html, local);
      if (html && VOID[local] === 1) return start;
      return start + inner + "</" + name + ">";
    };

    // The serializer proper, used when the browser's own cannot write shadow roots or
    // is not genuine. It writes what Chromium's writes: qualified element names, PIs
    // closed with "?>". With `marked` (see hostPaths), an element it does not mark, having
    // no host of an open root at or below it, is left to outerHTML, which writes the same.
    const makeSerializer = () => {
      const templateContent = late("content");

      // Writes `top` (the document element) and its subtree. The stack holds nodes
      // still to write, with their tree (-1 in template contents), and strings (end
      // tags, raw text) to emit as they are; children go on it last first.
      return (top, marked) => {
        const cursor = { __proto__: null };
        for (let k = 0; k <= rootCount; k++) cursor[k] = 0;
        let out = "";
        const stack = { __proto__: null }, trees = { __proto__: null };
        stack[0] = top;
        trees[0] = 0;
        let depth = 1;
        while (depth > 0) {
          step(2);
          const item = stack[--depth], tree = trees[depth];
          if (typeof item === "string") {
            out += item;
            continue;
          }
          switch (nodeType(item)) {
            case 1: {
              let own = 0;
              if (tree >= 0) {
                const list = hosts[tree], j = cursor[tree];
                const pending = j < list.length ? list[j] : null;
                if (pending === item) {
                  own = hostTree[tree][j];
                  cursor[tree] = j + 1;
                } else if (marked !== null && !marked(item)) {
                  const s = outerHTML(item);
                  if (typeof s !== "string") throw 0;
                  out += s;
                  break;
                }
              }
              step(6);
              const ns = namespaceURI(item), local = localName(item);
              const name = qualified(prefix(item), local);
              const html = ns === HTML_NS;
              out += startTag(item, name, html, local);
              if (html && VOID[local] === 1) break;
              stack[depth] = "</" + name + ">";
              trees[depth++] = -1;
              const template = html && local === "template";
              const parent = template ? templateContent(item) : item;
              const childTree = template ? -1 : tree;
              // noscript is raw text only where scripting runs, i.e. not in template contents.
              const raw = html && (RAW_TEXT[local] === 1 || (local === "noscript" && tree >= 0));
              for (let c = lastChild(parent); c !== null; c = previousSibling(c)) {
                step(3);
                stack[depth] = raw && nodeType(c) === 3 ? data(c) : c;
                trees[depth++] = childTree;
              }
              if (own !== 0) {
                const r = roots[own - 1];
                stack[depth] = "</template>";
                trees[depth++] = -1;
                step(10);
                for (let c = lastChild(r); c !== null; c = previousSibling(c)) {
                  step(1);
                  stack[depth] = c;
                  trees[depth++] = own;
                }
                stack[depth] = templateTag(r, "");
                trees[depth++] = -1;
              }
              break;
            }
            case 3:
            case 4:
              out += escape(data(item), TEXT);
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
    };

    // Marks the hosts of open roots and every node above one, walking up from each host
    // and stopping at the first node already marked, so that no node is visited twice.
    // The marks are a Map of the engine's own, or null where there is none.
    const hostPaths = () => {
      const M = value(window, "Map");
      if (!kit.genuineClass(M, "Map")) return null;
      const map = new M(), MP = getProto(map);
      const set = value(MP, "set"), has = value(MP, "has");
      if (!genuine(set, "set") || !genuine(has, "has")) return null;
      const mark = uncurry(set), marked = uncurry(has);
      for (let k = 0; k < rootCount; k++) {
        for (let n = rootHosts[k]; n !== null && marked(map, n) !== true; n = parentNode(n)) {
          step(3);
          mark(map, n, 1);
        }
      }
      return (el) => marked(map, el) === true;
    };

    // The XML form of `el` with every open root below it in place: the browser's own
    // (outerHTML, in an XML document), each root written right after its host's start tag
    // as a template in the XHTML namespace, the template and each of the root's nodes as
    // the browser writes them alone. In that text the k-th start tag is the k-th element in
    // tree order, but that a template's contents stand in for its children (of which a
    // parsed one has none); only comments, CDATA sections and PIs hold a raw "<", and
    // attribute values are quoted.
    const xmlWithRoots = (el) => {
      const s = outerHTML(el);
      if (typeof s !== "string") throw 0;
      let i = 0, from = 0, out = "";
      // Moves past the next tag of an element and gives where it opens, negated for an end
      // tag. Comments, CDATA sections and PIs end at their own closing text.
      const tag = () => {
        for (;;) {
          while (s[i] !== "<") if (++i >= s.length) throw 0;
          const at = i, c = s[i + 1];
          const end = c === "?" ? "?>" : c !== "!" ? "" : s[i + 2] === "-" ? "-->" : "]]>";
          if (end === "") {
            for (let quoted = false; quoted || s[i] !== ">"; i++) {
              if (i >= s.length) throw 0;
              if (s[i] === '"') quoted = !quoted;
            }
            i++;
            return c === "/" ? -at : at;
          }
          for (i += end.length + 1; s[i] !== end[0] || s[i + 1] !== end[1] || (end.length > 2 && s[i + 2] !== ">"); i++) {
            if (i >= s.length) throw 0;
          }
          i += end.length;
        }
      };
      const visit = (e) => {
        while (tag() < 0);
        step(3);
        const r = shadowRoot(e), empty = s[i - 2] === "/";
        if (r !== null) {
          if (empty) throw 0;
          out += cut(s, from, i) + templateTag(r, ' xmlns="' + HTML_NS + '"') + rootXML(r) + "</template>";
          from = i;
        }
        if (localName(e) === "template" && namespaceURI(e) === HTML_NS) {
          if (firstChild(e) !== null) throw 0;
          for (let depth = empty ? 0 : 1; depth > 0; ) depth += tag() < 0 ? -1 : s[i - 2] === "/" ? 0 : 1;
        }
      };
      visit(el);
      walkElements(el, visit);
      return from === 0 ? s : out + cut(s, from, s.length);
    };
    const rootXML = (r) => {
      let out = "";
      for (let c = firstChild(r); c !== null; c = nextSibling(c)) {
        step(3);
        const type = nodeType(c);
        out += type === 1 ? xmlWithRoots(c) : type === 3 ? escape(data(c), XML_TEXT) :
          type === 4 ? "<![CDATA[" + data(c) + "]]>" : type === 7 ? processingInstruction(c) :
          type === 8 ? comment(c) : "";
      }
      return out;
    };

    // The document element: the browser's own serializer when no shadow root is
    // involved; in an XML document, that serializer's text with the roots put in.
    const serializeRoot = (el) => {
      const html = contentType === null || contentType(doc) === "text/html";
      if (rootCount === 0 && outerHTML !== null) {
        const s = outerHTML(el);
        if (typeof s === "string") return s;
      }
      if (!html) return outerHTML === null ? null : xmlWithRoots(el);
      const ownGetHTML = getHTML(el), key = ownGetHTML !== null ? iteratorKey() : null;
      if (key !== null) {
        // The roots as an iterable of our own, read by no page code.
        let i = 0;
        const result = { __proto__: null, done: false, value: undefined };
        const iterator = {
          __proto__: null,
          next: () => {
            result.done = i >= rootCount;
            result.value = result.done ? undefined : roots[i++];
            return result;
          },
        };
        const list = { __proto__: null, [key]: () => iterator };
        const options = { __proto__: null, serializableShadowRoots: false, shadowRoots: list };
        try {
          const inner = ownGetHTML(el, options);
          if (typeof inner === "string") return around(el, inner);
        } catch (e) {}
      }
      const serialize = makeSerializer();
      if (outerHTML !== null) {
        try {
          const marked = hostPaths();
          if (marked !== null) return serialize(el, marked);
        } catch (e) {}
      }
      return serialize(el, null);
    };

    let out = "";
    for (let n = firstChild(doc); n !== null; n = nextSibling(n)) {
      step(5);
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
