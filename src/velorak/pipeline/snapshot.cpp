// velorak.pipeline.snapshot: what a crawler takes from a page in one bounded call
// (its HTML, its frames' HTML and every navigable link), read where the page's own
// scripts cannot reach: an isolated world of each frame, through Playwright's CDP
// sessions. The sessions are kept, one per page and per out-of-process frame, for
// the target's life. Where no session can be had, the reads run in the page's world.
//
// The module, as Python; traceback entries use these line numbers.
//
//  1  import weakref
//  2  from collections import namedtuple
//  3  from pathlib import Path
//  4  from time import monotonic
//  5
//  6  from velorak.pipeline.pagesift import _load_script as _load_dom_script
//  7
//  8  PageSnapshot = namedtuple("PageSnapshot", "url html frames links isolated", module=__name__)
//  9  FrameSnapshot = namedtuple("FrameSnapshot", "url parent_url html error", module=__name__)
// 10  Link = namedtuple("Link", "url fragment text tag rel nofollow frame_url in_shadow", module=__name__)
// 11
// 12  _JS_DIR = Path(__file__).resolve().parent / "js"
// 13  _WORLD = "velorak.pipeline.snapshot"
// 14  _CONTENT = "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '') + (document.documentElement?.outerHTML ?? '')"
// 15  _TAGS = ("a", "area", "link", "iframe", "frame", "form", "meta")
// 16  _snapshot_script = None
// 17  _sessions = weakref.WeakKeyDictionary()
// 18
// 19
// 20  def _load_script() -> "str":
// 21      global _snapshot_script
// 22      if _snapshot_script is None:
// 23          script = (_JS_DIR / "snapshot.js").read_text(encoding="utf-8")
// 24          _snapshot_script = "(" + script + ")(" + _load_dom_script() + ")"
// 25      return _snapshot_script
// 26
// 27
// 28  def _wanted(url) -> "bool":
// 29      return not (not url or url.startswith("about:") or url.startswith("data:"))
// 30
// 31
// 32  def _links(read, links) -> "None":
// 33      frame_url, html, prefix, rows = read
// 34      for row in rows.split("\n")[:-1]:
// 35          code = ord(row[0]) - 97
// 36          url, rel, text = row[1:].split(" ", 2)
// 37          if url.startswith("/"):
// 38              url = prefix + url
// 39          url, _, fragment = url.partition("#")
// 40          rel = tuple(rel.split("\t")) if rel else ()
// 41          links.append(Link(url, fragment, text, _TAGS[code >> 2], rel, code & 2 != 0, frame_url, code & 1 != 0))
// 42
// 43
// 44  def _children(page_frames) -> "dict":
// 45      children = {}
// 46      for frame in page_frames[1:]:
// 47          children.setdefault(frame.parent_frame, []).append(frame)
// 48      return children
// 49
// 50
// 51  def _place(tree, frame, children, places, sessions) -> "None":
// 52      places[frame] = tree["frame"]
// 53      nodes = list(tree.get("childFrames", ()))
// 54      for child in children.get(frame, ()):
// 55          url = child.url
// 56          if url.startswith("chrome-error:"):
// 57              continue
// 58          same = [node for node in nodes if node["frame"]["url"] + node["frame"].get("urlFragment", "") == url]
// 59          named = [node for node in same if node["frame"].get("name", "") == child.name]
// 60          if same and (child not in sessions or len(same) >= [f.url for f in children[frame]].count(url)):
// 61              node = (named or same)[0]
// 62              nodes.remove(node)
// 63              _place(node, child, children, places, sessions)
// 64          else:
// 65              places[child] = None
// 66
// 67
// 68  def _reason(frame, error, deadline) -> "str":
// 69      if frame.is_detached():
// 70          return "detached"
// 71      if type(error).__name__ == "TimeoutError" or monotonic() >= deadline:
// 72          return "timeout"
// 73      return f"{type(error).__name__}: {error}"
// 74
// 75
// 76  def _fail(frame, reason, children, reads) -> "int":
// 77      failed = 0
// 78      if _wanted(frame.url):
// 79          reads[frame] = reason
// 80          failed = 1
// 81      for child in children.get(frame, ()):
// 82          failed += _fail(child, reason, children, reads)
// 83      return failed
// 84
// 85
// 86  def _frame_snapshots(wanted, reads, links) -> "tuple":
// 87      frames = []
// 88      for frame in wanted:
// 89          read = reads.get(frame, "detached")
// 90          if type(read) is str:
// 91              frames.append(FrameSnapshot(frame.url, frame.parent_frame.url, "", read))
// 92          else:
// 93              frames.append(FrameSnapshot(frame.url, frame.parent_frame.url, read[1], None))
// 94              _links(read, links)
// 95      return tuple(frames)
// 96
// 97
// 98  def _session(page, target) -> "list | None":
// 99      try:
//100          return _sessions[target]
//101      except (KeyError, TypeError):
//102          _forget_detached(_sessions, _swept, page, target)
//103      try:
//104          session = [page.context.new_cdp_session(target), None]
//105      except Exception:
//106          session = None
//107      if session is not None or target is page:
//108          try:
//109              _sessions[target] = session
//110          except TypeError:
//111              pass
//112      return session
//113
//114
//115  def _send(session, method, params, deadline) -> "dict":
//116      left = deadline - monotonic()
//117      if left <= 0:
//118          raise TimeoutError
//119      return session.send(method, params, timeout=min(left * 1000, 2147483647))
//120
//121
//122  def _read(session, frame_id, deadline) -> "list":
//123      world = _send(session, "Page.createIsolatedWorld", {"frameId": frame_id, "worldName": _WORLD}, deadline)
//124      evaluation = {"expression": _load_script(), "contextId": world["executionContextId"], "returnByValue": True}
//125      result = _evaluate(session, evaluation, deadline)
//126      if "exceptionDetails" in result:
//127          raise RuntimeError(result["exceptionDetails"]["text"])
//128      read = result["result"]["value"]
//129      if not read[1]:
//130          evaluation["expression"] = _CONTENT
//131          read[1] = _send(session, "Runtime.evaluate", evaluation, deadline)["result"]["value"]
//132      return read
//133
//134
//135  def _read_frame(session, frame, node, clock, reads) -> "None":
//136      now = monotonic()
//137      deadline = now + (clock[0] - now) / max(clock[1], 1)
//138      clock[1] -= 1
//139      try:
//140          if "unreachableUrl" in node:
//141              reads[frame] = "error page"
//142              return
//143          read = _read(session, node["id"], deadline)
//144      except Exception as error:
//145          reads[frame] = _reason(frame, error, deadline)
//146          return
//147      reads[frame] = "error page" if read[0].startswith("chrome-error:") else read
//148
//149
//150  def _read_group(page, session, tree, root, children, clock, reads) -> "None":
//151      places = {}
//152      _place(tree, root, children, places, _sessions)
//153      for frame, node in places.items():
//154          if frame is root:
//155              continue
//156          if node is None:
//157              _read_remote(page, frame, children, clock, reads)
//158          elif _wanted(frame.url):
//159              _read_frame(session, frame, node, clock, reads)
//160
//161
//162  def _open(page, frame, deadline) -> "tuple":
//163      session = _session(page, frame)
//164      if session is None:
//165          raise LookupError("the frame is in no frame tree")
//166      try:
//167          tree = _send(session[0], "Page.getFrameTree", None, deadline)["frameTree"]
//168      except Exception:
//169          if session[1] is None or monotonic() >= deadline:
//170              raise
//171          del _sessions[frame]
//172          return _open(page, frame, deadline)
//173      session[1] = tree["frame"]["id"]
//174      return session[0], tree
//175
//176
//177  def _read_remote(page, frame, children, clock, reads) -> "None":
//178      now = monotonic()
//179      deadline = now + (clock[0] - now) / max(clock[1], 1)
//180      try:
//181          session, tree = _open(page, frame, deadline)
//182      except Exception as error:
//183          clock[1] -= _fail(frame, _reason(frame, error, deadline), children, reads)
//184          return
//185      if _wanted(frame.url):
//186          _read_frame(session, frame, tree["frame"], clock, reads)
//187      _read_group(page, session, tree, frame, children, clock, reads)
//188
//189
//190  def _read_in_page_world(frame) -> "list":
//191      script = _load_script()
//192      read = frame.evaluate(script)
//193      if not read[1]:
//194          read[1] = frame.content()
//195      return read
//196
//197
//198  def _read_page(page, deadline) -> "tuple":
//199      session = _session(page, page)
//200      if session is None:
//201          return None, None, _read_in_page_world(page)
//202      try:
//203          tree = None
//204          if session[1] is None:
//205              tree = _send(session[0], "Page.getFrameTree", None, deadline)["frameTree"]
//206              session[1] = tree["frame"]["id"]
//207          return session[0], tree, _read(session[0], session[1], deadline)
//208      except Exception:
//209          if monotonic() < deadline:
//210              _sessions.pop(page, None)
//211          raise
//212
//213
//214  def snapshot(page, *, timeout=10.0) -> "PageSnapshot":
//215      deadline = monotonic() + timeout
//216      try:
//217          session, tree, read = _read_page(page, deadline)
//218      except Exception as error:
//219          if monotonic() < deadline and type(error).__name__ != "TimeoutError":
//220              raise
//221          raise TimeoutError(f"the page was not read within {timeout} seconds") from error
//222      links = []
//223      _links(read, links)
//224      page_frames = page.frames
//225      wanted = [frame for frame in page_frames[1:] if _wanted(frame.url)]
//226      reads = {frame: "error page" for frame in wanted if frame.url.startswith("chrome-error:")}
//227      if session is None:
//228          for frame in wanted:
//229              if frame in reads:
//230                  continue
//231              try:
//232                  reads[frame] = _read_in_page_world(frame)
//233              except Exception as error:
//234                  reads[frame] = _reason(frame, error, deadline)
//235      elif wanted:
//236          try:
//237              if tree is None:
//238                  tree = _send(session, "Page.getFrameTree", None, deadline)["frameTree"]
//239          except Exception as error:
//240              for frame in wanted:
//241                  reads[frame] = _reason(frame, error, deadline)
//242          else:
//243              children = _children(page_frames)
//244              for frame in _twins(children):
//245                  _session(page, frame)
//246              clock = [deadline, len(wanted) - len(reads)]
//247              _read_group(page, session, tree, page_frames[0], children, clock, reads)
//248      frames = _frame_snapshots(wanted, reads, links)
//249      return PageSnapshot(page.url, read[1], frames, tuple(links), session is not None)
//250
//251
//252  def _twins(children) -> "list":
//253      twins = []
//254      for siblings in children.values():
//255          urls = [frame.url for frame in siblings]
//256          for frame, url in zip(siblings, urls):
//257              if _wanted(url) and not url.startswith("chrome-error:") and urls.count(url) > 1:
//258                  twins.append(frame)
//259      return twins
//260
//261
//262  _kept = weakref.WeakKeyDictionary()
//263  _RERUN = 'globalThis["velorak.pipeline.snapshot"]?.()'
//264
//265
//266  def _kept_scripts(kept, session) -> "dict":
//267      try:
//268          scripts = kept.get(session)
//269          if scripts is None:
//270              scripts = kept[session] = {}
//271      except TypeError:
//272          scripts = {}
//273      return scripts
//274
//275
//276  def _keep(evaluation, scripts) -> "None":
//277      if len(scripts) >= 64:
//278          scripts.clear()
//279      scripts[evaluation["contextId"]] = evaluation["expression"]
//280      evaluation["expression"] = '(globalThis["velorak.pipeline.snapshot"] = () => ' + evaluation["expression"] + ")()"
//281
//282
//283  def _evaluate(session, evaluation, deadline) -> "dict":
//284      scripts = _kept_scripts(_kept, session)
//285      script = evaluation["expression"]
//286      if scripts.get(evaluation["contextId"]) == script:
//287          evaluation["expression"] = _RERUN
//288          result = _send(session, "Runtime.evaluate", evaluation, deadline)
//289          if "exceptionDetails" in result or "value" in result["result"]:
//290              return result
//291          evaluation["expression"] = script
//292      _keep(evaluation, scripts)
//293      return _send(session, "Runtime.evaluate", evaluation, deadline)
//294
//295
//296  _swept = [0]
//297
//298
//299  def _forget_detached(sessions, swept, page, target) -> "None":
//300      if target is page or len(sessions) < 2 * swept[0] + 16:
//301          return
//302      for frame in [ref() for ref in sessions.keyrefs()]:
//303          if type(frame) is type(target) and frame.is_detached():
//304              sessions.pop(frame, None)
//305      swept[0] = len(sessions)
#include "module_frame.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

using mf::Ref;

// ---- Constants ----------------------------------------------------------------

enum : mf::Index {
    // literals
    s_PageSnapshot, s_page_fields, s_FrameSnapshot, s_frame_fields, s_Link, s_link_fields, s_js, s_world,
    s_content, s_a, s_area, s_link, s_iframe, s_frame, s_form, s_meta, s_snapshot_js, s_utf_8, s_open,
    s_close, s_close_paren, s_id, s_about, s_data, s_newline, s_space, s_slash, s_hash, s_tab, s_childFrames, s_urlFragment,
    s_empty, s_detached, s_timeout, s_colon_space, s_Page_createIsolatedWorld, s_frameId, s_worldName,
    s_expression, s_contextId, s_executionContextId, s_returnByValue, s_Runtime_evaluate, s_exceptionDetails,
    s_text, s_result, s_value, s_unreachableUrl, s_error_page, s_chrome_error, s_no_frame_tree,
    s_Page_getFrameTree, s_frameTree, s_not_read_within, s_TimeoutError, s_seconds,
    s_str, s_bool, s_None, s_dict, s_int, s_tuple, s_list, s_list_or_None, s_PageSnapshot_annotation,
    s_rerun, s_keep_open, s_keep_close,
    // identifiers
    id_weakref, id_collections, id_namedtuple, id_pathlib, id_Path, id_time, id_monotonic,
    id_velorak_pipeline_pagesift, id__load_script, id__load_dom_script, id_PageSnapshot, id_FrameSnapshot,
    id_Link, id_module, id___name__, id___file__, id_resolve, id_parent, id__JS_DIR, id__WORLD, id__CONTENT,
    id__TAGS, id__snapshot_script, id_WeakKeyDictionary, id__sessions, id_read_text, id_encoding,
    id__wanted, id__links, id__children, id__place, id__reason, id__fail, id__frame_snapshots, id__session,
    id__send, id__read, id__read_frame, id__read_group, id__open, id__read_remote, id__read_in_page_world,
    id__read_page, id_snapshot, id_url, id_read, id_links, id_page_frames, id_tree, id_frame, id_children,
    id_places, id_error, id_deadline, id_reason, id_reads, id_wanted, id_page, id_target, id_session,
    id_method, id_params, id_frame_id, id_node, id_clock, id_root, id_timeout, id_return, id_startswith, id_min, id_max,
    id_split, id_partition, id_append, id_setdefault, id_parent_frame, id_get, id_name, id_remove,
    id_is_detached, id_TimeoutError, id_type, id_context, id_new_cdp_session, id_send, id_RuntimeError,
    id_LookupError, id_evaluate, id_content, id_pop, id_frames, id_list, id_tuple, id_len, id_str,
    id_isinstance, id_ord, id_items, id__twins, id_sessions, id_values, id_zip, id_count,
    id__kept, id__RERUN, id__kept_scripts, id__keep, id__evaluate, id_kept, id_scripts, id_evaluation, id_clear,
    id__swept, id__forget_detached, id_swept, id_keyrefs,
    // numbers
    n_longest_timeout, n_0, n_1, n_2, n_16, n_64, n_97, n_1000, r_10,
    // tuples
    t_tags, t_module, t_encoding, t_timeout, t_empty,
    constant_count
};

constexpr mf::Index tag_names[] = {s_a, s_area, s_link, s_iframe, s_frame, s_form, s_meta};
constexpr mf::Index module_keyword[] = {id_module};
constexpr mf::Index encoding_keyword[] = {id_encoding};
constexpr mf::Index timeout_keyword[] = {id_timeout};

constexpr mf::ConstantSpec constants[] = {
    mf::literal(s_PageSnapshot, "PageSnapshot"),
    mf::literal(s_page_fields, "url html frames links isolated"),
    mf::literal(s_FrameSnapshot, "FrameSnapshot"),
    mf::literal(s_frame_fields, "url parent_url html error"),
    mf::literal(s_Link, "Link"),
    mf::literal(s_link_fields, "url fragment text tag rel nofollow frame_url in_shadow"),
    mf::literal(s_js, "js"),
    mf::literal(s_world, "velorak.pipeline.snapshot"),
    mf::literal(s_content, "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '') + "
                           "(document.documentElement?.outerHTML ?? '')"),
    mf::literal(s_a, "a"),
    mf::literal(s_area, "area"),
    mf::literal(s_link, "link"),
    mf::literal(s_iframe, "iframe"),
    mf::literal(s_frame, "frame"),
    mf::literal(s_form, "form"),
    mf::literal(s_meta, "meta"),
    mf::literal(s_snapshot_js, "snapshot.js"),
    mf::literal(s_utf_8, "utf-8"),
    mf::literal(s_open, "("),
    mf::literal(s_close, ")("),
    mf::literal(s_close_paren, ")"),
    mf::literal(s_id, "id"),
    mf::literal(s_about, "about:"),
    mf::literal(s_data, "data:"),
    mf::literal(s_newline, "\n"),
    mf::literal(s_space, " "),
    mf::literal(s_slash, "/"),
    mf::literal(s_hash, "#"),
    mf::literal(s_tab, "\t"),
    mf::literal(s_childFrames, "childFrames"),
    mf::literal(s_urlFragment, "urlFragment"),
    mf::literal(s_empty, ""),
    mf::literal(s_detached, "detached"),
    mf::literal(s_timeout, "timeout"),
    mf::literal(s_colon_space, ": "),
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
    mf::literal(s_str, "str"),
    mf::literal(s_bool, "bool"),
    mf::literal(s_None, "None"),
    mf::literal(s_dict, "dict"),
    mf::literal(s_int, "int"),
    mf::literal(s_tuple, "tuple"),
    mf::literal(s_list, "list"),
    mf::literal(s_list_or_None, "list | None"),
    mf::literal(s_PageSnapshot_annotation, "PageSnapshot"),
    mf::literal(s_rerun, "globalThis[\"velorak.pipeline.snapshot\"]?.()"),
    mf::literal(s_keep_open, "(globalThis[\"velorak.pipeline.snapshot\"] = () => "),
    mf::literal(s_keep_close, ")()"),
    mf::identifier(id_weakref, "weakref"),
    mf::identifier(id_collections, "collections"),
    mf::identifier(id_namedtuple, "namedtuple"),
    mf::identifier(id_pathlib, "pathlib"),
    mf::identifier(id_Path, "Path"),
    mf::identifier(id_time, "time"),
    mf::identifier(id_monotonic, "monotonic"),
    mf::identifier(id_velorak_pipeline_pagesift, "velorak.pipeline.pagesift"),
    mf::identifier(id__load_script, "_load_script"),
    mf::identifier(id__load_dom_script, "_load_dom_script"),
    mf::identifier(id_PageSnapshot, "PageSnapshot"),
    mf::identifier(id_FrameSnapshot, "FrameSnapshot"),
    mf::identifier(id_Link, "Link"),
    mf::identifier(id_module, "module"),
    mf::identifier(id___name__, "__name__"),
    mf::identifier(id___file__, "__file__"),
    mf::identifier(id_resolve, "resolve"),
    mf::identifier(id_parent, "parent"),
    mf::identifier(id__JS_DIR, "_JS_DIR"),
    mf::identifier(id__WORLD, "_WORLD"),
    mf::identifier(id__CONTENT, "_CONTENT"),
    mf::identifier(id__TAGS, "_TAGS"),
    mf::identifier(id__snapshot_script, "_snapshot_script"),
    mf::identifier(id_WeakKeyDictionary, "WeakKeyDictionary"),
    mf::identifier(id__sessions, "_sessions"),
    mf::identifier(id_read_text, "read_text"),
    mf::identifier(id_encoding, "encoding"),
    mf::identifier(id__wanted, "_wanted"),
    mf::identifier(id__links, "_links"),
    mf::identifier(id__children, "_children"),
    mf::identifier(id__place, "_place"),
    mf::identifier(id__reason, "_reason"),
    mf::identifier(id__fail, "_fail"),
    mf::identifier(id__frame_snapshots, "_frame_snapshots"),
    mf::identifier(id__session, "_session"),
    mf::identifier(id__send, "_send"),
    mf::identifier(id__read, "_read"),
    mf::identifier(id__read_frame, "_read_frame"),
    mf::identifier(id__read_group, "_read_group"),
    mf::identifier(id__open, "_open"),
    mf::identifier(id__read_remote, "_read_remote"),
    mf::identifier(id__read_in_page_world, "_read_in_page_world"),
    mf::identifier(id__read_page, "_read_page"),
    mf::identifier(id_snapshot, "snapshot"),
    mf::identifier(id_url, "url"),
    mf::identifier(id_read, "read"),
    mf::identifier(id_links, "links"),
    mf::identifier(id_page_frames, "page_frames"),
    mf::identifier(id_tree, "tree"),
    mf::identifier(id_frame, "frame"),
    mf::identifier(id_children, "children"),
    mf::identifier(id_places, "places"),
    mf::identifier(id_error, "error"),
    mf::identifier(id_deadline, "deadline"),
    mf::identifier(id_reason, "reason"),
    mf::identifier(id_reads, "reads"),
    mf::identifier(id_wanted, "wanted"),
    mf::identifier(id_page, "page"),
    mf::identifier(id_target, "target"),
    mf::identifier(id_session, "session"),
    mf::identifier(id_method, "method"),
    mf::identifier(id_params, "params"),
    mf::identifier(id_frame_id, "frame_id"),
    mf::identifier(id_node, "node"),
    mf::identifier(id_clock, "clock"),
    mf::identifier(id_root, "root"),
    mf::identifier(id_timeout, "timeout"),
    mf::identifier(id_return, "return"),
    mf::identifier(id_startswith, "startswith"),
    mf::identifier(id_min, "min"),
    mf::identifier(id_max, "max"),
    mf::identifier(id_split, "split"),
    mf::identifier(id_partition, "partition"),
    mf::identifier(id_append, "append"),
    mf::identifier(id_setdefault, "setdefault"),
    mf::identifier(id_parent_frame, "parent_frame"),
    mf::identifier(id_get, "get"),
    mf::identifier(id_name, "name"),
    mf::identifier(id_remove, "remove"),
    mf::identifier(id_is_detached, "is_detached"),
    mf::identifier(id_TimeoutError, "TimeoutError"),
    mf::identifier(id_type, "type"),
    mf::identifier(id_context, "context"),
    mf::identifier(id_new_cdp_session, "new_cdp_session"),
    mf::identifier(id_send, "send"),
    mf::identifier(id_RuntimeError, "RuntimeError"),
    mf::identifier(id_LookupError, "LookupError"),
    mf::identifier(id_evaluate, "evaluate"),
    mf::identifier(id_content, "content"),
    mf::identifier(id_pop, "pop"),
    mf::identifier(id_frames, "frames"),
    mf::identifier(id_list, "list"),
    mf::identifier(id_tuple, "tuple"),
    mf::identifier(id_len, "len"),
    mf::identifier(id_str, "str"),
    mf::identifier(id_isinstance, "isinstance"),
    mf::identifier(id_ord, "ord"),
    mf::identifier(id_items, "items"),
    mf::identifier(id__twins, "_twins"),
    mf::identifier(id_sessions, "sessions"),
    mf::identifier(id_values, "values"),
    mf::identifier(id_zip, "zip"),
    mf::identifier(id_count, "count"),
    mf::identifier(id__kept, "_kept"),
    mf::identifier(id__RERUN, "_RERUN"),
    mf::identifier(id__kept_scripts, "_kept_scripts"),
    mf::identifier(id__keep, "_keep"),
    mf::identifier(id__evaluate, "_evaluate"),
    mf::identifier(id_kept, "kept"),
    mf::identifier(id_scripts, "scripts"),
    mf::identifier(id_evaluation, "evaluation"),
    mf::identifier(id_clear, "clear"),
    mf::identifier(id__swept, "_swept"),
    mf::identifier(id__forget_detached, "_forget_detached"),
    mf::identifier(id_swept, "swept"),
    mf::identifier(id_keyrefs, "keyrefs"),
    mf::integer(n_longest_timeout, 2147483647),
    mf::integer(n_0, 0),
    mf::integer(n_1, 1),
    mf::integer(n_2, 2),
    mf::integer(n_16, 16),
    mf::integer(n_64, 64),
    mf::integer(n_97, 97),
    mf::integer(n_1000, 1000),
    mf::real(r_10, 10.0),
    mf::tuple(t_tags, tag_names),
    mf::tuple(t_module, module_keyword),
    mf::tuple(t_encoding, encoding_keyword),
    mf::tuple(t_timeout, timeout_keyword),
    mf::tuple(t_empty, {}),
};
static_assert(std::size(constants) == constant_count && mf::is_well_ordered(constants));

// ---- Functions ----------------------------------------------------------------

PyObject* load_script(mf::Call& call) noexcept;
PyObject* wanted(mf::Call& call) noexcept;
PyObject* links(mf::Call& call) noexcept;
PyObject* children(mf::Call& call) noexcept;
PyObject* place(mf::Call& call) noexcept;
PyObject* reason(mf::Call& call) noexcept;
PyObject* fail(mf::Call& call) noexcept;
PyObject* frame_snapshots(mf::Call& call) noexcept;
PyObject* session(mf::Call& call) noexcept;
PyObject* send(mf::Call& call) noexcept;
PyObject* read(mf::Call& call) noexcept;
PyObject* read_frame(mf::Call& call) noexcept;
PyObject* read_group(mf::Call& call) noexcept;
PyObject* open(mf::Call& call) noexcept;
PyObject* read_remote(mf::Call& call) noexcept;
PyObject* read_in_page_world(mf::Call& call) noexcept;
PyObject* read_page(mf::Call& call) noexcept;
PyObject* snapshot(mf::Call& call) noexcept;
PyObject* twins(mf::Call& call) noexcept;
PyObject* kept_scripts(mf::Call& call) noexcept;
PyObject* keep(mf::Call& call) noexcept;
PyObject* evaluate(mf::Call& call) noexcept;
PyObject* forget_detached(mf::Call& call) noexcept;

constexpr mf::Index url_parameters[] = {id_url};
constexpr mf::Index links_parameters[] = {id_read, id_links};
constexpr mf::Index children_parameters[] = {id_page_frames};
constexpr mf::Index place_parameters[] = {id_tree, id_frame, id_children, id_places, id_sessions};
constexpr mf::Index reason_parameters[] = {id_frame, id_error, id_deadline};
constexpr mf::Index fail_parameters[] = {id_frame, id_reason, id_children, id_reads};
constexpr mf::Index frame_snapshots_parameters[] = {id_wanted, id_reads, id_links};
constexpr mf::Index session_parameters[] = {id_page, id_target};
constexpr mf::Index send_parameters[] = {id_session, id_method, id_params, id_deadline};
constexpr mf::Index read_parameters[] = {id_session, id_frame_id, id_deadline};
constexpr mf::Index read_frame_parameters[] = {id_session, id_frame, id_node, id_clock, id_reads};
constexpr mf::Index read_group_parameters[] = {id_page, id_session, id_tree, id_root, id_children, id_clock, id_reads};
constexpr mf::Index open_parameters[] = {id_page, id_frame, id_deadline};
constexpr mf::Index read_remote_parameters[] = {id_page, id_frame, id_children, id_clock, id_reads};
constexpr mf::Index frame_parameter[] = {id_frame};
constexpr mf::Index read_page_parameters[] = {id_page, id_deadline};
constexpr mf::Index twins_parameters[] = {id_children};
constexpr mf::Index kept_scripts_parameters[] = {id_kept, id_session};
constexpr mf::Index keep_parameters[] = {id_evaluation, id_scripts};
constexpr mf::Index evaluate_parameters[] = {id_session, id_evaluation, id_deadline};
constexpr mf::Index forget_detached_parameters[] = {id_sessions, id_swept, id_page, id_target};
constexpr mf::Index snapshot_parameters[] = {id_page, id_timeout};
constexpr mf::Index snapshot_defaults[] = {r_10};

constexpr mf::Annotation returns_str[] = {{id_return, s_str}};
constexpr mf::Annotation returns_bool[] = {{id_return, s_bool}};
constexpr mf::Annotation returns_none[] = {{id_return, s_None}};
constexpr mf::Annotation returns_dict[] = {{id_return, s_dict}};
constexpr mf::Annotation returns_int[] = {{id_return, s_int}};
constexpr mf::Annotation returns_tuple[] = {{id_return, s_tuple}};
constexpr mf::Annotation returns_list[] = {{id_return, s_list}};
constexpr mf::Annotation returns_list_or_none[] = {{id_return, s_list_or_None}};
constexpr mf::Annotation returns_snapshot[] = {{id_return, s_PageSnapshot_annotation}};

constexpr mf::FunctionSpec def(mf::Index name, std::span<const mf::Index> parameters,
                               std::span<const mf::Annotation> annotations, int line, mf::Body body) {
    return {name, parameters.empty() ? mf::Convention::no_arguments : mf::Convention::positional_or_keyword,
            parameters, annotations, line, body};
}

constexpr mf::FunctionSpec functions[] = {
    def(id__load_script, {}, returns_str, 20, load_script),
    def(id__wanted, url_parameters, returns_bool, 28, wanted),
    def(id__links, links_parameters, returns_none, 32, links),
    def(id__children, children_parameters, returns_dict, 44, children),
    def(id__place, place_parameters, returns_none, 51, place),
    def(id__reason, reason_parameters, returns_str, 68, reason),
    def(id__fail, fail_parameters, returns_int, 76, fail),
    def(id__frame_snapshots, frame_snapshots_parameters, returns_tuple, 86, frame_snapshots),
    def(id__session, session_parameters, returns_list_or_none, 98, session),
    def(id__send, send_parameters, returns_dict, 115, send),
    def(id__read, read_parameters, returns_list, 122, read),
    def(id__read_frame, read_frame_parameters, returns_none, 135, read_frame),
    def(id__read_group, read_group_parameters, returns_none, 150, read_group),
    def(id__open, open_parameters, returns_tuple, 162, open),
    def(id__read_remote, read_remote_parameters, returns_none, 177, read_remote),
    def(id__read_in_page_world, frame_parameter, returns_list, 190, read_in_page_world),
    def(id__read_page, read_page_parameters, returns_tuple, 198, read_page),
    {.name = id_snapshot,
     .convention = mf::Convention::positional_or_keyword,
     .parameters = snapshot_parameters,
     .annotations = returns_snapshot,
     .line = 214,
     .body = snapshot,
     .keyword_defaults = snapshot_defaults},
    def(id__twins, twins_parameters, returns_list, 252, twins),
    def(id__kept_scripts, kept_scripts_parameters, returns_dict, 266, kept_scripts),
    def(id__keep, keep_parameters, returns_none, 276, keep),
    def(id__evaluate, evaluate_parameters, returns_dict, 283, evaluate),
    def(id__forget_detached, forget_detached_parameters, returns_none, 299, forget_detached),
};

// ---- Module-level statements ----------------------------------------------------

int remember_link_type(mf::Module& m) noexcept;

// <name> = namedtuple("<name>", "<fields>", module=__name__)
int bind_namedtuple(mf::Module& m, mf::Index name, mf::Index type_name, mf::Index fields) noexcept {
    Ref namedtuple = m.global(id_namedtuple);
    if (!namedtuple) return -1;
    Ref module_name = m.global(id___name__);
    if (!module_name) return -1;
    Ref type = mf::call_with_keywords(namedtuple.get(), m[t_module], m[type_name], m[fields], module_name.get());
    return type ? m.set_global(name, type.get()) : -1;
}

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
    return js_dir ? m.set_global(id__JS_DIR, js_dir.get()) : -1;
}

// <name> = weakref.WeakKeyDictionary()
int bind_weak_dictionary(mf::Module& m, mf::Index name) noexcept {
    Ref weakref = m.global(id_weakref);
    if (!weakref) return -1;
    Ref dictionary_type = mf::get_attr(weakref.get(), m[id_WeakKeyDictionary]);
    if (!dictionary_type) return -1;
    Ref dictionary = mf::call(dictionary_type.get());
    return dictionary ? m.set_global(name, dictionary.get()) : -1;
}

// _swept = [0]
int bind_swept(mf::Module& m) noexcept {
    Ref swept = Ref::steal(PyList_New(1));
    if (!swept) return -1;
    PyList_SET_ITEM(swept.get(), 0, Py_NewRef(m[n_0]));
    return m.set_global(id__swept, swept.get());
}

template <std::size_t i>
int define(mf::Module& m) noexcept {
    return m.define(functions[i]);
}

constexpr mf::Statement statements[] = {
    {1, [](mf::Module& m) noexcept { return m.import_module(id_weakref); }},
    {2, [](mf::Module& m) noexcept { return m.import_from(id_collections, {id_namedtuple}); }},
    {3, [](mf::Module& m) noexcept { return m.import_from(id_pathlib, {id_Path}); }},
    {4, [](mf::Module& m) noexcept { return m.import_from(id_time, {id_monotonic}); }},
    {6, [](mf::Module& m) noexcept {
         return m.import_from(id_velorak_pipeline_pagesift, {mf::ImportedName{id__load_script, id__load_dom_script}});
     }},
    {8, [](mf::Module& m) noexcept { return bind_namedtuple(m, id_PageSnapshot, s_PageSnapshot, s_page_fields); }},
    {9, [](mf::Module& m) noexcept { return bind_namedtuple(m, id_FrameSnapshot, s_FrameSnapshot, s_frame_fields); }},
    {10, [](mf::Module& m) noexcept {
         return bind_namedtuple(m, id_Link, s_Link, s_link_fields) < 0 ? -1 : remember_link_type(m);
     }},
    {12, bind_js_dir},
    {13, [](mf::Module& m) noexcept { return m.set_global(id__WORLD, m[s_world]); }},
    {14, [](mf::Module& m) noexcept { return m.set_global(id__CONTENT, m[s_content]); }},
    {15, [](mf::Module& m) noexcept { return m.set_global(id__TAGS, m[t_tags]); }},
    {16, [](mf::Module& m) noexcept { return m.set_global(id__snapshot_script, Py_None); }},
    {17, [](mf::Module& m) noexcept { return bind_weak_dictionary(m, id__sessions); }},
    {20, define<0>},
    {28, define<1>},
    {32, define<2>},
    {44, define<3>},
    {51, define<4>},
    {68, define<5>},
    {76, define<6>},
    {86, define<7>},
    {98, define<8>},
    {115, define<9>},
    {122, define<10>},
    {135, define<11>},
    {150, define<12>},
    {162, define<13>},
    {177, define<14>},
    {190, define<15>},
    {198, define<16>},
    {214, define<17>},
    {252, define<18>},
    {262, [](mf::Module& m) noexcept { return bind_weak_dictionary(m, id__kept); }},
    {263, [](mf::Module& m) noexcept { return m.set_global(id__RERUN, m[s_rerun]); }},
    {266, define<19>},
    {276, define<20>},
    {283, define<21>},
    {296, bind_swept},
    {299, define<22>},
};

constexpr mf::ModuleSpec snapshot_module = {
    .name = "snapshot",
    .dotted_name = "velorak.pipeline.snapshot",
    .source_file = "src/velorak/pipeline/snapshot",
    .constants = constants,
    .functions = functions,
    .statements = statements,
};

mf::Module module{snapshot_module};

// ---- Helpers of the bodies --------------------------------------------------------

// `now + (clock[0] - now) / max(clock[1], 1)`: a read's fair share of what is left.
Ref share(mf::Call& call, PyObject* now, PyObject* clock) noexcept {
    Ref end = mf::get_index(clock, 0);
    if (!end) return {};
    Ref left = Ref::steal(PyNumber_Subtract(end.get(), now));
    if (!left) return {};
    Ref max_function = call.global(id_max);
    if (!max_function) return {};
    Ref reads = mf::get_index(clock, 1);
    if (!reads) return {};
    Ref shares = mf::call(max_function.get(), reads.get(), module[n_1]);
    if (!shares) return {};
    Ref part = Ref::steal(PyNumber_TrueDivide(left.get(), shares.get()));
    return part ? Ref::steal(PyNumber_Add(now, part.get())) : Ref();
}

// `clock[1] -= by`
int count_down(PyObject* clock, PyObject* by) noexcept {
    Ref index = Ref::borrow(module[n_1]);
    Ref reads = Ref::steal(PyObject_GetItem(clock, index.get()));
    if (!reads) return -1;
    Ref left = Ref::steal(PyNumber_InPlaceSubtract(reads.get(), by));
    return left ? PyObject_SetItem(clock, index.get(), left.get()) : -1;
}

// `o[1:]`
Ref slice_from_one(PyObject* o) noexcept {
    Ref slice = Ref::steal(PySlice_New(module[n_1], Py_None, Py_None));
    return slice ? mf::get_item(o, slice.get()) : Ref();
}

// ---- _load_script -------------------------------------------------------------------

PyObject* load_script(mf::Call& call) noexcept {
    Ref cached = call.global(id__snapshot_script);
    if (!cached) return call.fail(22);
    if (cached.get() == Py_None) {
        // script = (_JS_DIR / "snapshot.js").read_text(encoding="utf-8")
        Ref js_dir = call.global(id__JS_DIR);
        if (!js_dir) return call.fail(23);
        Ref path = Ref::steal(PyNumber_TrueDivide(js_dir.get(), module[s_snapshot_js]));
        if (!path) return call.fail(23);
        Ref script = mf::call_method_with_keywords(path.get(), module[id_read_text], module[t_encoding],
                                                   module[s_utf_8]);
        if (!script) return call.fail(23);

        // the snapshot script, called with the DOM script
        Ref text = Ref::steal(PyNumber_Add(module[s_open], script.get()));
        if (text) text = Ref::steal(PyNumber_Add(text.get(), module[s_close]));
        if (!text) return call.fail(24);
        Ref dom_script = call.call_global(id__load_dom_script);
        if (!dom_script) return call.fail(24);
        text = Ref::steal(PyNumber_Add(text.get(), dom_script.get()));
        if (text) text = Ref::steal(PyNumber_Add(text.get(), module[s_close_paren]));
        if (!text || call.set_global(id__snapshot_script, text.get()) < 0) return call.fail(24);
    }
    Ref script = call.global(id__snapshot_script);
    return script ? script.release() : call.fail(25);
}

// ---- _wanted ------------------------------------------------------------------------

// not (not url or url.startswith("about:") or url.startswith("data:")), for a body
int is_wanted(PyObject* url) noexcept {
    const int truth = mf::is_true(url);
    if (truth <= 0) return truth;
    const mf::StartsWith starts(url, module[id_startswith]);
    int skip = starts(module[s_about]);
    if (skip == 0) skip = starts(module[s_data]);
    return skip < 0 ? -1 : !skip;
}

PyObject* wanted(mf::Call& call) noexcept {
    const int truth = is_wanted(call.args[0]);
    return truth < 0 ? call.fail(29) : Py_NewRef(truth ? Py_True : Py_False);
}

// `_wanted(frame.url)` in a body: the global, looked up as the body would.
int frame_wanted(mf::Call& call, PyObject* frame) noexcept {
    Ref function = call.global(id__wanted);
    if (!function) return -1;
    Ref url = mf::get_attr(frame, module[id_url]);
    if (!url) return -1;
    Ref result = mf::call(function.get(), url.get());
    return result ? mf::is_true(result.get()) : -1;
}

// ---- _links -------------------------------------------------------------------------

// Link as made at import, and the version of it that the fast path relies on: a
// Link of a type that is still that one, unchanged, is a tuple of its fields.
PyTypeObject* link_type = nullptr;
unsigned int link_version = 0;
PyObject* builtin_ord = nullptr;

int remember_link_type(mf::Module& m) noexcept {
    if (builtin_ord == nullptr) {
        builtin_ord = PyObject_GetAttr(m.builtins(), m[id_ord]);  // kept for the process
        if (builtin_ord == nullptr) return -1;
    }
    Ref type = m.global(id_Link);
    if (!type) return -1;
    if (PyType_Check(type.get()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.get()), &PyTuple_Type) &&
        PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(type.get()))) {
        // kept until a later execution of the module makes another
        Py_XDECREF(std::exchange(link_type, reinterpret_cast<PyTypeObject*>(type.release())));
        link_version = link_type->tp_version_tag;
    }
    return 0;
}

// The rows as the snapshot script writes them and the module's Python reads them:
// from `row`, line by line, with everything the fast path cannot vouch for left
// to the general one.
struct Rows {
    PyObject* rows;  // exact str
    Py_ssize_t length;
    int kind;
    const void* data;
    bool ascii;

    explicit Rows(PyObject* text) noexcept
        : rows(text), length(PyUnicode_GET_LENGTH(text)), kind(PyUnicode_KIND(text)), data(PyUnicode_DATA(text)),
          ascii(PyUnicode_IS_ASCII(text)) {}

    Py_UCS4 at(Py_ssize_t i) const noexcept { return PyUnicode_READ(kind, data, i); }
    // The first ASCII `c` in [from, to), else -1. Fields are short: one byte string is
    // searched in place, without the general function's checks.
    Py_ssize_t find(char c, Py_ssize_t from, Py_ssize_t to) const noexcept {
        if (from >= to) return -1;
        if (kind == PyUnicode_1BYTE_KIND) {
            const auto* bytes = static_cast<const char*>(data);
            const void* found = std::memchr(bytes + from, c, static_cast<std::size_t>(to - from));
            return found == nullptr ? -1 : static_cast<const char*>(found) - bytes;
        }
        return PyUnicode_FindChar(rows, static_cast<Py_UCS4>(c), from, to, 1);
    }
    // rows[from:to]
    Ref slice(Py_ssize_t from, Py_ssize_t to) const noexcept {
        if (!ascii || to - from < 2) return Ref::steal(PyUnicode_Substring(rows, from, to));  // "" and 1 character: shared
        Ref part = Ref::steal(PyUnicode_New(to - from, 127));
        if (part) std::memcpy(PyUnicode_DATA(part.get()), static_cast<const char*>(data) + from, to - from);
        return part;
    }
};

// Python's `s.split("\t")` of rows[from:to], as a tuple (never empty).
Ref split_tabs(const Rows& rows, Py_ssize_t from, Py_ssize_t to) noexcept {
    Py_ssize_t count = 1;
    for (Py_ssize_t at = rows.find('\t', from, to); at >= 0; at = rows.find('\t', at + 1, to)) ++count;
    Ref parts = Ref::steal(PyTuple_New(count));
    if (!parts) return {};
    Py_ssize_t start = from;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_ssize_t end = i + 1 < count ? rows.find('\t', start, to) : to;
        Ref part = rows.slice(start, end);
        if (!part) return {};
        PyTuple_SET_ITEM(parts.get(), i, part.release());
        start = end + 1;
    }
    return parts;
}

// prefix + rows[from:to], made at once. The kind is the larger of the two parts'
// (a str is kept in the smallest kind that holds its characters).
Ref joined(PyObject* prefix, const Rows& rows, Py_ssize_t from, Py_ssize_t to) noexcept {
    const Py_ssize_t prefix_length = PyUnicode_GET_LENGTH(prefix);
    if (rows.ascii && PyUnicode_IS_ASCII(prefix)) {
        Ref url = Ref::steal(PyUnicode_New(prefix_length + (to - from), 127));
        if (!url) return {};
        auto* out = static_cast<char*>(PyUnicode_DATA(url.get()));
        std::memcpy(out, PyUnicode_DATA(prefix), prefix_length);
        std::memcpy(out + prefix_length, static_cast<const char*>(rows.data) + from, to - from);
        return url;
    }
    Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(prefix);
    if (!PyUnicode_IS_ASCII(rows.rows)) {
        for (Py_ssize_t i = from; i < to; ++i) max_char = std::max(max_char, rows.at(i));
    }
    Ref url = Ref::steal(PyUnicode_New(prefix_length + (to - from), max_char));
    if (!url || PyUnicode_CopyCharacters(url.get(), 0, prefix, 0, prefix_length) < 0 ||
        PyUnicode_CopyCharacters(url.get(), prefix_length, rows.rows, from, to - from) < 0)
        return {};
    return url;
}

// One Link, from a row known to be well formed (code in range, two spaces).
Ref link_of_row(const Rows& rows, Py_ssize_t start, Py_ssize_t end, Py_ssize_t first_space, Py_ssize_t second_space,
                long code, PyObject* prefix, PyObject* frame_url) noexcept {
    // url, with the prefix when it starts with "/", then url.partition("#"): cut from
    // the row in one piece each
    const Py_ssize_t hash = rows.find('#', start + 1, first_space);
    const Py_ssize_t url_end = hash < 0 ? first_space : hash;
    const bool prefixed = first_space > start + 1 && rows.at(start + 1) == '/';
    Ref url = prefixed ? joined(prefix, rows, start + 1, url_end) : rows.slice(start + 1, url_end);
    if (!url) return {};
    Ref fragment = hash < 0 ? Ref::borrow(module[s_empty]) : rows.slice(hash + 1, first_space);
    if (!fragment) return {};
    Ref rel = first_space + 1 < second_space ? split_tabs(rows, first_space + 1, second_space)
                                             : Ref::borrow(module[t_empty]);
    if (!rel) return {};
    Ref text = rows.slice(second_space + 1, end);
    if (!text) return {};
    PyObject* tag = PyTuple_GET_ITEM(module[t_tags], code >> 2);
    PyObject* nofollow = (code & 2) != 0 ? Py_True : Py_False;
    PyObject* in_shadow = (code & 1) != 0 ? Py_True : Py_False;
    // What the generated Link.__new__ does: tuple.__new__(Link, fields).
    Ref link = Ref::steal(link_type->tp_alloc(link_type, 8));
    if (!link) return {};
    PyObject* fields[] = {url.release(), fragment.release(), text.release(), Py_NewRef(tag),
                          rel.release(), Py_NewRef(nofollow), Py_NewRef(frame_url), Py_NewRef(in_shadow)};
    for (Py_ssize_t i = 0; i < 8; ++i) PyTuple_SET_ITEM(link.get(), i, fields[i]);
    return link;
}

// The general path, for what the fast one leaves: the loop of the Python, step by
// step, from row `first` of `rows.split("\n")[:-1]` on.
int links_general(mf::Call& call, PyObject* frame_url, PyObject* prefix, PyObject* rows, PyObject* links,
                  Py_ssize_t first) noexcept {
    call.line = 34;
    Ref lines = mf::call_method(rows, module[id_split], module[s_newline]);
    if (!lines) return -1;
    Ref minus_one = Ref::steal(PyLong_FromLong(-1));
    Ref all_but_last = minus_one ? Ref::steal(PySlice_New(Py_None, minus_one.get(), Py_None)) : Ref();
    if (!all_but_last) return -1;
    Ref row_list = mf::get_item(lines.get(), all_but_last.get());
    if (!row_list) return -1;
    mf::Iteration iteration(row_list.get());
    if (!iteration.started()) return -1;
    for (Py_ssize_t index = 0;; ++index) {
        PyObject* row;
        call.line = 34;
        const int step = iteration.next(row);
        if (step <= 0) return step;
        if (index < first) continue;

        // code = ord(row[0]) - 97
        call.line = 35;
        Ref first_character = mf::get_index(row, 0);
        if (!first_character) return -1;
        Ref ordinal = call.call_global(id_ord, first_character.get());
        if (!ordinal) return -1;
        Ref code = Ref::steal(PyNumber_Subtract(ordinal.get(), module[n_97]));
        if (!code) return -1;

        // url, rel, text = row[1:].split(" ", 2)
        call.line = 36;
        Ref rest = slice_from_one(row);
        if (!rest) return -1;
        Ref parts = mf::call_method(rest.get(), module[id_split], module[s_space], module[n_2]);
        if (!parts) return -1;
        Ref fields[3];
        if (mf::unpack(parts.get(), fields, 3) < 0) return -1;
        Ref& url = fields[0];

        // the prefix where url starts with "/"
        call.line = 37;
        const int relative = mf::starts_with(url.get(), module[s_slash], module[id_startswith]);
        if (relative < 0) return -1;
        if (relative) {
            call.line = 38;
            url = Ref::steal(PyNumber_Add(prefix, url.get()));
            if (!url) return -1;
        }

        // url, _, fragment = url.partition("#")
        call.line = 39;
        Ref partition = mf::call_method(url.get(), module[id_partition], module[s_hash]);
        if (!partition) return -1;
        Ref pieces[3];
        if (mf::unpack(partition.get(), pieces, 3) < 0) return -1;

        // rel = tuple(rel.split("\t")) if rel else ()
        call.line = 40;
        const int has_rel = mf::is_true(fields[1].get());
        if (has_rel < 0) return -1;
        Ref rel = Ref::borrow(module[t_empty]);
        if (has_rel) {
            Ref tuple_type = call.global(id_tuple);
            if (!tuple_type) return -1;
            Ref tokens = mf::call_method(fields[1].get(), module[id_split], module[s_tab]);
            if (!tokens) return -1;
            rel = mf::call(tuple_type.get(), tokens.get());
            if (!rel) return -1;
        }

        // links.append(Link(url, fragment, text, _TAGS[code >> 2], rel, code & 2 != 0, frame_url, code & 1 != 0))
        call.line = 41;
        Ref link_maker = call.global(id_Link);
        if (!link_maker) return -1;
        Ref tags = call.global(id__TAGS);
        if (!tags) return -1;
        Ref shifted = Ref::steal(PyNumber_Rshift(code.get(), module[n_2]));
        if (!shifted) return -1;
        Ref tag = mf::get_item(tags.get(), shifted.get());
        if (!tag) return -1;
        Ref bit_two = Ref::steal(PyNumber_And(code.get(), module[n_2]));
        Ref nofollow = bit_two ? Ref::steal(PyObject_RichCompare(bit_two.get(), module[n_0], Py_NE)) : Ref();
        if (!nofollow) return -1;
        Ref bit_one = Ref::steal(PyNumber_And(code.get(), module[n_1]));
        Ref in_shadow = bit_one ? Ref::steal(PyObject_RichCompare(bit_one.get(), module[n_0], Py_NE)) : Ref();
        if (!in_shadow) return -1;
        Ref link = mf::call(link_maker.get(), pieces[0].get(), pieces[2].get(), fields[2].get(), tag.get(), rel.get(),
                            nofollow.get(), frame_url, in_shadow.get());
        if (!link) return -1;
        Ref appended = mf::call_method(links, module[id_append], link.get());
        if (!appended) return -1;
    }
}

PyObject* links(mf::Call& call) noexcept {
    // frame_url, html, prefix, rows = read
    Ref read[4];
    if (mf::unpack(call.args[0], read, 4) < 0) return call.fail(33);
    PyObject* const frame_url = read[0].get();
    PyObject* const prefix = read[2].get();
    PyObject* const rows = read[3].get();
    PyObject* const links = call.args[1];

    // The rows the script writes, into a list, with the builtins, _TAGS and Link as
    // made at import (Link's type unchanged since): every step as the Python's,
    // without its objects. What that cannot vouch for goes the general way.
    Ref ord = call.global(id_ord);
    Ref tuple_type = call.global(id_tuple);
    Ref link_maker = call.global(id_Link);
    Ref tags = call.global(id__TAGS);
    PyErr_Clear();  // a missing name is the general path's to report, at its line
    const bool fast = PyUnicode_CheckExact(rows) && PyUnicode_CheckExact(prefix) && PyList_CheckExact(links) &&
                      ord.get() == builtin_ord && tuple_type.get() == reinterpret_cast<PyObject*>(&PyTuple_Type) &&
                      tags.get() == module[t_tags] && link_type != nullptr &&
                      link_maker.get() == reinterpret_cast<PyObject*>(link_type) &&
                      link_type->tp_version_tag == link_version &&
                      // a "#" in the prefix would start the fragment: the script's never holds one
                      PyUnicode_FindChar(prefix, '#', 0, PyUnicode_GET_LENGTH(prefix), 1) == -1;
    Py_ssize_t index = 0;
    if (fast) {
        const Rows text(rows);
        // Every line that a "\n" ends is a row: split("\n")[:-1].
        for (Py_ssize_t start = 0;; ++index) {
            const Py_ssize_t end = text.find('\n', start, text.length);
            if (end < 0) return Py_NewRef(Py_None);
            if (end == start) break;  // an empty row: the general path raises as the Python does
            const long code = static_cast<long>(text.at(start)) - 97;
            if (code < 0 || code >= 28) break;
            const Py_ssize_t first_space = text.find(' ', start + 1, end);
            if (first_space < 0) break;
            const Py_ssize_t second_space = text.find(' ', first_space + 1, end);
            if (second_space < 0) break;
            Ref link = link_of_row(text, start, end, first_space, second_space, code, prefix, frame_url);
            if (!link) return call.fail(41);
            if (PyList_Append(links, link.get()) < 0) return call.fail(41);
            start = end + 1;
        }
    }
    if (links_general(call, frame_url, prefix, rows, links, index) < 0) return call.fail(call.line);
    return Py_NewRef(Py_None);
}

// ---- _children ----------------------------------------------------------------------

PyObject* children(mf::Call& call) noexcept {
    Ref children = Ref::steal(PyDict_New());
    if (!children) return call.fail(45);
    Ref frames = slice_from_one(call.args[0]);
    if (!frames) return call.fail(46);
    mf::Iteration iteration(frames.get());
    if (!iteration.started()) return call.fail(46);
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step == 0) break;
        if (step < 0) return call.fail(46);
        // children.setdefault(frame.parent_frame, []).append(frame)
        Ref parent = mf::get_attr(frame, module[id_parent_frame]);
        if (!parent) return call.fail(47);
        Ref empty = Ref::steal(PyList_New(0));
        if (!empty) return call.fail(47);
        PyObject* siblings = PyDict_SetDefault(children.get(), parent.get(), empty.get());  // borrowed
        if (siblings == nullptr || PyList_Append(siblings, frame) < 0) return call.fail(47);
    }
    return children.release();
}

// ---- _place -------------------------------------------------------------------------

// [node for node in nodes if node["frame"]["url"] + node["frame"].get("urlFragment", "") == url]
Ref same_url(PyObject* nodes, PyObject* url) noexcept {
    Ref same = Ref::steal(PyList_New(0));
    if (!same) return {};
    mf::Iteration iteration(nodes);
    if (!iteration.started()) return {};
    for (PyObject* node;;) {
        const int step = iteration.next(node);
        if (step == 0) return same;
        if (step < 0) return {};
        Ref found = mf::get_item(node, module[id_frame]);
        Ref node_url = found ? mf::get_item(found.get(), module[id_url]) : Ref();
        if (!node_url) return {};
        Ref again = mf::get_item(node, module[id_frame]);
        Ref fragment = again ? mf::call_method(again.get(), module[id_get], module[s_urlFragment], module[s_empty]) : Ref();
        if (!fragment) return {};
        Ref full_url = Ref::steal(PyNumber_Add(node_url.get(), fragment.get()));
        if (!full_url) return {};
        const int equal = mf::equals(full_url.get(), url);
        if (equal < 0 || (equal && PyList_Append(same.get(), node) < 0)) return {};
    }
}

// [node for node in same if node["frame"].get("name", "") == child.name]
Ref same_name(PyObject* same, PyObject* child) noexcept {
    Ref named = Ref::steal(PyList_New(0));
    if (!named) return {};
    mf::Iteration iteration(same);
    if (!iteration.started()) return {};
    for (PyObject* node;;) {
        const int step = iteration.next(node);
        if (step == 0) return named;
        if (step < 0) return {};
        Ref found = mf::get_item(node, module[id_frame]);
        Ref name = found ? mf::call_method(found.get(), module[id_get], module[id_name], module[s_empty]) : Ref();
        if (!name) return {};
        Ref child_name = mf::get_attr(child, module[id_name]);
        if (!child_name) return {};
        const int equal = mf::equals(name.get(), child_name.get());
        if (equal < 0 || (equal && PyList_Append(named.get(), node) < 0)) return {};
    }
}

// `child not in sessions or len(same) >= [f.url for f in children[frame]].count(url)`:
// a frame with a session of its own takes a node of its URL only where the tree has
// one for each of its siblings of that URL (a sandboxed twin is in another process).
int takes_node(mf::Call& call, PyObject* child, PyObject* url, PyObject* same, PyObject* frame, PyObject* children,
               PyObject* sessions) noexcept {
    const int known = PySequence_Contains(sessions, child);
    if (known <= 0) return known < 0 ? -1 : 1;
    Ref length = call.call_global(id_len, same);
    if (!length) return -1;
    Ref siblings = mf::get_item(children, frame);
    if (!siblings) return -1;
    Ref urls = Ref::steal(PyList_New(0));
    if (!urls) return -1;
    mf::Iteration iteration(siblings.get());
    if (!iteration.started()) return -1;
    for (PyObject* sibling;;) {
        const int step = iteration.next(sibling);
        if (step < 0) return -1;
        if (step == 0) break;
        Ref sibling_url = mf::get_attr(sibling, module[id_url]);
        if (!sibling_url || PyList_Append(urls.get(), sibling_url.get()) < 0) return -1;
    }
    Ref count = mf::call_method(urls.get(), module[id_count], url);
    return count ? mf::compare(length.get(), count.get(), Py_GE) : -1;
}

PyObject* place(mf::Call& call) noexcept {
    PyObject* const tree = call.args[0];
    PyObject* const frame = call.args[1];
    PyObject* const children = call.args[2];
    PyObject* const places = call.args[3];
    PyObject* const sessions = call.args[4];

    // places[frame] = tree["frame"]
    Ref node = mf::get_item(tree, module[id_frame]);
    if (!node || PyObject_SetItem(places, frame, node.get()) < 0) return call.fail(52);
    // nodes = list(tree.get("childFrames", ()))
    Ref list_type = call.global(id_list);
    if (!list_type) return call.fail(53);
    Ref child_frames = mf::call_method(tree, module[id_get], module[s_childFrames], module[t_empty]);
    if (!child_frames) return call.fail(53);
    Ref nodes = mf::call(list_type.get(), child_frames.get());
    if (!nodes) return call.fail(53);

    Ref mine = mf::call_method(children, module[id_get], frame, module[t_empty]);
    if (!mine) return call.fail(54);
    mf::Iteration iteration(mine.get());
    if (!iteration.started()) return call.fail(54);
    for (PyObject* child;;) {
        const int step = iteration.next(child);
        if (step == 0) break;
        if (step < 0) return call.fail(54);
        // an error page is not read: its node may be another process's
        Ref url = mf::get_attr(child, module[id_url]);
        if (!url) return call.fail(55);
        const int error_page = mf::starts_with(url.get(), module[s_chrome_error], module[id_startswith]);
        if (error_page < 0) return call.fail(56);
        if (error_page) continue;

        // the child's node: of its URL, and of its name where one is
        Ref same = same_url(nodes.get(), url.get());
        if (!same) return call.fail(58);
        Ref named = same_name(same.get(), child);
        if (!named) return call.fail(59);
        const int any = mf::is_true(same.get());
        if (any < 0) return call.fail(60);
        if (!any) {
            // not in this frame's process: places[child] = None
            if (PyObject_SetItem(places, child, Py_None) < 0) return call.fail(65);
            continue;
        }
        const int take = takes_node(call, child, url.get(), same.get(), frame, children, sessions);
        if (take < 0) return call.fail(60);
        if (!take) {
            if (PyObject_SetItem(places, child, Py_None) < 0) return call.fail(65);
            continue;
        }
        const int has_named = mf::is_true(named.get());
        if (has_named < 0) return call.fail(61);
        Ref found = mf::get_index(has_named ? named.get() : same.get(), 0);
        if (!found) return call.fail(61);
        Ref removed = mf::call_method(nodes.get(), module[id_remove], found.get());
        if (!removed) return call.fail(62);
        Ref placed_below = call.call_global(id__place, found.get(), child, children, places, sessions);
        if (!placed_below) return call.fail(63);
    }
    return Py_NewRef(Py_None);
}

// ---- _reason ------------------------------------------------------------------------

// `type(error).__name__ <op> "TimeoutError"`: 1, 0 or -1.
int named_timeout(mf::Call& call, PyObject* error, int op) noexcept {
    Ref type = call.call_global(id_type, error);
    Ref name = type ? mf::get_attr(type.get(), module[id___name__]) : Ref();
    return name ? mf::compare(name.get(), module[s_TimeoutError], op) : -1;
}

PyObject* reason(mf::Call& call) noexcept {
    PyObject* const frame = call.args[0];
    PyObject* const error = call.args[1];
    PyObject* const deadline = call.args[2];

    Ref detached = mf::call_method(frame, module[id_is_detached]);
    if (!detached) return call.fail(69);
    int truth = mf::is_true(detached.get());
    if (truth < 0) return call.fail(69);
    if (truth) return Py_NewRef(module[s_detached]);

    // type(error).__name__ == "TimeoutError" or monotonic() >= deadline: the builtin's and
    // the driver's own (Playwright's), whose timer may fire a little before the clock says
    truth = named_timeout(call, error, Py_EQ);
    if (truth == 0) {
        Ref now = call.call_global(id_monotonic);
        truth = now ? mf::compare(now.get(), deadline, Py_GE) : -1;
    }
    if (truth < 0) return call.fail(71);
    if (truth) return Py_NewRef(module[s_timeout]);

    // f"{type(error).__name__}: {error}"
    Ref type = call.call_global(id_type, error);
    if (!type) return call.fail(73);
    Ref name = mf::get_attr(type.get(), module[id___name__]);
    if (!name) return call.fail(73);
    Ref text = mf::format_join({name.get(), module[s_colon_space], error});
    return text ? text.release() : call.fail(73);
}

// ---- _fail --------------------------------------------------------------------------

PyObject* fail(mf::Call& call) noexcept {
    PyObject* const frame = call.args[0];
    PyObject* const reason = call.args[1];
    PyObject* const children = call.args[2];
    PyObject* const reads = call.args[3];

    Ref failed = Ref::borrow(module[n_0]);
    const int wanted = frame_wanted(call, frame);
    if (wanted < 0) return call.fail(78);
    if (wanted) {
        if (PyObject_SetItem(reads, frame, reason) < 0) return call.fail(79);
        failed = Ref::borrow(module[n_1]);
    }
    Ref mine = mf::call_method(children, module[id_get], frame, module[t_empty]);
    if (!mine) return call.fail(81);
    mf::Iteration iteration(mine.get());
    if (!iteration.started()) return call.fail(81);
    for (PyObject* child;;) {
        const int step = iteration.next(child);
        if (step == 0) break;
        if (step < 0) return call.fail(81);
        // failed += _fail(child, reason, children, reads)
        Ref below = call.call_global(id__fail, child, reason, children, reads);
        if (!below) return call.fail(82);
        failed = Ref::steal(PyNumber_InPlaceAdd(failed.get(), below.get()));
        if (!failed) return call.fail(82);
    }
    return failed.release();
}

// ---- _frame_snapshots ---------------------------------------------------------------

// FrameSnapshot(frame.url, frame.parent_frame.url, html, error)
Ref frame_snapshot(mf::Call& call, PyObject* frame, PyObject* html_of, bool read) noexcept {
    Ref type = call.global(id_FrameSnapshot);
    if (!type) return {};
    Ref url = mf::get_attr(frame, module[id_url]);
    if (!url) return {};
    Ref parent = mf::get_attr(frame, module[id_parent_frame]);
    if (!parent) return {};
    Ref parent_url = mf::get_attr(parent.get(), module[id_url]);
    if (!parent_url) return {};
    if (!read) return mf::call(type.get(), url.get(), parent_url.get(), module[s_empty], html_of);
    Ref html = mf::get_index(html_of, 1);
    if (!html) return {};
    return mf::call(type.get(), url.get(), parent_url.get(), html.get(), Py_None);
}

PyObject* frame_snapshots(mf::Call& call) noexcept {
    PyObject* const reads = call.args[1];
    PyObject* const links = call.args[2];
    Ref frames = Ref::steal(PyList_New(0));
    if (!frames) return call.fail(87);
    mf::Iteration iteration(call.args[0]);
    if (!iteration.started()) return call.fail(88);
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step == 0) break;
        if (step < 0) return call.fail(88);
        Ref read = mf::call_method(reads, module[id_get], frame, module[s_detached]);
        if (!read) return call.fail(89);
        // type(read) is str: the reason it was not read
        Ref type = call.global(id_type);
        if (!type) return call.fail(90);
        Ref str_type = call.global(id_str);
        if (!str_type) return call.fail(90);
        const int is_reason = mf::type_is(type.get(), read.get(), str_type.get());
        if (is_reason < 0) return call.fail(90);
        if (is_reason) {
            Ref snapshot = frame_snapshot(call, frame, read.get(), false);
            if (!snapshot || PyList_Append(frames.get(), snapshot.get()) < 0) return call.fail(91);
        } else {
            Ref snapshot = frame_snapshot(call, frame, read.get(), true);
            if (!snapshot || PyList_Append(frames.get(), snapshot.get()) < 0) return call.fail(93);
            Ref linked = call.call_global(id__links, read.get(), links);
            if (!linked) return call.fail(94);
        }
    }
    Ref tuple = call.call_global(id_tuple, frames.get());
    return tuple ? tuple.release() : call.fail(95);
}

// ---- _session -----------------------------------------------------------------------

PyObject* session(mf::Call& call) noexcept {
    PyObject* const page = call.args[0];
    PyObject* const target = call.args[1];

    // the kept one: return _sessions[target]
    {
        Ref sessions = call.global(id__sessions);
        if (!sessions) return call.fail(100);
        Ref kept = mf::get_item(sessions.get(), target);
        if (kept) return kept.release();
        // a target not yet kept, or one that cannot be kept (no weak reference to it)
        if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            return call.fail(100);
        // _forget_detached(_sessions, _swept, page, target): the sessions of frames gone
        mf::HandledException handling;
        Ref forget = call.global(id__forget_detached);
        Ref current = forget ? call.global(id__sessions) : Ref();
        Ref swept = current ? call.global(id__swept) : Ref();
        Ref forgot = swept ? mf::call(forget.get(), current.get(), swept.get(), page, target) : Ref();
        if (!forgot) return call.fail(102);
    }
    // session = [page.context.new_cdp_session(target), None], or None
    Ref session;
    Ref context = mf::get_attr(page, module[id_context]);
    Ref opened = context ? mf::call_method(context.get(), module[id_new_cdp_session], target) : Ref();
    if (opened) {
        session = Ref::steal(PyList_New(2));
        if (!session) return call.fail(104);
        PyList_SET_ITEM(session.get(), 0, opened.release());
        PyList_SET_ITEM(session.get(), 1, Py_NewRef(Py_None));
    } else {
        if (!mf::clear_if_exception()) return call.fail(104);
        session = Ref::borrow(Py_None);
    }
    // kept while the target lives, where it can be; a frame's None is not kept, since a
    // frame may go to a process of its own later
    if (session.get() != Py_None || target == page) {
        Ref sessions = call.global(id__sessions);
        if (!sessions) return call.fail(109);
        if (PyObject_SetItem(sessions.get(), target, session.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return call.fail(109);
            PyErr_Clear();
        }
    }
    return session.release();
}

// ---- _send --------------------------------------------------------------------------

PyObject* send(mf::Call& call) noexcept {
    PyObject* const session = call.args[0];
    PyObject* const deadline = call.args[3];

    // left = deadline - monotonic()
    Ref now = call.call_global(id_monotonic);
    if (!now) return call.fail(116);
    Ref left = Ref::steal(PyNumber_Subtract(deadline, now.get()));
    if (!left) return call.fail(116);
    const int none_left = mf::compare(left.get(), module[n_0], Py_LE);
    if (none_left < 0) return call.fail(117);
    if (none_left) {
        Ref timeout_error = call.global(id_TimeoutError);
        if (timeout_error) mf::raise(timeout_error.get());
        return call.fail(118);
    }
    // session.send(method, params, timeout=min(left * 1000, 2147483647)): a longer time is
    // none to the driver's timers, which fire at once
    Ref min_function = call.global(id_min);
    if (!min_function) return call.fail(119);
    Ref product = Ref::steal(PyNumber_Multiply(left.get(), module[n_1000]));
    if (!product) return call.fail(119);
    Ref milliseconds = mf::call(min_function.get(), product.get(), module[n_longest_timeout]);
    if (!milliseconds) return call.fail(119);
    Ref result = mf::call_method_with(session, module[id_send], module[t_timeout], call.args[1], call.args[2],
                                      milliseconds.get());
    return result ? result.release() : call.fail(119);
}

// ---- _read --------------------------------------------------------------------------

// `<result>["result"]["value"]`
Ref result_value(PyObject* result) noexcept {
    Ref inner = mf::get_item(result, module[s_result]);
    return inner ? mf::get_item(inner.get(), module[s_value]) : Ref();
}

PyObject* read(mf::Call& call) noexcept {
    PyObject* const session = call.args[0];
    PyObject* const deadline = call.args[2];

    // world = _send(session, "Page.createIsolatedWorld", {"frameId": frame_id, "worldName": _WORLD}, deadline)
    Ref send = call.global(id__send);
    if (!send) return call.fail(123);
    Ref world_name = call.global(id__WORLD);
    if (!world_name) return call.fail(123);
    Ref params = Ref::steal(PyDict_New());
    if (!params || PyDict_SetItem(params.get(), module[s_frameId], call.args[1]) < 0 ||
        PyDict_SetItem(params.get(), module[s_worldName], world_name.get()) < 0)
        return call.fail(123);
    Ref world = mf::call(send.get(), session, module[s_Page_createIsolatedWorld], params.get(), deadline);
    if (!world) return call.fail(123);

    // evaluation = {"expression": _load_script(), "contextId": world["executionContextId"], "returnByValue": True}
    Ref script = call.call_global(id__load_script);
    if (!script) return call.fail(124);
    Ref context_id = mf::get_item(world.get(), module[s_executionContextId]);
    if (!context_id) return call.fail(124);
    Ref evaluation = Ref::steal(PyDict_New());
    if (!evaluation || PyDict_SetItem(evaluation.get(), module[s_expression], script.get()) < 0 ||
        PyDict_SetItem(evaluation.get(), module[s_contextId], context_id.get()) < 0 ||
        PyDict_SetItem(evaluation.get(), module[s_returnByValue], Py_True) < 0)
        return call.fail(124);

    // result = _evaluate(session, evaluation, deadline)
    Ref result = call.call_global(id__evaluate, session, evaluation.get(), deadline);
    if (!result) return call.fail(125);
    const int failed = PySequence_Contains(result.get(), module[s_exceptionDetails]);
    if (failed < 0) return call.fail(126);
    if (failed) {
        // raise RuntimeError(result["exceptionDetails"]["text"])
        Ref runtime_error = call.global(id_RuntimeError);
        if (!runtime_error) return call.fail(127);
        Ref details = mf::get_item(result.get(), module[s_exceptionDetails]);
        Ref text = details ? mf::get_item(details.get(), module[s_text]) : Ref();
        if (!text) return call.fail(127);
        Ref error = mf::call(runtime_error.get(), text.get());
        if (error) mf::raise(error.get());
        return call.fail(127);
    }
    Ref read = result_value(result.get());
    if (!read) return call.fail(128);

    // no HTML from the DOM script: the document's own serialization
    Ref html = mf::get_index(read.get(), 1);
    if (!html) return call.fail(129);
    const int has_html = mf::is_true(html.get());
    if (has_html < 0) return call.fail(129);
    if (!has_html) {
        Ref content = call.global(id__CONTENT);
        if (!content || PyObject_SetItem(evaluation.get(), module[s_expression], content.get()) < 0)
            return call.fail(130);
        Ref serialized = call.call_global(id__send, session, module[s_Runtime_evaluate], evaluation.get(), deadline);
        Ref value = serialized ? result_value(serialized.get()) : Ref();
        if (!value || PyObject_SetItem(read.get(), module[n_1], value.get()) < 0) return call.fail(131);
    }
    return read.release();
}

// ---- _read_frame --------------------------------------------------------------------

PyObject* read_frame(mf::Call& call) noexcept {
    PyObject* const session = call.args[0];
    PyObject* const frame = call.args[1];
    PyObject* const node = call.args[2];
    PyObject* const clock = call.args[3];
    PyObject* const reads = call.args[4];

    // this read's fair share of what is left
    Ref now = call.call_global(id_monotonic);
    if (!now) return call.fail(136);
    Ref deadline = share(call, now.get(), clock);
    if (!deadline) return call.fail(137);
    if (count_down(clock, module[n_1]) < 0) return call.fail(138);

    Ref read;
    {
        call.line = 140;
        const int unreachable = PySequence_Contains(node, module[s_unreachableUrl]);
        if (unreachable < 0) goto failed;
        if (unreachable) {
            call.line = 141;
            if (PyObject_SetItem(reads, frame, module[s_error_page]) < 0) goto failed;
            return Py_NewRef(Py_None);
        }
        call.line = 143;
        Ref read_function = call.global(id__read);
        if (!read_function) goto failed;
        Ref frame_id = mf::get_item(node, module[s_id]);
        if (!frame_id) goto failed;
        read = mf::call(read_function.get(), session, frame_id.get(), deadline.get());
        if (!read) goto failed;
    }
    {
        // reads[frame] = "error page" if read[0].startswith("chrome-error:") else read
        Ref url = mf::get_index(read.get(), 0);
        if (!url) return call.fail(147);
        const int error_page = mf::starts_with(url.get(), module[s_chrome_error], module[id_startswith]);
        if (error_page < 0) return call.fail(147);
        if (PyObject_SetItem(reads, frame, error_page ? module[s_error_page] : read.get()) < 0) return call.fail(147);
        return Py_NewRef(Py_None);
    }

failed:
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return call.fail(call.line);
    {
        // except Exception as error: reads[frame] = _reason(frame, error, deadline)
        mf::HandledException handling;
        Ref why = call.call_global(id__reason, frame, handling.caught(), deadline.get());
        if (!why || PyObject_SetItem(reads, frame, why.get()) < 0) return call.fail(145);
    }
    return Py_NewRef(Py_None);
}

// ---- _read_group --------------------------------------------------------------------

PyObject* read_group(mf::Call& call) noexcept {
    PyObject* const page = call.args[0];
    PyObject* const session = call.args[1];
    PyObject* const root = call.args[3];
    PyObject* const children = call.args[4];
    PyObject* const clock = call.args[5];
    PyObject* const reads = call.args[6];

    // the frames of the group's process: places = {}; _place(tree, root, children, places, _sessions)
    Ref places = Ref::steal(PyDict_New());
    if (!places) return call.fail(151);
    Ref place_function = call.global(id__place);
    if (!place_function) return call.fail(152);
    Ref sessions = call.global(id__sessions);
    if (!sessions) return call.fail(152);
    Ref placed = mf::call(place_function.get(), call.args[2], root, children, places.get(), sessions.get());
    if (!placed) return call.fail(152);

    Ref items = mf::call_method(places.get(), module[id_items]);
    if (!items) return call.fail(153);
    mf::Iteration iteration(items.get());
    if (!iteration.started()) return call.fail(153);
    for (PyObject* item;;) {
        const int step = iteration.next(item);
        if (step == 0) break;
        if (step < 0) return call.fail(153);
        Ref pair[2];
        if (mf::unpack(item, pair, 2) < 0) return call.fail(153);
        PyObject* const frame = pair[0].get();
        PyObject* const node = pair[1].get();
        if (frame == root) continue;
        if (node == Py_None) {
            // in a process of its own
            Ref done = call.call_global(id__read_remote, page, frame, children, clock, reads);
            if (!done) return call.fail(157);
            continue;
        }
        const int wanted = frame_wanted(call, frame);
        if (wanted < 0) return call.fail(158);
        if (wanted) {
            Ref done = call.call_global(id__read_frame, session, frame, node, clock, reads);
            if (!done) return call.fail(159);
        }
    }
    return Py_NewRef(Py_None);
}

// ---- _open --------------------------------------------------------------------------

PyObject* open(mf::Call& call) noexcept {
    PyObject* const page = call.args[0];
    PyObject* const frame = call.args[1];
    PyObject* const deadline = call.args[2];

    Ref session = call.call_global(id__session, page, frame);
    if (!session) return call.fail(163);
    if (session.get() == Py_None) {
        Ref lookup_error = call.global(id_LookupError);
        Ref error = lookup_error ? mf::call(lookup_error.get(), module[s_no_frame_tree]) : Ref();
        if (error) mf::raise(error.get());
        return call.fail(165);
    }

    // tree = _send(session[0], "Page.getFrameTree", None, deadline)["frameTree"]
    Ref tree;
    {
        Ref send = call.global(id__send);
        Ref cdp_session = send ? mf::get_index(session.get(), 0) : Ref();
        Ref answer = cdp_session ? mf::call(send.get(), cdp_session.get(), module[s_Page_getFrameTree], Py_None, deadline)
                                 : Ref();
        tree = answer ? mf::get_item(answer.get(), module[s_frameTree]) : Ref();
    }
    if (!tree) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return call.fail(167);
        mf::HandledException handling;
        // a kept session that failed in time is replaced, once
        Ref used = mf::get_index(session.get(), 1);
        if (!used) return call.fail(169);
        int give_up = used.get() == Py_None;
        if (!give_up) {
            Ref now = call.call_global(id_monotonic);
            give_up = now ? mf::compare(now.get(), deadline, Py_GE) : -1;
        }
        if (give_up < 0) return call.fail(169);
        if (give_up) {
            PyErr_SetRaisedException(Py_NewRef(handling.caught()));
            return call.fail(167);
        }
        Ref sessions = call.global(id__sessions);
        if (!sessions || PyObject_DelItem(sessions.get(), frame) < 0) return call.fail(171);
        Ref reopened = call.call_global(id__open, page, frame, deadline);
        return reopened ? reopened.release() : call.fail(172);
    }

    // session[1] = tree["frame"]["id"]; return session[0], tree
    Ref node = mf::get_item(tree.get(), module[id_frame]);
    Ref frame_id = node ? mf::get_item(node.get(), module[s_id]) : Ref();
    if (!frame_id || PyObject_SetItem(session.get(), module[n_1], frame_id.get()) < 0) return call.fail(173);
    Ref cdp_session = mf::get_index(session.get(), 0);
    if (!cdp_session) return call.fail(174);
    PyObject* result = PyTuple_Pack(2, cdp_session.get(), tree.get());
    return result != nullptr ? result : call.fail(174);
}

// ---- _read_remote -------------------------------------------------------------------

PyObject* read_remote(mf::Call& call) noexcept {
    PyObject* const page = call.args[0];
    PyObject* const frame = call.args[1];
    PyObject* const children = call.args[2];
    PyObject* const clock = call.args[3];
    PyObject* const reads = call.args[4];

    Ref now = call.call_global(id_monotonic);
    if (!now) return call.fail(178);
    Ref deadline = share(call, now.get(), clock);
    if (!deadline) return call.fail(179);

    // session, tree = _open(page, frame, deadline)
    Ref opened[2];
    {
        Ref answer = call.call_global(id__open, page, frame, deadline.get());
        if (!answer || mf::unpack(answer.get(), opened, 2) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return call.fail(181);
            // the frame and what lies below it cannot be read: clock[1] -= _fail(...)
            mf::HandledException handling;
            Ref fail_function = call.global(id__fail);
            if (!fail_function) return call.fail(183);
            Ref why = call.call_global(id__reason, frame, handling.caught(), deadline.get());
            if (!why) return call.fail(183);
            Ref failed = mf::call(fail_function.get(), frame, why.get(), children, reads);
            if (!failed || count_down(clock, failed.get()) < 0) return call.fail(183);
            return Py_NewRef(Py_None);
        }
    }
    PyObject* const session = opened[0].get();
    PyObject* const tree = opened[1].get();

    const int wanted = frame_wanted(call, frame);
    if (wanted < 0) return call.fail(185);
    if (wanted) {
        Ref read_function = call.global(id__read_frame);
        if (!read_function) return call.fail(186);
        Ref node = mf::get_item(tree, module[id_frame]);
        if (!node) return call.fail(186);
        Ref done = mf::call(read_function.get(), session, frame, node.get(), clock, reads);
        if (!done) return call.fail(186);
    }
    Ref done = call.call_global(id__read_group, page, session, tree, frame, children, clock, reads);
    return done ? Py_NewRef(Py_None) : call.fail(187);
}

// ---- _read_in_page_world ------------------------------------------------------------

PyObject* read_in_page_world(mf::Call& call) noexcept {
    PyObject* const frame = call.args[0];
    Ref script = call.call_global(id__load_script);
    if (!script) return call.fail(191);
    Ref read = mf::call_method(frame, module[id_evaluate], script.get());
    if (!read) return call.fail(192);
    Ref html = mf::get_index(read.get(), 1);
    if (!html) return call.fail(193);
    const int has_html = mf::is_true(html.get());
    if (has_html < 0) return call.fail(193);
    if (!has_html) {
        Ref content = mf::call_method(frame, module[id_content]);
        if (!content || PyObject_SetItem(read.get(), module[n_1], content.get()) < 0) return call.fail(194);
    }
    return read.release();
}

// ---- _read_page ---------------------------------------------------------------------

PyObject* read_page(mf::Call& call) noexcept {
    PyObject* const page = call.args[0];
    PyObject* const deadline = call.args[1];

    Ref session = call.call_global(id__session, page, page);
    if (!session) return call.fail(199);
    if (session.get() == Py_None) {
        // return None, None, _read_in_page_world(page)
        Ref read = call.call_global(id__read_in_page_world, page);
        if (!read) return call.fail(201);
        PyObject* result = PyTuple_Pack(3, Py_None, Py_None, read.get());
        return result != nullptr ? result : call.fail(201);
    }

    Ref tree = Ref::borrow(Py_None);
    {
        call.line = 204;
        Ref frame_id = mf::get_index(session.get(), 1);
        if (!frame_id) goto failed;
        if (frame_id.get() == Py_None) {
            // the main frame's id, kept with the session
            call.line = 205;
            Ref send = call.global(id__send);
            Ref cdp_session = send ? mf::get_index(session.get(), 0) : Ref();
            Ref answer = cdp_session ? mf::call(send.get(), cdp_session.get(), module[s_Page_getFrameTree], Py_None,
                                                deadline)
                                     : Ref();
            tree = answer ? mf::get_item(answer.get(), module[s_frameTree]) : Ref();
            if (!tree) goto failed;
            call.line = 206;
            Ref node = mf::get_item(tree.get(), module[id_frame]);
            frame_id = node ? mf::get_item(node.get(), module[s_id]) : Ref();
            if (!frame_id || PyObject_SetItem(session.get(), module[n_1], frame_id.get()) < 0) goto failed;
        }
        // return session[0], tree, _read(session[0], session[1], deadline)
        call.line = 207;
        Ref cdp_session = mf::get_index(session.get(), 0);
        if (!cdp_session) goto failed;
        Ref read_function = call.global(id__read);
        if (!read_function) goto failed;
        Ref same_session = mf::get_index(session.get(), 0);
        if (!same_session) goto failed;
        Ref main_frame = mf::get_index(session.get(), 1);
        if (!main_frame) goto failed;
        Ref read = mf::call(read_function.get(), same_session.get(), main_frame.get(), deadline);
        if (!read) goto failed;
        PyObject* result = PyTuple_Pack(3, cdp_session.get(), tree.get(), read.get());
        if (result == nullptr) goto failed;
        return result;
    }

failed:
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return call.fail(call.line);
    {
        // a session that fails in time is not kept: _sessions.pop(page, None); raise
        const int line = call.line;
        mf::HandledException handling;
        Ref now = call.call_global(id_monotonic);
        if (!now) return call.fail(209);
        const int in_time = mf::compare(now.get(), deadline, Py_LT);
        if (in_time < 0) return call.fail(209);
        if (in_time) {
            Ref sessions = call.global(id__sessions);
            Ref dropped = sessions ? mf::call_method(sessions.get(), module[id_pop], page, Py_None) : Ref();
            if (!dropped) return call.fail(210);
        }
        PyErr_SetRaisedException(Py_NewRef(handling.caught()));
        return call.fail(line);
    }
}

// ---- snapshot -----------------------------------------------------------------------

// for frame in wanted: reads[frame] = _reason(frame, error, deadline)
int every_frame_failed(mf::Call& call, PyObject* wanted, PyObject* error, PyObject* deadline, PyObject* reads) noexcept {
    mf::Iteration iteration(wanted);
    if (!iteration.started()) return -1;
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step <= 0) return step;
        Ref why = call.call_global(id__reason, frame, error, deadline);
        if (!why || PyObject_SetItem(reads, frame, why.get()) < 0) return -1;
    }
}

// The frames in the page's world: for frame in wanted, its read or why it has none, but
// for what reads already holds (error pages).
int read_frames_in_page_world(mf::Call& call, PyObject* wanted, PyObject* deadline, PyObject* reads) noexcept {
    mf::Iteration iteration(wanted);
    if (!iteration.started()) return call.line = 228, -1;
    for (PyObject* frame;;) {
        call.line = 228;
        const int step = iteration.next(frame);
        if (step <= 0) return step;
        call.line = 229;
        const int known = PySequence_Contains(reads, frame);
        if (known < 0) return -1;
        if (known) continue;
        call.line = 232;
        Ref read = call.call_global(id__read_in_page_world, frame);
        if (read) {
            if (PyObject_SetItem(reads, frame, read.get()) < 0) return -1;
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        mf::HandledException handling;
        call.line = 234;
        Ref why = call.call_global(id__reason, frame, handling.caught(), deadline);
        if (!why || PyObject_SetItem(reads, frame, why.get()) < 0) return -1;
    }
}

// for frame in _twins(children): _session(page, frame)
int try_twins(mf::Call& call, PyObject* page, PyObject* children) noexcept {
    call.line = 244;
    Ref twins = call.call_global(id__twins, children);
    if (!twins) return -1;
    mf::Iteration iteration(twins.get());
    if (!iteration.started()) return -1;
    for (PyObject* frame;;) {
        call.line = 244;
        const int step = iteration.next(frame);
        if (step <= 0) return step;
        call.line = 245;
        Ref session = call.call_global(id__session, page, frame);
        if (!session) return -1;
    }
}

// {frame: "error page" for frame in wanted if frame.url.startswith("chrome-error:")}
Ref error_pages(PyObject* wanted) noexcept {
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
        if (error_page < 0 || (error_page && PyDict_SetItem(reads.get(), frame, module[s_error_page]) < 0)) return {};
    }
}

// [frame for frame in page_frames[1:] if _wanted(frame.url)]
Ref wanted_frames(mf::Call& call, PyObject* page_frames) noexcept {
    Ref wanted = Ref::steal(PyList_New(0));
    if (!wanted) return {};
    Ref frames = slice_from_one(page_frames);
    if (!frames) return {};
    mf::Iteration iteration(frames.get());
    if (!iteration.started()) return {};
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step == 0) return wanted;
        if (step < 0) return {};
        const int keep = frame_wanted(call, frame);
        if (keep < 0 || (keep && PyList_Append(wanted.get(), frame) < 0)) return {};
    }
}

PyObject* snapshot(mf::Call& call) noexcept {
    PyObject* const page = call.args[0];
    PyObject* const timeout = call.args[1];

    // deadline = monotonic() + timeout
    Ref now = call.call_global(id_monotonic);
    if (!now) return call.fail(215);
    Ref deadline = Ref::steal(PyNumber_Add(now.get(), timeout));
    if (!deadline) return call.fail(215);

    // session, tree, read = _read_page(page, deadline); only missing the deadline is a TimeoutError
    Ref page_read[3];
    {
        Ref answer = call.call_global(id__read_page, page, deadline.get());
        if (!answer || mf::unpack(answer.get(), page_read, 3) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return call.fail(217);
            mf::HandledException handling;
            Ref later = call.call_global(id_monotonic);
            if (!later) return call.fail(219);
            int in_time = mf::compare(later.get(), deadline.get(), Py_LT);
            if (in_time > 0) in_time = named_timeout(call, handling.caught(), Py_NE);
            if (in_time < 0) return call.fail(219);
            if (in_time) {
                PyErr_SetRaisedException(Py_NewRef(handling.caught()));
                return call.fail(217);
            }
            // raise TimeoutError(f"the page was not read within {timeout} seconds") from error
            Ref timeout_error = call.global(id_TimeoutError);
            if (!timeout_error) return call.fail(221);
            Ref message = mf::format_join({module[s_not_read_within], timeout, module[s_seconds]});
            if (!message) return call.fail(221);
            Ref error = mf::call(timeout_error.get(), message.get());
            if (error) mf::raise(error.get(), handling.caught());
            return call.fail(221);
        }
    }
    PyObject* const session = page_read[0].get();
    Ref tree = std::move(page_read[1]);
    PyObject* const read = page_read[2].get();

    // links = []; _links(read, links)
    Ref links = Ref::steal(PyList_New(0));
    if (!links) return call.fail(222);
    Ref linked = call.call_global(id__links, read, links.get());
    if (!linked) return call.fail(223);

    Ref page_frames = mf::get_attr(page, module[id_frames]);
    if (!page_frames) return call.fail(224);
    Ref wanted = wanted_frames(call, page_frames.get());
    if (!wanted) return call.fail(225);
    Ref reads = error_pages(wanted.get());
    if (!reads) return call.fail(226);

    if (session == Py_None) {
        if (read_frames_in_page_world(call, wanted.get(), deadline.get(), reads.get()) < 0) return call.fail(call.line);
    } else {
        const int any = mf::is_true(wanted.get());
        if (any < 0) return call.fail(235);
        if (any) {
            // the page's frame tree, unless _read_page brought it
            if (tree.get() == Py_None) {
                Ref send = call.global(id__send);
                Ref answer = send ? mf::call(send.get(), session, module[s_Page_getFrameTree], Py_None, deadline.get())
                                  : Ref();
                tree = answer ? mf::get_item(answer.get(), module[s_frameTree]) : Ref();
            }
            if (!tree) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) return call.fail(238);
                mf::HandledException handling;
                if (every_frame_failed(call, wanted.get(), handling.caught(), deadline.get(), reads.get()) < 0)
                    return call.fail(241);
            } else {
                // children = _children(page_frames)
                Ref children = call.call_global(id__children, page_frames.get());
                if (!children) return call.fail(243);
                // each frame with a sibling of its URL, which may be in another process, tried
                // for a session of its own: for frame in _twins(children): _session(page, frame)
                if (try_twins(call, page, children.get()) < 0) return call.fail(call.line);
                // clock = [deadline, len(wanted) - len(reads)]: the frames still to read
                Ref length = call.call_global(id_len, wanted.get());
                if (!length) return call.fail(246);
                Ref known = call.call_global(id_len, reads.get());
                if (!known) return call.fail(246);
                Ref left = Ref::steal(PyNumber_Subtract(length.get(), known.get()));
                if (!left) return call.fail(246);
                Ref clock = Ref::steal(PyList_New(2));
                if (!clock) return call.fail(246);
                PyList_SET_ITEM(clock.get(), 0, Py_NewRef(deadline.get()));
                PyList_SET_ITEM(clock.get(), 1, left.release());
                // every frame, in its process
                Ref read_group_function = call.global(id__read_group);
                if (!read_group_function) return call.fail(247);
                Ref main_frame = mf::get_index(page_frames.get(), 0);
                if (!main_frame) return call.fail(247);
                Ref done = mf::call(read_group_function.get(), page, session, tree.get(), main_frame.get(),
                                    children.get(), clock.get(), reads.get());
                if (!done) return call.fail(247);
            }
        }
    }

    // frames = _frame_snapshots(wanted, reads, links)
    Ref frames = call.call_global(id__frame_snapshots, wanted.get(), reads.get(), links.get());
    if (!frames) return call.fail(248);

    // PageSnapshot(page.url, read[1], frames, tuple(links), session is not None)
    Ref type = call.global(id_PageSnapshot);
    if (!type) return call.fail(249);
    Ref url = mf::get_attr(page, module[id_url]);
    if (!url) return call.fail(249);
    Ref html = mf::get_index(read, 1);
    if (!html) return call.fail(249);
    Ref tuple = call.call_global(id_tuple, links.get());
    if (!tuple) return call.fail(249);
    Ref result = mf::call(type.get(), url.get(), html.get(), frames.get(), tuple.get(),
                          session != Py_None ? Py_True : Py_False);
    return result ? result.release() : call.fail(249);
}

// ---- _twins --------------------------------------------------------------------------

PyObject* twins(mf::Call& call) noexcept {
    Ref twins = Ref::steal(PyList_New(0));
    if (!twins) return call.fail(253);
    Ref groups = mf::call_method(call.args[0], module[id_values]);
    if (!groups) return call.fail(254);
    mf::Iteration group_iteration(groups.get());
    if (!group_iteration.started()) return call.fail(254);
    for (PyObject* siblings;;) {
        const int group_step = group_iteration.next(siblings);
        if (group_step == 0) break;
        if (group_step < 0) return call.fail(254);
        // urls = [frame.url for frame in siblings]
        Ref urls = Ref::steal(PyList_New(0));
        if (!urls) return call.fail(255);
        mf::Iteration sibling_iteration(siblings);
        if (!sibling_iteration.started()) return call.fail(255);
        for (PyObject* frame;;) {
            const int step = sibling_iteration.next(frame);
            if (step == 0) break;
            if (step < 0) return call.fail(255);
            Ref url = mf::get_attr(frame, module[id_url]);
            if (!url || PyList_Append(urls.get(), url.get()) < 0) return call.fail(255);
        }
        // for frame, url in zip(siblings, urls)
        Ref pairs = call.call_global(id_zip, siblings, urls.get());
        if (!pairs) return call.fail(256);
        mf::Iteration pair_iteration(pairs.get());
        if (!pair_iteration.started()) return call.fail(256);
        for (PyObject* pair;;) {
            const int step = pair_iteration.next(pair);
            if (step == 0) break;
            if (step < 0) return call.fail(256);
            Ref frame_and_url[2];
            if (mf::unpack(pair, frame_and_url, 2) < 0) return call.fail(256);
            PyObject* const url = frame_and_url[1].get();
            // _wanted(url) and not url.startswith("chrome-error:") and urls.count(url) > 1
            Ref wanted = call.call_global(id__wanted, url);
            int twin = wanted ? mf::is_true(wanted.get()) : -1;
            if (twin > 0) {
                const int error_page = mf::starts_with(url, module[s_chrome_error], module[id_startswith]);
                twin = error_page < 0 ? -1 : !error_page;
            }
            if (twin > 0) {
                Ref count = mf::call_method(urls.get(), module[id_count], url);
                twin = count ? mf::compare(count.get(), module[n_1], Py_GT) : -1;
            }
            if (twin < 0) return call.fail(257);
            if (twin && PyList_Append(twins.get(), frame_and_url[0].get()) < 0) return call.fail(258);
        }
    }
    return twins.release();
}

// ---- _kept_scripts -------------------------------------------------------------------

PyObject* kept_scripts(mf::Call& call) noexcept {
    PyObject* const kept = call.args[0];
    PyObject* const session = call.args[1];

    // scripts = kept.get(session), and a new dict kept there where there is none
    int line = 268;
    Ref scripts = mf::call_method(kept, module[id_get], session);
    if (scripts && scripts.get() == Py_None) {
        line = 270;
        scripts = Ref::steal(PyDict_New());
        if (scripts && PyObject_SetItem(kept, session, scripts.get()) < 0) scripts = Ref();
    }
    if (scripts) return scripts.release();
    // except TypeError: a session that cannot be kept (no weak reference to it)
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return call.fail(line);
    PyErr_Clear();
    scripts = Ref::steal(PyDict_New());
    return scripts ? scripts.release() : call.fail(272);
}

// ---- _keep ---------------------------------------------------------------------------

PyObject* keep(mf::Call& call) noexcept {
    PyObject* const evaluation = call.args[0];
    PyObject* const scripts = call.args[1];

    // if len(scripts) >= 64: scripts.clear()
    Ref size = call.call_global(id_len, scripts);
    const int full = size ? mf::compare(size.get(), module[n_64], Py_GE) : -1;
    if (full < 0) return call.fail(277);
    if (full) {
        Ref cleared = mf::call_method(scripts, module[id_clear]);
        if (!cleared) return call.fail(278);
    }
    // scripts[evaluation["contextId"]] = evaluation["expression"]
    Ref script = mf::get_item(evaluation, module[s_expression]);
    Ref context_id = script ? mf::get_item(evaluation, module[s_contextId]) : Ref();
    if (!context_id || PyObject_SetItem(scripts, context_id.get(), script.get()) < 0) return call.fail(279);
    // evaluation["expression"] = '(globalThis[...] = () => ' + evaluation["expression"] + ")()": run
    // once kept in the world's global, where later calls find it
    script = mf::get_item(evaluation, module[s_expression]);
    Ref opened = script ? Ref::steal(PyNumber_Add(module[s_keep_open], script.get())) : Ref();
    Ref expression = opened ? Ref::steal(PyNumber_Add(opened.get(), module[s_keep_close])) : Ref();
    if (!expression || PyObject_SetItem(evaluation, module[s_expression], expression.get()) < 0) return call.fail(280);
    return Py_NewRef(Py_None);
}

// ---- _evaluate -----------------------------------------------------------------------

// `scripts.get(evaluation["contextId"]) == script`: the world is known to keep the script
int kept_in(PyObject* scripts, PyObject* evaluation, PyObject* script) noexcept {
    Ref get = mf::get_attr(scripts, module[id_get]);
    Ref context_id = get ? mf::get_item(evaluation, module[s_contextId]) : Ref();
    Ref kept = context_id ? mf::call(get.get(), context_id.get()) : Ref();
    Ref same = kept ? Ref::steal(PyObject_RichCompare(kept.get(), script, Py_EQ)) : Ref();
    return same ? mf::is_true(same.get()) : -1;
}

// `"exceptionDetails" in result or "value" in result["result"]`: the world ran a script
int answered(PyObject* result) noexcept {
    const int failed = PySequence_Contains(result, module[s_exceptionDetails]);
    if (failed != 0) return failed;
    Ref value = mf::get_item(result, module[s_result]);
    return value ? PySequence_Contains(value.get(), module[s_value]) : -1;
}

PyObject* evaluate(mf::Call& call) noexcept {
    PyObject* const session = call.args[0];
    PyObject* const evaluation = call.args[1];
    PyObject* const deadline = call.args[2];

    // scripts = _kept_scripts(_kept, session); script = evaluation["expression"]
    Ref kept = call.global(id__kept);
    if (!kept) return call.fail(284);
    Ref scripts = call.call_global(id__kept_scripts, kept.get(), session);
    if (!scripts) return call.fail(284);
    Ref script = mf::get_item(evaluation, module[s_expression]);
    if (!script) return call.fail(285);

    // a world known to keep the script runs it from there
    const int known = kept_in(scripts.get(), evaluation, script.get());
    if (known < 0) return call.fail(286);
    if (known) {
        Ref rerun = call.global(id__RERUN);
        if (!rerun || PyObject_SetItem(evaluation, module[s_expression], rerun.get()) < 0) return call.fail(287);
        Ref result = call.call_global(id__send, session, module[s_Runtime_evaluate], evaluation, deadline);
        if (!result) return call.fail(288);
        const int ran = answered(result.get());
        if (ran < 0) return call.fail(289);
        if (ran) return result.release();
        // the world went with its process, and another has its number: the script again
        if (PyObject_SetItem(evaluation, module[s_expression], script.get()) < 0) return call.fail(291);
    }

    // _keep(evaluation, scripts); return _send(session, "Runtime.evaluate", evaluation, deadline)
    Ref kept_now = call.call_global(id__keep, evaluation, scripts.get());
    if (!kept_now) return call.fail(292);
    Ref result = call.call_global(id__send, session, module[s_Runtime_evaluate], evaluation, deadline);
    return result ? result.release() : call.fail(293);
}

// ---- _forget_detached ------------------------------------------------------------------

// Playwright keeps a detached Frame for its page's life, and so the weak keys of
// `sessions` would keep every frame's session that ever was: once they have doubled
// since the last sweep, those of detached frames (keys of the target's type) go.
PyObject* forget_detached(mf::Call& call) noexcept {
    PyObject* const sessions = call.args[0];
    PyObject* const swept = call.args[1];
    PyObject* const page = call.args[2];
    PyObject* const target = call.args[3];

    // if target is page or len(sessions) < 2 * swept[0] + 16: return
    if (target == page) return Py_NewRef(Py_None);
    {
        Ref size = call.call_global(id_len, sessions);
        Ref last = size ? mf::get_index(swept, 0) : Ref();
        Ref doubled = last ? Ref::steal(PyNumber_Multiply(module[n_2], last.get())) : Ref();
        Ref limit = doubled ? Ref::steal(PyNumber_Add(doubled.get(), module[n_16])) : Ref();
        const int few = limit ? mf::compare(size.get(), limit.get(), Py_LT) : -1;
        if (few < 0) return call.fail(300);
        if (few) return Py_NewRef(Py_None);
    }
    // the keys as they are now, [ref() for ref in sessions.keyrefs()]: keyrefs() copies
    // them at once, where iterating would fail on a key another thread adds
    Ref refs = mf::call_method(sessions, module[id_keyrefs]);
    if (!refs) return call.fail(302);
    Ref frames = Ref::steal(PyList_New(0));
    if (!frames) return call.fail(302);
    {
        mf::Iteration iteration(refs.get());
        if (!iteration.started()) return call.fail(302);
        for (PyObject* ref;;) {
            const int step = iteration.next(ref);
            if (step == 0) break;
            Ref frame = step > 0 ? mf::call(ref) : Ref();
            if (!frame || PyList_Append(frames.get(), frame.get()) < 0) return call.fail(302);
        }
    }
    // for frame in frames: if type(frame) is type(target) and frame.is_detached(): sessions.pop(frame, None)
    mf::Iteration iteration(frames.get());
    if (!iteration.started()) return call.fail(302);
    for (PyObject* frame;;) {
        const int step = iteration.next(frame);
        if (step == 0) break;
        if (step < 0) return call.fail(302);
        Ref frame_type = call.call_global(id_type, frame);
        Ref target_type = frame_type ? call.call_global(id_type, target) : Ref();
        if (!target_type) return call.fail(303);
        if (frame_type.get() != target_type.get()) continue;
        Ref gone = mf::call_method(frame, module[id_is_detached]);
        const int is_gone = gone ? mf::is_true(gone.get()) : -1;
        if (is_gone < 0) return call.fail(303);
        if (!is_gone) continue;
        Ref popped = mf::call_method(sessions, module[id_pop], frame, Py_None);
        if (!popped) return call.fail(304);
    }
    // swept[0] = len(sessions)
    Ref size = call.call_global(id_len, sessions);
    if (!size || PyObject_SetItem(swept, module[n_0], size.get()) < 0) return call.fail(305);
    return Py_NewRef(Py_None);
}

}  // namespace

PyMODINIT_FUNC PyInit_snapshot() { return module.init(); }
