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

// The import system's own lock for a module name (importlib's module lock). It
// is re-entrant for the thread that holds it, it releases the interpreter lock
// while it waits, and the import system's deadlock detection sees who waits on it.
class ImportLock {
public:
    ImportLock() noexcept = default;
    ImportLock(const ImportLock&) = delete;
    ImportLock& operator=(const ImportLock&) = delete;
    ~ImportLock() { release(); }

    [[nodiscard]] int acquire(const char* module_name) noexcept;
    void release() noexcept;

private:
    Ref lock_;
};

int ImportLock::acquire(const char* module_name) noexcept {
    Ref bootstrap = Ref::steal(PyImport_ImportModule("_frozen_importlib"));
    if (!bootstrap) return -1;
    Ref lock = Ref::steal(PyObject_CallMethod(bootstrap.get(), "_get_module_lock", "s", module_name));
    if (!lock) return -1;
    Ref acquired = Ref::steal(PyObject_CallMethod(lock.get(), "acquire", nullptr));
    if (!acquired) {
        // Waiting would close a cycle of threads that wait on each other's modules.
        Ref failure = Ref::steal(PyErr_GetRaisedException());
        Ref deadlock = Ref::steal(PyObject_GetAttrString(bootstrap.get(), "_DeadlockError"));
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
    lock_ = std::move(lock);
    return 0;
}

void ImportLock::release() noexcept {
    if (!lock_) return;
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    Ref released = Ref::steal(PyObject_CallMethod(lock_.get(), "release", nullptr));
    if (!released) PyErr_WriteUnraisable(lock_.get());
    lock_.reset();
    PyErr_SetRaisedException(pending.release());
}

// `module.__spec__._initializing = True` while the statements run, as the import
// system sets it: an `import` in another thread that finds the module in
// sys.modules then waits on the module's lock instead of taking it half built.
class InitializingMark {
public:
    explicit InitializingMark(PyObject* module_dict) noexcept;
    InitializingMark(const InitializingMark&) = delete;
    InitializingMark& operator=(const InitializingMark&) = delete;
    ~InitializingMark();

private:
    Ref spec_;  // set only when this mark set the flag
};

InitializingMark::InitializingMark(PyObject* module_dict) noexcept {
    // Held: reading its attributes may run code that rebinds the module's __spec__.
    Ref key = Ref::steal(PyUnicode_InternFromString("__spec__"));
    Ref spec = key ? Ref::borrow(PyDict_GetItemWithError(module_dict, key.get())) : Ref();
    if (!spec || spec.get() == Py_None) {
        PyErr_Clear();  // like a spec that cannot carry the flag, below
        return;
    }
    // A spec that cannot carry the flag only loses the other threads' wait.
    Ref flag = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
    const int set = flag ? PyObject_IsTrue(flag.get()) : 0;
    PyErr_Clear();
    if (set == 0 && PyObject_SetAttrString(spec.get(), "_initializing", Py_True) == 0) spec_ = std::move(spec);
    PyErr_Clear();
}

InitializingMark::~InitializingMark() {
    if (!spec_) return;
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    if (PyObject_SetAttrString(spec_.get(), "_initializing", Py_False) < 0) PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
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
    if (recorded_ != nullptr && executing_) {
        ImportLock lock;
        if (lock.acquire(spec_->dotted_name) < 0) return nullptr;
    }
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
    ImportLock lock;
    if (lock.acquire(spec_->dotted_name) < 0) return -1;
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
    const InitializingMark initializing(module_dict);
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
    Ref dotted_name = Ref::steal(PyUnicode_FromString(spec_->dotted_name));
    bool registered_here = false;
    int failed_line = 0;
    if (!dotted_name) goto failed;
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
        if (statement.run(*this) < 0) {
            failed_line = statement.line;
            goto failed;
        }
    }
    executing_ = false;
    return 0;

failed:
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
