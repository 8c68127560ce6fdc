// bench_async's bare C coroutines: evaluate_dom_html and _settle with nothing of the
// frame (no argument binding, traceback entries, exception state, GC, never-awaited
// warning or debugger support), each await a direct call of the page's member and a
// PyIter_Send. What they cost above the page's own awaitables is the least that any
// extension module pays through the public C API when the members are Python
// coroutines. A measuring aid, built by bench_async.py; not part of the package.
#include "ref.hpp"

namespace {

using mf::Ref;

struct Names {
    PyObject* evaluate;
    PyObject* content;
    PyObject* wait_for_load_state;
    PyObject* timeout_keyword;  // ("timeout",)
    PyObject* timeout;          // 5000
    PyObject* load_script;      // pagesift._load_script
} names;

enum class Step : int { start, evaluating, reading_content, waiting, done };

struct Bare {
    PyObject_HEAD
    PyObject* argument;  // the page or the frame
    PyObject* awaiting;  // the member's awaitable being driven
    Step step;
};

PyTypeObject* bare_type = nullptr;

// The await ends with `value` (a new reference): None with no exception, as the
// interpreter's SEND takes an exhausted iterator; else StopIteration(value).
PyObject* finish(Bare& co, PyObject* value) noexcept {
    co.step = Step::done;
    if (value != Py_None) PyErr_SetObject(PyExc_StopIteration, value);
    Py_DECREF(value);
    return nullptr;
}

// The member to await at `co.step`, or null with an exception set.
Ref call_member(Bare& co) noexcept {
    switch (co.step) {
        case Step::waiting: {
            PyObject* args[] = {co.argument, names.timeout};
            return Ref::steal(PyObject_VectorcallMethod(names.wait_for_load_state, args,
                                                        1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.timeout_keyword));
        }
        case Step::evaluating: {
            Ref script = Ref::steal(PyObject_CallNoArgs(names.load_script));
            if (!script) return {};
            PyObject* args[] = {co.argument, script.get()};
            return Ref::steal(
                PyObject_VectorcallMethod(names.evaluate, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        default: {
            PyObject* args[] = {co.argument};
            return Ref::steal(
                PyObject_VectorcallMethod(names.content, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
    }
}

PyObject* next(PyObject* self) noexcept {
    Bare& co = *reinterpret_cast<Bare*>(self);
    if (co.step == Step::done) return nullptr;
    if (co.step == Step::start) co.step = Step::evaluating;
    for (;;) {
        if (co.awaiting == nullptr) {
            co.awaiting = call_member(co).release();
            if (co.awaiting == nullptr) return nullptr;
        }
        PyObject* result = nullptr;
        const PySendResult sent = PyIter_Send(co.awaiting, Py_None, &result);
        if (sent == PYGEN_NEXT) return result;
        Py_CLEAR(co.awaiting);
        if (sent == PYGEN_ERROR) return nullptr;
        if (co.step != Step::evaluating) return finish(co, result);
        const int has_html = PyObject_IsTrue(result);
        if (has_html != 0) {
            if (has_html < 0) {
                Py_DECREF(result);
                return nullptr;
            }
            return finish(co, result);
        }
        Py_DECREF(result);
        co.step = Step::reading_content;
    }
}

void dealloc(PyObject* self) noexcept {
    Bare& co = *reinterpret_cast<Bare*>(self);
    Py_XDECREF(co.argument);
    Py_XDECREF(co.awaiting);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* await(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* make(PyObject* argument, Step first) noexcept {
    auto* co = PyObject_New(Bare, bare_type);
    if (co == nullptr) return nullptr;
    co->argument = Py_NewRef(argument);
    co->awaiting = nullptr;
    co->step = first;
    return reinterpret_cast<PyObject*>(co);
}

PyObject* evaluate_dom_html(PyObject*, PyObject* page) noexcept { return make(page, Step::start); }
PyObject* settle(PyObject*, PyObject* frame) noexcept { return make(frame, Step::waiting); }

PyType_Slot bare_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {Py_am_await, reinterpret_cast<void*>(await)},
    {0, nullptr},
};

PyType_Spec bare_spec = {
    .name = "bare_coroutines.coroutine",
    .basicsize = sizeof(Bare),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = bare_slots,
};

PyMethodDef methods[] = {
    {"evaluate_dom_html", evaluate_dom_html, METH_O, nullptr},
    {"_settle", settle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "bare_coroutines",
    .m_size = -1,
    .m_methods = methods,
};

PyObject* intern(const char* text) noexcept { return PyUnicode_InternFromString(text); }

}  // namespace

PyMODINIT_FUNC PyInit_bare_coroutines() {
    bare_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&bare_spec));
    if (bare_type == nullptr) return nullptr;
    names.evaluate = intern("evaluate");
    names.content = intern("content");
    names.wait_for_load_state = intern("wait_for_load_state");
    names.timeout_keyword = Py_BuildValue("(s)", "timeout");
    names.timeout = PyLong_FromLong(5000);
    Ref pagesift = Ref::steal(PyImport_ImportModule("velorak.pipeline.pagesift"));
    names.load_script = pagesift ? PyObject_GetAttrString(pagesift.get(), "_load_script") : nullptr;
    if (!names.evaluate || !names.content || !names.wait_for_load_state || !names.timeout_keyword ||
        !names.timeout || !names.load_script)
        return nullptr;
    return PyModule_Create(&module_def);
}
