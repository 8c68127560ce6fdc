// The function object's layout, shared by the function type and the coroutines
// its `async def` functions make.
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

}  // namespace mf
