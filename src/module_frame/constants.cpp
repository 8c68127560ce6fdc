// The constant table: literals, interned identifiers with their hashes, numbers, tuples.
#include "module_frame.hpp"

namespace mf {

namespace {

PyObject* make_constant(const ConstantSpec& spec, const Constant* earlier) noexcept {
    switch (spec.kind) {
        case ConstantKind::literal:
            return PyUnicode_DecodeUTF8(spec.text.data(), static_cast<Py_ssize_t>(spec.text.size()),
                                        nullptr);
        case ConstantKind::identifier: {
            PyObject* name = PyUnicode_DecodeUTF8(
                spec.text.data(), static_cast<Py_ssize_t>(spec.text.size()), nullptr);
            if (name != nullptr) PyUnicode_InternInPlace(&name);
            return name;
        }
        case ConstantKind::integer:
            return PyLong_FromLongLong(spec.number);
        case ConstantKind::real:
            return PyFloat_FromDouble(spec.real);
        case ConstantKind::tuple: {
            PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(spec.items.size()));
            if (tuple == nullptr) return nullptr;
            for (std::size_t i = 0; i < spec.items.size(); ++i) {
                PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i),
                                 Py_NewRef(earlier[spec.items[i]].object));
            }
            return tuple;
        }
    }
    PyErr_SetString(PyExc_SystemError, "unknown constant kind");
    return nullptr;
}

}  // namespace

// Built on the first execution and kept: a retry after a failed execution
// finds the same values, and functions of a failed execution stay usable.
int Module::build_constants() noexcept {
    if (table_ != nullptr) return 0;
    const std::span<const ConstantSpec> specs = spec_->constants;
    auto* table = static_cast<Constant*>(PyMem_Calloc(specs.size(), sizeof(Constant)));
    if (table == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
        PyObject* object = make_constant(specs[i], table);
        if (object == nullptr) goto failed;
        table[i].object = object;
        if (PyUnicode_Check(object)) {
            table[i].hash = PyObject_Hash(object);
            if (table[i].hash == -1) goto failed;
        }
    }
    global_cache_ = static_cast<GlobalSlot*>(PyMem_Calloc(specs.size(), sizeof(GlobalSlot)));
    if (global_cache_ == nullptr) {
        PyErr_NoMemory();
        goto failed;
    }
    table_ = table;
    return 0;

failed:
    for (std::size_t i = 0; i < specs.size(); ++i) Py_XDECREF(table[i].object);
    PyMem_Free(table);
    return -1;
}

}  // namespace mf
