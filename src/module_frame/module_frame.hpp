// The extension-module frame: everything a module source needs to describe its
// constants, module-level statements and functions, and to run their bodies.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "operations.hpp"
#include "ref.hpp"

namespace mf {

// Position of an entry in a module's constant table.
using Index = std::uint16_t;

// ---- Constant table ---------------------------------------------------------

enum class ConstantKind : std::uint8_t {
    literal,     // str, not interned: messages, prefixes, annotation texts
    identifier,  // interned str: attribute, global, parameter and module names
    integer,
    tuple,       // of earlier entries
};

struct ConstantSpec {
    Index index;  // its own position; lets the compiler check the table's order
    ConstantKind kind;
    std::string_view text{};
    long long number = 0;
    std::span<const Index> items{};
};

constexpr ConstantSpec literal(Index index, std::string_view text) {
    return {index, ConstantKind::literal, text};
}
constexpr ConstantSpec identifier(Index index, std::string_view text) {
    return {index, ConstantKind::identifier, text};
}
constexpr ConstantSpec integer(Index index, long long number) {
    return {index, ConstantKind::integer, {}, number};
}
constexpr ConstantSpec tuple(Index index, std::span<const Index> items) {
    return {index, ConstantKind::tuple, {}, 0, items};
}

// Every entry sits at its own index and a tuple names only earlier entries.
constexpr bool is_well_ordered(std::span<const ConstantSpec> table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].index != i) return false;
        for (Index item : table[i].items)
            if (item >= i) return false;
    }
    return true;
}

// A built entry. `hash` is computed when the entry is made (str entries only),
// so that lookups and keyword matching never hash a name.
struct Constant {
    PyObject* object = nullptr;
    Py_hash_t hash = -1;
};

// ---- Functions --------------------------------------------------------------

class Module;

// What a function body sees of its call.
struct Call {
    Module& module;
    PyObject* globals;       // borrowed: the function's module namespace
    PyObject* const* args;   // borrowed: bound arguments in parameter order
    int line = 0;            // set by fail(): the failing statement's line

    // Reports the pending exception as raised at `at`; returns null for `return`.
    [[gnu::cold]] PyObject* fail(int at) noexcept {
        line = at;
        return nullptr;
    }
    // Global lookup: module namespace, then builtins, else NameError.
    [[nodiscard]] inline Ref global(Index name) const noexcept;
    [[nodiscard]] int set_global(Index name, PyObject* value) const noexcept;

private:
    [[nodiscard]] Ref global_uncached(Index name) const noexcept;
};

using Body = PyObject* (*)(Call& call) noexcept;

enum class Convention : std::uint8_t {
    no_arguments,
    positional_or_keyword,  // every parameter required, by position or keyword
};

struct Annotation {
    Index key;    // identifier: a parameter name or "return"
    Index value;  // literal: the type as written, never evaluated
};

inline constexpr std::size_t max_parameters = 8;

struct FunctionSpec {
    Index name;  // identifier
    Convention convention;
    std::span<const Index> parameters;  // identifiers, in order
    std::span<const Annotation> annotations;
    int line;  // of the definition: binding errors are reported there
    Body body;
};

// ---- Running bodies -----------------------------------------------------------

namespace detail {
// Bodies of this library now running, on any thread (all under the interpreter
// lock). Hidden, so that the compiler addresses it directly, not through the GOT.
[[gnu::visibility("hidden")]] extern Py_ssize_t running_bodies;
[[nodiscard]] int enter_nested_body() noexcept;
void leave_nested_body() noexcept;
}  // namespace detail

// Held around each run of a body on the C stack: a function call, a coroutine's
// step. A chain of calls that re-enters bodies without a Python frame between
// them must end in RecursionError, not a crash. A body that starts while another
// is running takes the interpreter's recursion guard, as CPython's C functions
// do, and must find enough of its thread's C stack left, since the guard's count
// allows more levels than a small thread stack holds. The outermost body cannot
// be a re-entry and skips both: its cost stays one count.
class RecursionGuard {
public:
    RecursionGuard() noexcept : nested_(detail::running_bodies != 0) {
        entered_ = !nested_ || detail::enter_nested_body() == 0;
        if (entered_) ++detail::running_bodies;
    }
    ~RecursionGuard() {
        if (!entered_) return;
        --detail::running_bodies;
        if (nested_) detail::leave_nested_body();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    // False, with RecursionError set, when the body must not run.
    [[nodiscard]] bool entered() const noexcept { return entered_; }

private:
    bool nested_;
    bool entered_;
};

// ---- Module -----------------------------------------------------------------

// One module-level statement: its line (for the traceback entry of a failed
// import) and the code that runs it (0, or -1 with an exception set).
struct Statement {
    int line;
    int (*run)(Module& module) noexcept;
};

struct ModuleSpec {
    const char* name;         // last component, e.g. "url"
    const char* dotted_name;  // e.g. "velorak.pipeline.url"
    const char* source_file;  // the file name traceback entries show
    std::span<const ConstantSpec> constants;
    std::span<const FunctionSpec> functions;
    std::span<const Statement> statements;
};

// The state of one extension module, in static storage for the whole process.
// Its references are deliberately never released at exit: there is no teardown,
// and the interpreter is gone by the time static destructors would run.
class Module {
public:
    explicit Module(const ModuleSpec& spec) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The body of PyInit_<name>.
    [[nodiscard]] PyObject* init() noexcept { return PyModuleDef_Init(&definition_); }

    // Constants (borrowed; they live for the process).
    [[nodiscard]] PyObject* operator[](Index i) const noexcept { return table_[i].object; }
    [[nodiscard]] const Constant& constant(Index i) const noexcept { return table_[i]; }

    // For module-level statements: globals of the module being executed.
    [[nodiscard]] Ref global(Index name) const noexcept;
    [[nodiscard]] int set_global(Index name, PyObject* value) const noexcept;
    // import <name>
    [[nodiscard]] int import_module(Index name) noexcept;
    // from <module> import <names...>
    [[nodiscard]] int import_from(Index module, std::initializer_list<Index> names) noexcept;
    // def <function>: creates the function object and binds it.
    [[nodiscard]] int define(const FunctionSpec& function) noexcept;

    // For the frame's own function objects.
    [[nodiscard]] const ModuleSpec& spec() const noexcept { return *spec_; }
    [[nodiscard]] PyObject* builtins() const noexcept { return builtins_; }
    // A global found earlier in the recorded namespace, if that namespace has
    // not changed since (borrowed), else null.
    [[nodiscard]] PyObject* cached_global(PyObject* globals, Index name) const noexcept {
        const GlobalSlot& slot = global_cache_[name];
        return globals == namespace_ && slot.version == namespace_version_ ? slot.value : nullptr;
    }
    void cache_global(PyObject* globals, Index name, PyObject* value) noexcept {
        if (globals == namespace_ && watching_) global_cache_[name] = {value, namespace_version_};
    }
    // Adds the traceback entry "<dotted name>.<function>" (or "init <dotted
    // name>" when `function` is null) at `line` to the pending exception.
    void add_traceback(const FunctionSpec* function, int line, PyObject* globals) noexcept;

private:
    static PyObject* create_slot(PyObject* import_spec, PyModuleDef* definition) noexcept;
    static int exec_slot(PyObject* module) noexcept;
    static Module& of(PyModuleDef* definition) noexcept;

    PyObject* create(PyObject* import_spec) noexcept;
    int exec(PyObject* module) noexcept;
    int execute(PyObject* module) noexcept;  // under the import system's lock
    int check_version() const noexcept;
    int build_constants() noexcept;
    int build_code_objects() noexcept;
    int run_statements(PyObject* module) noexcept;
    void forget() noexcept;
    void watch_namespace() noexcept;
    static int namespace_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                                 PyObject* value) noexcept;
    [[nodiscard]] PyCodeObject* traceback_code(const FunctionSpec* function, int line) noexcept;

    // PyModuleDef first: the slots find their Module from the definition.
    PyModuleDef definition_;
    PyModuleDef_Slot slots_[3];
    const ModuleSpec* spec_;

    std::int64_t owner_interpreter_ = -1;  // set once, never reset
    PyObject* recorded_ = nullptr;         // the one executed module
    bool executing_ = false;               // its statements are running
    PyObject* namespace_ = nullptr;        // its dict
    PyObject* builtins_ = nullptr;
    Constant* table_ = nullptr;            // kept once built, reused by a retry
    PyObject** code_objects_ = nullptr;    // __code__ of each function

    // Globals looked up by function bodies, by identifier index. An entry is
    // good while `version` is the namespace's: a dict watcher counts changes.
    struct GlobalSlot {
        PyObject* value;  // borrowed from the namespace
        std::uint64_t version;
    };
    GlobalSlot* global_cache_ = nullptr;
    std::uint64_t namespace_version_ = 1;
    int watcher_ = -1;
    bool watching_ = false;

    struct TracebackCode {
        const FunctionSpec* function;  // null for the "init" entry
        int line;
        PyCodeObject* code;
    };
    static constexpr std::size_t traceback_cache_size = 32;
    TracebackCode traceback_codes_[traceback_cache_size] = {};
    std::size_t traceback_code_count_ = 0;
};

inline Ref Call::global(Index name) const noexcept {
    if (PyObject* cached = module.cached_global(globals, name)) [[likely]]
        return Ref::borrow(cached);
    return global_uncached(name);
}

}  // namespace mf
