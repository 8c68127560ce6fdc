// The extension-module frame: everything a module source needs to describe its
// constants, module-level statements and functions, and to run their bodies.
#pragma once

#include "python_version.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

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
    real,        // float
    tuple,       // of earlier entries
};

struct ConstantSpec {
    Index index;  // its own position; lets the compiler check the table's order
    ConstantKind kind;
    std::string_view text{};
    long long number = 0;
    std::span<const Index> items{};
    double real = 0;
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
constexpr ConstantSpec real(Index index, double value) {
    return {index, ConstantKind::real, {}, 0, {}, value};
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
class Coroutine;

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
    // `<global>(args...)`
    template <class... Args>
    [[nodiscard]] Ref call_global(Index name, Args... arguments) const noexcept {
        Ref function = global(name);
        return function ? mf::call(function.get(), arguments...) : Ref();
    }
};

using Body = PyObject* (*)(Call& call) noexcept;
// An `async def` body: run at each resumption of its coroutine (see Coroutine).
using CoroutineBody = PyObject* (*)(Coroutine& co) noexcept;

enum class Convention : std::uint8_t {
    no_arguments,
    positional_or_keyword,  // by position or keyword; required, but for keyword-only ones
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
    Body body;  // a plain function's body; null for an `async def`
    CoroutineBody coroutine = nullptr;  // an `async def`'s: a call returns a coroutine running it
    Index locals = 0;  // the coroutine's local slots, beyond its arguments
    // The default values (constants) of the last parameters, which are keyword-only:
    // `def f(a, *, b=1.0)` has parameters {a, b} and defaults {1.0}.
    std::span<const Index> keyword_defaults{};

    [[nodiscard]] constexpr std::size_t positional_count() const noexcept {
        return parameters.size() - keyword_defaults.size();
    }
};

// async def <name>(<parameters>): a call binds the arguments and returns a coroutine.
constexpr FunctionSpec async_def(Index name, std::span<const Index> parameters,
                                 std::span<const Annotation> annotations, int line, CoroutineBody body,
                                 Index locals) {
    return {name, Convention::positional_or_keyword, parameters, annotations, line, nullptr, body, locals};
}
// async def <name>(<parameters>, *, <keyword-only parameters>=<defaults>)
constexpr FunctionSpec async_def(Index name, std::span<const Index> parameters,
                                 std::span<const Index> keyword_defaults, std::span<const Annotation> annotations,
                                 int line, CoroutineBody body, Index locals) {
    return {name, Convention::positional_or_keyword, parameters, annotations, line, nullptr, body, locals,
            keyword_defaults};
}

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

// `name as alias` in a from-import.
struct ImportedName {
    Index name;
    Index as;
};
inline constexpr std::size_t max_imported_names = 16;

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
    // from <module> import <names...> (at most max_imported_names)
    [[nodiscard]] int import_from(Index module, std::initializer_list<Index> names) noexcept;
    // from <module> import <name> as <alias>, ...
    [[nodiscard]] int import_from(Index module, std::initializer_list<ImportedName> names) noexcept;
    // def <function>: creates the function object and binds it.
    [[nodiscard]] int define(const FunctionSpec& function) noexcept;

    // For the frame's own function objects.
    [[nodiscard]] const ModuleSpec& spec() const noexcept { return *spec_; }
    [[nodiscard]] PyObject* builtins() const noexcept { return builtins_; }
    // A body's global lookup past the cache: `globals`, then builtins, else NameError.
    [[nodiscard]] Ref global_uncached(PyObject* globals, Index name) noexcept;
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
    int import_names(Index module, std::span<const ImportedName> names) noexcept;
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
    return module.global_uncached(globals, name);
}

// ---- Coroutines ---------------------------------------------------------------

// What a coroutine body returns when it suspends at an await.
inline char suspension_marker;
[[nodiscard]] inline PyObject* suspended() noexcept { return reinterpret_cast<PyObject*>(&suspension_marker); }

// Where an awaited object came from: one that cannot be awaited is reported so.
enum class AwaitOf : std::uint8_t { expression, aenter, aexit };

// The coroutine object of an `async def`, as its body sees it. The body runs at
// each resumption and starts with a jump to resume_point(): 0 at first, then
// the point named by the await it suspended at. What it keeps across an await
// lives in the coroutine's local slots and counters, never on the C stack.
class Coroutine {
public:
    [[nodiscard]] int resume_point() const noexcept { return resume_point_; }
    // Bound arguments, in parameter order (borrowed: the coroutine holds them).
    [[nodiscard]] PyObject* argument(std::size_t i) const noexcept { return slots()[i]; }
    // A local slot (borrowed, null while unbound); set_local releases the old value.
    [[nodiscard]] PyObject* local(Index i) const noexcept { return slots()[arguments_ + i]; }
    void set_local(Index i, Ref value) noexcept;
    [[nodiscard]] Ref take_local(Index i) noexcept;
    [[nodiscard]] Py_ssize_t& counter(std::size_t i) noexcept { return counters_[i]; }

    [[nodiscard]] Module& module() const noexcept { return *module_; }
    // Global lookup: module namespace, then builtins, else NameError.
    [[nodiscard]] Ref global(Index name) const noexcept {
        if (PyObject* cached = module_->cached_global(globals_, name)) [[likely]]
            return Ref::borrow(cached);
        return module_->global_uncached(globals_, name);
    }
    // `<global>(args...)`
    template <class... Args>
    [[nodiscard]] Ref call_global(Index name, Args... arguments) const noexcept {
        Ref function = global(name);
        return function ? mf::call(function.get(), arguments...) : Ref();
    }
    // Reports the pending exception as raised at `at`; returns null for `return`.
    [[gnu::cold]] PyObject* fail(int at) noexcept {
        line_ = at;
        return nullptr;
    }

    // `await awaitable` at `line`. True when the coroutine suspends: the body then
    // returns suspended() and is resumed at `point` once the awaited object is done.
    // Otherwise it goes on to `point` at once. There, awaited() gives the result,
    // or null with the exception the await raised.
    [[nodiscard]] bool await_(int point, int line, Ref awaitable, AwaitOf of = AwaitOf::expression) noexcept;
    [[nodiscard]] Ref awaited() noexcept { return Ref::steal(std::exchange(awaited_, nullptr)); }

    // `async with manager`: keeps the bound __aexit__ in local `exit` and returns
    // __aenter__() to be awaited, or null with an exception set.
    [[nodiscard]] Ref enter_async_with(PyObject* manager, Index exit) noexcept;
    // __aexit__(None, None, None), to be awaited.
    [[nodiscard]] Ref exit_async_with(Index exit) noexcept;
    // __aexit__(type(e), e, e.__traceback__) for the exception `e` in local `caught`.
    [[nodiscard]] Ref exit_async_with(Index exit, Index caught) noexcept;

    // An `except` clause whose body awaits: the pending exception becomes the one
    // being handled (sys.exc_info()) and is kept in local `caught`; `previous`
    // keeps what was handled before. end_handling restores that and hands back
    // the caught exception. As where the interpreter raises an exception, the
    // exception first gets this function's traceback entry, at `line` (the line
    // of the latest await or fail() without it), so that the handler and what it
    // calls (an __aexit__) see it; re-raised from the body, it gets no second one.
    void begin_handling(Index caught, Index previous) noexcept { begin_handling(caught, previous, line_); }
    void begin_handling(Index caught, Index previous, int line) noexcept;
    [[nodiscard]] Ref end_handling(Index caught, Index previous) noexcept;

    // `for item in iterable` with awaits in its body: the walk lives in local
    // `walk` and counter `index`. next_item: 1 with the item in local `item`,
    // 0 at the end, -1 on error; an exact list or tuple is walked by index.
    [[nodiscard]] int start_walk(PyObject* iterable, Index walk, std::size_t index) noexcept;
    [[nodiscard]] int next_item(Index walk, std::size_t index, Index item) noexcept;

private:
    friend struct CoroutineType;
    enum class State : std::uint8_t { created, suspended, running, completed };
    static constexpr std::size_t counter_count = 2;

    [[nodiscard]] PyObject** slots() const noexcept {
        return reinterpret_cast<PyObject**>(const_cast<char*>(reinterpret_cast<const char*>(this)) + sizeof(Coroutine));
    }

    PyVarObject ob_base_;
    PyObject* function_;  // the function object that made it
    Module* module_;
    PyObject* globals_;  // borrowed from the function
    const FunctionSpec* spec_;
    PyObject* weakrefs_;
    PyObject* awaiting_;  // the iterator of the object being awaited while suspended
    PyObject* awaited_;   // an await's result, on its way to the body
    PyObject* yielded_;   // what the awaited object yielded, on its way to the caller
    PyObject* name_;      // __name__ and __qualname__ once set (else the function's)
    PyObject* qualname_;
    PyObject* origin_;    // cr_origin: where it was made, when origin tracking is on
    PyObject* entered_;   // the traceback entry begin_handling gave the exception it took
    python::HandlingLevel exc_state_;  // this coroutine's level of the handled-exception stack
    Py_ssize_t counters_[counter_count];
    int resume_point_;
    int line_;
    State state_;
    std::uint8_t arguments_;
    Index slot_count_;
    // slot_count_ PyObject* slots follow
};

}  // namespace mf
