// The recursion guard of nested bodies: the interpreter's count of C calls, and
// the C stack this thread has left.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "module_frame.hpp"

namespace mf {

namespace detail {
Py_ssize_t running_bodies = 0;
}  // namespace detail

namespace {

// What a nested body must find left of its thread's stack: a body up to its next
// guarded call (350 to 550 bytes in the chains through urljoin, urlparse and a
// frame's content), and what runs at the bottom of a chain once RecursionError is
// raised: traceback entries, and the handler of a body that catches it, such as a
// logging call. Those chains need under 4 KiB of it.
constexpr std::size_t stack_reserve = 32 * 1024;

// A nested body is measured against the stack only once this many bodies are
// running: fewer levels cannot use up the reserve, and the usual nested call, made
// while another thread's body is running, skips the thread-local lookup.
constexpr Py_ssize_t unmeasured_depth = 8;

// This thread's stack, looked up on its first nested body. Stacks grow down on
// every platform these libraries are built for.
struct StackBounds {
    bool looked_up = false;
    std::uintptr_t lowest = 0;  // above the guard pages
    std::uintptr_t highest = 0;
};

thread_local StackBounds this_thread_stack;

void look_up(StackBounds& bounds) noexcept {
    bounds.looked_up = true;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* lowest = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack(&attributes, &lowest, &size) == 0 &&
        pthread_attr_getguardsize(&attributes, &guard) == 0 && size > guard) {
        bounds.lowest = reinterpret_cast<std::uintptr_t>(lowest) + guard;
        bounds.highest = reinterpret_cast<std::uintptr_t>(lowest) + size;
    }
    pthread_attr_destroy(&attributes);
}

// True when less than the reserve is left below this frame. A frame outside the
// thread's own stack (a stack of some coroutine library's making, an alternate
// signal stack) has no known bounds: there only the interpreter's count applies.
[[gnu::noinline]] bool stack_nearly_used_up() noexcept {
    StackBounds& bounds = this_thread_stack;
    if (!bounds.looked_up) look_up(bounds);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here >= bounds.lowest && here < bounds.highest && here - bounds.lowest < stack_reserve;
}

[[gnu::cold, gnu::noinline]] int refuse_for_stack() noexcept {
    Py_LeaveRecursiveCall();
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return -1;
}

}  // namespace

namespace detail {

int enter_nested_body() noexcept {
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return -1;
    if (running_bodies >= unmeasured_depth && stack_nearly_used_up()) [[unlikely]]
        return refuse_for_stack();
    return 0;
}

void leave_nested_body() noexcept { Py_LeaveRecursiveCall(); }

}  // namespace detail

}  // namespace mf
