// Generic operations for function bodies, with exact-type fast paths.
#include "operations.hpp"

#include <cstring>

namespace mf {

namespace {

// str.strip() of an exact str: the same white space test, and the same
// object back when there is nothing to remove.
Ref strip_exact_str(PyObject* s) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    if (length == 0 || (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0)) &&
                        !Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, length - 1)))) {
        return Ref::borrow(s);
    }
    Py_ssize_t start = 0;
    while (start < length && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    Py_ssize_t end = length;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    return Ref::steal(PyUnicode_Substring(s, start, end));
}

// Offset of `needle` in `haystack` (one-byte text), or -1; short needles are
// the common case, so a first-byte scan beats a general search.
Py_ssize_t find_bytes(const char* haystack, Py_ssize_t haystack_length, const char* needle,
                      Py_ssize_t needle_length) noexcept {
    if (needle_length == 0) return 0;
    if (needle_length > haystack_length) return -1;
    const char* const last = haystack + haystack_length - needle_length;
    for (const char* at = haystack; at <= last; ++at) {
        at = static_cast<const char*>(std::memchr(at, needle[0], static_cast<std::size_t>(last - at + 1)));
        if (at == nullptr) return -1;
        Py_ssize_t i = 1;
        while (i < needle_length && at[i] == needle[i]) ++i;
        if (i == needle_length) return at - haystack;
    }
    return -1;
}

}  // namespace

Ref strip_general(PyObject* o, PyObject* strip_name) noexcept {
    if (PyUnicode_CheckExact(o)) return strip_exact_str(o);
    return call_method(o, strip_name);
}

int contains(PyObject* container, PyObject* item) noexcept {
    // One-byte exact str: a plain byte search gives str's answer.
    if (PyUnicode_CheckExact(container) && PyUnicode_CheckExact(item) &&
        PyUnicode_KIND(container) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(item) == PyUnicode_1BYTE_KIND) {
        return find_bytes(static_cast<const char*>(PyUnicode_DATA(container)), PyUnicode_GET_LENGTH(container),
                          static_cast<const char*>(PyUnicode_DATA(item)), PyUnicode_GET_LENGTH(item)) >= 0;
    }
    return PySequence_Contains(container, item);
}

int starts_with_general(PyObject* o, PyObject* prefix, PyObject* startswith_name) noexcept {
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
    const int kind = PyUnicode_KIND(result.get());
    auto* out = static_cast<char*>(PyUnicode_DATA(result.get()));
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* part = parts[i].get();
        const Py_ssize_t part_length = PyUnicode_GET_LENGTH(part);
        if (PyUnicode_KIND(part) == kind) {
            std::memcpy(out + at * kind, PyUnicode_DATA(part), static_cast<std::size_t>(part_length * kind));
        } else if (PyUnicode_CopyCharacters(result.get(), at, part, 0, part_length) < 0) {
            return {};
        }
        at += part_length;
    }
    return result;
}

Ref get_index(PyObject* o, Py_ssize_t i) noexcept {
    // An exact list or tuple answers as o[i] would, short of a negative index.
    if (PyList_CheckExact(o) && i < PyList_GET_SIZE(o)) return Ref::borrow(PyList_GET_ITEM(o, i));
    if (PyTuple_CheckExact(o) && i < PyTuple_GET_SIZE(o)) return Ref::borrow(PyTuple_GET_ITEM(o, i));
    Ref index = Ref::steal(PyLong_FromSsize_t(i));
    return index ? Ref::steal(PyObject_GetItem(o, index.get())) : Ref();
}

namespace {

[[gnu::cold, gnu::noinline]] int unpack_failed(Ref* targets, Py_ssize_t count) noexcept {
    for (Py_ssize_t i = 0; i < count; ++i) targets[i].reset();
    return -1;
}

}  // namespace

int unpack(PyObject* iterable, Ref* targets, Py_ssize_t count) noexcept {
    // An exact list or tuple of the right length: its items, as its iterator gives them.
    if ((PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) && Py_SIZE(iterable) == count) {
        PyObject** items = PyList_CheckExact(iterable) ? reinterpret_cast<PyListObject*>(iterable)->ob_item
                                                        : reinterpret_cast<PyTupleObject*>(iterable)->ob_item;
        for (Py_ssize_t i = 0; i < count; ++i) targets[i] = Ref::borrow(items[i]);
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(iterable)->tp_iter == nullptr &&
            !PySequence_Check(iterable)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(iterable)->tp_name);
        }
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        targets[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!targets[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", count, i);
            }
            return unpack_failed(targets, count);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
        return unpack_failed(targets, count);
    }
    return PyErr_Occurred() ? unpack_failed(targets, count) : 0;
}

int type_is(PyObject* type_global, PyObject* o, PyObject* t) noexcept {
    if (type_global == reinterpret_cast<PyObject*>(&PyType_Type)) return Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(t);
    Ref type = call(type_global, o);
    return type ? type.get() == t : -1;
}

namespace {

// The instance a raised class or instance stands for, or null with TypeError set.
Ref exception_instance(PyObject* exc, const char* not_an_exception) noexcept {
    if (PyExceptionClass_Check(exc)) {
        Ref instance = Ref::steal(PyObject_CallNoArgs(exc));
        if (!instance) return {};
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                         exc, Py_TYPE(instance.get()));
            return {};
        }
        return instance;
    }
    if (PyExceptionInstance_Check(exc)) return Ref::borrow(exc);
    PyErr_SetString(PyExc_TypeError, not_an_exception);
    return {};
}

}  // namespace

void raise(PyObject* exc, PyObject* cause) noexcept {
    Ref instance = exception_instance(exc, "exceptions must derive from BaseException");
    if (!instance) return;
    if (cause != nullptr) {
        Ref fixed_cause;
        if (cause != Py_None) {
            fixed_cause = exception_instance(cause, "exception causes must derive from BaseException");
            if (!fixed_cause) return;
        }
        PyException_SetCause(instance.get(), fixed_cause.release());
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
}

void Iteration::start(PyObject* iterable) noexcept {
    if (PyList_CheckExact(iterable)) {
        source_ = Ref::borrow(iterable);
        by_index_ = true;
    } else {
        source_ = Ref::steal(PyObject_GetIter(iterable));
    }
}

// A list that grows as it is walked, or an endless iterator, may never run a
// Python frame, so signals are checked here, as the interpreter's own loop would.
// A tuple's walk is bounded by its length and skips this.
int Iteration::next_general(PyObject*& item) noexcept {
    if (PyErr_CheckSignals() < 0) [[unlikely]]
        return -1;
    PyObject* source = source_.get();
    if (by_index_) {
        // A list may lose the item while it is in use: hold it.
        if (index_ >= PyList_GET_SIZE(source)) return 0;
        current_ = Ref::borrow(PyList_GET_ITEM(source, index_++));
    } else {
        current_ = Ref::steal(PyIter_Next(source));
        if (!current_) return PyErr_Occurred() ? -1 : 0;
    }
    item = current_.get();
    return 1;
}

// As the interpreter's own `except` does, this swaps the exception of the
// current handling level only: the public getter would report an outer
// level's exception, and restoring that would plant it in this level.
HandledException::HandledException() noexcept
    : caught_(Ref::steal(PyErr_GetRaisedException())), level_(python::handled_exception_slot()) {
    previous_ = Ref::steal(*level_);
    *level_ = Py_XNewRef(caught_.get());
}

HandledException::~HandledException() {
    PyObject* handled = *level_;
    *level_ = previous_.release();
    Py_XDECREF(handled);
}

}  // namespace mf
