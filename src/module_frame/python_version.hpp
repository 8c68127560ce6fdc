// The CPython the frame is compiled for: its headers (every frame and module
// source gets Python.h from here), the refusal of free-threaded builds, and the
// one use of the interpreter's own structures that each new version must be
// checked for. Everything else the frame calls is public API present in 3.12
// and 3.13 alike.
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

}  // namespace mf::python
