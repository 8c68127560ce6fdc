// velorak.pipeline.snapshot_async: snapshot's function as a native coroutine, for
// hosts on an async page API. The frames are read concurrently, each within what
// is left of the time limit; the types and the page script are snapshot's.
//
// The module, as Python; traceback entries use these line numbers.
//
//  1  import asyncio
//  2  import weakref
//  3  from time import monotonic
//  4
//  5  from velorak.pipeline.snapshot import (PageSnapshot, _CONTENT, _WORLD, _children, _fail, _frame_snapshots, _links,
//  6                                         _RERUN, _forget_detached, _keep, _kept_scripts, _load_script, _place, _reason, _twins, _wanted)
//  7
//  8  _sessions = weakref.WeakKeyDictionary()
//  9
// 10
// 11  async def _session(page, target) -> "list | None":
// 12      try:
// 13          return _sessions[target]
// 14      except (KeyError, TypeError):
// 15          _forget_detached(_sessions, _swept, page, target)
// 16      try:
// 17          session = [await page.context.new_cdp_session(target), None]
// 18      except Exception:
// 19          session = None
// 20      if session is not None or target is page:
// 21          try:
// 22              _sessions[target] = session
// 23          except TypeError:
// 24              pass
// 25      return session
// 26
// 27
// 28  async def _send(session, method, params, deadline) -> "dict":
// 29      left = deadline - monotonic()
// 30      if left <= 0:
// 31          raise TimeoutError
// 32      return await session.send(method, params, timeout=min(left * 1000, 2147483647))
// 33
// 34
// 35  async def _read(session, frame_id, deadline) -> "list":
// 36      world = await _send(session, "Page.createIsolatedWorld", {"frameId": frame_id, "worldName": _WORLD}, deadline)
// 37      evaluation = {"expression": _load_script(), "contextId": world["executionContextId"], "returnByValue": True}
// 38      result = await _evaluate(session, evaluation, deadline)
// 39      if "exceptionDetails" in result:
// 40          raise RuntimeError(result["exceptionDetails"]["text"])
// 41      read = result["result"]["value"]
// 42      if not read[1]:
// 43          evaluation["expression"] = _CONTENT
// 44          read[1] = (await _send(session, "Runtime.evaluate", evaluation, deadline))["result"]["value"]
// 45      return read
// 46
// 47
// 48  async def _read_frame(session, frame, node, deadline, reads) -> "None":
// 49      try:
// 50          if "unreachableUrl" in node:
// 51              reads[frame] = "error page"
// 52              return
// 53          read = await _read(session, node["id"], deadline)
// 54      except Exception as error:
// 55          reads[frame] = _reason(frame, error, deadline)
// 56          return
// 57      reads[frame] = "error page" if read[0].startswith("chrome-error:") else read
// 58
// 59
// 60  async def _read_group(page, session, tree, root, children, deadline, reads) -> "None":
// 61      places = {}
// 62      _place(tree, root, children, places, _sessions)
// 63      reading = []
// 64      for frame, node in places.items():
// 65          if frame is root:
// 66              continue
// 67          if node is None:
// 68              reading.append(_read_remote(page, frame, children, deadline, reads))
// 69          elif _wanted(frame.url):
// 70              reading.append(_read_frame(session, frame, node, deadline, reads))
// 71      await asyncio.gather(*reading)
// 72
// 73
// 74  async def _open(page, frame, deadline) -> "tuple":
// 75      session = await _session(page, frame)
// 76      if session is None:
// 77          raise LookupError("the frame is in no frame tree")
// 78      try:
// 79          tree = (await _send(session[0], "Page.getFrameTree", None, deadline))["frameTree"]
// 80      except Exception:
// 81          if session[1] is None or monotonic() >= deadline:
// 82              raise
// 83          del _sessions[frame]
// 84          return await _open(page, frame, deadline)
// 85      session[1] = tree["frame"]["id"]
// 86      return session[0], tree
// 87
// 88
// 89  async def _read_remote(page, frame, children, deadline, reads) -> "None":
// 90      try:
// 91          session, tree = await _open(page, frame, deadline)
// 92      except Exception as error:
// 93          _fail(frame, _reason(frame, error, deadline), children, reads)
// 94          return
// 95      reading = [_read_group(page, session, tree, frame, children, deadline, reads)]
// 96      if _wanted(frame.url):
// 97          reading.append(_read_frame(session, frame, tree["frame"], deadline, reads))
// 98      await asyncio.gather(*reading)
// 99
//100
//101  async def _read_in_page_world(frame, deadline) -> "list":
//102      script = _load_script()
//103      read = await asyncio.wait_for(frame.evaluate(script), deadline - monotonic())
//104      if not read[1]:
//105          read[1] = await asyncio.wait_for(frame.content(), deadline - monotonic())
//106      return read
//107
//108
//109  async def _read_frame_in_page_world(frame, deadline, reads) -> "None":
//110      try:
//111          reads[frame] = await _read_in_page_world(frame, deadline)
//112      except Exception as error:
//113          reads[frame] = _reason(frame, error, deadline)
//114
//115
//116  async def _read_page(page, deadline) -> "tuple":
//117      session = await _session(page, page)
//118      if session is None:
//119          return None, None, await _read_in_page_world(page, deadline)
//120      try:
//121          tree = None
//122          if session[1] is None:
//123              tree = (await _send(session[0], "Page.getFrameTree", None, deadline))["frameTree"]
//124              session[1] = tree["frame"]["id"]
//125          return session[0], tree, await _read(session[0], session[1], deadline)
//126      except Exception:
//127          if monotonic() < deadline:
//128              _sessions.pop(page, None)
//129          raise
//130
//131
//132  async def snapshot(page, *, timeout=10.0) -> "PageSnapshot":
//133      deadline = monotonic() + timeout
//134      try:
//135          session, tree, read = await _read_page(page, deadline)
//136      except Exception as error:
//137          if monotonic() < deadline and type(error).__name__ != "TimeoutError":
//138              raise
//139          raise TimeoutError(f"the page was not read within {timeout} seconds") from error
//140      links = []
//141      _links(read, links)
//142      page_frames = page.frames
//143      wanted = [frame for frame in page_frames[1:] if _wanted(frame.url)]
//144      reads = {frame: "error page" for frame in wanted if frame.url.startswith("chrome-error:")}
//145      if session is None:
//146          reading = [_read_frame_in_page_world(frame, deadline, reads) for frame in wanted if frame not in reads]
//147          await asyncio.gather(*reading)
//148      elif wanted:
//149          try:
//150              if tree is None:
//151                  tree = (await _send(session, "Page.getFrameTree", None, deadline))["frameTree"]
//152          except Exception as error:
//153              for frame in wanted:
//154                  reads[frame] = _reason(frame, error, deadline)
//155          else:
//156              children = _children(page_frames)
//157              await asyncio.gather(*[_session(page, frame) for frame in _twins(children)])
//158              await _read_group(page, session, tree, page_frames[0], children, deadline, reads)
//159      frames = _frame_snapshots(wanted, reads, links)
//160      return PageSnapshot(page.url, read[1], frames, tuple(links), session is not None)
//161
//162
//163  _kept = weakref.WeakKeyDictionary()
//164
//165
//166  async def _evaluate(session, evaluation, deadline) -> "dict":
//167      scripts = _kept_scripts(_kept, session)
//168      script = evaluation["expression"]
//169      if scripts.get(evaluation["contextId"]) == script:
//170          evaluation["expression"] = _RERUN
//171          result = await _send(session, "Runtime.evaluate", evaluation, deadline)
//172          if "exceptionDetails" in result or "value" in result["result"]:
//173              return result
//174          evaluation["expression"] = script
//175      _keep(evaluation, scripts)
//176      return await _send(session, "Runtime.evaluate", evaluation, deadline)
//177
//178
//179  _swept = [0]
#include "module_frame.hpp"

namespace {

using mf::Ref;

// ---- Constants ----------------------------------------------------------------

enum : mf::Index {
    // literals
    s_Page_createIsolatedWorld, s_frameId, s_worldName, s_expression, s_contextId, s_executionContextId,
    // The text of a CDP dictionary key or value is kept under s_, while names looked up as globals
    // or attributes are under id_. Where the two have the same text one constant can serve both,
    // as id_frame does for tree["frame"].
    s_returnByValue, s_Runtime_evaluate, s_exceptionDetails, s_text, s_result, s_value, s_unreachableUrl,
    s_error_page, s_chrome_error, s_no_frame_tree, s_Page_getFrameTree, s_frameTree, s_not_read_within, s_TimeoutError, s_seconds,
    s_id, s_str, s_dict, s_list, s_None, s_tuple, s_list_or_None, s_PageSnapshot_annotation,
    // identifiers
    id_asyncio, id_weakref, id_time, id_monotonic, id_velorak_pipeline_snapshot, id_PageSnapshot, id__CONTENT,
    id__WORLD, id__children, id__fail, id__frame_snapshots, id__links, id__load_script, id__place, id__reason,
    id__twins, id__wanted, id_WeakKeyDictionary, id__sessions, id__session, id__send, id__read, id__read_frame,
    id__read_group, id__open, id__read_remote, id__read_in_page_world, id__read_frame_in_page_world,
    id__read_page, id_snapshot, id_page, id_target, id_session, id_method, id_params, id_deadline, id_frame_id,
    id_frame, id_node, id_reads, id_tree, id_root, id_children, id_timeout, id_return, id_context,
    id_new_cdp_session, id_send, id_TimeoutError, id_RuntimeError, id_LookupError, id_gather, id_wait_for,
    id_evaluate, id_content, id_url, id_frames, id_pop, id_items, id_tuple, id_startswith, id_min, id_type, id___name__,
    id__RERUN, id__keep, id__kept_scripts, id__kept, id_get, id__evaluate, id_evaluation,
    // The enumerator's position is the constant's index, so a new constant has to be added at the
    // same place here and in constants[]. Adding it in one place shifts the indices that follow
    // it.
    id__forget_detached, id__swept,
    // numbers
    n_longest_timeout, n_0, n_1, n_1000, r_10,
    // tuples
    t_timeout,
    // Being last, this equals the number of constants before it, and the static_assert after the
    // table checks the table's size against it.
    constant_count
};

// The keyword names for a call that passes timeout by name. _send hands the tuple built from this
// to session.send together with the value.
constexpr mf::Index timeout_keyword[] = {id_timeout};

// The values behind the enumerators, in the same order. A tuple entry refers to other constants by
// index, so t_timeout comes after id_timeout, the name it holds.
constexpr mf::ConstantSpec constants[] = {
    mf::literal(s_Page_createIsolatedWorld, "Page.createIsolatedWorld"),
    mf::literal(s_frameId, "frameId"),
    mf::literal(s_worldName, "worldName"),
    mf::literal(s_expression, "expression"),
    mf::literal(s_contextId, "contextId"),
    mf::literal(s_executionContextId, "executionContextId"),
    mf::literal(s_returnByValue, "returnByValue"),
    mf::literal(s_Runtime_evaluate, "Runtime.evaluate"),
    mf::literal(s_exceptionDetails, "exceptionDetails"),
    mf::literal(s_text, "text"),
    mf::literal(s_result, "result"),
    mf::literal(s_value, "value"),
    mf::literal(s_unreachableUrl, "unreachableUrl"),
    mf::literal(s_error_page, "error page"),
    mf::literal(s_chrome_error, "chrome-error:"),
    mf::literal(s_no_frame_tree, "the frame is in no frame tree"),
    mf::literal(s_Page_getFrameTree, "Page.getFrameTree"),
    mf::literal(s_frameTree, "frameTree"),
    mf::literal(s_not_read_within, "the page was not read within "),
    mf::literal(s_TimeoutError, "TimeoutError"),
    mf::literal(s_seconds, " seconds"),
    mf::literal(s_id, "id"),
    mf::literal(s_str, "str"),
    mf::literal(s_dict, "dict"),
    mf::literal(s_list, "list"),
    mf::literal(s_None, "None"),
    mf::literal(s_tuple, "tuple"),
    mf::literal(s_list_or_None, "list | None"),
    mf::literal(s_PageSnapshot_annotation, "PageSnapshot"),
    mf::identifier(id_asyncio, "asyncio"),
    mf::identifier(id_weakref, "weakref"),
    mf::identifier(id_time, "time"),
    mf::identifier(id_monotonic, "monotonic"),
    mf::identifier(id_velorak_pipeline_snapshot, "velorak.pipeline.snapshot"),
    mf::identifier(id_PageSnapshot, "PageSnapshot"),
    mf::identifier(id__CONTENT, "_CONTENT"),
    mf::identifier(id__WORLD, "_WORLD"),
    mf::identifier(id__children, "_children"),
    mf::identifier(id__fail, "_fail"),
    mf::identifier(id__frame_snapshots, "_frame_snapshots"),
    mf::identifier(id__links, "_links"),
    mf::identifier(id__load_script, "_load_script"),
    mf::identifier(id__place, "_place"),
    mf::identifier(id__reason, "_reason"),
    mf::identifier(id__twins, "_twins"),
    mf::identifier(id__wanted, "_wanted"),
    mf::identifier(id_WeakKeyDictionary, "WeakKeyDictionary"),
    mf::identifier(id__sessions, "_sessions"),
    mf::identifier(id__session, "_session"),
    mf::identifier(id__send, "_send"),
    mf::identifier(id__read, "_read"),
    mf::identifier(id__read_frame, "_read_frame"),
    mf::identifier(id__read_group, "_read_group"),
    mf::identifier(id__open, "_open"),
    mf::identifier(id__read_remote, "_read_remote"),
    mf::identifier(id__read_in_page_world, "_read_in_page_world"),
    mf::identifier(id__read_frame_in_page_world, "_read_frame_in_page_world"),
    mf::identifier(id__read_page, "_read_page"),
    mf::identifier(id_snapshot, "snapshot"),
    mf::identifier(id_page, "page"),
    mf::identifier(id_target, "target"),
    mf::identifier(id_session, "session"),
    mf::identifier(id_method, "method"),
    mf::identifier(id_params, "params"),
    mf::identifier(id_deadline, "deadline"),
    mf::identifier(id_frame_id, "frame_id"),
    mf::identifier(id_frame, "frame"),
    mf::identifier(id_node, "node"),
    mf::identifier(id_reads, "reads"),
    mf::identifier(id_tree, "tree"),
    mf::identifier(id_root, "root"),
    mf::identifier(id_children, "children"),
    mf::identifier(id_timeout, "timeout"),
    mf::identifier(id_return, "return"),
    mf::identifier(id_context, "context"),
    mf::identifier(id_new_cdp_session, "new_cdp_session"),
    mf::identifier(id_send, "send"),
    mf::identifier(id_TimeoutError, "TimeoutError"),
    mf::identifier(id_RuntimeError, "RuntimeError"),
    mf::identifier(id_LookupError, "LookupError"),
    mf::identifier(id_gather, "gather"),
    mf::identifier(id_wait_for, "wait_for"),
    mf::identifier(id_evaluate, "evaluate"),
    mf::identifier(id_content, "content"),
    mf::identifier(id_url, "url"),
    mf::identifier(id_frames, "frames"),
    mf::identifier(id_pop, "pop"),
    mf::identifier(id_items, "items"),
    mf::identifier(id_tuple, "tuple"),
    mf::identifier(id_startswith, "startswith"),
    mf::identifier(id_min, "min"),
    mf::identifier(id_type, "type"),
    mf::identifier(id___name__, "__name__"),
    mf::identifier(id__RERUN, "_RERUN"),
    mf::identifier(id__keep, "_keep"),
    mf::identifier(id__kept_scripts, "_kept_scripts"),
    mf::identifier(id__kept, "_kept"),
    mf::identifier(id_get, "get"),
    mf::identifier(id__evaluate, "_evaluate"),
    mf::identifier(id_evaluation, "evaluation"),
    mf::identifier(id__forget_detached, "_forget_detached"),
    mf::identifier(id__swept, "_swept"),
    mf::integer(n_longest_timeout, 2147483647),
    mf::integer(n_0, 0),
    mf::integer(n_1, 1),
    mf::integer(n_1000, 1000),
    mf::real(r_10, 10.0),
    mf::tuple(t_timeout, timeout_keyword),
};
// An enumerator without an entry, or an entry out of order, stops the build here; otherwise
// module[...] would hand a body the wrong string or number at run time.
static_assert(std::size(constants) == constant_count && mf::is_well_ordered(constants));

// ---- Functions ----------------------------------------------------------------

PyObject* session(mf::Coroutine& co) noexcept;
// The bodies are declared ahead of their definitions because functions[] takes their addresses
// long before the code that defines them.
PyObject* send(mf::Coroutine& co) noexcept;
PyObject* read(mf::Coroutine& co) noexcept;
PyObject* read_frame(mf::Coroutine& co) noexcept;
PyObject* read_group(mf::Coroutine& co) noexcept;
PyObject* open(mf::Coroutine& co) noexcept;
PyObject* read_remote(mf::Coroutine& co) noexcept;
PyObject* read_in_page_world(mf::Coroutine& co) noexcept;
PyObject* read_frame_in_page_world(mf::Coroutine& co) noexcept;
PyObject* read_page(mf::Coroutine& co) noexcept;
PyObject* snapshot(mf::Coroutine& co) noexcept;
PyObject* evaluate(mf::Coroutine& co) noexcept;

// What each keeps across its awaits.
enum : mf::Index { l_read_evaluation, l_read_read, read_locals };
// Each of these enums numbers the slots of one coroutine from 0, and its last enumerator is the
// slot count given to async_def: evaluate_locals is 2 here. A body that needs nothing but its
// arguments after an await has no enum and passes 0.
enum : mf::Index { l_evaluate_scripts, l_evaluate_script, evaluate_locals };
// _open awaits inside its except clause, so the exception being handled and the one handled before
// it need slots too; a scoped C++ object would end when the body returns to suspend.
enum : mf::Index { l_open_session, l_open_caught, l_open_previous, open_locals };
enum : mf::Index { l_remote_session, l_remote_tree, remote_locals };
enum : mf::Index { l_world_read, world_locals };
// l_page_first holds session[0] for the result tuple. The Python evaluates it before the await
// that is the tuple's third item, so it is taken early and kept.
enum : mf::Index { l_page_session, l_page_tree, l_page_first, page_locals };
// snapshot keeps nearly everything it works out, because the frame readers and the final
// PageSnapshot need it after up to four awaits.
enum : mf::Index {
    l_deadline, l_session, l_tree, l_read, l_links, l_page_frames, l_wanted, l_reads, l_children, snapshot_locals
};

// A parameter's position here is its index in co.argument(): page is argument 0 and target is
// argument 1. Reordering a list means changing each co.argument() in the matching body.
constexpr mf::Index session_parameters[] = {id_page, id_target};
constexpr mf::Index send_parameters[] = {id_session, id_method, id_params, id_deadline};
constexpr mf::Index read_parameters[] = {id_session, id_frame_id, id_deadline};
constexpr mf::Index read_frame_parameters[] = {id_session, id_frame, id_node, id_deadline, id_reads};
// tree is argument 2 and root argument 3. The body reads tree in one place, before its single
// await, so it gives it no pointer of its own.
constexpr mf::Index read_group_parameters[] = {id_page, id_session, id_tree, id_root, id_children, id_deadline,
                                               id_reads};
constexpr mf::Index open_parameters[] = {id_page, id_frame, id_deadline};
constexpr mf::Index read_remote_parameters[] = {id_page, id_frame, id_children, id_deadline, id_reads};
constexpr mf::Index in_page_world_parameters[] = {id_frame, id_deadline};
constexpr mf::Index frame_in_page_world_parameters[] = {id_frame, id_deadline, id_reads};
constexpr mf::Index read_page_parameters[] = {id_page, id_deadline};
constexpr mf::Index snapshot_parameters[] = {id_page, id_timeout};
// The one default belongs to the last parameter, so snapshot(page) runs with timeout 10.0.
constexpr mf::Index snapshot_defaults[] = {r_10};
constexpr mf::Index evaluate_parameters[] = {id_session, id_evaluation, id_deadline};

constexpr mf::Annotation returns_list_or_none[] = {{id_return, s_list_or_None}};
constexpr mf::Annotation returns_dict[] = {{id_return, s_dict}};
constexpr mf::Annotation returns_list[] = {{id_return, s_list}};
constexpr mf::Annotation returns_none[] = {{id_return, s_None}};
constexpr mf::Annotation returns_tuple[] = {{id_return, s_tuple}};
constexpr mf::Annotation returns_snapshot[] = {{id_return, s_PageSnapshot_annotation}};

// The position in this table is what define<i> refers to, so an entry put in the middle changes
// which function the later statements define. Each entry ties a Python name and signature to the
// body that runs it and to the number of slots it keeps.
constexpr mf::FunctionSpec functions[] = {
    mf::async_def(id__session, session_parameters, returns_list_or_none, 11, session, 0),
    mf::async_def(id__send, send_parameters, returns_dict, 28, send, 0),
    mf::async_def(id__read, read_parameters, returns_list, 35, read, read_locals),
    mf::async_def(id__read_frame, read_frame_parameters, returns_none, 48, read_frame, 0),
    mf::async_def(id__read_group, read_group_parameters, returns_none, 60, read_group, 0),
    mf::async_def(id__open, open_parameters, returns_tuple, 74, open, open_locals),
    mf::async_def(id__read_remote, read_remote_parameters, returns_none, 89, read_remote, remote_locals),
    mf::async_def(id__read_in_page_world, in_page_world_parameters, returns_list, 101, read_in_page_world,
                  world_locals),
    mf::async_def(id__read_frame_in_page_world, frame_in_page_world_parameters, returns_none, 109,
                  read_frame_in_page_world, 0),
    mf::async_def(id__read_page, read_page_parameters, returns_tuple, 116, read_page, page_locals),
    mf::async_def(id_snapshot, snapshot_parameters, snapshot_defaults, returns_snapshot, 132, snapshot,
                  snapshot_locals),
    mf::async_def(id__evaluate, evaluate_parameters, returns_dict, 166, evaluate, evaluate_locals),
};

// ---- Module-level statements ----------------------------------------------------

// <name> = weakref.WeakKeyDictionary()
int bind_weak_dictionary(mf::Module& m, mf::Index name) noexcept {
    // weakref is read from the module's globals, so the statement that imports it has to run
    // before either dictionary is bound.
    Ref weakref = m.global(id_weakref);
    if (!weakref) return -1;
    Ref dictionary_type = mf::get_attr(weakref.get(), m[id_WeakKeyDictionary]);
    if (!dictionary_type) return -1;
    // A new dictionary comes from each call, so _sessions and _kept are separate. With weak keys
    // an entry goes when its page, frame or session does, and neither dictionary keeps its keys
    // alive.
    Ref dictionary = mf::call(dictionary_type.get());
    return dictionary ? m.set_global(name, dictionary.get()) : -1;
}

// _swept = [0]
int bind_swept(mf::Module& m) noexcept {
    // A list can be changed in place by the function it is handed to, which a plain int could not.
    // _session passes the list itself to _forget_detached.
    Ref swept = Ref::steal(PyList_New(1));
    if (!swept) return -1;
    // PyList_SET_ITEM takes over the reference it is given, so the list gets a new one and the
    // module's constant keeps its own.
    PyList_SET_ITEM(swept.get(), 0, Py_NewRef(m[n_0]));
    return m.set_global(id__swept, swept.get());
}

// The index is a template argument, so each define<i> is an ordinary function that captures
// nothing and fits in the statements table.
template <std::size_t i>
int define(mf::Module& m) noexcept {
    return m.define(functions[i]);
}

// The module's statements in the order they run at import; a failing one is reported at the number
// beside it. Imports come first because later statements use them. _kept, _evaluate and _swept can
// be bound after the functions that use them, since a body looks its globals up when it runs and
// no body runs during import.
constexpr mf::Statement statements[] = {
    {1, [](mf::Module& m) noexcept { return m.import_module(id_asyncio); }},
    {2, [](mf::Module& m) noexcept { return m.import_module(id_weakref); }},
    {3, [](mf::Module& m) noexcept { return m.import_from(id_time, {id_monotonic}); }},
    {5, [](mf::Module& m) noexcept {
         // The bodies find these as globals of this module, so a name that a body looks up but
         // that is absent here would show up as a NameError only when that body reaches it.
         return m.import_from(id_velorak_pipeline_snapshot,
                              {id_PageSnapshot, id__CONTENT, id__WORLD, id__children, id__fail, id__frame_snapshots,
                               id__links, id__RERUN, id__forget_detached, id__keep, id__kept_scripts, id__load_script, id__place,
                               id__reason, id__twins, id__wanted});
     }},
    {8, [](mf::Module& m) noexcept { return bind_weak_dictionary(m, id__sessions); }},
    {11, define<0>},
    {28, define<1>},
    {35, define<2>},
    {48, define<3>},
    {60, define<4>},
    {74, define<5>},
    {89, define<6>},
    {101, define<7>},
    {109, define<8>},
    {116, define<9>},
    {132, define<10>},
    {163, [](mf::Module& m) noexcept { return bind_weak_dictionary(m, id__kept); }},
    {166, define<11>},
    {179, bind_swept},
};

// Joins the three tables into one description. The dotted name is the one Python code imports, and
// the source path is the one given for traceback entries.
constexpr mf::ModuleSpec snapshot_async_module = {
    .name = "snapshot_async",
    .dotted_name = "velorak.pipeline.snapshot_async",
    .source_file = "src/velorak/pipeline/snapshot_async",
    .constants = constants,
    .functions = functions,
    .statements = statements,
};

// The single module object of this library. Helpers that get no coroutine, such as result_value
// and error_pages, read their constants straight from it.
mf::Module module{snapshot_async_module};

// ---- Helpers of the bodies --------------------------------------------------------

// `bool(monotonic() <op> deadline)`
int clock_compare(mf::Coroutine& co, PyObject* deadline, int op) noexcept {
    // The clock is read afresh at each call, with the clock on the left of the comparison. At
    // 105.0 with a deadline of 110.0, Py_LT gives 1 and Py_GE gives 0; -1 means that an exception
    // is set.
    Ref now = co.call_global(id_monotonic);
    return now ? mf::compare(now.get(), deadline, op) : -1;
}

// `<result>["result"]["value"]`
Ref result_value(PyObject* result) noexcept {
    // A reply to Runtime.evaluate wraps its value twice: {"result": {"value": v}} gives v. If
    // either key is absent the KeyError is left set and the Ref is empty, which callers treat like
    // any other failure of the request.
    Ref inner = mf::get_item(result, module[s_result]);
    return inner ? mf::get_item(inner.get(), module[s_value]) : Ref();
}

// `_wanted(frame.url)` in a body: the global, looked up as the body would.
int frame_wanted(mf::Coroutine& co, PyObject* frame) noexcept {
    // The function is looked up before frame.url is read, in Python's order of evaluation, so if
    // both would fail the same exception comes out as in the listing. The answer is 1, 0 or -1
    // with the exception set.
    Ref function = co.global(id__wanted);
    if (!function) return -1;
    Ref url = mf::get_attr(frame, module[id_url]);
    if (!url) return -1;
    Ref result = mf::call(function.get(), url.get());
    return result ? mf::is_true(result.get()) : -1;
}

// `asyncio.gather(*coroutines)`, to be awaited.
Ref gather(mf::Coroutine& co, PyObject* coroutines) noexcept {
    // gather runs the coroutines as concurrent tasks, and the first exception from one of them
    // goes to the awaiting caller. The frame readers therefore write an expected failure into
    // reads and return None, so that one unreadable frame does not end the reading of the others.
    Ref asyncio = co.global(id_asyncio);
    if (!asyncio) return {};
    Ref gather_function = mf::get_attr(asyncio.get(), module[id_gather]);
    if (!gather_function) return {};
    // PyObject_Call wants its positional arguments as a tuple, so the list is copied into one. An
    // empty list is allowed: gather() without arguments gives an awaitable whose result is an
    // empty list.
    Ref arguments = Ref::steal(PySequence_Tuple(coroutines));
    return arguments ? Ref::steal(PyObject_Call(gather_function.get(), arguments.get(), nullptr)) : Ref();
}

// `_send(session, "Page.getFrameTree", None, deadline)`, to be awaited.
Ref frame_tree_request(mf::Coroutine& co, PyObject* session, PyObject* deadline) noexcept {
    // Calling _send creates its coroutine and nothing more; the request goes out once the result
    // is awaited. The time left is therefore worked out when the coroutine starts and not here.
    return co.call_global(id__send, session, module[s_Page_getFrameTree], Py_None, deadline);
}

// ---- _session -------------------------------------------------------------------------

// session = [opened, None], or None where the session could not be opened; then
// kept while the target lives, where it can be.
PyObject* keep_session(mf::Coroutine& co, Ref opened) noexcept {
    // opened is empty when opening failed, and the exception is then still set. The helper serves
    // both ways of failing, in the call itself and in the await.
    Ref session;
    if (opened) {
        // The list is mutable on purpose: index 0 is the CDP session and index 1 starts as None
        // and is filled with the frame id by _open or _read_page. Callers that share a kept entry
        // see the id once one of them has learnt it.
        session = Ref::steal(PyList_New(2));
        if (!session) return co.fail(17);
        // The list takes over the reference, so release() gives it away; a plain get() would leave
        // two owners for one reference.
        PyList_SET_ITEM(session.get(), 0, opened.release());
        PyList_SET_ITEM(session.get(), 1, Py_NewRef(Py_None));
    } else {
        // Follows `except Exception`: an ordinary failure is cleared and becomes None, while
        // something like asyncio.CancelledError, which is a BaseException, goes on to the caller.
        if (!mf::clear_if_exception()) return co.fail(17);
        session = Ref::borrow(Py_None);
    }
    // a frame's None is not kept: a frame may go to a process of its own later
    if (session.get() != Py_None || co.argument(1) == co.argument(0)) {
        // The comparison of pointers is Python's `target is page`. A page's None is kept, so a
        // page that gives no CDP session is not asked for one again at its next snapshot.
        Ref sessions = co.global(id__sessions);
        if (!sessions) return co.fail(22);
        if (PyObject_SetItem(sessions.get(), co.argument(1), session.get()) < 0) {
            // A TypeError here means that the target cannot be a weak key. The session is still
            // returned and used; it is just not found by the next call, which opens another.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return co.fail(22);
            PyErr_Clear();
        }
    }
    return session.release();
}

// Resume points start at 1, so a body's first entry matches no case and begins at the top.
enum : int { session_opened = 1 };

// The pattern of the bodies here: a suspended body returns, and on resumption it is entered from
// the top and the switch jumps to the label after its await. Refs live in braced blocks, because a
// goto may not jump past an initialization and because they end at the return. What is needed
// later has to be an argument or a slot.
PyObject* session(mf::Coroutine& co) noexcept {
    switch (co.resume_point()) {
        case session_opened: goto opened;
        default: break;
    }
    {
        // the kept one: return _sessions[target]
        Ref sessions = co.global(id__sessions);
        if (!sessions) return co.fail(13);
        // A weak dictionary raises KeyError for a target it does not hold and TypeError for one
        // that cannot be weakly referenced. Both mean that a session has to be opened.
        Ref kept = mf::get_item(sessions.get(), co.argument(1));
        // This tests whether there is an object, not whether it is true in Python. A kept None for
        // the page is a valid answer and is returned as it is, without a new attempt.
        if (kept) return kept.release();
        // a target not yet kept, or one that cannot be kept (no weak reference to it)
        if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return co.fail(13);
        {
            // _forget_detached(_sessions, _swept, page, target): the sessions of frames gone
            mf::HandledException handling;
            // The call belongs to the except clause, so it runs while the KeyError or TypeError
            // counts as being handled, and the block ends before the await that follows.
            Ref forget = co.global(id__forget_detached);
            // Each step runs only when the one before gave an object, so the first exception stays
            // set and a single check at the end covers the whole chain. The same form is used in
            // several bodies below.
            Ref current = forget ? co.global(id__sessions) : Ref();
            Ref swept = current ? co.global(id__swept) : Ref();
            Ref forgot = swept ? mf::call(forget.get(), current.get(), swept.get(), co.argument(0), co.argument(1))
                               : Ref();
            // This call stands outside the try that guards the opening, so its failure leaves
            // _session as an exception and is not turned into a None session.
            if (!forgot) return co.fail(15);
        }

        // await page.context.new_cdp_session(target)
        Ref context = mf::get_attr(co.argument(0), module[id_context]);
        Ref opening = context ? mf::call_method(context.get(), module[id_new_cdp_session], co.argument(1)) : Ref();
        // The driver's call can raise before there is anything to await. That counts the same as a
        // failed await, so keep_session gets an empty Ref with the exception still set.
        if (!opening) return keep_session(co, {});
        // await_ returns true when the coroutine has to wait. When the outcome is there at once it
        // returns false, and control runs on into the label, where awaited() hands the outcome
        // over just as after a resumption.
        if (co.await_(session_opened, 17, std::move(opening))) return mf::suspended();
    }
opened:
    // An empty awaited() means that the opening failed with its exception set, which is the form
    // keep_session expects.
    return keep_session(co, co.awaited());
}

// ---- _send ----------------------------------------------------------------------------

enum : int { sent = 1 };

// Every CDP command of this module except the opening of a session goes through here, so this is
// where the shared deadline is applied to each single request.
PyObject* send(mf::Coroutine& co) noexcept {
    switch (co.resume_point()) {
        case sent: goto sent;
        default: break;
    }
    {
        // left = deadline - monotonic()
        Ref now = co.call_global(id_monotonic);
        if (!now) return co.fail(29);
        // The deadline is a point on the monotonic clock, not a duration. With a deadline of 110.0
        // and a clock at 107.5, 2.5 seconds are left; the result is negative once the deadline has
        // passed.
        Ref left = Ref::steal(PyNumber_Subtract(co.argument(3), now.get()));
        if (!left) return co.fail(29);
        // Exactly 0 counts as too late as well. The check comes before the request is created, so
        // nothing is sent after the deadline.
        const int none_left = mf::compare(left.get(), module[n_0], Py_LE);
        if (none_left < 0) return co.fail(30);
        if (none_left) {
            Ref timeout_error = co.global(id_TimeoutError);
            // If the lookup of TimeoutError itself failed, its own exception is already set and
            // the raise is skipped. Both cases leave through the same fail.
            if (timeout_error) mf::raise(timeout_error.get());
            return co.fail(31);
        }
        // return await session.send(method, params, timeout=min(left * 1000, 2147483647)): a
        // longer time is none to the driver's timers, which fire at once
        Ref min_function = co.global(id_min);
        if (!min_function) return co.fail(32);
        // The clock counts seconds and the driver milliseconds: 2.5 becomes 2500.0. With 3,000,000
        // seconds left the product is 3,000,000,000, and min cuts it to 2147483647, a little under
        // 25 days.
        Ref product = Ref::steal(PyNumber_Multiply(left.get(), module[n_1000]));
        if (!product) return co.fail(32);
        Ref milliseconds = mf::call(min_function.get(), product.get(), module[n_longest_timeout]);
        if (!milliseconds) return co.fail(32);
        // The names in t_timeout belong to the last arguments of the call, so method and params go
        // by position and the milliseconds as timeout=.
        Ref sending = mf::call_method_with(co.argument(0), module[id_send], module[t_timeout], co.argument(1),
                                           co.argument(2), milliseconds.get());
        if (!sending) return co.fail(32);
        if (co.await_(sent, 32, std::move(sending))) return mf::suspended();
    }
sent:
    {
        // The driver's reply is passed on without a look inside. A command that went through but
        // whose script threw is told apart later, by the caller that sent it.
        Ref answer = co.awaited();
        return answer ? answer.release() : co.fail(32);
    }
}

// ---- _read ----------------------------------------------------------------------------

enum : int { world_made = 1, evaluated, serialized };

// Returns the list that the page script produced, with the document's URL at index 0 and its HTML
// at index 1. Up to three requests run one after another, each with the time that is left when it
// starts. Failures are raised; _read_frame and _read_page decide what becomes of them.
PyObject* read(mf::Coroutine& co) noexcept {
    // Set above the switch, so these pointers are valid again at each entry; a C++ local from
    // before an await is gone afterwards. The coroutine's arguments own the objects.
    PyObject* const session = co.argument(0);
    PyObject* const deadline = co.argument(2);
    switch (co.resume_point()) {
        case world_made: goto world_made;
        case evaluated: goto evaluated;
        case serialized: goto serialized;
        default: break;
    }
    {
        // world = await _send(session, "Page.createIsolatedWorld", {"frameId": frame_id, "worldName": _WORLD}, deadline)
        Ref send_function = co.global(id__send);
        if (!send_function) return co.fail(36);
        Ref world_name = co.global(id__WORLD);
        if (!world_name) return co.fail(36);
        Ref params = Ref::steal(PyDict_New());
        // An isolated world sees the frame's DOM but has its own JavaScript globals, so scripts of
        // the page cannot replace what the snapshot script uses.
        if (!params || PyDict_SetItem(params.get(), module[s_frameId], co.argument(1)) < 0 ||
            PyDict_SetItem(params.get(), module[s_worldName], world_name.get()) < 0)
            return co.fail(36);
        Ref sending = mf::call(send_function.get(), session, module[s_Page_createIsolatedWorld], params.get(), deadline);
        if (!sending) return co.fail(36);
        if (co.await_(world_made, 36, std::move(sending))) return mf::suspended();
    }
world_made:
    {
        Ref world = co.awaited();
        if (!world) return co.fail(36);
        // evaluation = {"expression": _load_script(), "contextId": world["executionContextId"], "returnByValue": True}
        Ref script = co.call_global(id__load_script);
        if (!script) return co.fail(37);
        // The id names the world just made. Without it Runtime.evaluate would run in the page's
        // own world.
        Ref context_id = mf::get_item(world.get(), module[s_executionContextId]);
        if (!context_id) return co.fail(37);
        Ref evaluation = Ref::steal(PyDict_New());
        // PyDict_SetItem takes its own references, so script and context_id may go at the end of
        // the block. returnByValue asks for the value itself; without it an array would come back
        // as a handle, with no "value" for result_value to find.
        if (!evaluation || PyDict_SetItem(evaluation.get(), module[s_expression], script.get()) < 0 ||
            PyDict_SetItem(evaluation.get(), module[s_contextId], context_id.get()) < 0 ||
            PyDict_SetItem(evaluation.get(), module[s_returnByValue], Py_True) < 0)
            return co.fail(37);
        // Kept because the fallback further down sends the same dictionary again. _evaluate may
        // have changed its "expression" by then, which does no harm as that entry is overwritten;
        // the context id and returnByValue are what is reused.
        co.set_local(l_read_evaluation, Ref::borrow(evaluation.get()));
        // result = await _evaluate(session, evaluation, deadline)
        Ref sending = co.call_global(id__evaluate, session, evaluation.get(), deadline);
        if (!sending) return co.fail(38);
        if (co.await_(evaluated, 38, std::move(sending))) return mf::suspended();
    }
evaluated:
    {
        Ref result = co.awaited();
        if (!result) return co.fail(38);
        // A script that throws does not fail the CDP command: the reply arrives as usual and
        // carries this key. On a dictionary PySequence_Contains looks at the keys.
        const int failed = PySequence_Contains(result.get(), module[s_exceptionDetails]);
        if (failed < 0) return co.fail(39);
        if (failed) {
            // raise RuntimeError(result["exceptionDetails"]["text"])
            Ref runtime_error = co.global(id_RuntimeError);
            if (!runtime_error) return co.fail(40);
            Ref details = mf::get_item(result.get(), module[s_exceptionDetails]);
            Ref text = details ? mf::get_item(details.get(), module[s_text]) : Ref();
            if (!text) return co.fail(40);
            Ref error = mf::call(runtime_error.get(), text.get());
            // When building the error failed, the exception from that attempt is already set and
            // is the one that goes out.
            if (error) mf::raise(error.get());
            return co.fail(40);
        }
        Ref read_value = result_value(result.get());
        if (!read_value) return co.fail(41);
        // The script's second item is the HTML. An empty string or None counts as none and leads
        // to the fallback; anything else ends the read after two requests.
        Ref html = mf::get_index(read_value.get(), 1);
        if (!html) return co.fail(42);
        const int has_html = mf::is_true(html.get());
        if (has_html < 0) return co.fail(42);
        if (has_html) return read_value.release();

        // no HTML from the DOM script: the document's own serialization
        co.set_local(l_read_read, std::move(read_value));
        Ref content = co.global(id__CONTENT);
        // Only the expression is replaced, so the fallback runs in the same isolated world as the
        // page script did.
        if (!content || PyObject_SetItem(co.local(l_read_evaluation), module[s_expression], content.get()) < 0)
            return co.fail(43);
        // Goes through _send and not _evaluate, so this expression is neither looked up among the
        // kept scripts nor noted as one.
        Ref sending = co.call_global(id__send, session, module[s_Runtime_evaluate], co.local(l_read_evaluation),
                                  deadline);
        if (!sending) return co.fail(44);
        if (co.await_(serialized, 44, std::move(sending))) return mf::suspended();
    }
serialized:
    {
        Ref answer = co.awaited();
        Ref value = answer ? result_value(answer.get()) : Ref();
        // The HTML is put into the list that the page script returned, so the URL and the other
        // items stay as they were. This check also covers a failed request and a reply without a
        // value.
        if (!value || PyObject_SetItem(co.local(l_read_read), module[n_1], value.get()) < 0) return co.fail(44);
        // Moves the reference out of the slot into the return value, so no extra reference has to
        // be made or dropped.
        return co.take_local(l_read_read).release();
    }
}

// ---- _read_frame ----------------------------------------------------------------------

// except Exception as error: reads[frame] = _reason(frame, error, deadline)
PyObject* frame_not_read(mf::Coroutine& co, int line, PyObject* frame, PyObject* deadline, PyObject* reads) noexcept {
    // Cancellation is a BaseException and not an Exception, so it is passed on and stops the read
    // instead of being recorded as a reason.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return co.fail(line);
    mf::HandledException handling;
    // _reason gets the deadline next to the error. handling.caught() is valid only while handling
    // lives, so the call has to be made inside this scope.
    Ref why = co.call_global(id__reason, frame, handling.caught(), deadline);
    // After this, reads holds for the frame either the list it was read into or a stand-alone
    // reason. Returning None lets the gather that runs this reader go on with the other frames.
    if (!why || PyObject_SetItem(reads, frame, why.get()) < 0) return co.fail(55);
    return Py_NewRef(Py_None);
}

enum : int { frame_read = 1 };

// Reads one frame through the session of its process and writes the outcome to reads[frame]. The
// readers of a group share that dictionary; they run on one event loop and each writes under its
// own frame, so they need no lock.
PyObject* read_frame(mf::Coroutine& co) noexcept {
    PyObject* const frame = co.argument(1);
    PyObject* const node = co.argument(2);
    PyObject* const deadline = co.argument(3);
    PyObject* const reads = co.argument(4);
    switch (co.resume_point()) {
        case frame_read: goto frame_read;
        default: break;
    }
    {
        // CDP puts unreachableUrl on a frame whose load failed. What such a frame displays is the
        // browser's own error page, so no request is spent on it.
        const int unreachable = PySequence_Contains(node, module[s_unreachableUrl]);
        if (unreachable < 0) return frame_not_read(co, 50, frame, deadline, reads);
        if (unreachable) {
            if (PyObject_SetItem(reads, frame, module[s_error_page]) < 0)
                return frame_not_read(co, 51, frame, deadline, reads);
            return Py_NewRef(Py_None);
        }
        // read = await _read(session, node["id"], deadline)
        Ref read_function = co.global(id__read);
        if (!read_function) return frame_not_read(co, 53, frame, deadline, reads);
        Ref frame_id = mf::get_item(node, module[s_id]);
        // Everything up to the result of the await lies in the listing's try, so a node without an
        // id is recorded for this frame like a failed request.
        if (!frame_id) return frame_not_read(co, 53, frame, deadline, reads);
        Ref reading = mf::call(read_function.get(), co.argument(0), frame_id.get(), deadline);
        if (!reading) return frame_not_read(co, 53, frame, deadline, reads);
        if (co.await_(frame_read, 53, std::move(reading))) return mf::suspended();
    }
frame_read:
    {
        Ref read_value = co.awaited();
        if (!read_value) return frame_not_read(co, 53, frame, deadline, reads);
        // reads[frame] = "error page" if read[0].startswith("chrome-error:") else read
        Ref url = mf::get_index(read_value.get(), 0);
        // From here on the code is outside the try. An exception now is raised to the gather and
        // is not written down as the frame's reason.
        if (!url) return co.fail(57);
        // The frame tree is older than the read, so a frame may have turned into an error page in
        // between. The URL the script itself reported is therefore checked as well.
        const int error_page = mf::starts_with(url.get(), module[s_chrome_error], module[id_startswith]);
        if (error_page < 0) return co.fail(57);
        if (PyObject_SetItem(reads, frame, error_page ? module[s_error_page] : read_value.get()) < 0)
            return co.fail(57);
        return Py_NewRef(Py_None);
    }
}

// ---- _read_group ----------------------------------------------------------------------

enum : int { group_read = 1 };

// Sorts the frames below root into those this session can read and those in another process, then
// reads them all at the same time. It works with _read_remote in recursion: a remote frame opens
// its own session and calls this again with itself as root.
PyObject* read_group(mf::Coroutine& co) noexcept {
    PyObject* const page = co.argument(0);
    PyObject* const session = co.argument(1);
    PyObject* const root = co.argument(3);
    PyObject* const children = co.argument(4);
    PyObject* const deadline = co.argument(5);
    PyObject* const reads = co.argument(6);
    switch (co.resume_point()) {
        case group_read: goto group_read;
        default: break;
    }
    {
        // the frames of the group's process: places = {}; _place(tree, root, children, places, _sessions)
        Ref places = Ref::steal(PyDict_New());
        // Filled by _place with a node of the tree for each frame it finds there, or with None for
        // a frame that needs a session of its own.
        if (!places) return co.fail(61);
        Ref place_function = co.global(id__place);
        if (!place_function) return co.fail(62);
        Ref sessions = co.global(id__sessions);
        if (!sessions) return co.fail(62);
        // tree is argument 2. _sessions goes along, so the sessions that snapshot tried for the
        // twins beforehand are there for _place to look at.
        Ref placed = mf::call(place_function.get(), co.argument(2), root, children, places.get(), sessions.get());
        if (!placed) return co.fail(62);
        Ref reading = Ref::steal(PyList_New(0));
        if (!reading) return co.fail(63);

        Ref items = mf::call_method(places.get(), module[id_items]);
        if (!items) return co.fail(64);
        mf::Iteration iteration(items.get());
        if (!iteration.started()) return co.fail(64);
        for (PyObject* item;;) {
            // next() gives a positive number with an item, 0 at the end and a negative number with
            // an exception set. 0 must not be taken for an error, since no exception is set then.
            const int step = iteration.next(item);
            if (step == 0) break;
            if (step < 0) return co.fail(64);
            // The pair owns the frame and the node for this turn of the loop, and the two plain
            // pointers below depend on it. The coroutines made from them hold their own
            // references.
            Ref pair[2];
            if (mf::unpack(item, pair, 2) < 0) return co.fail(64);
            PyObject* const frame = pair[0].get();
            PyObject* const node = pair[1].get();
            // The root is read by whoever called: _read_page reads the main frame, and
            // _read_remote adds a reader for its own frame. Without this line it would be read
            // twice.
            if (frame == root) continue;
            if (node == Py_None) {
                // in a process of its own
                Ref remote = co.call_global(id__read_remote, page, frame, children, deadline, reads);
                // No check of _wanted here: an unwanted remote frame can still have wanted frames
                // below it. _read_remote makes the check for the frame itself.
                if (!remote || PyList_Append(reading.get(), remote.get()) < 0) return co.fail(68);
                continue;
            }
            // An unwanted frame of this process can simply be left out, because the frames below
            // it are entries of places in their own right.
            const int wanted = frame_wanted(co, frame);
            if (wanted < 0) return co.fail(69);
            if (wanted) {
                Ref local = co.call_global(id__read_frame, session, frame, node, deadline, reads);
                if (!local || PyList_Append(reading.get(), local.get()) < 0) return co.fail(70);
            }
        }
        // await asyncio.gather(*reading)
        Ref all = gather(co, reading.get());
        // The list may be empty, for example when the root has no frames below it; the gather then
        // finishes with nothing to do.
        if (!all) return co.fail(71);
        if (co.await_(group_read, 71, std::move(all))) return mf::suspended();
    }
group_read:
    {
        Ref done = co.awaited();
        return done ? Py_NewRef(Py_None) : co.fail(71);
    }
}

// ---- _open ----------------------------------------------------------------------------

enum : int { open_session = 1, open_tree, reopened };

// Gives the CDP session and frame tree of a frame that is in a process of its own. A session kept
// from an earlier snapshot may no longer work, so a failure of one that worked before leads to one
// more attempt with a new session.
PyObject* open(mf::Coroutine& co) noexcept {
    PyObject* const page = co.argument(0);
    PyObject* const frame = co.argument(1);
    PyObject* const deadline = co.argument(2);
    switch (co.resume_point()) {
        case open_session: goto open_session;
        case open_tree: goto open_tree;
        case reopened: goto reopened;
        default: break;
    }
    {
        Ref opening = co.call_global(id__session, page, frame);
        if (!opening) return co.fail(75);
        if (co.await_(open_session, 75, std::move(opening))) return mf::suspended();
    }
open_session:
    {
        Ref session = co.awaited();
        if (!session) return co.fail(75);
        // _session answers None when the driver would not open a session for the frame. This raise
        // comes before the try, so it goes straight to _read_remote and no retry follows.
        if (session.get() == Py_None) {
            Ref lookup_error = co.global(id_LookupError);
            Ref error = lookup_error ? mf::call(lookup_error.get(), module[s_no_frame_tree]) : Ref();
            if (error) mf::raise(error.get());
            return co.fail(77);
        }
        // The whole list is kept, not just session[0]: its index 1 is written after the await and
        // read by the handler below.
        co.set_local(l_open_session, std::move(session));
        // tree = (await _send(session[0], "Page.getFrameTree", None, deadline))["frameTree"]
        Ref send_function = co.global(id__send);
        Ref cdp_session = send_function ? mf::get_index(co.local(l_open_session), 0) : Ref();
        Ref asking = cdp_session ? mf::call(send_function.get(), cdp_session.get(), module[s_Page_getFrameTree],
                                            Py_None, deadline)
                                 : Ref();
        // The jump leaves the block, which ends its Refs, and the exception stays set. A failure
        // before the request and a failure in its answer thus reach the same handler.
        if (!asking) goto tree_failed;
        if (co.await_(open_tree, 79, std::move(asking))) return mf::suspended();
    }
open_tree:
    {
        Ref answer = co.awaited();
        Ref tree = answer ? mf::get_item(answer.get(), module[s_frameTree]) : Ref();
        if (!tree) goto tree_failed;
        // session[1] = tree["frame"]["id"]; return session[0], tree
        Ref node = mf::get_item(tree.get(), module[id_frame]);
        Ref frame_id = node ? mf::get_item(node.get(), module[s_id]) : Ref();
        // The id also serves as a mark that this session has answered before. The handler below
        // tells an old session from a new one by it.
        if (!frame_id || PyObject_SetItem(co.local(l_open_session), module[n_1], frame_id.get()) < 0)
            return co.fail(85);
        Ref cdp_session = mf::get_index(co.local(l_open_session), 0);
        if (!cdp_session) return co.fail(86);
        PyObject* result = PyTuple_Pack(2, cdp_session.get(), tree.get());
        return result != nullptr ? result : co.fail(86);
    }

tree_failed:
    // A cancelled task must not open another session, so anything that is not an Exception leaves
    // at once.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return co.fail(79);
    // a kept session that failed in time is replaced, once: the handler awaits
    co.begin_handling(l_open_caught, l_open_previous);
    {
        Ref used = mf::get_index(co.local(l_open_session), 1);
        // Three outcomes: 1 raises the caught exception again, 0 tries a new session, -1 means the
        // test itself failed. A session whose id is set, failing with 3 seconds left, gives 0; one
        // that has never answered gives 1 without a look at the clock.
        int give_up = used ? used.get() == Py_None : -1;
        if (give_up == 0) give_up = clock_compare(co, deadline, Py_GE);
        if (give_up != 0) {
            // The handling has to end before the body returns, or the exception would stay marked
            // as handled. When the test failed, its own exception is already set and the caught
            // one is dropped.
            Ref caught = co.end_handling(l_open_caught, l_open_previous);
            if (give_up < 0) return co.fail(81);
            // PyErr_SetRaisedException takes over the reference that release() gives up, and the
            // original exception goes on with its traceback.
            PyErr_SetRaisedException(caught.release());
            return co.fail(79);
        }
        Ref sessions = co.global(id__sessions);
        // The entry has to go before _open is called again, or _session would hand back the very
        // session that has just failed.
        if (!sessions || PyObject_DelItem(sessions.get(), frame) < 0) {
            (void)co.end_handling(l_open_caught, l_open_previous);
            return co.fail(83);
        }
        // The session list made anew has None at index 1, so if it fails too, the inner call gives
        // up and raises. That is what bounds the recursion.
        Ref again = co.call_global(id__open, page, frame, deadline);
        if (!again) {
            (void)co.end_handling(l_open_caught, l_open_previous);
            return co.fail(84);
        }
        // The body suspends while an exception is being handled. The state was put into two slots
        // by begin_handling, because the scoped HandledException used elsewhere cannot outlast the
        // return.
        if (co.await_(reopened, 84, std::move(again))) return mf::suspended();
    }
reopened:
    {
        // The outcome is taken first and the handling ended afterwards, on success and failure
        // alike, so the coroutine does not leave with the old exception still marked as handled.
        Ref result = co.awaited();
        (void)co.end_handling(l_open_caught, l_open_previous);
        return result ? result.release() : co.fail(84);
    }
}

// ---- _read_remote ---------------------------------------------------------------------

enum : int { remote_opened = 1, remote_read };

// Handles a frame in another process: it opens a session there, then reads the frame itself and
// the group of frames below it at the same time. When the session cannot be had, the whole branch
// is marked as failed and the coroutine still returns normally.
PyObject* read_remote(mf::Coroutine& co) noexcept {
    PyObject* const page = co.argument(0);
    PyObject* const frame = co.argument(1);
    PyObject* const children = co.argument(2);
    PyObject* const deadline = co.argument(3);
    PyObject* const reads = co.argument(4);
    switch (co.resume_point()) {
        case remote_opened: goto remote_opened;
        case remote_read: goto remote_read;
        default: break;
    }
    {
        Ref opening = co.call_global(id__open, page, frame, deadline);
        if (!opening) goto not_opened;
        if (co.await_(remote_opened, 91, std::move(opening))) return mf::suspended();
    }
remote_opened:
    {
        // session, tree = await _open(page, frame, deadline)
        Ref answer = co.awaited();
        Ref opened[2];
        // The unpacking belongs to the try in the listing, so a failure in it is recorded like a
        // failed opening.
        if (!answer || mf::unpack(answer.get(), opened, 2) < 0) goto not_opened;
        co.set_local(l_remote_session, std::move(opened[0]));
        co.set_local(l_remote_tree, std::move(opened[1]));
    }
    {
        PyObject* const session = co.local(l_remote_session);
        PyObject* const tree = co.local(l_remote_tree);
        // reading = [_read_group(...)], and the frame itself where it is wanted
        Ref group = co.call_global(id__read_group, page, session, tree, frame, children, deadline, reads);
        // From here on failures are raised and not recorded, because the listing's try covers only
        // the opening. The reads themselves record their own failures.
        if (!group) return co.fail(95);
        Ref reading = Ref::steal(PyList_New(1));
        if (!reading) return co.fail(95);
        // The group is in the list whether or not the frame is wanted, since wanted frames may lie
        // below an unwanted one.
        PyList_SET_ITEM(reading.get(), 0, group.release());
        const int wanted = frame_wanted(co, frame);
        if (wanted < 0) return co.fail(96);
        if (wanted) {
            Ref read_function = co.global(id__read_frame);
            if (!read_function) return co.fail(97);
            // In the tree of its own session the frame is the root, so tree["frame"] is its node.
            // _read_group skips that root, which leaves it to be added here.
            Ref node = mf::get_item(tree, module[id_frame]);
            if (!node) return co.fail(97);
            Ref own = mf::call(read_function.get(), session, frame, node.get(), deadline, reads);
            if (!own || PyList_Append(reading.get(), own.get()) < 0) return co.fail(97);
        }
        Ref all = gather(co, reading.get());
        if (!all) return co.fail(98);
        if (co.await_(remote_read, 98, std::move(all))) return mf::suspended();
    }
remote_read:
    {
        Ref done = co.awaited();
        return done ? Py_NewRef(Py_None) : co.fail(98);
    }

not_opened:
    // Reached with the exception set, either from the call of _open or from its await.
    // Cancellation goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return co.fail(91);
    {
        // the frame and what lies below it cannot be read
        mf::HandledException handling;
        Ref fail_function = co.global(id__fail);
        if (!fail_function) return co.fail(93);
        Ref why = co.call_global(id__reason, frame, handling.caught(), deadline);
        if (!why) return co.fail(93);
        // Without a session the frames below cannot be found either, so _fail gets children and
        // reads along with the reason and not just the one frame.
        Ref failed = mf::call(fail_function.get(), frame, why.get(), children, reads);
        if (!failed) return co.fail(93);
    }
    return Py_NewRef(Py_None);
}

// ---- _read_in_page_world --------------------------------------------------------------

enum : int { world_evaluated = 1, world_content };

// The way without CDP: the script runs through the driver's own evaluate, in the page's world.
// _read_page passes a page as frame and _read_frame_in_page_world passes a frame; the body needs
// no more than evaluate and content from either.
PyObject* read_in_page_world(mf::Coroutine& co) noexcept {
    PyObject* const frame = co.argument(0);
    PyObject* const deadline = co.argument(1);
    switch (co.resume_point()) {
        case world_evaluated: goto world_evaluated;
        case world_content: goto world_content;
        default: break;
    }
    {
        Ref script = co.call_global(id__load_script);
        if (!script) return co.fail(102);
        // read = await asyncio.wait_for(frame.evaluate(script), deadline - monotonic())
        Ref asyncio = co.global(id_asyncio);
        if (!asyncio) return co.fail(103);
        // wait_for brings in the time limit, as neither evaluate nor content is given one here. It
        // cancels the call when the time is up.
        Ref wait_for = mf::get_attr(asyncio.get(), module[id_wait_for]);
        if (!wait_for) return co.fail(103);
        Ref evaluation = mf::call_method(frame, module[id_evaluate], script.get());
        if (!evaluation) return co.fail(103);
        Ref now = co.call_global(id_monotonic);
        // The driver call is created before the clock is read, as in the listing. If nothing is
        // left, wait_for gets zero or less and raises TimeoutError unless the result is already
        // there.
        Ref left = now ? Ref::steal(PyNumber_Subtract(deadline, now.get())) : Ref();
        if (!left) return co.fail(103);
        Ref waiting = mf::call(wait_for.get(), evaluation.get(), left.get());
        if (!waiting) return co.fail(103);
        if (co.await_(world_evaluated, 103, std::move(waiting))) return mf::suspended();
    }
world_evaluated:
    {
        Ref read_value = co.awaited();
        if (!read_value) return co.fail(103);
        // The list has the same form as in _read, so an empty second item again means that the
        // HTML has to be fetched separately.
        Ref html = mf::get_index(read_value.get(), 1);
        if (!html) return co.fail(104);
        const int has_html = mf::is_true(html.get());
        if (has_html < 0) return co.fail(104);
        if (has_html) return read_value.release();
        // read[1] = await asyncio.wait_for(frame.content(), deadline - monotonic())
        co.set_local(l_world_read, std::move(read_value));
        // Looked up a second time because the Refs from before the await are gone when the body is
        // resumed.
        Ref asyncio = co.global(id_asyncio);
        if (!asyncio) return co.fail(105);
        Ref wait_for = mf::get_attr(asyncio.get(), module[id_wait_for]);
        if (!wait_for) return co.fail(105);
        Ref content = mf::call_method(frame, module[id_content]);
        if (!content) return co.fail(105);
        Ref now = co.call_global(id_monotonic);
        // The remaining time is worked out again for the second call. With 10 seconds at the start
        // and 4 used by the script, content() gets 6.
        Ref left = now ? Ref::steal(PyNumber_Subtract(deadline, now.get())) : Ref();
        if (!left) return co.fail(105);
        Ref waiting = mf::call(wait_for.get(), content.get(), left.get());
        if (!waiting) return co.fail(105);
        if (co.await_(world_content, 105, std::move(waiting))) return mf::suspended();
    }
world_content:
    {
        Ref content = co.awaited();
        if (!content || PyObject_SetItem(co.local(l_world_read), module[n_1], content.get()) < 0)
            return co.fail(105);
        return co.take_local(l_world_read).release();
    }
}

// ---- _read_frame_in_page_world --------------------------------------------------------

enum : int { elsewhere_read = 1 };

// The counterpart of _read_frame for a page without a session: the outcome, a list or a reason,
// goes into reads and an ordinary failure does not reach the gather.
PyObject* read_frame_in_page_world(mf::Coroutine& co) noexcept {
    PyObject* const frame = co.argument(0);
    PyObject* const deadline = co.argument(1);
    PyObject* const reads = co.argument(2);
    switch (co.resume_point()) {
        case elsewhere_read: goto elsewhere_read;
        default: break;
    }
    {
        // reads[frame] = await _read_in_page_world(frame, deadline)
        Ref reading = co.call_global(id__read_in_page_world, frame, deadline);
        if (!reading) goto not_read;
        if (co.await_(elsewhere_read, 111, std::move(reading))) return mf::suspended();
    }
elsewhere_read:
    {
        Ref read_value = co.awaited();
        // Storing the result is part of the try as well. If either the read or the store fails,
        // control runs on into not_read with that exception set.
        if (read_value && PyObject_SetItem(reads, frame, read_value.get()) == 0) return Py_NewRef(Py_None);
    }
not_read:
    // Keeps cancellation out of reads: it is raised, so the task ends as cancelled instead of as a
    // frame with a reason.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return co.fail(111);
    {
        mf::HandledException handling;
        Ref why = co.call_global(id__reason, frame, handling.caught(), deadline);
        if (!why || PyObject_SetItem(reads, frame, why.get()) < 0) return co.fail(113);
    }
    return Py_NewRef(Py_None);
}

// ---- _read_page -----------------------------------------------------------------------

enum : int { page_session_opened = 1, page_read_elsewhere, page_tree_read, page_read };

// except Exception: a session that fails in time is not kept; raise
PyObject* page_not_read(mf::Coroutine& co, int line) noexcept {
    // Cancellation leaves the session kept, since being cancelled says nothing about whether the
    // session works.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return co.fail(line);
    // Declared outside the inner block so that the exception outlives the handling and can be
    // raised again after it.
    Ref caught;
    {
        mf::HandledException handling;
        const int in_time = clock_compare(co, co.argument(1), Py_LT);
        if (in_time < 0) return co.fail(127);
        // A failure with time left points to the session, so it is dropped and the next snapshot
        // opens a new one. After the deadline the page may merely have been slow, and the session
        // stays kept.
        if (in_time) {
            Ref sessions = co.global(id__sessions);
            // pop with a default does not raise when the page has no entry, as is the case for a
            // page that could not be a weak key.
            Ref dropped = sessions ? mf::call_method(sessions.get(), module[id_pop], co.argument(0), Py_None) : Ref();
            if (!dropped) return co.fail(128);
        }
        caught = Ref::borrow(handling.caught());
    }
    // The handling has ended by now, so this is the bare `raise` of the listing: the same
    // exception object goes on, not a new one.
    PyErr_SetRaisedException(caught.release());
    return co.fail(line);
}

// `session[0], tree, await _read(session[0], session[1], deadline)`, the first two
// now: 1 suspended, 0 to go on at page_read (where the await's outcome waits), -1
// failed before the await (exception set).
int read_main_frame(mf::Coroutine& co) noexcept {
    PyObject* const session = co.local(l_page_session);
    Ref first = mf::get_index(session, 0);
    // Each early return here leaves the exception set and lets read_page pass it to page_not_read,
    // so the listing's except clause applies to these steps too.
    if (!first) return -1;
    co.set_local(l_page_first, std::move(first));
    Ref read_function = co.global(id__read);
    if (!read_function) return -1;
    // session[0] is fetched again for the call, as the listing writes it twice: once as the first
    // item of the result and once as the argument of _read.
    Ref cdp_session = mf::get_index(session, 0);
    if (!cdp_session) return -1;
    Ref frame_id = mf::get_index(session, 1);
    if (!frame_id) return -1;
    Ref reading = mf::call(read_function.get(), cdp_session.get(), frame_id.get(), co.argument(1));
    if (!reading) return -1;
    // The helper cannot suspend the coroutine on its own: it is the body that has to return
    // mf::suspended(). The answer 1 tells read_page to do that.
    return co.await_(page_read, 125, std::move(reading)) ? 1 : 0;
}

// Reads the main frame and returns (CDP session, frame tree, read). The first is None when the
// page has no session, and the tree is None when it was not needed. snapshot decides by these two
// how the other frames are read.
PyObject* read_page(mf::Coroutine& co) noexcept {
    PyObject* const page = co.argument(0);
    PyObject* const deadline = co.argument(1);
    switch (co.resume_point()) {
        case page_session_opened: goto page_session_opened;
        case page_read_elsewhere: goto page_read_elsewhere;
        case page_tree_read: goto page_tree_read;
        case page_read: goto page_read;
        default: break;
    }
    {
        // The page is passed both as page and as target. That is what makes _session keep even a
        // None for it.
        Ref opening = co.call_global(id__session, page, page);
        if (!opening) return co.fail(117);
        if (co.await_(page_session_opened, 117, std::move(opening))) return mf::suspended();
    }
page_session_opened:
    {
        Ref session = co.awaited();
        if (!session) return co.fail(117);
        if (session.get() == Py_None) {
            // return None, None, await _read_in_page_world(page, deadline)
            Ref reading = co.call_global(id__read_in_page_world, page, deadline);
            // This path lies outside the try, so its failure does not touch _sessions; the kept
            // None stays.
            if (!reading) return co.fail(119);
            if (co.await_(page_read_elsewhere, 119, std::move(reading))) return mf::suspended();
            // When the await finished at once, control would otherwise run on into the code for a
            // page with a session. The jump takes it to the label where the outcome is picked up.
            goto page_read_elsewhere;
        }
        co.set_local(l_page_session, std::move(session));
        // None stays in the slot when the frame id was already known. snapshot then asks for the
        // tree itself, and only if there are frames to read.
        co.set_local(l_page_tree, Ref::borrow(Py_None));
        Ref frame_id = mf::get_index(co.local(l_page_session), 1);
        if (!frame_id) return page_not_read(co, 122);
        // A new session has no id yet, so the tree is fetched once to learn it. Later snapshots
        // with the same session skip this request and go straight to the read.
        if (frame_id.get() == Py_None) {
            // the main frame's id, kept with the session
            Ref send_function = co.global(id__send);
            Ref cdp_session = send_function ? mf::get_index(co.local(l_page_session), 0) : Ref();
            Ref asking = cdp_session ? mf::call(send_function.get(), cdp_session.get(), module[s_Page_getFrameTree],
                                                Py_None, deadline)
                                     : Ref();
            if (!asking) return page_not_read(co, 123);
            if (co.await_(page_tree_read, 123, std::move(asking))) return mf::suspended();
            goto page_tree_read;
        }
        // Above 0 the coroutine waits, below 0 an exception is set, and 0 means that the read has
        // finished and its outcome is waiting at page_read.
        const int reading = read_main_frame(co);
        if (reading > 0) return mf::suspended();
        if (reading < 0) return page_not_read(co, 125);
        goto page_read;
    }
page_read_elsewhere:
    {
        Ref read_value = co.awaited();
        if (!read_value) return co.fail(119);
        // The None in first place is how snapshot learns that it has to read the frames in the
        // page's world.
        PyObject* result = PyTuple_Pack(3, Py_None, Py_None, read_value.get());
        return result != nullptr ? result : co.fail(119);
    }
page_tree_read:
    {
        Ref answer = co.awaited();
        Ref tree = answer ? mf::get_item(answer.get(), module[s_frameTree]) : Ref();
        // One check for a failed request and for an answer without a tree. Both count against the
        // session if there was time left.
        if (!tree) return page_not_read(co, 123);
        co.set_local(l_page_tree, std::move(tree));
        Ref node = mf::get_item(co.local(l_page_tree), module[id_frame]);
        Ref frame_id = node ? mf::get_item(node.get(), module[s_id]) : Ref();
        if (!frame_id || PyObject_SetItem(co.local(l_page_session), module[n_1], frame_id.get()) < 0)
            return page_not_read(co, 124);
        const int reading = read_main_frame(co);
        if (reading > 0) return mf::suspended();
        if (reading < 0) return page_not_read(co, 125);
    }
page_read:
    {
        Ref read_value = co.awaited();
        if (!read_value) return page_not_read(co, 125);
        // Uses the session[0] stored before the await. The tuple makes its own references, so the
        // slots keep theirs until the coroutine ends.
        PyObject* result = PyTuple_Pack(3, co.local(l_page_first), co.local(l_page_tree), read_value.get());
        return result != nullptr ? result : page_not_read(co, 125);
    }
}

// ---- snapshot -------------------------------------------------------------------------

enum : int { page_done = 1, frames_elsewhere, tree_read, twins_tried, frames_read };

// for frame in wanted: reads[frame] = _reason(frame, error, deadline)
int every_frame_failed(mf::Coroutine& co, PyObject* error) noexcept {
    // Used when the frame tree could not be had, which leaves no way to reach a frame through the
    // session.
    mf::Iteration iteration(co.local(l_wanted));
    if (!iteration.started()) return -1;
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        // Returns 0 at the end of the list and -1 on an error, which are next()'s own values for
        // the two cases.
        if (step <= 0) return step;
        Ref why = co.call_global(id__reason, frame, error, co.local(l_deadline));
        // Every wanted frame gets a reason, and one that error_pages had already entered has its
        // entry replaced.
        if (!why || PyObject_SetItem(co.local(l_reads), frame, why.get()) < 0) return -1;
    }
}

// [frame for frame in page_frames[1:] if _wanted(frame.url)]
Ref wanted_frames(mf::Coroutine& co, PyObject* page_frames) noexcept {
    Ref wanted = Ref::steal(PyList_New(0));
    if (!wanted) return {};
    // The slice [1:] leaves out the main frame, which is first and has been read by then: [main,
    // a, b] gives [a, b]. A page with nothing but its main frame gives an empty list.
    Ref slice = Ref::steal(PySlice_New(module[n_1], Py_None, Py_None));
    Ref frames = slice ? mf::get_item(page_frames, slice.get()) : Ref();
    if (!frames) return {};
    mf::Iteration iteration(frames.get());
    if (!iteration.started()) return {};
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step == 0) return wanted;
        if (step < 0) return {};
        const int keep = frame_wanted(co, frame);
        // keep is -1, 0 or 1, so the sign is tested before the value is used as a yes or no;
        // otherwise an error would count as a wanted frame.
        if (keep < 0 || (keep && PyList_Append(wanted.get(), frame) < 0)) return {};
    }
}

// `type(error).__name__ <op> "TimeoutError"`: 1, 0 or -1.
int named_timeout(mf::Coroutine& co, PyObject* error, int op) noexcept {
    // Compares the name of the class and not the class itself, so a driver's own TimeoutError
    // counts as much as Python's built-in one.
    Ref type = co.call_global(id_type, error);
    Ref name = type ? mf::get_attr(type.get(), module[id___name__]) : Ref();
    return name ? mf::compare(name.get(), module[s_TimeoutError], op) : -1;
}

// {frame: "error page" for frame in wanted if frame.url.startswith("chrome-error:")}
Ref error_pages(PyObject* wanted) noexcept {
    // This dictionary becomes reads, which the frame readers fill in later. Frames whose URL
    // already shows an error page start out with their entry.
    Ref reads = Ref::steal(PyDict_New());
    if (!reads) return {};
    mf::Iteration iteration(wanted);
    if (!iteration.started()) return {};
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step == 0) return reads;
        if (step < 0) return {};
        Ref url = mf::get_attr(frame, module[id_url]);
        if (!url) return {};
        const int error_page = mf::starts_with(url.get(), module[s_chrome_error], module[id_startswith]);
        // Frames with any other URL get no entry here, and their absence is what
        // read_frames_in_page_world goes by.
        if (error_page < 0 || (error_page && PyDict_SetItem(reads.get(), frame, module[s_error_page]) < 0)) return {};
    }
}

// reading = [... for frame in wanted if frame not in reads]; await asyncio.gather(*reading)
Ref read_frames_in_page_world(mf::Coroutine& co) noexcept {
    Ref reading = Ref::steal(PyList_New(0));
    if (!reading) return {};
    mf::Iteration iteration(co.local(l_wanted));
    if (!iteration.started()) return {};
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step < 0) return {};
        if (step == 0) break;
        // A frame that already has an entry is a known error page, so no script is run in it.
        const int known = PySequence_Contains(co.local(l_reads), frame);
        if (known < 0) return {};
        if (known) continue;
        Ref one = co.call_global(id__read_frame_in_page_world, frame, co.local(l_deadline), co.local(l_reads));
        // The coroutines are only collected here. They start together in the gather below, so a
        // slow frame does not hold up the others.
        if (!one || PyList_Append(reading.get(), one.get()) < 0) return {};
    }
    return gather(co, reading.get());
}

// `asyncio.gather(*[_session(page, frame) for frame in _twins(children)])`, to be awaited:
// `asyncio.gather` found first, as the Python does.
Ref try_twins(mf::Coroutine& co, PyObject* page) noexcept {
    Ref asyncio = co.global(id_asyncio);
    if (!asyncio) return {};
    Ref gather_function = mf::get_attr(asyncio.get(), module[id_gather]);
    if (!gather_function) return {};
    Ref trying = Ref::steal(PyList_New(0));
    if (!trying) return {};
    Ref twins = co.call_global(id__twins, co.local(l_children));
    if (!twins) return {};
    mf::Iteration iteration(twins.get());
    if (!iteration.started()) return {};
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step == 0) break;
        if (step < 0) return {};
        // The sessions are opened for what _session leaves in _sessions, which _read_group then
        // hands to _place. A frame that gets no session yields None and no exception, so it does
        // not disturb the rest.
        Ref session = co.call_global(id__session, page, frame);
        if (!session || PyList_Append(trying.get(), session.get()) < 0) return {};
    }
    // trying is certainly a list, so PyList_AsTuple will do here; the gather helper takes a
    // sequence of any kind.
    Ref arguments = Ref::steal(PyList_AsTuple(trying.get()));
    return arguments ? Ref::steal(PyObject_Call(gather_function.get(), arguments.get(), nullptr)) : Ref();
}

// Reads the page, then its other frames, and puts the results together. There are three ways
// through: no session, where the frames are read in the page's world; a session and wanted frames,
// which go through the tree and _read_group; and no wanted frames, which goes straight to the
// result. Failing to read the page raises, while a frame that cannot be read normally just gets a
// reason.
PyObject* snapshot(mf::Coroutine& co) noexcept {
    PyObject* const page = co.argument(0);
    switch (co.resume_point()) {
        case page_done: goto page_done;
        case frames_elsewhere: goto frames_elsewhere;
        case tree_read: goto tree_read;
        case twins_tried: goto twins_tried;
        case frames_read: goto frames_read;
        default: break;
    }
    {
        // deadline = monotonic() + timeout
        Ref now = co.call_global(id_monotonic);
        if (!now) return co.fail(133);
        // The one deadline that the page and its frames share. With the clock at 100.0 and a
        // timeout of 10.0 it is 110.0, however many requests follow.
        Ref deadline = Ref::steal(PyNumber_Add(now.get(), co.argument(1)));
        if (!deadline) return co.fail(133);
        co.set_local(l_deadline, std::move(deadline));
        Ref reading = co.call_global(id__read_page, page, co.local(l_deadline));
        if (!reading) goto page_failed;
        if (co.await_(page_done, 135, std::move(reading))) return mf::suspended();
    }
page_done:
    {
        // session, tree, read = await _read_page(page, deadline)
        Ref answer = co.awaited();
        Ref page_read[3];
        // An answer that does not unpack into three counts as a failure of the page read, because
        // the assignment is inside the listing's try.
        if (!answer || mf::unpack(answer.get(), page_read, 3) < 0) goto page_failed;
        co.set_local(l_session, std::move(page_read[0]));
        co.set_local(l_tree, std::move(page_read[1]));
        co.set_local(l_read, std::move(page_read[2]));
    }
    {
        // links = []; _links(read, links)
        Ref links = Ref::steal(PyList_New(0));
        if (!links) return co.fail(140);
        // The same list goes to _links here, to _frame_snapshots at the end and from there into
        // the result, so the page's own read is handed over before those of the frames.
        co.set_local(l_links, std::move(links));
        Ref linked = co.call_global(id__links, co.local(l_read), co.local(l_links));
        if (!linked) return co.fail(141);
        Ref page_frames = mf::get_attr(page, module[id_frames]);
        if (!page_frames) return co.fail(142);
        // page.frames is read once and kept. The wanted frames, the children and the main frame
        // all come from this one list, even if the page's frames change during the awaits.
        co.set_local(l_page_frames, std::move(page_frames));
        Ref wanted = wanted_frames(co, co.local(l_page_frames));
        if (!wanted) return co.fail(143);
        co.set_local(l_wanted, std::move(wanted));
        // Made before the ways part, so error pages are known whether or not there is a session.
        Ref reads = error_pages(co.local(l_wanted));
        if (!reads) return co.fail(144);
        co.set_local(l_reads, std::move(reads));

        if (co.local(l_session) == Py_None) {
            Ref all = read_frames_in_page_world(co);
            if (!all) return co.fail(146);
            if (co.await_(frames_elsewhere, 147, std::move(all))) return mf::suspended();
            goto frames_elsewhere;
        }
        const int any = mf::is_true(co.local(l_wanted));
        if (any < 0) return co.fail(148);
        // With no wanted frame the tree is not requested, and the result has an empty reads to
        // work with.
        if (!any) goto assemble;
        // A tree that _read_page had to fetch for a new session is used again, which saves the
        // second request.
        if (co.local(l_tree) != Py_None) goto read_group;
        // tree = (await _send(session, "Page.getFrameTree", None, deadline))["frameTree"]
        Ref asking = frame_tree_request(co, co.local(l_session), co.local(l_deadline));
        if (!asking) goto tree_failed;
        if (co.await_(tree_read, 151, std::move(asking))) return mf::suspended();
    }
tree_read:
    {
        Ref answer = co.awaited();
        Ref tree = answer ? mf::get_item(answer.get(), module[s_frameTree]) : Ref();
        // The jump skips the reading of the frames, but the page that has already been read is not
        // lost: tree_failed leads on to assemble.
        if (!tree) goto tree_failed;
        co.set_local(l_tree, std::move(tree));
    }
read_group:
    {
        // children = _children(page_frames)
        Ref children = co.call_global(id__children, co.local(l_page_frames));
        if (!children) return co.fail(156);
        co.set_local(l_children, std::move(children));
        // each frame with a sibling of its URL, which may be in another process, tried for a
        // session of its own: await asyncio.gather(*[_session(page, frame) for frame in _twins(children)])
        Ref trying = try_twins(co, page);
        if (!trying) return co.fail(157);
        // The twins are tried before the group is read, because _place decides with the contents
        // of _sessions which frames belong to which process.
        if (co.await_(twins_tried, 157, std::move(trying))) return mf::suspended();
    }
twins_tried:
    {
        Ref tried = co.awaited();
        if (!tried) return co.fail(157);
        // await _read_group(page, session, tree, page_frames[0], children, deadline, reads)
        Ref read_group_function = co.global(id__read_group);
        if (!read_group_function) return co.fail(158);
        // The first frame is the main one. _read_group takes it as root and skips it, since its
        // contents are already in l_read.
        Ref main_frame = mf::get_index(co.local(l_page_frames), 0);
        if (!main_frame) return co.fail(158);
        Ref reading = mf::call(read_group_function.get(), page, co.local(l_session), co.local(l_tree), main_frame.get(),
                               co.local(l_children), co.local(l_deadline), co.local(l_reads));
        if (!reading) return co.fail(158);
        if (co.await_(frames_read, 158, std::move(reading))) return mf::suspended();
    }
frames_read:
    {
        Ref done = co.awaited();
        if (!done) return co.fail(158);
        // Needed because the code for the other two ways lies between here and assemble.
        goto assemble;
    }
frames_elsewhere:
    {
        Ref done = co.awaited();
        if (!done) return co.fail(147);
        goto assemble;
    }
tree_failed:
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return co.fail(151);
    {
        mf::HandledException handling;
        // An exception raised while the reasons are written does leave snapshot. Otherwise the
        // handling ends with this block and control runs on into assemble with each wanted frame
        // marked as failed.
        if (every_frame_failed(co, handling.caught()) < 0) return co.fail(154);
    }

assemble:
    {
        // frames = _frame_snapshots(wanted, reads, links)
        Ref frames = co.call_global(id__frame_snapshots, co.local(l_wanted), co.local(l_reads), co.local(l_links));
        // It gets wanted and reads separately: wanted gives the frames and their order, reads what
        // became of each one.
        if (!frames) return co.fail(159);
        // PageSnapshot(page.url, read[1], frames, tuple(links), session is not None)
        Ref type = co.global(id_PageSnapshot);
        if (!type) return co.fail(160);
        Ref url = mf::get_attr(page, module[id_url]);
        if (!url) return co.fail(160);
        Ref html = mf::get_index(co.local(l_read), 1);
        if (!html) return co.fail(160);
        // Taken after _frame_snapshots has had the list, so links it adds are in the tuple too.
        // The tuple is a copy that later changes to the list do not reach.
        Ref tuple = co.call_global(id_tuple, co.local(l_links));
        if (!tuple) return co.fail(160);
        // The last argument tells the caller which way was taken: True when the page was read
        // through a CDP session, False when it was read in the page's world.
        Ref result = mf::call(type.get(), url.get(), html.get(), frames.get(), tuple.get(),
                              co.local(l_session) != Py_None ? Py_True : Py_False);
        return result ? result.release() : co.fail(160);
    }

page_failed:
    // only missing the deadline is a TimeoutError
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return co.fail(135);
    {
        mf::HandledException handling;
        // 1 means that the original exception is to go on. A ValueError with 3 seconds left gives
        // 1; a driver's TimeoutError with time left gives 0, and so does any exception once the
        // deadline has passed.
        int in_time = clock_compare(co, co.local(l_deadline), Py_LT);
        // The name is looked at only when there was time left, as Python's `and` does it, and an
        // error in either test comes out as -1.
        if (in_time > 0) in_time = named_timeout(co, handling.caught(), Py_NE);
        if (in_time < 0) return co.fail(137);
        if (in_time) {
            // PyErr_SetRaisedException takes over a reference, and handling still owns its own, so
            // a new one is made for it.
            PyErr_SetRaisedException(Py_NewRef(handling.caught()));
            return co.fail(135);
        }
        // raise TimeoutError(f"the page was not read within {timeout} seconds") from error
        Ref timeout_error = co.global(id_TimeoutError);
        if (!timeout_error) return co.fail(139);
        // The timeout appears as the caller gave it: 10.0 gives "the page was not read within 10.0
        // seconds".
        Ref message = mf::format_join({module[s_not_read_within], co.argument(1), module[s_seconds]});
        if (!message) return co.fail(139);
        Ref error = mf::call(timeout_error.get(), message.get());
        // The second argument becomes the cause, as with `raise ... from error`, so the traceback
        // still shows what went wrong underneath.
        if (error) mf::raise(error.get(), handling.caught());
        return co.fail(139);
    }
}

// ---- _evaluate ------------------------------------------------------------------------

// `scripts.get(evaluation["contextId"]) == script`: the world is known to keep the script
int kept_in(PyObject* scripts, PyObject* evaluation, PyObject* script) noexcept {
    // For a context id that is not in scripts, get returns None, which does not equal the script,
    // so the answer is 0 and the full script is sent.
    Ref get = mf::get_attr(scripts, module[id_get]);
    Ref context_id = get ? mf::get_item(evaluation, module[s_contextId]) : Ref();
    Ref kept = context_id ? mf::call(get.get(), context_id.get()) : Ref();
    // A rich comparison may return any object, not just a bool, so its truth is tested separately
    // and can fail with -1.
    Ref same = kept ? Ref::steal(PyObject_RichCompare(kept.get(), script, Py_EQ)) : Ref();
    return same ? mf::is_true(same.get()) : -1;
}

// `"exceptionDetails" in result or "value" in result["result"]`: the world ran a script
int answered(PyObject* result) noexcept {
    const int failed = PySequence_Contains(result, module[s_exceptionDetails]);
    // This returns both for 1, the script threw, and for -1, the test failed. Only a reply without
    // exceptionDetails is looked at further.
    if (failed != 0) return failed;
    Ref value = mf::get_item(result, module[s_result]);
    // A script that yields undefined gives {"result": {"type": "undefined"}}, without a value, and
    // the answer is 0. For a rerun that means there was nothing there to run.
    return value ? PySequence_Contains(value.get(), module[s_value]) : -1;
}

enum : int { rerun_sent = 1, script_sent };

// Evaluates the page script in a world and, where that world already has it, sends the expression
// _RERUN in place of the whole script. The dictionary belongs to _read and is changed in place, so
// its "expression" after the call need not be the one it came with.
PyObject* evaluate(mf::Coroutine& co) noexcept {
    PyObject* const session = co.argument(0);
    PyObject* const evaluation = co.argument(1);
    PyObject* const deadline = co.argument(2);
    switch (co.resume_point()) {
        case rerun_sent: goto rerun_sent;
        case script_sent: goto script_sent;
        default: break;
    }
    {
        // scripts = _kept_scripts(_kept, session); script = evaluation["expression"]
        Ref kept = co.global(id__kept);
        if (!kept) return co.fail(167);
        // Context ids are numbers that different sessions may share, so the notes are looked up
        // per session and the id is used only within them.
        Ref scripts = co.call_global(id__kept_scripts, kept.get(), session);
        if (!scripts) return co.fail(167);
        // Taken out before the entry is overwritten with _RERUN, because the full script may have
        // to be put back.
        Ref script = mf::get_item(evaluation, module[s_expression]);
        if (!script) return co.fail(168);
        const int known = kept_in(scripts.get(), evaluation, script.get());
        if (known < 0) return co.fail(169);
        co.set_local(l_evaluate_scripts, std::move(scripts));
        // scripts is already in its slot at this point, which the code at keep relies on. The
        // script needs no slot on this way, as the dictionary still holds it.
        if (!known) goto keep;
        // a world known to keep the script runs it from there
        co.set_local(l_evaluate_script, std::move(script));
        Ref rerun = co.global(id__RERUN);
        if (!rerun || PyObject_SetItem(evaluation, module[s_expression], rerun.get()) < 0) return co.fail(170);
        // The rerun is a request of its own under the same deadline. If it comes to nothing, the
        // second request gets only the time that is left after it.
        Ref sending = co.call_global(id__send, session, module[s_Runtime_evaluate], evaluation, deadline);
        if (!sending) return co.fail(171);
        if (co.await_(rerun_sent, 171, std::move(sending))) return mf::suspended();
    }
rerun_sent:
    {
        Ref result = co.awaited();
        // A request that fails outright is raised and not repeated with the full script; only an
        // answer without a value leads to that.
        if (!result) return co.fail(171);
        const int ran = answered(result.get());
        if (ran < 0) return co.fail(172);
        // A reply with exceptionDetails is returned too. The script did run, and _read turns that
        // into a RuntimeError.
        if (ran) return result.release();
        // the world went with its process, and another has its number: the script again
        if (PyObject_SetItem(evaluation, module[s_expression], co.local(l_evaluate_script)) < 0) return co.fail(174);
    }
keep:
    {
        // _keep(evaluation, scripts); return await _send(session, "Runtime.evaluate", evaluation, deadline)
        Ref kept_now = co.call_global(id__keep, evaluation, co.local(l_evaluate_scripts));
        if (!kept_now) return co.fail(175);
        Ref sending = co.call_global(id__send, session, module[s_Runtime_evaluate], evaluation, deadline);
        if (!sending) return co.fail(176);
        if (co.await_(script_sent, 176, std::move(sending))) return mf::suspended();
    }
script_sent:
    {
        Ref result = co.awaited();
        // The reply is not checked again: with the full script sent, a missing value or a thrown
        // exception is for _read to deal with.
        return result ? result.release() : co.fail(176);
    }
}

}  // namespace

// Python finds this function by name when it loads the extension, so the part after PyInit_ has to
// match the last part of the dotted module name.
PyMODINIT_FUNC PyInit_snapshot_async() { return module.init(); }
