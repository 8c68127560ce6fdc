// velorak.pipeline.pagesift: the HTML of a live page, as our DOM script
// serializes it, and the HTML of its frames.
//
// The module, as Python; traceback entries use these line numbers.
//
//   1  import logging
//   2  from pathlib import Path
//   3
//   4  _JS_DIR = Path(__file__).resolve().parent / "js"
//   5  _dom_html_script = None
//   6  logger = logging.getLogger(__name__)
//   7
//   8
//   9  def _load_script() -> "str":
//  10      global _dom_html_script
//  11      if _dom_html_script is None:
//  12          _dom_html_script = (_JS_DIR / "dom_html.js").read_text(encoding="utf-8")
//  13      return _dom_html_script
//  14
//  15
//  16  def evaluate_dom_html(page) -> "str":
//  17      script = _load_script()
//  18      html = page.evaluate(script)
//  19      if not html:
//  20          return page.content()
//  21      return html
//  22
//  23
//  24  def extract_iframe_contents(page) -> "list[tuple[str, str]]":
//  25      results = []
//  26      page_url = page.url
//  27      for frame in page.frames:
//  28          try:
//  29              frame.wait_for_load_state(timeout=5000)
//  30          except Exception:
//  31              pass
//  32          frame_url = frame.url
//  33          if frame_url == page_url or frame_url.startswith("data:") or frame_url.startswith("about:"):
//  34              continue
//  35          try:
//  36              iframe_html = frame.content()
//  37          except Exception:
//  38              logger.debug("Failed to extract iframe content: %s", frame_url)
//  39              iframe_html = ""
//  40          results.append((frame_url, iframe_html))
//  41      return results
#include "module_frame.hpp"

namespace {

using mf::Ref;

// ---- Constants ----------------------------------------------------------------

enum : mf::Index {
    // literals
    s_js, s_dom_html_js, s_utf_8, s_str, s_list_of_pairs, s_data, s_about, s_failed_message, s_empty,
    // identifiers
    id_logging, id_pathlib, id_Path, id___file__, id_resolve, id_parent, id__JS_DIR,
    id__dom_html_script, id_getLogger, id___name__, id_logger, id__load_script,
    id_evaluate_dom_html, id_extract_iframe_contents, id_page, id_return, id_read_text,
    id_encoding, id_evaluate, id_content, id_url, id_frames, id_wait_for_load_state, id_timeout,
    id_startswith, id_debug,
    // numbers
    n_5000,
    // keyword names of calls
    t_encoding, t_timeout,
    constant_count
};

constexpr mf::Index encoding_keyword[] = {id_encoding};
constexpr mf::Index timeout_keyword[] = {id_timeout};

constexpr mf::ConstantSpec constants[] = {
    mf::literal(s_js, "js"),
    mf::literal(s_dom_html_js, "dom_html.js"),
    mf::literal(s_utf_8, "utf-8"),
    mf::literal(s_str, "str"),
    mf::literal(s_list_of_pairs, "list[tuple[str, str]]"),
    mf::literal(s_data, "data:"),
    mf::literal(s_about, "about:"),
    mf::literal(s_failed_message, "Failed to extract iframe content: %s"),
    mf::literal(s_empty, ""),
    mf::identifier(id_logging, "logging"),
    mf::identifier(id_pathlib, "pathlib"),
    mf::identifier(id_Path, "Path"),
    mf::identifier(id___file__, "__file__"),
    mf::identifier(id_resolve, "resolve"),
    mf::identifier(id_parent, "parent"),
    mf::identifier(id__JS_DIR, "_JS_DIR"),
    mf::identifier(id__dom_html_script, "_dom_html_script"),
    mf::identifier(id_getLogger, "getLogger"),
    mf::identifier(id___name__, "__name__"),
    mf::identifier(id_logger, "logger"),
    mf::identifier(id__load_script, "_load_script"),
    mf::identifier(id_evaluate_dom_html, "evaluate_dom_html"),
    mf::identifier(id_extract_iframe_contents, "extract_iframe_contents"),
    mf::identifier(id_page, "page"),
    mf::identifier(id_return, "return"),
    mf::identifier(id_read_text, "read_text"),
    mf::identifier(id_encoding, "encoding"),
    mf::identifier(id_evaluate, "evaluate"),
    mf::identifier(id_content, "content"),
    mf::identifier(id_url, "url"),
    mf::identifier(id_frames, "frames"),
    mf::identifier(id_wait_for_load_state, "wait_for_load_state"),
    mf::identifier(id_timeout, "timeout"),
    mf::identifier(id_startswith, "startswith"),
    mf::identifier(id_debug, "debug"),
    mf::integer(n_5000, 5000),
    mf::tuple(t_encoding, encoding_keyword),
    mf::tuple(t_timeout, timeout_keyword),
};
static_assert(std::size(constants) == constant_count && mf::is_well_ordered(constants));

// ---- Functions ----------------------------------------------------------------

PyObject* load_script(mf::Call& call) noexcept;
PyObject* evaluate_dom_html(mf::Call& call) noexcept;
PyObject* extract_iframe_contents(mf::Call& call) noexcept;

constexpr mf::Index page_parameter[] = {id_page};
constexpr mf::Annotation returns_str[] = {{id_return, s_str}};
constexpr mf::Annotation returns_pairs[] = {{id_return, s_list_of_pairs}};

constexpr mf::FunctionSpec functions[] = {
    {id__load_script, mf::Convention::no_arguments, {}, returns_str, 9, load_script},
    {id_evaluate_dom_html, mf::Convention::positional_or_keyword, page_parameter, returns_str, 16,
     evaluate_dom_html},
    {id_extract_iframe_contents, mf::Convention::positional_or_keyword, page_parameter,
     returns_pairs, 24, extract_iframe_contents},
};

// ---- Module-level statements ----------------------------------------------------

// _JS_DIR = Path(__file__).resolve().parent / "js"
int bind_js_dir(mf::Module& m) noexcept {
    Ref path_type = m.global(id_Path);
    if (!path_type) return -1;
    Ref file = m.global(id___file__);
    if (!file) return -1;
    Ref path = mf::call(path_type.get(), file.get());
    if (!path) return -1;
    Ref resolved = mf::call_method(path.get(), m[id_resolve]);
    if (!resolved) return -1;
    Ref directory = mf::get_attr(resolved.get(), m[id_parent]);
    if (!directory) return -1;
    Ref js_dir = Ref::steal(PyNumber_TrueDivide(directory.get(), m[s_js]));
    if (!js_dir) return -1;
    return m.set_global(id__JS_DIR, js_dir.get());
}

// logger = logging.getLogger(__name__)
int bind_logger(mf::Module& m) noexcept {
    Ref logging = m.global(id_logging);
    if (!logging) return -1;
    Ref get_logger = mf::get_attr(logging.get(), m[id_getLogger]);
    if (!get_logger) return -1;
    Ref name = m.global(id___name__);
    if (!name) return -1;
    Ref logger = mf::call(get_logger.get(), name.get());
    if (!logger) return -1;
    return m.set_global(id_logger, logger.get());
}

constexpr mf::Statement statements[] = {
    {1, [](mf::Module& m) noexcept { return m.import_module(id_logging); }},
    {2, [](mf::Module& m) noexcept { return m.import_from(id_pathlib, {id_Path}); }},
    {4, bind_js_dir},
    {5, [](mf::Module& m) noexcept { return m.set_global(id__dom_html_script, Py_None); }},
    {6, bind_logger},
    {9, [](mf::Module& m) noexcept { return m.define(functions[0]); }},
    {16, [](mf::Module& m) noexcept { return m.define(functions[1]); }},
    {24, [](mf::Module& m) noexcept { return m.define(functions[2]); }},
};

constexpr mf::ModuleSpec pagesift_module = {
    .name = "pagesift",
    .dotted_name = "velorak.pipeline.pagesift",
    .source_file = "src/velorak/pipeline/pagesift",
    .constants = constants,
    .functions = functions,
    .statements = statements,
};

mf::Module module{pagesift_module};

// ---- _load_script ---------------------------------------------------------------

PyObject* load_script(mf::Call& call) noexcept {
    // if _dom_html_script is None: read the script file once
    Ref cached = call.global(id__dom_html_script);
    if (!cached) return call.fail(11);
    if (cached.get() == Py_None) {
        Ref js_dir = call.global(id__JS_DIR);
        if (!js_dir) return call.fail(12);
        Ref path = Ref::steal(PyNumber_TrueDivide(js_dir.get(), module[s_dom_html_js]));
        if (!path) return call.fail(12);
        Ref text = mf::call_method_with_keywords(path.get(), module[id_read_text], module[t_encoding],
                                                 module[s_utf_8]);
        if (!text || call.set_global(id__dom_html_script, text.get()) < 0) return call.fail(12);
    }
    // return _dom_html_script, as bound now
    Ref script = call.global(id__dom_html_script);
    return script ? script.release() : call.fail(13);
}

// ---- evaluate_dom_html ----------------------------------------------------------

PyObject* evaluate_dom_html(mf::Call& call) noexcept {
    PyObject* const page = call.args[0];  // borrowed

    // script = _load_script()
    Ref load = call.global(id__load_script);
    if (!load) return call.fail(17);
    Ref script = mf::call(load.get());
    if (!script) return call.fail(17);

    // html = page.evaluate(script)
    Ref html = mf::call_method(page, module[id_evaluate], script.get());
    if (!html) return call.fail(18);

    // nothing from the script: the page's own content
    const int has_html = mf::is_true(html.get());
    if (has_html < 0) return call.fail(19);
    if (!has_html) {
        Ref content = mf::call_method(page, module[id_content]);
        return content ? content.release() : call.fail(20);
    }
    return html.release();
}

// ---- extract_iframe_contents ------------------------------------------------------

PyObject* extract_iframe_contents(mf::Call& call) noexcept {
    PyObject* const page = call.args[0];  // borrowed

    Ref results = Ref::steal(PyList_New(0));
    if (!results) return call.fail(25);
    Ref page_url = mf::get_attr(page, module[id_url]);
    if (!page_url) return call.fail(26);
    Ref frames = mf::get_attr(page, module[id_frames]);
    if (!frames) return call.fail(27);
    mf::Iteration iteration(frames.get());
    if (!iteration.started()) return call.fail(27);

    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step == 0) break;
        if (step < 0) return call.fail(27);

        // bounded load wait; an Exception (time-out, no such method) is ignored
        Ref waited = mf::call_method_with_keywords(frame, module[id_wait_for_load_state],
                                                   module[t_timeout], module[n_5000]);
        if (!waited && !mf::clear_if_exception()) return call.fail(29);

        // skip the page itself, data: and about: frames
        Ref frame_url = mf::get_attr(frame, module[id_url]);
        if (!frame_url) return call.fail(32);
        int skip = mf::equals(frame_url.get(), page_url.get());
        if (skip == 0) skip = mf::starts_with(frame_url.get(), module[s_data], module[id_startswith]);
        if (skip == 0) skip = mf::starts_with(frame_url.get(), module[s_about], module[id_startswith]);
        if (skip < 0) return call.fail(33);
        if (skip) continue;

        // the frame's HTML, or "" and one debug record when it cannot be read
        Ref html = mf::call_method(frame, module[id_content]);
        if (!html) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return call.fail(36);
            mf::HandledException handling;
            Ref logger = call.global(id_logger);
            if (!logger) return call.fail(38);
            Ref logged = mf::call_method(logger.get(), module[id_debug], module[s_failed_message],
                                         frame_url.get());
            if (!logged) return call.fail(38);
            html = Ref::borrow(module[s_empty]);
        }

        Ref pair = Ref::steal(PyTuple_Pack(2, frame_url.get(), html.get()));
        if (!pair || PyList_Append(results.get(), pair.get()) < 0) return call.fail(40);
    }
    return results.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_pagesift() { return module.init(); }
