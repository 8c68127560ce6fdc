// The CPython the frame is compiled for: its headers (every frame and module
// source gets Python.h from here), the refusal of free-threaded builds, and every
// use of the interpreter's own structures and private functions, which each new
// version must be checked for (the handling levels of exceptions, the type lookup
// of special methods), with what differs between versions. Everything else the
// frame calls is public API present in 3.12 and 3.13 alike.
#pragma once

#include <pyconfig.h>

// The modules rely on the interpreter lock: their state is process-wide and
// unlocked, and the global cache holds borrowed references that only the lock
// keeps valid between a lookup and its use.
#ifdef Py_GIL_DISABLED
#error "velorak.pipeline needs the interpreter lock: free-threaded CPython (Py_GIL_DISABLED) is not supported"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <opcode.h>

#include <cstdint>

#if PY_VERSION_HEX >= 0x030D0000
#pragma weak PyMonitoring_EnterScope
#endif

namespace mf::python {

// The version of these headers, which is the version the library is built for.
inline constexpr int compiled_major = PY_MAJOR_VERSION;
inline constexpr int compiled_minor = PY_MINOR_VERSION;

// The running interpreter's major and minor numbers (the top 16 bits of Py_Version).
[[nodiscard]] inline int running_major() noexcept { return static_cast<int>((Py_Version >> 24) & 0xFF); }
[[nodiscard]] inline int running_minor() noexcept { return static_cast<int>((Py_Version >> 16) & 0xFF); }

// Where the exception being handled at the innermost handling level is kept: the
// running generator's or coroutine's own level, else the thread's. The
// interpreter's `except` swaps exactly this slot. No public function reaches it
// alone: PyErr_GetHandledException reports the innermost level that has an
// exception, which may be an outer one. 3.12 and 3.13 keep it in
// PyThreadState.exc_info->exc_value.
[[nodiscard]] inline PyObject** handled_exception_slot() noexcept {
    return &PyThreadState_Get()->exc_info->exc_value;
}

// A handling level of the thread's own: a coroutine has one, and its body runs with
// it pushed onto the thread's stack of levels, as the interpreter runs its own
// coroutines (so that an exception raised there takes what the coroutine handles as
// its context, and sys.exc_info() sees it). No public API pushes a level; 3.12 and
// 3.13 link them through _PyErr_StackItem.previous_item from PyThreadState.exc_info.
using HandlingLevel = _PyErr_StackItem;

inline void push_handling_level(PyThreadState* thread, HandlingLevel& level) noexcept {
    level.previous_item = thread->exc_info;
    thread->exc_info = &level;
}

inline void pop_handling_level(PyThreadState* thread, HandlingLevel& level) noexcept {
    thread->exc_info = level.previous_item;
    level.previous_item = nullptr;
}

// sys.get_coroutine_origin_tracking_depth() of the thread: no function reads it
// from C. 3.12 and 3.13 keep it in PyThreadState.coroutine_origin_tracking_depth.
[[nodiscard]] inline int origin_tracking_depth(PyThreadState* thread) noexcept {
    return thread->coroutine_origin_tracking_depth;
}

// Whether a StopIteration raised now can be seen by anything but the eval loop
// that takes it apart: a trace function (sys.settrace: bdb and pdb) or a
// sys.monitoring tool listening for RAISE events. 3.12 and 3.13 keep the trace
// function in PyThreadState.c_tracefunc; 3.13 tells the tools through its
// monitoring API, 3.12 through no API at all.
[[nodiscard]] inline bool stop_iteration_watched(PyThreadState* thread) noexcept {
    if (thread->c_tracefunc != nullptr) return true;
#if PY_VERSION_HEX >= 0x030D0000
    // Bound weakly: a library forced into another version (which warns at import)
    // must still load, and then always raises the exact type.
    if (&PyMonitoring_EnterScope == nullptr) return true;
    static PyMonitoringState raise_state;
    static std::uint64_t version = 0;
    static constexpr std::uint8_t raise_event[] = {PY_MONITORING_EVENT_RAISE};
    if (PyMonitoring_EnterScope(&raise_state, &version, raise_event, 1) < 0) {
        PyErr_Clear();
        return true;
    }
    return raise_state.active != 0;
#else
    return false;
#endif
}

// A native coroutine that has not started cannot be suspended in an await: the
// await protocol skips asking it (cr_await) then. Both versions keep the state in
// PyCoroObject.cr_frame_state; its "created" value is -2 in 3.12, -3 in 3.13.
[[nodiscard]] inline bool coroutine_not_started(PyObject* coroutine) noexcept {
    constexpr int created = PY_VERSION_HEX >= 0x030D0000 ? -3 : -2;
    return reinterpret_cast<PyCoroObject*>(coroutine)->cr_frame_state == created;
}

// Whether `frame` is running a `yield from`'s GET_YIELD_FROM_ITER, whose opcode
// (opcode.h: 69 in 3.12, 21 in 3.13) differs between versions.
[[nodiscard]] inline bool at_yield_from(PyFrameObject* frame) noexcept {
    const int offset = PyFrame_GetLasti(frame);
    if (offset < 0) return false;
    PyCodeObject* code = PyFrame_GetCode(frame);
    PyObject* instructions = PyCode_GetCode(code);
    Py_DECREF(code);
    if (instructions == nullptr) return false;
    const bool at = offset < PyBytes_GET_SIZE(instructions) &&
                    static_cast<unsigned char>(PyBytes_AS_STRING(instructions)[offset]) == GET_YIELD_FROM_ITER;
    Py_DECREF(instructions);
    return at;
}

// `type.<name>` found on the type and its bases alone (borrowed, or null without an
// exception), as the interpreter finds special methods such as __aenter__: no
// public function skips the metatype's attributes.
[[nodiscard]] inline PyObject* type_attribute(PyTypeObject* type, PyObject* name) noexcept {
    return _PyType_Lookup(type, name);
}

// A coroutine's close() hands back what its body returns when GeneratorExit makes
// it return, from 3.13 on; 3.12's gives None.
inline constexpr bool close_returns_value = PY_VERSION_HEX >= 0x030D0000;

}  // namespace mf::python
