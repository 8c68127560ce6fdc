// The recursion guard of nested bodies: the interpreter's count of C calls, and
// the C stack this thread has left.
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
// while another thread's body is running, skips the lookup of its thread's stack.
constexpr Py_ssize_t unmeasured_depth = 8;

// Where a thread's stack lies: [lowest, highest), lowest above its guard; both 0
// when not known. Stacks grow down on every platform these libraries are built for.
struct StackBounds {
    std::uintptr_t lowest = 0;
    std::uintptr_t highest = 0;
};

// The kernel keeps this much free below the main thread's growing stack (its
// stack_guard_gap, 256 pages by default).
constexpr std::uintptr_t main_stack_gap = 1024 * 1024;

// "start-end perms ..." of one /proc/self/maps line; false if it does not parse.
bool parse_mapping(const char* line, std::uintptr_t& start, std::uintptr_t& end, const char*& perms) noexcept {
    auto hex = [&line](std::uintptr_t& value) noexcept {
        const char* first = line;
        value = 0;
        for (;; ++line) {
            const char c = *line;
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return line != first;
            value = value * 16 + static_cast<std::uintptr_t>(digit);
        }
    };
    if (!hex(start) || *line++ != '-' || !hex(end) || *line++ != ' ') return false;
    perms = line;
    return std::strlen(perms) >= 4;
}

// The stack holding `here`, from the process's memory map (pthread_getattr_np
// would tie the libraries to a newer glibc than they require): a thread's stack
// is a private writable mapping right above its inaccessible guard; the main
// thread's grows down from its "[stack]" mapping as far as its rlimit allows.
// Anything else (a stack some coroutine library allocated) is not known.
StackBounds find_stack(std::uintptr_t here) noexcept {
    StackBounds found;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return found;
    char* line = nullptr;
    std::size_t capacity = 0;
    std::uintptr_t previous_end = 0;
    bool previous_is_guard = false;
    while (getline(&line, &capacity, maps) > 0) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        const char* perms = nullptr;
        if (!parse_mapping(line, start, end, perms)) break;
        if (start <= here && here < end) {
            std::size_t length = std::strlen(line);
            if (length > 0 && line[length - 1] == '\n') --length;
            const bool main_stack = length >= 7 && std::strncmp(line + length - 7, "[stack]", 7) == 0;
            const bool writable_private = perms[0] == 'r' && perms[1] == 'w' && perms[3] == 'p';
            rlimit limit{};
            if (main_stack && getrlimit(RLIMIT_STACK, &limit) == 0) {
                found.lowest = previous_end + main_stack_gap;
                if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < end && end - limit.rlim_cur > found.lowest)
                    found.lowest = end - limit.rlim_cur;
                found.highest = end;
            } else if (writable_private && previous_is_guard && previous_end == start) {
                found.lowest = start;
                found.highest = end;
            }
            break;
        }
        previous_end = end;
        previous_is_guard = std::strncmp(perms, "---p", 4) == 0;
    }
    std::free(line);
    std::fclose(maps);
    return found;
}

// This thread's stack bounds, found on its first measured body and kept in its
// thread-state dict, which goes with the thread. False when they cannot be had.
bool this_thread_stack(std::uintptr_t here, StackBounds& bounds) noexcept {
    static PyObject* key = nullptr;  // kept for the process
    PyObject* dict = PyThreadState_GetDict();  // borrowed; null, no exception, without one
    if (dict == nullptr) return false;
    if (key == nullptr) key = PyUnicode_InternFromString("velorak.pipeline C stack bounds");
    PyObject* kept = key != nullptr ? PyDict_GetItemWithError(dict, key) : nullptr;  // borrowed
    if (kept == nullptr) {
        if (PyErr_Occurred() || key == nullptr) {
            PyErr_Clear();
            return false;
        }
        bounds = find_stack(here);
        Ref value = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&bounds), sizeof bounds));
        if (!value || PyDict_SetItem(dict, key, value.get()) < 0) PyErr_Clear();  // found again next time
        return true;
    }
    if (!PyBytes_CheckExact(kept) || PyBytes_GET_SIZE(kept) != sizeof bounds) return false;
    std::memcpy(&bounds, PyBytes_AS_STRING(kept), sizeof bounds);
    return true;
}

// True when less than the reserve is left below this frame of a known stack.
// Elsewhere only the interpreter's count applies.
[[gnu::noinline]] bool stack_nearly_used_up() noexcept {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    StackBounds bounds;
    // A coroutine resumed by throw() enters its body with the thrown exception
    // pending: the lookup must neither see nor clear it.
    PyObject* pending = PyErr_GetRaisedException();
    const bool known = this_thread_stack(here, bounds);
    PyErr_SetRaisedException(pending);
    if (!known) return false;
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
