// The function type: vector call, argument binding, attributes, creation.
#include <cstddef>
#include <cstring>

#include "function.hpp"

namespace mf {

namespace {

Function* as_function(PyObject* self) noexcept { return reinterpret_cast<Function*>(self); }

const char* name_of(const Function* function) noexcept {
    const char* name = PyUnicode_AsUTF8(function->name);
    return name != nullptr ? name : "?";
}

[[gnu::cold, gnu::noinline]] PyObject* binding_failed(Function* function) noexcept;

PyObject* run_body(Function* function, PyObject* const* args) noexcept {
    const RecursionGuard guard;
    if (!guard.entered()) [[unlikely]]
        return binding_failed(function);  // reported at the definition, as binding errors are
    Call call{*function->module, function->globals, args, function->spec->line};
    PyObject* result = function->spec->body(call);
    if (result == nullptr) [[unlikely]]
        function->module->add_traceback(function->spec, call.line, function->globals);
    return result;
}

// What a call does once its arguments are bound: run the body, or, for an
// `async def`, make the coroutine that will.
using Invoke = PyObject* (*)(Function* function, PyObject* const* args) noexcept;

// ---- Binding errors -----------------------------------------------------------

PyObject* binding_failed(Function* function) noexcept {
    function->module->add_traceback(function->spec, function->spec->line, function->globals);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* count_error(Function* function, Py_ssize_t given) noexcept {
    const auto expected = static_cast<Py_ssize_t>(function->spec->positional_count());
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name_of(function), "exactly", expected, expected == 1 ? "" : "s", given);
    return binding_failed(function);
}

[[gnu::cold, gnu::noinline]] PyObject* keyword_error(Function* function, const char* format,
                                                     PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, format, name_of(function), keyword);
    return binding_failed(function);
}

[[gnu::cold, gnu::noinline]] PyObject* keywords_not_strings(Function* function) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name_of(function));
    return binding_failed(function);
}

// ---- Keyword matching ---------------------------------------------------------

constexpr Py_ssize_t no_match = -1;
constexpr Py_ssize_t match_error = -2;

bool same_text(PyObject* a, PyObject* b) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// Position in [from, to) of the parameter named `keyword`: by hash and
// contents for an exact str, by `parameter == keyword` for a str subclass.
Py_ssize_t find_parameter(const Function* function, PyObject* keyword, Py_ssize_t from,
                          Py_ssize_t to) noexcept {
    const Module& module = *function->module;
    const std::span<const Index> parameters = function->spec->parameters;
    if (PyUnicode_CheckExact(keyword)) {
        const Py_hash_t hash = PyObject_Hash(keyword);
        if (hash == -1) return match_error;
        for (Py_ssize_t i = from; i < to; ++i) {
            const Constant& parameter = module.constant(parameters[static_cast<std::size_t>(i)]);
            if (parameter.hash == hash && same_text(parameter.object, keyword)) return i;
        }
        return no_match;
    }
    for (Py_ssize_t i = from; i < to; ++i) {
        PyObject* parameter = module[parameters[static_cast<std::size_t>(i)]];
        Ref equal = Ref::steal(PyObject_RichCompare(parameter, keyword, Py_EQ));
        if (!equal) return match_error;
        const int truth = is_true(equal.get());
        if (truth < 0) return match_error;
        if (truth) return i;
    }
    return no_match;
}

template <Invoke invoke>
[[gnu::noinline]] PyObject* bind_keywords(Function* function, PyObject* const* args,
                                          Py_ssize_t positional, PyObject* kwnames) noexcept {
    const std::span<const Index> parameters = function->spec->parameters;
    const auto count = static_cast<Py_ssize_t>(parameters.size());
    const auto positional_count = static_cast<Py_ssize_t>(function->spec->positional_count());
    if (positional > positional_count) return count_error(function, positional);

    // Keywords naming the remaining parameters in order, by identity (the
    // usual call): the caller's array is already in parameter order.
    const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
    if (positional + keyword_count == count) {
        Py_ssize_t k = 0;
        while (k < keyword_count && PyTuple_GET_ITEM(kwnames, k) ==
                                        (*function->module)[parameters[static_cast<std::size_t>(positional + k)]])
            ++k;
        if (k == keyword_count) return invoke(function, args);
    }

    // Borrowed: the caller's array keeps every value alive for the call.
    PyObject* bound[max_parameters] = {};
    for (Py_ssize_t i = 0; i < positional; ++i) bound[i] = args[i];

    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[positional + k];
        Py_ssize_t position = no_match;
        for (Py_ssize_t i = positional; i < count; ++i) {
            if ((*function->module)[parameters[static_cast<std::size_t>(i)]] == keyword) {
                position = i;
                break;
            }
        }
        if (position == no_match) {
            if (!PyUnicode_Check(keyword)) return keywords_not_strings(function);
            position = find_parameter(function, keyword, positional, count);
            if (position == no_match) {
                const Py_ssize_t taken = find_parameter(function, keyword, 0, positional);
                if (taken == match_error) return binding_failed(function);
                if (taken != no_match) {
                    return keyword_error(function,
                                         "%s() got multiple values for keyword argument '%U'",
                                         keyword);
                }
                return keyword_error(function, "%s() got an unexpected keyword argument '%U'",
                                     keyword);
            }
            if (position == match_error) return binding_failed(function);
        }
        bound[position] = value;
    }
    for (Py_ssize_t i = positional; i < positional_count; ++i) {
        if (bound[i] == nullptr) return count_error(function, i);
    }
    // Keyword-only parameters not given take their defaults.
    const std::span<const Index> defaults = function->spec->keyword_defaults;
    for (Py_ssize_t i = positional_count; i < count; ++i) {
        if (bound[i] == nullptr) bound[i] = (*function->module)[defaults[static_cast<std::size_t>(i - positional_count)]];
    }
    return invoke(function, bound);
}

// Every positional parameter given by position, no keywords: the keyword-only
// parameters take their defaults.
template <Invoke invoke>
PyObject* bind_defaults(Function* function, PyObject* const* args) noexcept {
    const FunctionSpec& spec = *function->spec;
    const std::size_t positional = spec.positional_count();
    PyObject* bound[max_parameters];  // borrowed, from the caller and the constant table
    for (std::size_t i = 0; i < positional; ++i) bound[i] = args[i];
    for (std::size_t i = 0; i < spec.keyword_defaults.size(); ++i)
        bound[positional + i] = (*function->module)[spec.keyword_defaults[i]];
    return invoke(function, bound);
}

// ---- Entry points, chosen by calling convention when the object is made -------

template <Invoke invoke>
PyObject* call_with_parameters(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept {
    Function* function = as_function(self);
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) [[likely]] {
        if (positional == static_cast<Py_ssize_t>(function->spec->parameters.size())) [[likely]]
            return invoke(function, args);
        return count_error(function, positional);
    }
    return bind_keywords<invoke>(function, args, positional, kwnames);
}

// The entry of a function with keyword-only parameters: without keywords, they take
// their defaults.
template <Invoke invoke>
PyObject* call_with_defaults(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Function* function = as_function(self);
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) [[likely]] {
        if (positional == static_cast<Py_ssize_t>(function->spec->positional_count())) [[likely]]
            return bind_defaults<invoke>(function, args);
        return count_error(function, positional);
    }
    return bind_keywords<invoke>(function, args, positional, kwnames);
}

[[gnu::cold, gnu::noinline]] PyObject* refuse_arguments(Function* function, Py_ssize_t positional,
                                                        bool keywords) noexcept {
    if (keywords) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", name_of(function), "takes no keyword arguments");
    } else {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", name_of(function),
                     "takes no arguments", positional);
    }
    return nullptr;
}

PyObject* call_without_arguments(PyObject* self, PyObject* const* /*args*/, size_t nargsf,
                                 PyObject* kwnames) noexcept {
    Function* function = as_function(self);
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    const bool keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0;
    if (keywords || positional != 0) [[unlikely]]
        return refuse_arguments(function, positional, keywords);
    return run_body(function, nullptr);
}

// ---- Type slots -----------------------------------------------------------------

void function_dealloc(PyObject* self) noexcept {
    Function* function = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (function->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_XDECREF(function->globals);
    Py_XDECREF(function->name);
    Py_XDECREF(function->module_name);
    Py_XDECREF(function->annotations);
    Py_XDECREF(function->code);
    type->tp_free(self);
    Py_DECREF(type);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->globals);
    Py_VISIT(function->annotations);
    return 0;
}

PyObject* function_repr(PyObject* self) noexcept {
    Function* function = as_function(self);
    return PyUnicode_FromFormat("<compiled function %U.%U>", function->module_name, function->name);
}

// Bound like a Python function when stored as a class attribute.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) noexcept {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }
PyObject* get_module(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->module_name);
}
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_SETREF(as_function(self)->annotations, Py_NewRef(value));
    return 0;
}
PyObject* get_code(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->code); }
// None, or a new dict of the keyword-only parameters' defaults, as a Python function's.
PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
    const Function* function = as_function(self);
    const FunctionSpec& spec = *function->spec;
    if (spec.keyword_defaults.empty()) Py_RETURN_NONE;
    Ref defaults = Ref::steal(PyDict_New());
    if (!defaults) return nullptr;
    const std::size_t positional = spec.positional_count();
    for (std::size_t i = 0; i < spec.keyword_defaults.size(); ++i) {
        if (PyDict_SetItem(defaults.get(), (*function->module)[spec.parameters[positional + i]],
                           (*function->module)[spec.keyword_defaults[i]]) < 0)
            return nullptr;
    }
    return defaults.release();
}
PyObject* get_globals(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->globals);
}

// Pickles by reference: the module and qualified name locate the object.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self)->name);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

template <class F>
void* slot(F* function) noexcept {
    return reinterpret_cast<void*>(function);
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, slot(function_dealloc)},
    {Py_tp_repr, slot(function_repr)},
    {Py_tp_call, slot(PyVectorcall_Call)},
    {Py_tp_traverse, slot(function_traverse)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, slot(function_descr_get)},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    .name = "velorak.pipeline.function",
    .basicsize = sizeof(Function),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

// One type per library, made on first use and kept for the process.
PyTypeObject* function_type = nullptr;

// __code__: an empty code object with the function's parameters as its
// arguments and locals, which is what inspect.signature() reads, and for an
// `async def` the coroutine flag, which is what inspect.iscoroutinefunction() reads.
PyObject* make_code_object(const Module& module, const FunctionSpec& function) noexcept {
    const ModuleSpec& spec = module.spec();
    const char* name = PyUnicode_AsUTF8(module[function.name]);
    if (name == nullptr) return nullptr;
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(spec.source_file, name, function.line)));
    if (!empty) return nullptr;
    const auto count = static_cast<Py_ssize_t>(function.parameters.size());
    Ref names = Ref::steal(PyTuple_New(count));
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(module[function.parameters[static_cast<std::size_t>(i)]]));
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    const auto positional = static_cast<Py_ssize_t>(function.positional_count());
    Ref changes = Ref::steal(Py_BuildValue("{sn sn sn sO si}", "co_argcount", positional, "co_kwonlyargcount",
                                           count - positional, "co_nlocals", count, "co_varnames", names.get(),
                                           "co_flags",
                                           CO_OPTIMIZED | CO_NEWLOCALS |
                                               (function.coroutine != nullptr ? CO_COROUTINE : 0)));
    if (!replace || !no_args || !changes) return nullptr;
    return PyObject_Call(replace.get(), no_args.get(), changes.get());
}

}  // namespace

int Module::build_code_objects() noexcept {
    if (code_objects_ != nullptr) return 0;
    const std::span<const FunctionSpec> functions = spec_->functions;
    auto* codes = static_cast<PyObject**>(PyMem_Calloc(functions.size() + 1, sizeof(PyObject*)));
    if (codes == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    for (std::size_t i = 0; i < functions.size(); ++i) {
        codes[i] = make_code_object(*this, functions[i]);
        if (codes[i] == nullptr) {
            for (std::size_t j = 0; j < i; ++j) Py_DECREF(codes[j]);
            PyMem_Free(codes);
            return -1;
        }
    }
    code_objects_ = codes;
    return 0;
}

int Module::define(const FunctionSpec& spec) noexcept {
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_type_spec));
        if (function_type == nullptr) return -1;
    }
    if (spec.coroutine != nullptr && ready_coroutine_types() < 0) return -1;
    const std::size_t index = static_cast<std::size_t>(&spec - spec_->functions.data());
    Ref annotations = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyUnicode_FromString(spec_->dotted_name));
    if (!annotations || !module_name) return -1;
    for (const Annotation& annotation : spec.annotations) {
        if (PyDict_SetItem(annotations.get(), table_[annotation.key].object,
                           table_[annotation.value].object) < 0)
            return -1;
    }
    Function* function = PyObject_GC_New(Function, function_type);
    if (function == nullptr) return -1;
    const bool defaults = !spec.keyword_defaults.empty();
    function->vectorcall = spec.convention == Convention::no_arguments ? call_without_arguments
                           : spec.coroutine != nullptr ? (defaults ? call_with_defaults<new_coroutine>
                                                                   : call_with_parameters<new_coroutine>)
                           : defaults ? call_with_defaults<run_body>
                                      : call_with_parameters<run_body>;
    function->module = this;
    function->spec = &spec;
    function->globals = Py_NewRef(namespace_);
    function->name = Py_NewRef(table_[spec.name].object);
    function->module_name = module_name.release();
    function->annotations = annotations.release();
    function->code = Py_NewRef(code_objects_[index]);
    function->weakrefs = nullptr;
    PyObject_GC_Track(function);
    Ref object = Ref::steal(reinterpret_cast<PyObject*>(function));
    return set_global(spec.name, object.get());
}

}  // namespace mf
