// velorak.pipeline.pagesift_async: pagesift's page functions as native
// coroutines, for hosts on an async page API. The frames' load waits run
// concurrently; everything else is pagesift's, awaited.
//
// The module, as Python; traceback entries use these line numbers.
//
//   1  import asyncio
//   2  from velorak.pipeline.pagesift import _load_script, logger
//   3
//   4
//   5  async def evaluate_dom_html(page) -> "str":
//   6      script = _load_script()
//   7      html = await page.evaluate(script)
//   8      if not html:
//   9          return await page.content()
//  10      return html
//  11
//  12
//  13  async def _settle(frame):
//  14      try:
//  15          await frame.wait_for_load_state(timeout=5000)
//  16      except Exception:
//  17          pass
//  18
//  19
//  20  async def extract_iframe_contents(page) -> "list[tuple[str, str]]":
//  21      results = []
//  22      page_url = page.url
//  23      frames = list(page.frames)
//  24      async with asyncio.TaskGroup() as waits:
//  25          for frame in frames:
//  26              waits.create_task(_settle(frame))
//  27      for frame in frames:
//  28          frame_url = frame.url
//  29          if frame_url == page_url or frame_url.startswith("data:") or frame_url.startswith("about:"):
//  30              continue
//  31          try:
//  32              iframe_html = await frame.content()
//  33          except Exception:
//  34              logger.debug("Failed to extract iframe content: %s", frame_url)
//  35              iframe_html = ""
//  36          results.append((frame_url, iframe_html))
//  37      return results
#include "module_frame.hpp"

namespace {

using mf::Ref;

// ---- Constants ----------------------------------------------------------------

enum : mf::Index {
    // literals
    s_str, s_list_of_pairs, s_data, s_about, s_failed_message, s_empty,
    // identifiers
    id_asyncio, id_velorak_pipeline_pagesift, id__load_script, id_logger, id_evaluate_dom_html,
    id__settle, id_extract_iframe_contents, id_page, id_frame, id_return, id_evaluate, id_content,
    id_wait_for_load_state, id_timeout, id_url, id_frames, id_list, id_TaskGroup, id_create_task,
    id_startswith, id_debug,
    // numbers
    n_5000,
    // keyword names of calls
    t_timeout,
    constant_count
};

constexpr mf::Index timeout_keyword[] = {id_timeout};

constexpr mf::ConstantSpec constants[] = {
    mf::literal(s_str, "str"),
    mf::literal(s_list_of_pairs, "list[tuple[str, str]]"),
    mf::literal(s_data, "data:"),
    mf::literal(s_about, "about:"),
    mf::literal(s_failed_message, "Failed to extract iframe content: %s"),
    mf::literal(s_empty, ""),
    mf::identifier(id_asyncio, "asyncio"),
    mf::identifier(id_velorak_pipeline_pagesift, "velorak.pipeline.pagesift"),
    mf::identifier(id__load_script, "_load_script"),
    mf::identifier(id_logger, "logger"),
    mf::identifier(id_evaluate_dom_html, "evaluate_dom_html"),
    mf::identifier(id__settle, "_settle"),
    mf::identifier(id_extract_iframe_contents, "extract_iframe_contents"),
    mf::identifier(id_page, "page"),
    mf::identifier(id_frame, "frame"),
    mf::identifier(id_return, "return"),
    mf::identifier(id_evaluate, "evaluate"),
    mf::identifier(id_content, "content"),
    mf::identifier(id_wait_for_load_state, "wait_for_load_state"),
    mf::identifier(id_timeout, "timeout"),
    mf::identifier(id_url, "url"),
    mf::identifier(id_frames, "frames"),
    mf::identifier(id_list, "list"),
    mf::identifier(id_TaskGroup, "TaskGroup"),
    mf::identifier(id_create_task, "create_task"),
    mf::identifier(id_startswith, "startswith"),
    mf::identifier(id_debug, "debug"),
    mf::integer(n_5000, 5000),
    mf::tuple(t_timeout, timeout_keyword),
};
static_assert(std::size(constants) == constant_count && mf::is_well_ordered(constants));

// ---- Functions ----------------------------------------------------------------

PyObject* evaluate_dom_html(mf::Coroutine& co) noexcept;
PyObject* settle(mf::Coroutine& co) noexcept;
PyObject* extract_iframe_contents(mf::Coroutine& co) noexcept;

// What extract_iframe_contents keeps across its awaits.
enum : mf::Index {
    l_results, l_page_url, l_frames, l_waits, l_exit, l_caught, l_previous, l_walk, l_frame, l_frame_url,
    extract_locals
};
enum : std::size_t { c_frame_index, c_failed_line };

constexpr mf::Index page_parameter[] = {id_page};
constexpr mf::Index frame_parameter[] = {id_frame};
constexpr mf::Annotation returns_str[] = {{id_return, s_str}};
constexpr mf::Annotation returns_pairs[] = {{id_return, s_list_of_pairs}};

constexpr mf::FunctionSpec functions[] = {
    mf::async_def(id_evaluate_dom_html, page_parameter, returns_str, 5, evaluate_dom_html, 0),
    mf::async_def(id__settle, frame_parameter, {}, 13, settle, 0),
    mf::async_def(id_extract_iframe_contents, page_parameter, returns_pairs, 20, extract_iframe_contents,
                  extract_locals),
};

// ---- Module-level statements ----------------------------------------------------

constexpr mf::Statement statements[] = {
    {1, [](mf::Module& m) noexcept { return m.import_module(id_asyncio); }},
    {2, [](mf::Module& m) noexcept {
         return m.import_from(id_velorak_pipeline_pagesift, {id__load_script, id_logger});
     }},
    {5, [](mf::Module& m) noexcept { return m.define(functions[0]); }},
    {13, [](mf::Module& m) noexcept { return m.define(functions[1]); }},
    {20, [](mf::Module& m) noexcept { return m.define(functions[2]); }},
};

constexpr mf::ModuleSpec pagesift_async_module = {
    .name = "pagesift_async",
    .dotted_name = "velorak.pipeline.pagesift_async",
    .source_file = "src/velorak/pipeline/pagesift_async",
    .constants = constants,
    .functions = functions,
    .statements = statements,
};

mf::Module module{pagesift_async_module};

// ---- evaluate_dom_html ----------------------------------------------------------

enum : int { evaluated = 1, content_read };

PyObject* evaluate_dom_html(mf::Coroutine& co) noexcept {
    PyObject* const page = co.argument(0);  // borrowed: the coroutine holds it
    switch (co.resume_point()) {
        case evaluated: goto evaluated;
        case content_read: goto content_read;
        default: break;
    }
    {
        // script = _load_script()
        Ref load = co.global(id__load_script);
        if (!load) return co.fail(6);
        Ref script = mf::call(load.get());
        if (!script) return co.fail(6);

        // html = await page.evaluate(script)
        Ref evaluation = mf::call_method(page, module[id_evaluate], script.get());
        if (!evaluation) return co.fail(7);
        if (co.await_(evaluated, 7, std::move(evaluation))) return mf::suspended();
    }
evaluated:
    {
        Ref html = co.awaited();
        if (!html) return co.fail(7);

        // nothing from the script: await the page's own content
        const int has_html = mf::is_true(html.get());
        if (has_html < 0) return co.fail(8);
        if (has_html) return html.release();
        Ref reading = mf::call_method(page, module[id_content]);
        if (!reading) return co.fail(9);
        if (co.await_(content_read, 9, std::move(reading))) return mf::suspended();
    }
content_read:
    {
        Ref content = co.awaited();
        return content ? content.release() : co.fail(9);
    }
}

// ---- _settle ------------------------------------------------------------------------

enum : int { settled = 1 };

PyObject* settle(mf::Coroutine& co) noexcept {
    switch (co.resume_point()) {
        case settled: goto settled;
        default: break;
    }
    {
        // bounded load wait; an Exception (time-out, no such method, nothing to await) is ignored
        Ref waiting = mf::call_method_with_keywords(co.argument(0), module[id_wait_for_load_state],
                                                    module[t_timeout], module[n_5000]);
        if (!waiting) goto failed;
        if (co.await_(settled, 15, std::move(waiting))) return mf::suspended();
    }
settled:
    if (Ref done = co.awaited()) Py_RETURN_NONE;
failed:
    if (!mf::clear_if_exception()) return co.fail(15);
    Py_RETURN_NONE;
}

// ---- extract_iframe_contents --------------------------------------------------------

enum : int { entered = 1, exited, exited_on_error, frame_read };

// results.append((frame_url, iframe_html))
int append_pair(mf::Coroutine& co, PyObject* html) noexcept {
    Ref pair = Ref::steal(PyTuple_Pack(2, co.local(l_frame_url), html));
    return pair ? PyList_Append(co.local(l_results), pair.get()) : -1;
}

PyObject* extract_iframe_contents(mf::Coroutine& co) noexcept {
    switch (co.resume_point()) {
        case entered: goto entered;
        case exited: goto exited;
        case exited_on_error: goto exited_on_error;
        case frame_read: goto frame_read;
        default: break;
    }
    {
        PyObject* const page = co.argument(0);  // borrowed: the coroutine holds it
        Ref results = Ref::steal(PyList_New(0));
        if (!results) return co.fail(21);
        co.set_local(l_results, std::move(results));
        Ref page_url = mf::get_attr(page, module[id_url]);
        if (!page_url) return co.fail(22);
        co.set_local(l_page_url, std::move(page_url));

        // frames = list(page.frames)
        Ref list = co.global(id_list);
        if (!list) return co.fail(23);
        Ref listed = mf::get_attr(page, module[id_frames]);
        if (!listed) return co.fail(23);
        Ref frames = list.get() == reinterpret_cast<PyObject*>(&PyList_Type)
                         ? Ref::steal(PySequence_List(listed.get()))
                         : mf::call(list.get(), listed.get());
        if (!frames) return co.fail(23);
        co.set_local(l_frames, std::move(frames));

        // async with asyncio.TaskGroup() as waits
        Ref asyncio = co.global(id_asyncio);
        if (!asyncio) return co.fail(24);
        Ref task_group = mf::get_attr(asyncio.get(), module[id_TaskGroup]);
        if (!task_group) return co.fail(24);
        Ref manager = mf::call(task_group.get());
        if (!manager) return co.fail(24);
        Ref entering = co.enter_async_with(manager.get(), l_exit);
        if (!entering) return co.fail(24);
        if (co.await_(entered, 24, std::move(entering), mf::AwaitOf::aenter)) return mf::suspended();
    }
entered:
    {
        Ref waits = co.awaited();
        if (!waits) return co.fail(24);
        co.set_local(l_waits, std::move(waits));

        // every frame's load wait, started at once: waits.create_task(_settle(frame))
        mf::Iteration iteration(co.local(l_frames));
        co.counter(c_failed_line) = 25;
        if (!iteration.started()) goto with_failed;
        for (PyObject* frame;;) {
            co.counter(c_failed_line) = 25;
            const int step = iteration.next(frame);
            if (step == 0) break;
            if (step < 0) goto with_failed;
            co.counter(c_failed_line) = 26;
            Ref create_task = mf::get_attr(co.local(l_waits), module[id_create_task]);
            if (!create_task) goto with_failed;
            Ref settle_function = co.global(id__settle);
            if (!settle_function) goto with_failed;
            Ref waiting = mf::call(settle_function.get(), frame);
            if (!waiting) goto with_failed;
            Ref task = mf::call(create_task.get(), waiting.get());
            if (!task) goto with_failed;
        }

        // the waits end together
        Ref exiting = co.exit_async_with(l_exit);
        if (!exiting) return co.fail(24);
        if (co.await_(exited, 24, std::move(exiting), mf::AwaitOf::aexit)) return mf::suspended();
    }
exited:
    {
        Ref exit_result = co.awaited();
        if (!exit_result) return co.fail(24);
        co.set_local(l_exit, {});
        goto read_frames;
    }

with_failed:
    // the statement's body raised (its traceback entry at the line that raised):
    // __aexit__(type, exception, traceback) decides, with the exception being handled
    co.begin_handling(l_caught, l_previous, static_cast<int>(co.counter(c_failed_line)));
    {
        Ref exiting = co.exit_async_with(l_exit, l_caught);
        if (!exiting) {
            (void)co.end_handling(l_caught, l_previous);
            return co.fail(24);
        }
        if (co.await_(exited_on_error, 24, std::move(exiting), mf::AwaitOf::aexit)) return mf::suspended();
    }
exited_on_error:
    {
        Ref exit_result = co.awaited();
        const int suppressed = exit_result ? mf::is_true(exit_result.get()) : -1;
        Ref caught = co.end_handling(l_caught, l_previous);
        co.set_local(l_exit, {});
        if (suppressed < 0) return co.fail(24);
        if (!suppressed) {
            PyErr_SetRaisedException(caught.release());
            return co.fail(static_cast<int>(co.counter(c_failed_line)));
        }
    }

read_frames:
    if (co.start_walk(co.local(l_frames), l_walk, c_frame_index) < 0) return co.fail(27);
next_frame:
    {
        const int step = co.next_item(l_walk, c_frame_index, l_frame);
        if (step < 0) return co.fail(27);
        if (step == 0) return co.take_local(l_results).release();
        PyObject* const frame = co.local(l_frame);  // borrowed: the coroutine holds it

        // skip the page itself, data: and about: frames
        Ref frame_url = mf::get_attr(frame, module[id_url]);
        if (!frame_url) return co.fail(28);
        int skip = mf::equals(frame_url.get(), co.local(l_page_url));
        if (skip == 0) skip = mf::starts_with(frame_url.get(), module[s_data], module[id_startswith]);
        if (skip == 0) skip = mf::starts_with(frame_url.get(), module[s_about], module[id_startswith]);
        co.set_local(l_frame_url, std::move(frame_url));
        if (skip < 0) return co.fail(29);
        if (skip) goto next_frame;

        // the frame's HTML, or "" and one debug record when it cannot be read
        Ref reading = mf::call_method(frame, module[id_content]);
        if (!reading) goto read_failed;
        if (co.await_(frame_read, 32, std::move(reading))) return mf::suspended();
    }
frame_read:
    {
        Ref html = co.awaited();
        if (!html) goto read_failed;
        if (append_pair(co, html.get()) < 0) return co.fail(36);
        goto next_frame;
    }
read_failed:
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return co.fail(32);
    {
        mf::HandledException handling;
        Ref logger = co.global(id_logger);
        if (!logger) return co.fail(34);
        Ref logged = mf::call_method(logger.get(), module[id_debug], module[s_failed_message],
                                     co.local(l_frame_url));
        if (!logged) return co.fail(34);
    }
    if (append_pair(co, module[s_empty]) < 0) return co.fail(36);
    goto next_frame;
}

}  // namespace

PyMODINIT_FUNC PyInit_pagesift_async() { return module.init(); }
