// velorak.pipeline.url: turns a link found on a page into the address to follow.
//
// The module, as Python; traceback entries use these line numbers.
//
//   1  from urllib.parse import urljoin, urlparse
//   2
//   3  _SPECIAL_PROTOCOLS = ("about:", "mailto:", "tel:", "ftp:", "file:", "data:", "javascript:")
//   4
//   5  def normalize_url(url: "str | None", reference_url: "str") -> "str":
//   6      if not url:
//   7          return ""
//   8      url = url.strip()
//   9      reference_url = reference_url.strip()
//  10      if "://" in url:
//  11          return url
//  12      for protocol in _SPECIAL_PROTOCOLS:
//  13          if url.startswith(protocol):
//  14              return url
//  15      if url.startswith("//"):
//  16          return f"{urlparse(reference_url).scheme}:{url}"
//  17      if url.startswith("/") or not urlparse(url).scheme:
//  18          return urljoin(reference_url, url)
//  19      return url
#include "module_frame.hpp"

namespace {

using mf::Ref;

// ---- Constants ----------------------------------------------------------------

enum : mf::Index {
    // literals
    s_empty, s_scheme_separator, s_double_slash, s_colon, s_slash,
    s_about, s_mailto, s_tel, s_ftp, s_file, s_data, s_javascript,
    s_str_or_none, s_str,
    // identifiers
    id_urllib_parse, id_urljoin, id_urlparse, id__SPECIAL_PROTOCOLS, id_normalize_url,
    id_url, id_reference_url, id_return, id_strip, id_startswith, id_scheme,
    // tuples
    t_special_protocols,
    constant_count
};

constexpr mf::Index special_protocols[] = {
    s_about, s_mailto, s_tel, s_ftp, s_file, s_data, s_javascript,
};

constexpr mf::ConstantSpec constants[] = {
    mf::literal(s_empty, ""),
    mf::literal(s_scheme_separator, "://"),
    mf::literal(s_double_slash, "//"),
    mf::literal(s_colon, ":"),
    mf::literal(s_slash, "/"),
    mf::literal(s_about, "about:"),
    mf::literal(s_mailto, "mailto:"),
    mf::literal(s_tel, "tel:"),
    mf::literal(s_ftp, "ftp:"),
    mf::literal(s_file, "file:"),
    mf::literal(s_data, "data:"),
    mf::literal(s_javascript, "javascript:"),
    mf::literal(s_str_or_none, "str | None"),
    mf::literal(s_str, "str"),
    mf::identifier(id_urllib_parse, "urllib.parse"),
    mf::identifier(id_urljoin, "urljoin"),
    mf::identifier(id_urlparse, "urlparse"),
    mf::identifier(id__SPECIAL_PROTOCOLS, "_SPECIAL_PROTOCOLS"),
    mf::identifier(id_normalize_url, "normalize_url"),
    mf::identifier(id_url, "url"),
    mf::identifier(id_reference_url, "reference_url"),
    mf::identifier(id_return, "return"),
    mf::identifier(id_strip, "strip"),
    mf::identifier(id_startswith, "startswith"),
    mf::identifier(id_scheme, "scheme"),
    mf::tuple(t_special_protocols, special_protocols),
};
static_assert(std::size(constants) == constant_count && mf::is_well_ordered(constants));

// ---- Functions ----------------------------------------------------------------

PyObject* normalize_url(mf::Call& call) noexcept;

constexpr mf::Index normalize_url_parameters[] = {id_url, id_reference_url};
constexpr mf::Annotation normalize_url_annotations[] = {
    {id_url, s_str_or_none},
    {id_reference_url, s_str},
    {id_return, s_str},
};

constexpr mf::FunctionSpec functions[] = {
    {id_normalize_url, mf::Convention::positional_or_keyword, normalize_url_parameters,
     normalize_url_annotations, 5, normalize_url},
};

// ---- Module-level statements ----------------------------------------------------

constexpr mf::Statement statements[] = {
    // from urllib.parse import urljoin, urlparse
    {1, [](mf::Module& m) noexcept { return m.import_from(id_urllib_parse, {id_urljoin, id_urlparse}); }},
    // _SPECIAL_PROTOCOLS = (...)
    {3, [](mf::Module& m) noexcept { return m.set_global(id__SPECIAL_PROTOCOLS, m[t_special_protocols]); }},
    // def normalize_url(...)
    {5, [](mf::Module& m) noexcept { return m.define(functions[0]); }},
};

constexpr mf::ModuleSpec url_module = {
    .name = "url",
    .dotted_name = "velorak.pipeline.url",
    .source_file = "src/velorak/pipeline/url",
    .constants = constants,
    .functions = functions,
    .statements = statements,
};

mf::Module module{url_module};

// ---- normalize_url --------------------------------------------------------------

PyObject* normalize_url(mf::Call& call) noexcept {
    PyObject* const url_argument = call.args[0];  // borrowed
    PyObject* const reference_argument = call.args[1];  // borrowed

    // if not url: return ""
    const int given = mf::is_true(url_argument);
    if (given <= 0) {
        if (given < 0) return call.fail(6);
        return Py_NewRef(module[s_empty]);
    }

    // strip both
    Ref url = mf::strip(url_argument, module[id_strip]);
    if (!url) return call.fail(8);
    Ref reference_url = mf::strip(reference_argument, module[id_strip]);
    if (!reference_url) return call.fail(9);

    // a scheme separator anywhere: already absolute
    const int absolute = mf::contains(url.get(), module[s_scheme_separator]);
    if (absolute != 0) return absolute > 0 ? url.release() : call.fail(10);

    // non-navigational prefixes
    const mf::StartsWith starts_with(url.get(), module[id_startswith]);
    Ref protocols = call.global(id__SPECIAL_PROTOCOLS);
    if (!protocols) return call.fail(12);
    mf::Iteration iteration(protocols.get());
    if (!iteration.started()) return call.fail(12);
    for (PyObject* protocol;;) {
        const int step = iteration.next(protocol);
        if (step == 0) break;
        if (step < 0) return call.fail(12);
        const int special = starts_with(protocol);
        if (special != 0) return special > 0 ? url.release() : call.fail(13);
    }

    // protocol-relative: the reference's scheme
    const int protocol_relative = starts_with(module[s_double_slash]);
    if (protocol_relative < 0) return call.fail(15);
    if (protocol_relative) {
        Ref urlparse = call.global(id_urlparse);
        if (!urlparse) return call.fail(16);
        Ref parsed = mf::call(urlparse.get(), reference_url.get());
        if (!parsed) return call.fail(16);
        Ref scheme = mf::get_attr(parsed.get(), module[id_scheme]);
        if (!scheme) return call.fail(16);
        Ref joined = mf::format_join({scheme.get(), module[s_colon], url.get()});
        return joined ? joined.release() : call.fail(16);
    }

    // rooted, or without a scheme: resolve against the reference
    int resolve = starts_with(module[s_slash]);
    if (resolve < 0) return call.fail(17);
    if (!resolve) {
        Ref urlparse = call.global(id_urlparse);
        if (!urlparse) return call.fail(17);
        Ref parsed = mf::call(urlparse.get(), url.get());
        if (!parsed) return call.fail(17);
        Ref scheme = mf::get_attr(parsed.get(), module[id_scheme]);
        if (!scheme) return call.fail(17);
        const int has_scheme = mf::is_true(scheme.get());
        if (has_scheme < 0) return call.fail(17);
        resolve = !has_scheme;
    }
    if (resolve) {
        Ref urljoin = call.global(id_urljoin);
        if (!urljoin) return call.fail(18);
        Ref joined = mf::call(urljoin.get(), reference_url.get(), url.get());
        return joined ? joined.release() : call.fail(18);
    }

    // a scheme urlparse recognises
    return url.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_url() { return module.init(); }
