// The function object's layout and the body guard, shared by the function type
// and the coroutines its `async def` functions make.
#pragma once

#include "module_frame.hpp"

namespace mf {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Module* module;
    const FunctionSpec* spec;
    PyObject* globals;      // the module namespace
    PyObject* name;         // also the qualified name: all functions are module-level
    PyObject* module_name;
    PyObject* annotations;  // dict of str
    PyObject* code;
    PyObject* weakrefs;
};

// The coroutine of an `async def` call, holding the bound arguments (borrowed here).
[[nodiscard]] PyObject* new_coroutine(Function* function, PyObject* const* args) noexcept;
// Makes the coroutine types, once: 0, or -1 with an exception set.
[[nodiscard]] int ready_coroutine_types() noexcept;

// Bodies of this library now running, on any thread (all under the interpreter lock).
extern Py_ssize_t active_bodies;

// A chain of bodies that never enters a Python frame must end in RecursionError,
// not a crash: a body entered while another is running takes the recursion guard
// of the interpreter's own C functions. Only such a body can be a re-entry, so the
// outermost one skips the guard's thread-state lookup.
class BodyGuard {
public:
    BodyGuard() noexcept = default;
    BodyGuard(const BodyGuard&) = delete;
    BodyGuard& operator=(const BodyGuard&) = delete;
    ~BodyGuard() {
        if (!entered_) return;
        --active_bodies;
        if (nested_) Py_LeaveRecursiveCall();
    }
    // 0, or -1 with RecursionError set.
    [[nodiscard]] int enter() noexcept {
        nested_ = active_bodies != 0;
        if (nested_ && Py_EnterRecursiveCall(" while calling a Python object") != 0) [[unlikely]]
            return -1;
        ++active_bodies;
        entered_ = true;
        return 0;
    }

private:
    bool nested_ = false;
    bool entered_ = false;
};

}  // namespace mf
