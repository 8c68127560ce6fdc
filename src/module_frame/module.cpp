// Module definition, create and exec slots, owner interpreter, version check.
#include <type_traits>
#include <utility>

#include "module_frame.hpp"

namespace mf {

namespace {

// Import-spec attribute copied into the new module's namespace by the create slot.
struct SpecAttribute {
    const char* spec_name;
    const char* module_name;
    bool skip_none;
};
constexpr SpecAttribute spec_attributes[] = {
    {"loader", "__loader__", false},
    {"origin", "__file__", false},
    {"parent", "__package__", false},
    {"submodule_search_locations", "__path__", true},
};

constexpr const char interpreter_changed[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";

// Set during Py_FinalizeEx: the interpreter that owned this library's state is
// gone, with every object the state refers to. A later Py_Initialize makes a new
// interpreter with the same id, which must never see that state.
bool owner_finalized = false;
void mark_owner_finalized() noexcept { owner_finalized = true; }

// Exceptions raised one after another while something must still be finished,
// chained as Python chains an exception raised in a `finally` block: the latest
// is reported, with the one before it as its __context__.
class RaisedExceptions {
public:
    // Takes the pending exception, if any.
    void take() noexcept {
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        if (!raised) return;
        if (latest_) PyException_SetContext(raised.get(), latest_.release());
        latest_ = std::move(raised);
    }
    // Restores the latest exception: -1 if there is one, else `outcome`.
    [[nodiscard]] int restore(int outcome) noexcept {
        if (!latest_) return outcome;
        PyErr_SetRaisedException(latest_.release());
        return -1;
    }

private:
    Ref latest_;
};

// What this code relies on of importlib's _ModuleLock, read from the object.
struct ModuleLockParts {
    Ref guard;    // .lock, a _thread.RLock: guards the other fields
    Ref count;    // .count, a list with one entry per acquisition by .owner
    Ref waiters;  // .waiters, a list with one entry per thread waiting on .wakeup
    Ref wakeup;   // .wakeup, a _thread.lock

    // False, with no exception set, for a lock of any other shape.
    [[nodiscard]] bool read(PyObject* bootstrap, PyObject* lock) noexcept;
    // How many times this thread holds `lock` (0 when another thread owns it).
    [[nodiscard]] Py_ssize_t held_here(PyObject* lock) const noexcept;
};

bool ModuleLockParts::read(PyObject* bootstrap, PyObject* lock) noexcept {
    Ref lock_type = Ref::steal(PyObject_GetAttrString(bootstrap, "_ModuleLock"));
    Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
    Ref rlock_type = thread ? Ref::steal(PyObject_GetAttrString(thread.get(), "RLock")) : Ref();
    Ref plain_lock_type = thread ? Ref::steal(PyObject_GetAttrString(thread.get(), "LockType")) : Ref();
    if (lock_type && rlock_type && plain_lock_type &&
        Py_TYPE(lock) == reinterpret_cast<PyTypeObject*>(lock_type.get())) {
        guard = Ref::steal(PyObject_GetAttrString(lock, "lock"));
        count = Ref::steal(PyObject_GetAttrString(lock, "count"));
        waiters = Ref::steal(PyObject_GetAttrString(lock, "waiters"));
        wakeup = Ref::steal(PyObject_GetAttrString(lock, "wakeup"));
    }
    PyErr_Clear();
    return guard && Py_TYPE(guard.get()) == reinterpret_cast<PyTypeObject*>(rlock_type.get()) && count &&
           PyList_CheckExact(count.get()) && waiters && PyList_CheckExact(waiters.get()) && wakeup &&
           Py_TYPE(wakeup.get()) == reinterpret_cast<PyTypeObject*>(plain_lock_type.get());
}

// Whether this thread owns `lock` (threads named as _thread.get_ident() names
// them); false, with no exception set, when that cannot be read.
bool owned_here(PyObject* lock) noexcept {
    Ref owner = Ref::steal(PyObject_GetAttrString(lock, "owner"));
    const bool here = owner && PyLong_CheckExact(owner.get()) &&
                      PyLong_AsUnsignedLong(owner.get()) == PyThread_get_thread_ident();
    PyErr_Clear();
    return here;
}

Py_ssize_t ModuleLockParts::held_here(PyObject* lock) const noexcept {
    return owned_here(lock) ? PyList_GET_SIZE(count.get()) : 0;
}

// The lock's guard, taken and given back from C: no signal handler runs but
// while the guard is waited for, and an exception from there is kept while the
// guard is waited for again.
void take_guard(const ModuleLockParts& parts, RaisedExceptions& raised) noexcept {
    for (;;) {
        Ref taken = Ref::steal(PyObject_CallMethod(parts.guard.get(), "acquire", nullptr));
        if (taken) break;
        raised.take();
    }
}

void give_guard_back(const ModuleLockParts& parts, RaisedExceptions& raised) noexcept {
    Ref given_back = Ref::steal(PyObject_CallMethod(parts.guard.get(), "release", nullptr));
    if (!given_back) raised.take();
}

// What importlib's _get_module_lock uses, read from the import system: its table
// of module locks by name, their type, and the global import lock's functions.
struct ModuleLockTable {
    Ref locks;         // _module_locks: a dict of weak references to the locks
    Ref lock_type;     // _ModuleLock
    Ref acquire_lock;  // _imp.acquire_lock, a C function (takes the lock re-entrantly)
    Ref release_lock;  // _imp.release_lock

    // False, with no exception set, when the import system is of another shape.
    [[nodiscard]] bool read(PyObject* bootstrap) noexcept {
        locks = Ref::steal(PyObject_GetAttrString(bootstrap, "_module_locks"));
        lock_type = Ref::steal(PyObject_GetAttrString(bootstrap, "_ModuleLock"));
        Ref imp = Ref::steal(PyImport_ImportModule("_imp"));
        if (imp) {
            acquire_lock = Ref::steal(PyObject_GetAttrString(imp.get(), "acquire_lock"));
            release_lock = Ref::steal(PyObject_GetAttrString(imp.get(), "release_lock"));
        }
        PyErr_Clear();
        return locks && PyDict_CheckExact(locks.get()) && lock_type && PyType_Check(lock_type.get()) &&
               acquire_lock && PyCFunction_Check(acquire_lock.get()) && release_lock &&
               PyCFunction_Check(release_lock.get());
    }
};

// The weak reference's callback, as importlib's: when a module lock is freed,
// its entry goes, under the global import lock, if it is still that lock's.
// `table` holds (_module_locks, name, acquire_lock, release_lock).
PyObject* forget_module_lock(PyObject* table, PyObject* reference) noexcept {
    PyObject* locks = PyTuple_GET_ITEM(table, 0);
    PyObject* name = PyTuple_GET_ITEM(table, 1);
    Ref taken = Ref::steal(PyObject_CallNoArgs(PyTuple_GET_ITEM(table, 2)));
    if (!taken) return nullptr;
    RaisedExceptions raised;
    PyObject* entry = PyDict_GetItemWithError(locks, name);  // borrowed
    if ((entry == reference && PyDict_DelItem(locks, name) < 0) || (entry == nullptr && PyErr_Occurred()))
        raised.take();
    Ref given_back = Ref::steal(PyObject_CallNoArgs(PyTuple_GET_ITEM(table, 3)));
    if (!given_back) raised.take();
    return raised.restore(0) < 0 ? nullptr : Py_NewRef(Py_None);
}

PyMethodDef forget_module_lock_definition = {"forget_module_lock", forget_module_lock, METH_O, nullptr};

// importlib's _get_module_lock, in C. Its Python takes the global import lock
// before the `try` that gives it back: an interrupt raised right after the
// acquire (a signal handler's, a trace function's) left that lock held for good,
// and every other thread's imports hung. Here no bytecode runs while it is held
// but _ModuleLock(name), after whose failure it is given back as well.
Ref module_lock(PyObject* bootstrap, const char* module_name) noexcept {
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    if (!name) return {};
    ModuleLockTable table;
    if (!table.read(bootstrap))
        return Ref::steal(PyObject_CallMethod(bootstrap, "_get_module_lock", "O", name.get()));
    Ref taken = Ref::steal(PyObject_CallNoArgs(table.acquire_lock.get()));
    if (!taken) return {};
    RaisedExceptions raised;
    Ref lock;
    if (PyObject* entry = PyDict_GetItemWithError(table.locks.get(), name.get())) {  // borrowed
        Ref held = Ref::borrow(entry);
        lock = Ref::steal(PyObject_CallNoArgs(held.get()));  // the weak reference's lock, or None
        if (lock && lock.get() == Py_None) lock.reset();
    }
    if (!lock && !PyErr_Occurred()) {
        Ref made = Ref::steal(PyObject_CallOneArg(table.lock_type.get(), name.get()));
        Ref parts = made ? Ref::steal(PyTuple_Pack(4, table.locks.get(), name.get(), table.acquire_lock.get(),
                                                   table.release_lock.get()))
                         : Ref();
        Ref forget = parts ? Ref::steal(PyCFunction_New(&forget_module_lock_definition, parts.get())) : Ref();
        Ref reference = forget ? Ref::steal(PyWeakref_NewRef(made.get(), forget.get())) : Ref();
        if (reference && PyDict_SetItem(table.locks.get(), name.get(), reference.get()) == 0) lock = std::move(made);
    }
    if (!lock) raised.take();
    Ref given_back = Ref::steal(PyObject_CallNoArgs(table.release_lock.get()));
    if (!given_back) raised.take();
    if (raised.restore(0) < 0) return {};
    return lock;
}

// The import system's own lock for a module name (importlib's module lock). It
// is re-entrant for the thread that holds it, it releases the interpreter lock
// while it waits, and the import system's deadlock detection sees who waits on it.
//
// Signals: _ModuleLock's methods are bytecode, where a signal handler's exception
// can come between any two steps. Raised in `release`, before or after the count
// is taken back, it leaves the lock held or the next waiter asleep, so this class
// gives the lock back in C with the same steps, under the lock's own guard. An
// `acquire` interrupted after it took the lock is undone the same way.
class ImportLock {
public:
    ImportLock() noexcept = default;
    ImportLock(const ImportLock&) = delete;
    ImportLock& operator=(const ImportLock&) = delete;

    // 0 while this thread holds the lock, or -1 with an exception set.
    [[nodiscard]] int acquire(const char* module_name) noexcept;
    // Gives the lock back in any case. Returns `outcome`, or -1 with an exception
    // set when giving it back raised; an exception of a failed outcome stays
    // pending, as the context of one raised here.
    [[nodiscard]] int release(int outcome) noexcept;

private:
    Ref bootstrap_;
    Ref lock_;  // set while held
};

int ImportLock::acquire(const char* module_name) noexcept {
    bootstrap_ = Ref::steal(PyImport_ImportModule("_frozen_importlib"));
    if (!bootstrap_) return -1;
    Ref lock = module_lock(bootstrap_.get(), module_name);
    if (!lock) return -1;
    ModuleLockParts parts;
    const bool known_shape = parts.read(bootstrap_.get(), lock.get());
    const Py_ssize_t held_before = known_shape ? parts.held_here(lock.get()) : 0;
    if (held_before > 0) {
        // Held by this thread already (the import system holds it while it
        // executes the module): taken once more in C, as _ModuleLock.acquire
        // would take it, without its bytecode.
        lock_ = std::move(lock);
        RaisedExceptions raised;
        take_guard(parts, raised);
        if (PyList_Append(parts.count.get(), Py_True) < 0) raised.take();
        give_guard_back(parts, raised);
        return raised.restore(0) < 0 ? release(-1) : 0;
    }
    Ref acquired = Ref::steal(PyObject_CallMethod(lock.get(), "acquire", nullptr));
    if (acquired) {
        lock_ = std::move(lock);
        return 0;
    }
    Ref failure = Ref::steal(PyErr_GetRaisedException());
    if (known_shape && parts.held_here(lock.get()) > held_before) {
        // Interrupted on its way out, holding the lock.
        PyErr_SetRaisedException(failure.release());
        lock_ = std::move(lock);
        return release(-1);
    }
    // Waiting would close a cycle of threads that wait on each other's modules.
    Ref deadlock = Ref::steal(PyObject_GetAttrString(bootstrap_.get(), "_DeadlockError"));
    PyErr_Clear();  // without that class, the acquire's own failure is the one to report
    if (!deadlock || !PyErr_GivenExceptionMatches(failure.get(), deadlock.get())) {
        PyErr_SetRaisedException(failure.release());
        return -1;
    }
    PyErr_Format(PyExc_ImportError, "module '%s' is being initialised in another thread", module_name);
    Ref error = Ref::steal(PyErr_GetRaisedException());
    PyException_SetCause(error.get(), failure.release());
    PyErr_SetRaisedException(error.release());
    return -1;
}

// _ModuleLock.release, step for step, calling only C.
void release_module_lock(PyObject* lock, const ModuleLockParts& parts, RaisedExceptions& raised) noexcept {
    take_guard(parts, raised);
    const Py_ssize_t count = PyList_GET_SIZE(parts.count.get());
    if (!owned_here(lock) || count == 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
        raised.take();
    } else if (PyList_SetSlice(parts.count.get(), count - 1, count, nullptr) < 0) {
        raised.take();
    } else if (count == 1) {
        if (PyObject_SetAttrString(lock, "owner", Py_None) < 0) raised.take();
        const Py_ssize_t waiting = PyList_GET_SIZE(parts.waiters.get());
        if (waiting > 0) {
            Ref woken = PyList_SetSlice(parts.waiters.get(), waiting - 1, waiting, nullptr) == 0
                ? Ref::steal(PyObject_CallMethod(parts.wakeup.get(), "release", nullptr))
                : Ref();
            if (!woken) raised.take();
        }
    }
    give_guard_back(parts, raised);
}

int ImportLock::release(int outcome) noexcept {
    RaisedExceptions raised;
    if (outcome < 0) raised.take();
    ModuleLockParts parts;
    if (parts.read(bootstrap_.get(), lock_.get())) {
        release_module_lock(lock_.get(), parts, raised);
    } else {
        // A lock of another kind: its own release, after the pending signals'
        // handlers have run here rather than inside it.
        if (PyErr_CheckSignals() < 0) raised.take();
        Ref released = Ref::steal(PyObject_CallMethod(lock_.get(), "release", nullptr));
        if (!released) raised.take();
    }
    lock_.reset();
    return raised.restore(outcome);
}

// Runs `work` (0, or -1 with an exception set) while this thread holds the
// import system's lock for `module_name`.
template <class Work>
int under_import_lock(const char* module_name, Work&& work) noexcept {
    ImportLock lock;
    if (lock.acquire(module_name) < 0) return -1;
    return lock.release(work());
}

// `module.__spec__._initializing = True` while the statements run, as the import
// system sets it: an `import` in another thread that finds the module in
// sys.modules then waits on the module's lock instead of taking it half built.
class InitializingMark {
public:
    InitializingMark() noexcept = default;
    InitializingMark(const InitializingMark&) = delete;
    InitializingMark& operator=(const InitializingMark&) = delete;

    // 0, or -1 with an exception set. A spec that cannot carry the flag only loses
    // the other threads' wait; any other error (a handler's KeyboardInterrupt in a
    // spec's own attribute code) fails the execution.
    [[nodiscard]] int set(PyObject* module_dict) noexcept;
    // Clears the flag if set() set it: 0, or -1 with an exception set.
    [[nodiscard]] int clear() noexcept;

private:
    Ref spec_;  // set only when this mark set the flag
};

// The attribute error of a spec that cannot carry the flag is cleared.
int ignore_unsupported_attribute() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
    PyErr_Clear();
    return 0;
}

int InitializingMark::set(PyObject* module_dict) noexcept {
    // Held: reading its attributes may run code that rebinds the module's __spec__.
    Ref key = Ref::steal(PyUnicode_InternFromString("__spec__"));
    if (!key) return -1;
    Ref spec = Ref::borrow(PyDict_GetItemWithError(module_dict, key.get()));
    if (!spec) return PyErr_Occurred() ? -1 : 0;
    if (spec.get() == Py_None) return 0;
    Ref flag = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
    if (!flag && ignore_unsupported_attribute() < 0) return -1;
    const int already = flag ? PyObject_IsTrue(flag.get()) : 0;
    if (already != 0) return already < 0 ? -1 : 0;  // set by the import system
    if (PyObject_SetAttrString(spec.get(), "_initializing", Py_True) < 0) return ignore_unsupported_attribute();
    spec_ = std::move(spec);
    return 0;
}

int InitializingMark::clear() noexcept {
    if (!spec_) return 0;
    Ref spec = std::move(spec_);
    return PyObject_SetAttrString(spec.get(), "_initializing", Py_False) < 0 ? ignore_unsupported_attribute() : 0;
}

// Takes `module` out of sys.modules[dotted_name] again if it is still there,
// keeping the pending exception.
void unregister(PyObject* modules, PyObject* dotted_name, PyObject* module) noexcept {
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    PyObject* entry = PyDict_GetItemWithError(modules, dotted_name);  // borrowed
    if (entry == module) PyDict_DelItem(modules, dotted_name);
    PyErr_Clear();  // a failure here must not hide the one being reported
    PyErr_SetRaisedException(pending.release());
}

}  // namespace

Module::Module(const ModuleSpec& spec) noexcept
    : definition_{
          PyModuleDef_HEAD_INIT,
          spec.name,  // m_name
          nullptr,    // m_doc: the module's __doc__ is None
          0,          // m_size: no per-module state
          nullptr,    // m_methods: functions are bound by the module's statements
          slots_,     // m_slots
          nullptr,    // m_traverse
          nullptr,    // m_clear
          nullptr,    // m_free
      },
      slots_{
          {Py_mod_create, reinterpret_cast<void*>(&Module::create_slot)},
          {Py_mod_exec, reinterpret_cast<void*>(&Module::exec_slot)},
          {0, nullptr},
      },
      spec_(&spec) {}

Module& Module::of(PyModuleDef* definition) noexcept {
    static_assert(std::is_standard_layout_v<Module>);
    return *reinterpret_cast<Module*>(definition);
}

PyObject* Module::create_slot(PyObject* import_spec, PyModuleDef* definition) noexcept {
    return of(definition).create(import_spec);
}

int Module::exec_slot(PyObject* module) noexcept {
    PyModuleDef* definition = PyModule_GetDef(module);
    if (definition == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module has no definition");
        return -1;
    }
    return of(definition).exec(module);
}

PyObject* Module::create(PyObject* import_spec) noexcept {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) return nullptr;
    if (owner_finalized || (owner_interpreter_ != -1 && owner_interpreter_ != interpreter)) {
        PyErr_SetString(PyExc_ImportError, interpreter_changed);
        return nullptr;
    }
    if (owner_interpreter_ == -1) {
        if (Py_AtExit(mark_owner_finalized) < 0) {
            PyErr_Format(PyExc_ImportError,
                         "Module '%s' cannot watch for the end of its interpreter: Py_AtExit is full.",
                         spec_->name);
            return nullptr;
        }
        owner_interpreter_ = interpreter;
    }
    // The statements may be running in another thread: hand out the module only
    // when they are done. The executing thread itself gets it at once.
    if (recorded_ != nullptr && executing_ &&
        under_import_lock(spec_->dotted_name, []() noexcept { return 0; }) < 0)
        return nullptr;
    if (recorded_ != nullptr) return Py_NewRef(recorded_);

    Ref name = Ref::steal(PyObject_GetAttrString(import_spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* module_dict = PyModule_GetDict(module.get());  // borrowed
    for (const SpecAttribute& attribute : spec_attributes) {
        Ref value = Ref::steal(PyObject_GetAttrString(import_spec, attribute.spec_name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (attribute.skip_none && value.get() == Py_None) continue;
        if (PyDict_SetItemString(module_dict, attribute.module_name, value.get()) < 0) return nullptr;
    }
    return module.release();
}

int Module::exec(PyObject* module) noexcept {
    if (recorded_ == module && !executing_) return 0;
    // One execution at a time, under the import system's lock for the module: a
    // thread that meets another's execution waits for its outcome, and the
    // executing thread re-enters freely (a statement that imports the module).
    return under_import_lock(spec_->dotted_name, [&]() noexcept { return execute(module); });
}

int Module::execute(PyObject* module) noexcept {
    if (recorded_ != nullptr) {
        if (recorded_ == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     spec_->name);
        return -1;
    }
    PyObject* module_dict = PyModule_GetDict(module);  // borrowed
    if (module_dict == nullptr) return -1;
    recorded_ = Py_NewRef(module);
    namespace_ = Py_NewRef(module_dict);
    executing_ = true;
    watch_namespace();
    if (builtins_ == nullptr) builtins_ = PyImport_ImportModule("builtins");
    if (builtins_ == nullptr || PyDict_SetItemString(namespace_, "__builtins__", builtins_) < 0 ||
        check_version() < 0 || build_constants() < 0) {
        forget();
        return -1;
    }
    return run_statements(module);
}

// The library's layout and entry points are those of the headers it was compiled
// with: another minor version gets a warning naming both.
int Module::check_version() const noexcept {
    const int major = python::running_major();
    const int minor = python::running_minor();
    if (major == python::compiled_major && minor == python::compiled_minor) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  python::compiled_major, python::compiled_minor, spec_->dotted_name, "does not match",
                  major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// Registration in sys.modules, the function code objects and the module-level
// statements: a failure from here on carries the "init" traceback entry.
int Module::run_statements(PyObject* module) noexcept {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    InitializingMark initializing;
    Ref dotted_name = Ref::steal(PyUnicode_FromString(spec_->dotted_name));
    bool registered_here = false;
    int failed_line = 0;
    // Set before the module is in sys.modules, where another thread may find it.
    if (!dotted_name || initializing.set(namespace_) < 0) goto failed;
    switch (PyDict_Contains(modules, dotted_name.get())) {
        case 0:
            if (PyDict_SetItem(modules, dotted_name.get(), module) < 0) goto failed;
            registered_here = true;
            break;
        case 1:
            break;
        default:
            goto failed;
    }
    if (build_code_objects() < 0) goto failed;
    for (const Statement& statement : spec_->statements) {
        // Signal handlers run between statements, as the interpreter runs them
        // between instructions: the statements' own C code never does, and after
        // the last one nothing would until the import system's Python code, with
        // the execution already done. A handler's exception fails the statement.
        if (statement.run(*this) < 0 || PyErr_CheckSignals() < 0) {
            failed_line = statement.line;
            goto failed;
        }
    }
    if (initializing.clear() < 0) goto failed;
    executing_ = false;
    return 0;

failed:
    {
        RaisedExceptions raised;
        raised.take();
        if (initializing.clear() < 0) raised.take();
        static_cast<void>(raised.restore(-1));
    }
    add_traceback(nullptr, failed_line, namespace_);
    // A module that failed must not stay importable under its dotted name
    // through an entry made here (another spec name, a direct exec_module).
    if (registered_here) unregister(modules, dotted_name.get(), module);
    forget();
    return -1;
}

// Back to "no module recorded"; the constants and code objects stay for a retry.
void Module::forget() noexcept {
    executing_ = false;
    ++namespace_version_;
    watching_ = false;
    Py_CLEAR(namespace_);
    Py_CLEAR(recorded_);
}

}  // namespace mf
