// Imports made by module-level statements, and global-name lookup.
#include "module_frame.hpp"

namespace mf {

namespace {

[[gnu::cold, gnu::noinline]] void raise_name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
}

// The fallback of a global not in the namespace: the builtins module.
Ref lookup_builtin(PyObject* builtins, const Constant& name) noexcept {
    Ref builtin = Ref::steal(PyObject_GetAttr(builtins, name.object));
    if (builtin) return builtin;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        raise_name_error(name.object);
    }
    return {};
}

// The namespace first, then the builtins module. An identifier is an exact str
// whose hash was computed with the table: the dict reads it, nothing is hashed.
Ref lookup_global(PyObject* globals, PyObject* builtins, const Constant& name) noexcept {
    PyObject* found = PyDict_GetItemWithError(globals, name.object);  // borrowed
    if (found != nullptr) [[likely]]
        return Ref::borrow(found);
    if (PyErr_Occurred()) return {};
    return lookup_builtin(builtins, name);
}

// hasattr(): 1 or 0, and -1 for an error other than AttributeError.
int has_attribute(PyObject* object, PyObject* name) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(object, name));
    if (value) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// The attribute `name` of `module`, else the submodule sys.modules["<module>.<name>"].
Ref import_name(PyObject* module, PyObject* name) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
        if (!full_name) return {};
        PyObject* entry = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.get());
        if (entry != nullptr) return Ref::borrow(entry);
        if (PyErr_Occurred()) return {};
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

}  // namespace

Ref Module::global_uncached(PyObject* globals, Index name) noexcept {
    const Constant& constant = table_[name];
    PyObject* found = PyDict_GetItemWithError(globals, constant.object);  // borrowed
    if (found != nullptr) {
        cache_global(globals, name, found);
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) return {};
    return lookup_builtin(builtins_, constant);
}

int Call::set_global(Index name, PyObject* value) const noexcept {
    return PyDict_SetItem(globals, module[name], value);
}

namespace {

// The library's one module; the watcher callback has no other way to find it.
Module* watched_module = nullptr;

}  // namespace

int Module::namespace_changed(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
    if (watched_module != nullptr && dict == watched_module->namespace_) ++watched_module->namespace_version_;
    return 0;
}

// Lets function bodies cache what they find in the namespace. Without a
// watcher (the interpreter has few), every lookup goes to the dict.
void Module::watch_namespace() noexcept {
    ++namespace_version_;
    watching_ = false;
    if (watcher_ < 0) {
        watcher_ = PyDict_AddWatcher(namespace_changed);
        if (watcher_ < 0) {
            PyErr_Clear();
            return;
        }
    }
    if (PyDict_Watch(watcher_, namespace_) < 0) {
        PyErr_Clear();
        return;
    }
    watched_module = this;
    watching_ = true;
}

Ref Module::global(Index name) const noexcept {
    return lookup_global(namespace_, builtins_, table_[name]);
}

int Module::set_global(Index name, PyObject* value) const noexcept {
    return PyDict_SetItem(namespace_, table_[name].object, value);
}

namespace {

// __import__(name, globals, {}, fromlist, 0)
Ref import_absolute(PyObject* name, PyObject* globals, PyObject* fromlist) noexcept {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return {};
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, locals.get(), fromlist, 0));
}

}  // namespace

int Module::import_module(Index name) noexcept {
    PyObject* module_name = table_[name].object;
    // A loaded module is used without a call into the import system; an entry of
    // None is the import system's to refuse ("import of ... halted").
    Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (!module || module.get() == Py_None) {
        if (PyErr_Occurred()) return -1;
        module = import_absolute(module_name, namespace_, nullptr);
        if (!module) return -1;
    }
    return set_global(name, module.get());
}

int Module::import_from(Index module_index, std::initializer_list<Index> names) noexcept {
    if (names.size() > max_imported_names) {
        PyErr_SetString(PyExc_SystemError, "too many names in one from-import");
        return -1;
    }
    ImportedName renamed[max_imported_names];
    std::size_t count = 0;
    for (Index name : names) renamed[count++] = {name, name};
    return import_names(module_index, {renamed, count});
}

int Module::import_from(Index module_index, std::initializer_list<ImportedName> names) noexcept {
    return import_names(module_index, {names.begin(), names.size()});
}

int Module::import_names(Index module_index, std::span<const ImportedName> names) noexcept {
    PyObject* module_name = table_[module_index].object;
    Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (!module && PyErr_Occurred()) return -1;
    // A loaded module serves only when it already has every name.
    for (const ImportedName& name : names) {
        if (!module) break;
        const int has = has_attribute(module.get(), table_[name.name].object);
        if (has < 0) return -1;
        if (has == 0) module.reset();
    }
    if (!module) {
        Ref fromlist = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
        if (!fromlist) return -1;
        Py_ssize_t i = 0;
        for (const ImportedName& name : names) PyList_SET_ITEM(fromlist.get(), i++, Py_NewRef(table_[name.name].object));
        module = import_absolute(module_name, namespace_, fromlist.get());
        if (!module) return -1;
    }
    for (const ImportedName& name : names) {
        Ref value = import_name(module.get(), table_[name.name].object);
        if (!value || set_global(name.as, value.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace mf
