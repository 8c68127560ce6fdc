// Owned references: the one RAII handle the frame and the module sources use.
#pragma once

#include "python_version.hpp"

namespace mf {

// Owns one strong reference (or none). Borrowed references stay plain
// `PyObject*` and are named as borrowed where they are taken.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes over a new reference, as returned by most API calls (may be null).
    [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Takes a new reference to a borrowed object (may be null).
    [[nodiscard]] static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller, e.g. as a function's result.
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset() noexcept {
        PyObject* old = object_;
        object_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace mf
