// Traceback entries for failed calls and failed module execution, and the
// cached code records they are made from.
#include "module_frame.hpp"

#include <frameobject.h>

namespace mf {

// An empty code object naming the entry, with `line` as its first line: a
// frame on it reports that line. Cached per (function, line).
PyCodeObject* Module::traceback_code(const FunctionSpec* function, int line) noexcept {
    for (std::size_t i = 0; i < traceback_code_count_; ++i) {
        const TracebackCode& cached = traceback_codes_[i];
        if (cached.function == function && cached.line == line) {
            return reinterpret_cast<PyCodeObject*>(Py_NewRef(cached.code));
        }
    }
    Ref entry_name = function != nullptr
        ? Ref::steal(PyUnicode_FromFormat("%s.%U", spec_->dotted_name, table_[function->name].object))
        : Ref::steal(PyUnicode_FromFormat("init %s", spec_->dotted_name));
    if (!entry_name) return nullptr;
    const char* entry_name_utf8 = PyUnicode_AsUTF8(entry_name.get());
    if (entry_name_utf8 == nullptr) return nullptr;
    PyCodeObject* code = PyCode_NewEmpty(spec_->source_file, entry_name_utf8, line);
    if (code == nullptr) return nullptr;
    // Making the code object may have run other threads' code: look again.
    for (std::size_t i = 0; i < traceback_code_count_; ++i) {
        const TracebackCode& cached = traceback_codes_[i];
        if (cached.function == function && cached.line == line) return code;
    }
    if (traceback_code_count_ < traceback_cache_size) {
        traceback_codes_[traceback_code_count_++] = {function, line, reinterpret_cast<PyCodeObject*>(Py_NewRef(code))};
    }
    return code;
}

void Module::add_traceback(const FunctionSpec* function, int line, PyObject* globals) noexcept {
    // Set the exception aside while the records are made; it reaches the
    // caller unchanged, with one more entry.
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    Ref frame;
    if (PyCodeObject* code = traceback_code(function, line)) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), code, globals, nullptr)));
        Py_DECREF(code);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace mf
