// Python-level operations for function bodies: the interpreter's generic
// behaviour, with exact-type fast paths where no override can be involved.
#pragma once

#include "python_version.hpp"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "ref.hpp"

namespace mf {

// `bool(o)`: 1, 0, or -1 with an exception set.
[[nodiscard]] inline int is_true(PyObject* o) noexcept {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) != 0;
    return PyObject_IsTrue(o);
}

[[nodiscard]] inline Ref get_attr(PyObject* o, PyObject* name) noexcept {
    return Ref::steal(PyObject_GetAttr(o, name));
}

// `callable(*args)` through the vector-call protocol; args are borrowed.
template <class... Args>
[[nodiscard]] inline Ref call(PyObject* callable, Args... args) noexcept {
    PyObject* stack[] = {nullptr, args...};  // slot 0 is scratch for the callee
    return Ref::steal(PyObject_Vectorcall(
        callable, stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `self.<name>(*args)`, without a bound-method object.
template <class... Args>
[[nodiscard]] inline Ref call_method(PyObject* self, PyObject* name, Args... args) noexcept {
    PyObject* stack[] = {nullptr, self, args...};
    return Ref::steal(PyObject_VectorcallMethod(
        name, stack + 1, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `self.<name>(**dict(zip(kwnames, values)))`: keyword arguments only.
template <class... Values>
[[nodiscard]] inline Ref call_method_with_keywords(PyObject* self, PyObject* name, PyObject* kwnames,
                                                   Values... values) noexcept {
    PyObject* stack[] = {nullptr, self, values...};
    return Ref::steal(PyObject_VectorcallMethod(name, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames));
}

// `callable(*positional, **dict(zip(kwnames, keyword values)))`: the last
// len(kwnames) of `args` are the keyword values.
template <class... Args>
[[nodiscard]] inline Ref call_with_keywords(PyObject* callable, PyObject* kwnames, Args... args) noexcept {
    PyObject* stack[] = {nullptr, args...};
    const auto positional = static_cast<std::size_t>(sizeof...(Args) - PyTuple_GET_SIZE(kwnames));
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// `self.<name>(...)` with keyword arguments, as call_with_keywords.
template <class... Args>
[[nodiscard]] inline Ref call_method_with(PyObject* self, PyObject* name, PyObject* kwnames, Args... args) noexcept {
    PyObject* stack[] = {nullptr, self, args...};
    const auto positional = static_cast<std::size_t>(1 + sizeof...(Args) - PyTuple_GET_SIZE(kwnames));
    return Ref::steal(PyObject_VectorcallMethod(name, stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// `o[key]`
[[nodiscard]] inline Ref get_item(PyObject* o, PyObject* key) noexcept { return Ref::steal(PyObject_GetItem(o, key)); }

// `o[i]` for a small int index.
[[nodiscard]] Ref get_index(PyObject* o, Py_ssize_t i) noexcept;

// `a, b, ... = iterable` into `targets` (count of them), with the interpreter's
// messages: 0, or -1 with an exception set (the targets then hold nothing).
[[nodiscard]] int unpack(PyObject* iterable, Ref* targets, Py_ssize_t count) noexcept;

// `type(o) is t` where `type` is the global found for it (the builtin, unless rebound).
[[nodiscard]] int type_is(PyObject* type_global, PyObject* o, PyObject* t) noexcept;

// `raise exc` (or `raise exc from cause`), as the interpreter raises: a class is
// called for its instance. Sets the exception; the body then fails.
void raise(PyObject* exc, PyObject* cause = nullptr) noexcept;

// `o.strip()`, computed in place for an exact str.
[[nodiscard]] Ref strip_general(PyObject* o, PyObject* strip_name) noexcept;
[[nodiscard]] inline Ref strip(PyObject* o, PyObject* strip_name) noexcept {
    // The usual link: printable ASCII at both ends, nothing to strip.
    if (PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(o);
        const auto* text = static_cast<const unsigned char*>(PyUnicode_DATA(o));
        if (length > 0 && text[0] > ' ' && text[length - 1] > ' ') return Ref::borrow(o);
    }
    return strip_general(o, strip_name);
}

// `item in container`: 1, 0 or -1.
[[nodiscard]] int contains(PyObject* container, PyObject* item) noexcept;

// `bool(o.startswith(prefix))`: 1, 0 or -1, for any number of prefixes
// tried on one object.
[[nodiscard]] int starts_with_general(PyObject* o, PyObject* prefix, PyObject* startswith_name) noexcept;

class StartsWith {
public:
    StartsWith(PyObject* o, PyObject* startswith_name) noexcept
        : o_(o), startswith_name_(startswith_name), exact_(PyUnicode_CheckExact(o)) {
        if (exact_) {
            length_ = PyUnicode_GET_LENGTH(o);
            kind_ = PyUnicode_KIND(o);
            data_ = static_cast<const unsigned char*>(PyUnicode_DATA(o));
        }
    }

    [[nodiscard]] int operator()(PyObject* prefix) const noexcept {
        // Two exact str of one width compare as bytes; a prefix wider than
        // the text holds a character the text cannot hold.
        if (exact_ && PyUnicode_CheckExact(prefix)) {
            const Py_ssize_t length = PyUnicode_GET_LENGTH(prefix);
            if (length > length_) return 0;
            if (length == 0) return 1;
            const int kind = PyUnicode_KIND(prefix);
            if (kind == kind_) {
                const auto* start = static_cast<const unsigned char*>(PyUnicode_DATA(prefix));
                // Most candidates differ in their first byte: no call for those.
                return data_[0] == start[0] &&
                       std::memcmp(data_, start, static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
            }
            if (kind > kind_) return 0;
        }
        return starts_with_general(o_, prefix, startswith_name_);
    }

private:
    PyObject* o_;
    PyObject* startswith_name_;
    bool exact_;
    int kind_ = 0;
    Py_ssize_t length_ = 0;
    const unsigned char* data_ = nullptr;
};

[[nodiscard]] inline int starts_with(PyObject* o, PyObject* prefix, PyObject* startswith_name) noexcept {
    return StartsWith(o, startswith_name)(prefix);
}

// `bool(left <op> right)` for a rich comparison op (Py_LT, ...): 1, 0 or -1.
[[nodiscard]] inline int compare(PyObject* left, PyObject* right, int op) noexcept {
    Ref result = Ref::steal(PyObject_RichCompare(left, right, op));
    return result ? is_true(result.get()) : -1;
}

// `bool(left == right)`, the operator itself: no identity shortcut.
[[nodiscard]] int equals(PyObject* left, PyObject* right) noexcept;

// f"{a}{b}...": each value formatted with an empty spec, then concatenated.
[[nodiscard]] Ref format_join(std::initializer_list<PyObject*> values) noexcept;

// `except Exception:` — clears the pending exception when it is an Exception
// and returns true; otherwise leaves it pending and returns false.
[[nodiscard]] inline bool clear_if_exception() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// `for item in iterable`, walking an exact list or tuple by index (its length
// read again before each step) and anything else through its iterator. A list
// or iterator step first runs pending signal handlers; their exception fails it.
class Iteration {
public:
    explicit Iteration(PyObject* iterable) noexcept {
        if (PyTuple_CheckExact(iterable)) {
            source_ = Ref::borrow(iterable);
            tuple_ = iterable;
        } else {
            start(iterable);
        }
    }
    // False when the iterator could not be obtained (exception set).
    [[nodiscard]] bool started() const noexcept { return static_cast<bool>(source_); }
    // 1 with `item` set (borrowed: held until the next step), 0 at the end
    // (StopIteration cleared), -1 on error.
    [[nodiscard]] int next(PyObject*& item) noexcept {
        if (tuple_ != nullptr) {
            // The tuple is held, and so are its items.
            if (index_ >= PyTuple_GET_SIZE(tuple_)) return 0;
            item = PyTuple_GET_ITEM(tuple_, index_++);
            return 1;
        }
        return next_general(item);
    }

private:
    void start(PyObject* iterable) noexcept;
    int next_general(PyObject*& item) noexcept;

    PyObject* tuple_ = nullptr;  // borrowed from source_ when it is an exact tuple
    Ref source_;   // the sequence, or the iterator
    Ref current_;  // the item handed out last, unless the sequence holds it
    bool by_index_ = false;
    Py_ssize_t index_ = 0;
};

// The body of an `except` clause: while it lives, the caught exception is the
// one being handled (sys.exc_info()); afterwards the previous state returns.
class HandledException {
public:
    HandledException() noexcept;  // takes the pending exception
    ~HandledException();
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

    // The exception being handled (borrowed: held while this lives).
    [[nodiscard]] PyObject* caught() const noexcept { return caught_.get(); }

private:
    Ref caught_;
    Ref previous_;  // this level's handled exception before, if any
    PyObject** level_;  // this level's slot (python::handled_exception_slot)
};

}  // namespace mf
