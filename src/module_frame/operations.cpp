// Generic operations for function bodies, with exact-type fast paths.
#include "operations.hpp"

namespace mf {

namespace {

// str.strip() of an exact str: the same white space test, and the same
// object back when there is nothing to remove.
Ref strip_exact_str(PyObject* s) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t start = 0;
    while (start < length && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    Py_ssize_t end = length;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    return Ref::steal(PyUnicode_Substring(s, start, end));
}

}  // namespace

Ref strip(PyObject* o, PyObject* strip_name) noexcept {
    if (PyUnicode_CheckExact(o)) return strip_exact_str(o);
    return call_method(o, strip_name);
}

int contains(PyObject* container, PyObject* item) noexcept {
    return PySequence_Contains(container, item);
}

int starts_with(PyObject* o, PyObject* prefix, PyObject* startswith_name) noexcept {
    // str.startswith itself accepts any str instance as its argument.
    if (PyUnicode_CheckExact(o) && PyUnicode_Check(prefix)) {
        return static_cast<int>(PyUnicode_Tailmatch(o, prefix, 0, PY_SSIZE_T_MAX, -1));
    }
    Ref result = call_method(o, startswith_name, prefix);
    if (!result) return -1;
    return is_true(result.get());
}

int equals(PyObject* left, PyObject* right) noexcept {
    // For two exact str the identity shortcut cannot change the outcome.
    if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) {
        return PyObject_RichCompareBool(left, right, Py_EQ);
    }
    Ref result = Ref::steal(PyObject_RichCompare(left, right, Py_EQ));
    if (!result) return -1;
    return is_true(result.get());
}

Ref format_join(std::initializer_list<PyObject*> values) noexcept {
    constexpr std::size_t max_values = 8;
    if (values.size() > max_values) {
        PyErr_SetString(PyExc_SystemError, "format_join: too many values");
        return {};
    }
    Ref parts[max_values];
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    std::size_t count = 0;
    for (PyObject* value : values) {
        Ref& part = parts[count++];
        if (PyUnicode_CheckExact(value)) {
            part = Ref::borrow(value);
        } else {
            Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
            if (!empty) return {};
            part = Ref::steal(PyObject_Format(value, empty.get()));
            if (!part) return {};
        }
        const Py_ssize_t part_length = PyUnicode_GET_LENGTH(part.get());
        if (part_length > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return {};
        }
        length += part_length;
        const Py_UCS4 part_max = PyUnicode_MAX_CHAR_VALUE(part.get());
        if (part_max > max_char) max_char = part_max;
    }
    Ref result = Ref::steal(PyUnicode_New(length, max_char));
    if (!result) return {};
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Py_ssize_t part_length = PyUnicode_GET_LENGTH(parts[i].get());
        if (PyUnicode_CopyCharacters(result.get(), at, parts[i].get(), 0, part_length) < 0) return {};
        at += part_length;
    }
    return result;
}

Iteration::Iteration(PyObject* iterable) noexcept {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        source_ = Ref::borrow(iterable);
        by_index_ = true;
    } else {
        source_ = Ref::steal(PyObject_GetIter(iterable));
    }
}

int Iteration::next(Ref& item) noexcept {
    PyObject* source = source_.get();
    if (by_index_) {
        if (PyList_CheckExact(source)) {
            if (index_ >= PyList_GET_SIZE(source)) return 0;
            item = Ref::borrow(PyList_GET_ITEM(source, index_++));
        } else {
            if (index_ >= PyTuple_GET_SIZE(source)) return 0;
            item = Ref::borrow(PyTuple_GET_ITEM(source, index_++));
        }
        return 1;
    }
    item = Ref::steal(PyIter_Next(source));
    if (item) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

HandledException::HandledException() noexcept
    : caught_(Ref::steal(PyErr_GetRaisedException())),
      previous_(Ref::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(caught_.get());
}

HandledException::~HandledException() { PyErr_SetHandledException(previous_.get()); }

}  // namespace mf
