// Coroutine objects of `async def` functions: the await protocol, send, throw and
// close as the interpreter's own coroutines have them, finalization, and the
// iterator that __await__ returns.
#include <cstddef>

#include "function.hpp"

#include <frameobject.h>

namespace mf {

namespace {

// Names the protocol looks up, interned once with the types.
struct ProtocolNames {
    PyObject* aenter;
    PyObject* aexit;
    PyObject* cr_await;
    PyObject* close;
    PyObject* throw_;
    PyObject* warn_unawaited;
    PyObject* warnings;
    PyObject* is_finalizing;  // sys.is_finalizing, kept from the start: sys may be half gone at the end
    PyObject* coroutine_await;  // the native coroutine type's cr_await descriptor
};
ProtocolNames names{};

PyTypeObject* coroutine_type = nullptr;
PyTypeObject* wrapper_type = nullptr;

// getattr(o, name, None) without the AttributeError: 1 found, 0 absent, -1 error.
int optional_attribute(PyObject* o, PyObject* name, Ref& found) noexcept {
    found = Ref::steal(PyObject_GetAttr(o, name));
    if (found) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// A generator made awaitable by types.coroutine.
bool is_iterable_coroutine(PyObject* o) noexcept {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    const bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
}

[[gnu::cold, gnu::noinline]] void not_awaitable(PyTypeObject* type, AwaitOf of) noexcept {
    switch (of) {
        case AwaitOf::aenter:
            PyErr_Format(PyExc_TypeError,
                         "'async with' received an object from __aenter__ that does not implement __await__: %.100s",
                         type->tp_name);
            return;
        case AwaitOf::aexit:
            PyErr_Format(PyExc_TypeError,
                         "'async with' received an object from __aexit__ that does not implement __await__: %.100s",
                         type->tp_name);
            return;
        case AwaitOf::expression:
            break;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
}

// The iterator an await drives: a native coroutine itself, else what __await__ gives.
Ref awaitable_iterator(PyObject* o, AwaitOf of) noexcept {
    if (PyCoro_CheckExact(o)) {
        if (python::coroutine_not_started(o)) [[likely]]
            return Ref::borrow(o);
        // One already suspended in another await belongs to that await.
        Ref awaiting = Ref::steal(names.coroutine_await->ob_type->tp_descr_get(
            names.coroutine_await, o, reinterpret_cast<PyObject*>(&PyCoro_Type)));
        if (!awaiting) return {};
        if (awaiting.get() != Py_None) [[unlikely]] {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return {};
        }
        return Ref::borrow(o);
    }
    PyTypeObject* type = Py_TYPE(o);
    unaryfunc get_await = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
    if (get_await == nullptr) {
        if (is_iterable_coroutine(o)) return Ref::borrow(o);
        not_awaitable(type, of);
        return {};
    }
    Ref iterator = Ref::steal(get_await(o));
    if (!iterator) return {};
    if (PyCoro_CheckExact(iterator.get()) || is_iterable_coroutine(iterator.get())) [[unlikely]] {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return {};
    }
    if (!PyIter_Check(iterator.get())) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.get())->tp_name);
        return {};
    }
    return iterator;
}

// `type(o).<name>`, bound to `o` as the interpreter binds special methods; null
// without an exception when the type has no such attribute.
Ref lookup_special(PyObject* o, PyObject* name) noexcept {
    PyObject* found = python::type_attribute(Py_TYPE(o), name);  // borrowed
    if (found == nullptr) return {};
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (bind == nullptr) return Ref::borrow(found);
    return Ref::steal(bind(found, o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
}

// Closes what an await was driving, as the interpreter does when the coroutine
// is closed: its close() if it has one. 0, or -1 with an exception set.
int close_iterator(PyObject* target) noexcept {
    Ref close;
    const int has = optional_attribute(target, names.close, close);
    if (has < 0) PyErr_WriteUnraisable(target);
    if (has <= 0) return 0;
    Ref closed = Ref::steal(PyObject_CallNoArgs(close.get()));
    return closed ? 0 : -1;
}

// Freed objects of one kind, their memory kept for the next ones made.
template <class Object>
struct Spares {
    static constexpr int capacity = 4;
    Object* items[capacity] = {};
    int count = 0;

    Object* take() noexcept { return count > 0 ? items[--count] : nullptr; }
    bool keep(Object* object) noexcept {
        if (count == capacity) return false;
        items[count++] = object;
        return true;
    }
};

// Raises `stop`, a new StopIteration, as `raise` would: where an exception is being
// handled, with that one as its context.
void raise_stop(PyObject* stop) noexcept {
    PyObject* handled = PyErr_GetHandledException();
    if (handled == nullptr || handled == Py_None) [[likely]] {
        Py_XDECREF(handled);
        PyErr_SetRaisedException(stop);
        return;
    }
    Py_DECREF(handled);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(stop)), stop);
    Py_DECREF(stop);
}

// raise StopIteration(value) as the interpreter's own iterators raise it when they
// return: the exact type, no traceback, `value` kept as it is even for a tuple or
// an exception instance. Debuggers tell such an end of an await by exactly that
// (bdb skips a StopIteration without a traceback). Made directly, as
// BaseException.__new__ and StopIteration.__init__ would make it.
void stop_with(PyObject* value) noexcept {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* args = PyTuple_New(1);
    if (args == nullptr) return;
    PyTuple_SET_ITEM(args, 0, Py_NewRef(value));
    auto* stop = PyObject_GC_New(PyStopIterationObject, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration));
    if (stop == nullptr) {
        Py_DECREF(args);
        return;
    }
    stop->dict = nullptr;
    stop->args = args;
    stop->notes = nullptr;
    stop->traceback = nullptr;
    stop->context = nullptr;
    stop->cause = nullptr;
    stop->suppress_context = 0;
    stop->value = Py_NewRef(value);
    PyObject_GC_Track(stop);
    raise_stop(reinterpret_cast<PyObject*>(stop));
}

// The StopIteration that ends an await from Python code is taken apart by the
// interpreter at once, and making one costs more than the rest of the await. While
// no trace function or monitoring tool can see it (see
// python::stop_iteration_watched), it comes from a subclass whose freed objects let
// go of everything at once and are kept, with their one-item args, for the next.
PyTypeObject* quick_stop_type = nullptr;

Spares<PyObject> spare_stops;

int quick_stop_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* stop = reinterpret_cast<PyStopIterationObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(stop->dict);
    Py_VISIT(stop->args);
    Py_VISIT(stop->notes);
    Py_VISIT(stop->traceback);
    Py_VISIT(stop->context);
    Py_VISIT(stop->cause);
    Py_VISIT(stop->value);
    return 0;
}

int quick_stop_clear(PyObject* self) noexcept {
    auto* stop = reinterpret_cast<PyStopIterationObject*>(self);
    Py_CLEAR(stop->dict);
    Py_CLEAR(stop->args);
    Py_CLEAR(stop->notes);
    Py_CLEAR(stop->traceback);
    Py_CLEAR(stop->context);
    Py_CLEAR(stop->cause);
    Py_CLEAR(stop->value);
    return 0;
}

void quick_stop_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* stop = reinterpret_cast<PyStopIterationObject*>(self);
    PyObject* args = std::exchange(stop->args, nullptr);
    const bool keeps_args = args != nullptr && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 &&
                            Py_REFCNT(args) == 1;
    if (keeps_args) Py_CLEAR(PyTuple_GET_ITEM(args, 0));
    quick_stop_clear(self);
    if (keeps_args && spare_stops.keep(self)) {
        stop->args = args;
    } else {
        Py_XDECREF(args);
        type->tp_free(self);
    }
    Py_DECREF(type);
}

// raise StopIteration(value) where nothing but the interpreter's SEND sees it.
void stop_quickly(PyObject* value) noexcept {
    PyObject* stop = spare_stops.take();
    auto* made = reinterpret_cast<PyStopIterationObject*>(stop);
    if (stop != nullptr) {
        PyObject_Init(stop, quick_stop_type);
        made->suppress_context = 0;
        PyTuple_SET_ITEM(made->args, 0, Py_NewRef(value));
        PyObject_GC_Track(stop);
    } else {
        PyObject* args = PyTuple_Pack(1, value);
        if (args == nullptr) return;
        stop = PyType_GenericAlloc(quick_stop_type, 0);
        if (stop == nullptr) {
            Py_DECREF(args);
            return;
        }
        made = reinterpret_cast<PyStopIterationObject*>(stop);
        made->args = args;
    }
    made->value = Py_NewRef(value);
    raise_stop(stop);
}

// The value of a pending StopIteration, which is cleared; null otherwise.
Ref take_stop_value() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return {};
    Ref stop = Ref::steal(PyErr_GetRaisedException());
    return Ref::borrow(reinterpret_cast<PyStopIterationObject*>(stop.get())->value);
}

struct Wrapper {
    PyObject_HEAD
    PyObject* coroutine;
};

// A few freed wrappers, untracked, for the next awaits: each await from Python
// code makes one. (The type has no finalizer, so a kept one is as good as new.)
Spares<Wrapper> spare_wrappers;

// Freed coroutines with few slots, untracked and never finalized, for the next
// calls of the same size: each call makes one.
struct SpareCoroutines {
    static constexpr Py_ssize_t max_slots = 15;
    Spares<PyObject> by_size[max_slots + 1];

    PyObject* take(Py_ssize_t slots) noexcept { return slots <= max_slots ? by_size[slots].take() : nullptr; }
    bool keep(PyObject* coroutine) noexcept {
        const Py_ssize_t slots = Py_SIZE(coroutine);
        return slots <= max_slots && by_size[slots].keep(coroutine);
    }
};
SpareCoroutines spare_coroutines;

}  // namespace

// The type slots and the driver, with access to the coroutine's state.
struct CoroutineType {
    using State = Coroutine::State;

    static Coroutine* of(PyObject* self) noexcept { return reinterpret_cast<Coroutine*>(self); }
    static Py_ssize_t weakrefs_offset() noexcept { return offsetof(Coroutine, weakrefs_); }
    static PyObject* as_object(Coroutine* co) noexcept { return reinterpret_cast<PyObject*>(co); }

    static PyObject* create(Function* function, PyObject* const* args) noexcept;
    static PyObject* origin(int depth) noexcept;
    static void release_frame(Coroutine& co) noexcept;
    static PySendResult resume(PyThreadState* thread, Coroutine& co, PyObject* arg, bool exc, bool closing,
                               PyObject** result) noexcept;
    static PySendResult resume(Coroutine& co, PyObject* arg, bool exc, bool closing, PyObject** result) noexcept {
        return resume(PyThreadState_Get(), co, arg, exc, closing, result);
    }
    static PyObject* run(Coroutine& co, PyObject* arg, bool exc, State was) noexcept;
    static void chain_with_handled(Coroutine& co) noexcept;
    static PyObject* send_ex(Coroutine& co, PyObject* arg, bool exc) noexcept;
    static PyObject* throw_into(Coroutine& co, PyObject* type, PyObject* value, PyObject* traceback) noexcept;
    static PyObject* raise_here(Coroutine& co, PyObject* type, PyObject* value, PyObject* traceback) noexcept;
    static Ref normalized(PyObject* type, PyObject* value, PyObject* traceback) noexcept;
    static PyObject* close(Coroutine& co) noexcept;
    static void warn_never_awaited(PyObject* self) noexcept;

    // Type slots and methods.
    static void finalize(PyObject* self) noexcept;
    static void dealloc(PyObject* self) noexcept;
    static int traverse(PyObject* self, visitproc visit, void* arg) noexcept;
    static int clear(PyObject* self) noexcept;
    static PyObject* repr(PyObject* self) noexcept;
    static PyObject* await(PyObject* self) noexcept;
    static PyObject* await_method(PyObject* self, PyObject*) noexcept;
    static PyObject* iter(PyObject* self) noexcept;
    static PyObject* next(PyObject* self) noexcept;
    static PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) noexcept;
    static PyObject* send(PyObject* self, PyObject* arg) noexcept;
    static PyObject* throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
    static PyObject* close_method(PyObject* self, PyObject*) noexcept;
    static PyObject* get_name(PyObject* self, void*) noexcept;
    static int set_name(PyObject* self, PyObject* value, void*) noexcept;
    static PyObject* get_qualname(PyObject* self, void*) noexcept;
    static int set_qualname(PyObject* self, PyObject* value, void*) noexcept;
    static PyObject* get_origin(PyObject* self, void*) noexcept;
    static PyObject* get_class(PyObject* self, void*) noexcept;
    static int set_class(PyObject* self, PyObject* value, void*) noexcept;
    static PyObject* qualname(Coroutine& co) noexcept;
    static PyObject* get_await(PyObject* self, void*) noexcept;
    static PyObject* get_running(PyObject* self, void*) noexcept;
    static PyObject* get_suspended(PyObject* self, void*) noexcept;
    static PyObject* get_code(PyObject* self, void*) noexcept;
    static PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

    // The iterator __await__ returns.
    static Coroutine& wrapped(PyObject* self) noexcept { return *of(reinterpret_cast<Wrapper*>(self)->coroutine); }
    static void wrapper_dealloc(PyObject* self) noexcept;
    static int wrapper_traverse(PyObject* self, visitproc visit, void* arg) noexcept;
    static PyObject* wrapper_next(PyObject* self) noexcept;
    static PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result) noexcept;
    static PyObject* wrapper_send(PyObject* self, PyObject* arg) noexcept;
    static PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
    static PyObject* wrapper_close(PyObject* self, PyObject*) noexcept;
};

// ---- For bodies -------------------------------------------------------------------

void Coroutine::set_local(Index i, Ref value) noexcept {
    PyObject*& slot = slots()[arguments_ + i];
    PyObject* old = slot;
    slot = value.release();
    Py_XDECREF(old);
}

Ref Coroutine::take_local(Index i) noexcept {
    return Ref::steal(std::exchange(slots()[arguments_ + i], nullptr));
}

bool Coroutine::await_(int point, int line, Ref awaitable, AwaitOf of) noexcept {
    resume_point_ = point;
    line_ = line;
    Ref iterator = awaitable_iterator(awaitable.get(), of);
    if (!iterator) return false;
    PyObject* value = nullptr;
    switch (PyIter_Send(iterator.get(), Py_None, &value)) {
        case PYGEN_NEXT:
            awaiting_ = iterator.release();
            yielded_ = value;
            return true;
        case PYGEN_RETURN:
            awaited_ = value;
            return false;
        case PYGEN_ERROR:
            break;
    }
    return false;
}

Ref Coroutine::enter_async_with(PyObject* manager, Index exit) noexcept {
    Ref enter = lookup_special(manager, names.aenter);
    if (!enter) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the asynchronous context manager protocol",
                         Py_TYPE(manager)->tp_name);
        }
        return {};
    }
    Ref exit_method = lookup_special(manager, names.aexit);
    if (!exit_method) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the asynchronous context manager protocol "
                         "(missed __aexit__ method)",
                         Py_TYPE(manager)->tp_name);
        }
        return {};
    }
    set_local(exit, std::move(exit_method));
    return Ref::steal(PyObject_CallNoArgs(enter.get()));
}

Ref Coroutine::exit_async_with(Index exit) noexcept {
    return call(local(exit), Py_None, Py_None, Py_None);
}

Ref Coroutine::exit_async_with(Index exit, Index caught) noexcept {
    PyObject* exception = local(caught);
    Ref traceback = Ref::steal(PyException_GetTraceback(exception));
    return call(local(exit), reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception,
                traceback ? traceback.get() : Py_None);
}

void Coroutine::begin_handling(Index caught, Index previous, int line) noexcept {
    module_->add_traceback(spec_, line, globals_);
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Py_XSETREF(entered_, PyException_GetTraceback(exception.get()));
    set_local(previous, Ref::steal(exc_state_.exc_value));
    exc_state_.exc_value = Py_XNewRef(exception.get());
    set_local(caught, std::move(exception));
}

Ref Coroutine::end_handling(Index caught, Index previous) noexcept {
    PyObject* handled = exc_state_.exc_value;
    exc_state_.exc_value = take_local(previous).release();
    Py_XDECREF(handled);
    return take_local(caught);
}

int Coroutine::start_walk(PyObject* iterable, Index walk, std::size_t index) noexcept {
    counters_[index] = 0;
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        set_local(walk, Ref::borrow(iterable));
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) return -1;
    set_local(walk, std::move(iterator));
    return 0;
}

// As Iteration does: a tuple's walk is bounded by its length; a list or an
// iterator may never end, so each of their steps runs pending signal handlers.
int Coroutine::next_item(Index walk, std::size_t index, Index item) noexcept {
    PyObject* source = local(walk);  // borrowed
    Py_ssize_t& at = counters_[index];
    if (PyTuple_CheckExact(source)) {
        if (at < PyTuple_GET_SIZE(source)) {
            set_local(item, Ref::borrow(PyTuple_GET_ITEM(source, at++)));
            return 1;
        }
    } else {
        if (PyErr_CheckSignals() < 0) [[unlikely]]
            return -1;
        if (PyList_CheckExact(source)) {
            if (at < PyList_GET_SIZE(source)) {
                set_local(item, Ref::borrow(PyList_GET_ITEM(source, at++)));
                return 1;
            }
        } else {
            Ref next = Ref::steal(PyIter_Next(source));
            if (next) {
                set_local(item, std::move(next));
                return 1;
            }
            if (PyErr_Occurred()) return -1;
        }
    }
    set_local(walk, {});
    return 0;
}

// ---- The driver ---------------------------------------------------------------------

PyObject* CoroutineType::create(Function* function, PyObject* const* args) noexcept {
    const FunctionSpec& spec = *function->spec;
    const std::size_t arguments = spec.parameters.size();
    const Py_ssize_t slot_count = static_cast<Py_ssize_t>(arguments + spec.locals);
    auto* var = reinterpret_cast<PyVarObject*>(spare_coroutines.take(slot_count));
    if (var != nullptr) {
        PyObject_InitVar(var, coroutine_type, slot_count);
    } else {
        var = PyObject_GC_NewVar(PyVarObject, coroutine_type, slot_count);
        if (var == nullptr) return nullptr;
    }
    Coroutine& co = *reinterpret_cast<Coroutine*>(var);
    co.function_ = Py_NewRef(reinterpret_cast<PyObject*>(function));
    co.module_ = function->module;
    co.globals_ = function->globals;
    co.spec_ = &spec;
    co.weakrefs_ = nullptr;
    co.awaiting_ = nullptr;
    co.awaited_ = nullptr;
    co.yielded_ = nullptr;
    co.name_ = nullptr;
    co.qualname_ = nullptr;
    co.origin_ = nullptr;
    co.entered_ = nullptr;
    co.exc_state_ = {};
    for (Py_ssize_t& counter : co.counters_) counter = 0;
    co.resume_point_ = 0;
    co.line_ = spec.line;
    co.state_ = State::created;
    co.arguments_ = static_cast<std::uint8_t>(arguments);
    co.slot_count_ = static_cast<Index>(slot_count);
    PyObject** slots = co.slots();
    for (std::size_t i = 0; i < arguments; ++i) slots[i] = Py_NewRef(args[i]);
    for (Py_ssize_t i = static_cast<Py_ssize_t>(arguments); i < slot_count; ++i) slots[i] = nullptr;
    PyObject_GC_Track(var);
    const int depth = python::origin_tracking_depth(PyThreadState_Get());
    if (depth > 0) [[unlikely]] {
        co.origin_ = origin(depth);
        if (co.origin_ == nullptr) {
            co.state_ = State::completed;  // never made: nothing to warn of
            Py_DECREF(var);
            return nullptr;
        }
    }
    return reinterpret_cast<PyObject*>(var);
}

// cr_origin: (file name, line, function name) of the frames that made the
// coroutine, innermost first, at most `depth` of them, as the interpreter records
// for its own coroutines.
PyObject* CoroutineType::origin(int depth) noexcept {
    PyFrameObject* innermost = PyEval_GetFrame();  // borrowed
    int count = 0;
    for (Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(innermost)); frame && count < depth; ++count)
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))));
    Ref origin = Ref::steal(PyTuple_New(count));
    if (!origin) return nullptr;
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(innermost));
    for (int i = 0; i < count; ++i) {
        auto* current = reinterpret_cast<PyFrameObject*>(frame.get());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(current)));
        auto* record = reinterpret_cast<PyCodeObject*>(code.get());
        PyObject* entry = Py_BuildValue("OiO", record->co_filename, PyFrame_GetLineNumber(current), record->co_name);
        if (entry == nullptr) return nullptr;
        PyTuple_SET_ITEM(origin.get(), i, entry);
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(current)));
    }
    return origin.release();
}

// A finished coroutine keeps nothing but its function.
void CoroutineType::release_frame(Coroutine& co) noexcept {
    PyObject** slots = co.slots();
    for (Index i = 0; i < co.slot_count_; ++i) Py_CLEAR(slots[i]);
    Py_CLEAR(co.awaiting_);
    Py_CLEAR(co.awaited_);
    Py_CLEAR(co.yielded_);
    Py_CLEAR(co.entered_);
    Py_CLEAR(co.exc_state_.exc_value);
}

// An exception thrown in takes what this coroutine is handling as its context,
// as if raised at the point where the coroutine is suspended.
void CoroutineType::chain_with_handled(Coroutine& co) noexcept {
    PyObject* handled = co.exc_state_.exc_value;
    if (handled == nullptr || handled == Py_None) return;
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
}

// One resumption: `arg` sent in (null from __next__), or, with `exc`, the
// pending exception raised where the coroutine is suspended.
PySendResult CoroutineType::resume(PyThreadState* thread, Coroutine& co, PyObject* arg, bool exc, bool closing,
                                   PyObject** result) noexcept {
    *result = nullptr;
    const State was = co.state_;
    if (was == State::created && arg != nullptr && arg != Py_None) [[unlikely]] {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (was == State::running) [[unlikely]] {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (was == State::completed) [[unlikely]] {
        if (!closing) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }

    // While it runs, this coroutine's handled exception is the thread's.
    python::push_handling_level(thread, co.exc_state_);
    if (exc) chain_with_handled(co);
    co.state_ = State::running;
    PyObject* out = run(co, arg, exc, was);
    python::pop_handling_level(thread, co.exc_state_);

    if (out == suspended()) {
        co.state_ = State::suspended;
        *result = std::exchange(co.yielded_, nullptr);
        return PYGEN_NEXT;
    }
    co.state_ = State::completed;
    release_frame(co);
    *result = out;
    return out != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

PyObject* CoroutineType::run(Coroutine& co, PyObject* arg, bool exc, State was) noexcept {
    PyObject* out = nullptr;
    {
        const RecursionGuard guard;
        if (!guard.entered()) [[unlikely]] {
            // As a frame that cannot be entered: the coroutine ends with the error.
        } else if (exc) {
            Py_CLEAR(co.awaiting_);
            // Thrown into a coroutine that never started: nothing of its body runs.
            if (was != State::created) out = co.spec_->coroutine(co);
        } else if (co.awaiting_ != nullptr) {
            // Resumed while awaiting: what is sent goes to the awaited object.
            PyObject* value = nullptr;
            const PySendResult sent = PyIter_Send(co.awaiting_, arg != nullptr ? arg : Py_None, &value);
            if (sent == PYGEN_NEXT) {
                co.yielded_ = value;
                return suspended();
            }
            Py_CLEAR(co.awaiting_);
            co.awaited_ = value;  // null when the await raised
            out = co.spec_->coroutine(co);
        } else {
            out = co.spec_->coroutine(co);
        }
    }
    if (out == nullptr) [[unlikely]] {
        // An exception that begin_handling gave its entry, re-raised as it was
        // (its traceback then still starts there), gets no second one.
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        Ref traceback = raised ? Ref::steal(PyException_GetTraceback(raised.get())) : Ref();
        const bool reraised = traceback && traceback.get() == co.entered_;
        PyErr_SetRaisedException(raised.release());
        if (!reraised) co.module_->add_traceback(co.spec_, co.line_, co.globals_);
        // Thrown into a coroutine that never started, the exception passes as it is.
        const bool thrown_at_start = exc && was == State::created;
        if (!thrown_at_start && PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // raise RuntimeError("coroutine raised StopIteration") from the StopIteration
            Ref stop = Ref::steal(PyErr_GetRaisedException());
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            Ref error = Ref::steal(PyErr_GetRaisedException());
            PyException_SetCause(error.get(), Py_NewRef(stop.get()));
            PyException_SetContext(error.get(), stop.release());
            PyErr_SetRaisedException(error.release());
        }
    }
    return out;
}

// send() and throw(): a return ends in StopIteration(value).
PyObject* CoroutineType::send_ex(Coroutine& co, PyObject* arg, bool exc) noexcept {
    PyObject* result = nullptr;
    if (resume(co, arg, exc, false, &result) == PYGEN_RETURN) {
        stop_with(result);
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// coroutine.throw(type[, value[, traceback]]): while suspended in an await, the
// awaited object gets it first (close() for GeneratorExit); what that raises,
// or the exception itself, is raised at the await.
PyObject* CoroutineType::throw_into(Coroutine& co, PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    if (co.state_ == State::suspended && co.awaiting_ != nullptr) {
        Ref target = Ref::borrow(co.awaiting_);
        if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
            co.state_ = State::running;
            const int closed = close_iterator(target.get());
            co.state_ = State::suspended;
            if (closed < 0) return send_ex(co, Py_None, true);
            return raise_here(co, type, value, traceback);
        }
        Ref throw_method;
        const int has = optional_attribute(target.get(), names.throw_, throw_method);
        if (has < 0) return nullptr;
        if (has == 0) return raise_here(co, type, value, traceback);
        // A native generator or coroutine, or one of these, gets the exception made
        // whole, as the interpreter hands it over within its own generators: its
        // throw() would warn of the three-argument form a second time.
        Ref thrown;
        if (value != nullptr && (PyGen_CheckExact(target.get()) || PyCoro_CheckExact(target.get()) ||
                                 Py_IS_TYPE(target.get(), coroutine_type))) {
            thrown = normalized(type, value, traceback);
            if (!thrown) {
                Py_CLEAR(co.awaiting_);
                return send_ex(co, Py_None, true);
            }
        }
        co.state_ = State::running;
        Ref yielded = thrown                 ? call(throw_method.get(), thrown.get())
                      : value == nullptr     ? call(throw_method.get(), type)
                      : traceback == nullptr ? call(throw_method.get(), type, value)
                                             : call(throw_method.get(), type, value, traceback);
        co.state_ = State::suspended;
        if (yielded) return yielded.release();
        Py_CLEAR(co.awaiting_);
        Ref returned = take_stop_value();
        if (!returned) return send_ex(co, Py_None, true);
        co.awaited_ = returned.release();
        return send_ex(co, Py_None, false);
    }
    return raise_here(co, type, value, traceback);
}

// The exception instance throw(type, value, traceback) raises, checked as the
// interpreter checks those arguments; null with the TypeError otherwise.
Ref CoroutineType::normalized(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    if (traceback == Py_None) {
        traceback = nullptr;
    } else if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return {};
    }
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    if (PyExceptionClass_Check(type)) {
        PyErr_NormalizeException(&type, &value, &traceback);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            Py_DECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return {};
        }
        Py_XSETREF(value, type);
        type = Py_NewRef(PyExceptionInstance_Class(value));
        if (traceback == nullptr) traceback = PyException_GetTraceback(value);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return {};
    }
    PyErr_Restore(type, value, traceback);
    return Ref::steal(PyErr_GetRaisedException());
}

PyObject* CoroutineType::raise_here(Coroutine& co, PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    Ref exception = normalized(type, value, traceback);
    if (!exception) return nullptr;
    PyErr_SetRaisedException(exception.release());
    return send_ex(co, Py_None, true);
}

// coroutine.close(): GeneratorExit at the await, after closing the awaited object.
PyObject* CoroutineType::close(Coroutine& co) noexcept {
    if (co.state_ == State::created) {
        co.state_ = State::completed;
        release_frame(co);
        Py_RETURN_NONE;
    }
    if (co.state_ == State::completed) Py_RETURN_NONE;
    int closed = 0;
    if (co.state_ == State::suspended && co.awaiting_ != nullptr) {
        Ref target = Ref::borrow(co.awaiting_);
        co.state_ = State::running;
        closed = close_iterator(target.get());
        co.state_ = State::suspended;
    }
    if (closed == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* result = nullptr;
    switch (resume(co, Py_None, true, true, &result)) {
        case PYGEN_NEXT:
            Py_DECREF(result);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        case PYGEN_RETURN:
            if (python::close_returns_value) return result;
            Py_DECREF(result);
            Py_RETURN_NONE;
        case PYGEN_ERROR:
            break;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// As the interpreter warns for its own coroutines: through
// warnings._warn_unawaited_coroutine, which names where it was created, else
// with the interpreter's own warning. As the interpreter does, nothing is
// imported once it is finalizing: the warnings module is then used only if it
// is still loaded.
void CoroutineType::warn_never_awaited(PyObject* self) noexcept {
    bool warned = false;
    Ref warnings;
    Ref finalizing = Ref::steal(PyObject_CallNoArgs(names.is_finalizing));
    if (!finalizing) PyErr_Clear();
    if (finalizing.get() == Py_False) {
        warnings = Ref::steal(PyImport_ImportModule("warnings"));
        if (!warnings && PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
    } else {
        warnings = Ref::steal(PyImport_GetModule(names.warnings));
        if (!warnings) PyErr_Clear();  // sys.modules may be gone already
    }
    Ref warn = warnings ? Ref::steal(PyObject_GetAttr(warnings.get(), names.warn_unawaited)) : Ref();
    if (warn) {
        Ref done = Ref::steal(PyObject_CallOneArg(warn.get(), self));
        warned = done || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned) {
        Ref name = Ref::borrow(qualname(*of(self)));
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", name.get()) < 0)
            PyErr_WriteUnraisable(self);
    }
}

// ---- Type slots ---------------------------------------------------------------------

void CoroutineType::finalize(PyObject* self) noexcept {
    Coroutine& co = *of(self);
    if (co.state_ == State::completed) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (co.state_ == State::created) {
        warn_never_awaited(self);
    } else {
        Ref closed = Ref::steal(close(co));
        if (!closed) PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(pending);
}

void CoroutineType::dealloc(PyObject* self) noexcept {
    Coroutine& co = *of(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (co.weakrefs_ != nullptr) PyObject_ClearWeakRefs(self);
    // The finalizer has nothing to do for a finished coroutine (the usual end);
    // one that ran is marked so for good, and such an object is not reused.
    if (co.state_ != State::completed) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by its finalizer
        PyObject_GC_UnTrack(self);
    }
    if (co.state_ != State::completed) release_frame(co);  // a finished one let go of it at its end
    Py_CLEAR(co.name_);
    Py_CLEAR(co.qualname_);
    Py_CLEAR(co.origin_);
    Py_CLEAR(co.function_);
    if (PyObject_GC_IsFinalized(self) || !spare_coroutines.keep(self)) type->tp_free(self);
    Py_DECREF(type);
}

int CoroutineType::traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Coroutine& co = *of(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(co.function_);
    Py_VISIT(co.awaiting_);
    Py_VISIT(co.awaited_);
    Py_VISIT(co.yielded_);
    Py_VISIT(co.exc_state_.exc_value);
    Py_VISIT(co.entered_);
    Py_VISIT(co.name_);
    Py_VISIT(co.qualname_);
    Py_VISIT(co.origin_);
    PyObject** slots = co.slots();
    for (Index i = 0; i < co.slot_count_; ++i) Py_VISIT(slots[i]);
    return 0;
}

// Breaks a cycle of garbage: the coroutine can never run again.
int CoroutineType::clear(PyObject* self) noexcept {
    Coroutine& co = *of(self);
    if (co.state_ == State::running) return 0;
    co.state_ = State::completed;
    release_frame(co);
    Py_CLEAR(co.name_);
    Py_CLEAR(co.qualname_);
    Py_CLEAR(co.origin_);
    return 0;
}

PyObject* CoroutineType::repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", qualname(*of(self)), self);
}

// The await slot, which an `await` expression and the frame's own awaits take: as
// for the interpreter's own coroutines there, one suspended in another await
// belongs to that await. Otherwise the coroutine is its own iterator there, as
// the interpreter's are (the awaiting coroutine's cr_await is it), which spares
// a wrapper object per await.
PyObject* CoroutineType::await(PyObject* self) noexcept {
    Coroutine& co = *of(self);
    if (co.state_ == State::suspended && co.awaiting_ != nullptr) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// next() of the coroutine itself, as the await slot hands it to the interpreter's
// SEND: as the wrapper's.
PyObject* CoroutineType::next(PyObject* self) noexcept {
    PyObject* result = nullptr;
    PyThreadState* thread = PyThreadState_Get();
    if (resume(thread, *of(self), nullptr, false, false, &result) == PYGEN_RETURN) {
        if (result != Py_None) {
            if (python::stop_iteration_watched(thread)) [[unlikely]]
                stop_with(result);
            else
                stop_quickly(result);
        }
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// coroutine.__await__(), which refuses nothing, as the interpreter's.
PyObject* CoroutineType::await_method(PyObject* self, PyObject*) noexcept {
    Wrapper* wrapper = spare_wrappers.take();
    if (wrapper != nullptr) {
        PyObject_Init(reinterpret_cast<PyObject*>(wrapper), wrapper_type);
    } else {
        wrapper = PyObject_GC_New(Wrapper, wrapper_type);
        if (wrapper == nullptr) return nullptr;
    }
    wrapper->coroutine = Py_NewRef(self);
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject*>(wrapper);
}

PySendResult CoroutineType::am_send(PyObject* self, PyObject* arg, PyObject** result) noexcept {
    return resume(*of(self), arg, false, false, result);
}

PyObject* CoroutineType::send(PyObject* self, PyObject* arg) noexcept { return send_ex(*of(self), arg, false); }

PyObject* CoroutineType::throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    return throw_into(*of(self), args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
}

PyObject* CoroutineType::close_method(PyObject* self, PyObject*) noexcept { return close(*of(self)); }

PyObject* CoroutineType::qualname(Coroutine& co) noexcept {
    return co.qualname_ != nullptr ? co.qualname_ : reinterpret_cast<Function*>(co.function_)->name;
}

PyObject* CoroutineType::get_name(PyObject* self, void*) noexcept {
    Coroutine& co = *of(self);
    return Py_NewRef(co.name_ != nullptr ? co.name_ : reinterpret_cast<Function*>(co.function_)->name);
}

PyObject* CoroutineType::get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(qualname(*of(self))); }

namespace {
// As the interpreter sets a coroutine's names: strings only, never deleted.
int set_text(PyObject*& slot, PyObject* value, const char* message) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}
}  // namespace

int CoroutineType::set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(of(self)->name_, value, "__name__ must be set to a string object");
}

int CoroutineType::set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(of(self)->qualname_, value, "__qualname__ must be set to a string object");
}

PyObject* CoroutineType::get_origin(PyObject* self, void*) noexcept {
    PyObject* origin = of(self)->origin_;
    return Py_NewRef(origin != nullptr ? origin : Py_None);
}

// __class__ is the interpreter's coroutine type, so that isinstance() and what
// relies on it (inspect.iscoroutine, the guards of trio and anyio against an async
// function given where a sync one belongs) take these coroutines for what they
// are; type() still tells the two apart.
PyObject* CoroutineType::get_class(PyObject*, void*) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject*>(&PyCoro_Type));
}

int CoroutineType::set_class(PyObject*, PyObject* value, void*) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "can't delete __class__ attribute");
    } else if (!PyType_Check(value)) {
        PyErr_Format(PyExc_TypeError, "__class__ must be set to a class, not '%s' object", Py_TYPE(value)->tp_name);
    } else {
        PyErr_SetString(PyExc_TypeError, "__class__ assignment only supported for mutable types or ModuleType subclasses");
    }
    return -1;
}

PyObject* CoroutineType::get_await(PyObject* self, void*) noexcept {
    Coroutine& co = *of(self);
    if (co.state_ == State::suspended && co.awaiting_ != nullptr) return Py_NewRef(co.awaiting_);
    Py_RETURN_NONE;
}

PyObject* CoroutineType::get_running(PyObject* self, void*) noexcept {
    return PyBool_FromLong(of(self)->state_ == State::running);
}

PyObject* CoroutineType::get_suspended(PyObject* self, void*) noexcept {
    return PyBool_FromLong(of(self)->state_ == State::suspended);
}

// `yield from` takes a coroutine in a generator made a coroutine by
// types.coroutine (the interpreter's GET_YIELD_FROM_ITER), and nowhere else: no
// iter(), no `for`. The slot is set on the type alone, without an __iter__.
PyObject* CoroutineType::iter(PyObject* self) noexcept {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame != nullptr && python::at_yield_from(frame)) {
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        if ((reinterpret_cast<PyCodeObject*>(code.get())->co_flags & (CO_COROUTINE | CO_ITERABLE_COROUTINE)) != 0)
            return await_method(self, nullptr);
        PyErr_SetString(PyExc_TypeError, "cannot 'yield from' a coroutine object in a non-coroutine generator");
        return nullptr;
    }
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyObject* CoroutineType::get_code(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<Function*>(of(self)->function_)->code);
}

// ---- The iterator of __await__ --------------------------------------------------------

void CoroutineType::wrapper_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<Wrapper*>(self)->coroutine);
    if (!spare_wrappers.keep(reinterpret_cast<Wrapper*>(self))) type->tp_free(self);
    Py_DECREF(type);
}

int CoroutineType::wrapper_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Wrapper*>(self)->coroutine);
    return 0;
}

// next(): as send(None), but a return of None ends the iteration without a
// StopIteration object, as the interpreter's own iterators end it.
PyObject* CoroutineType::wrapper_next(PyObject* self) noexcept {
    return next(reinterpret_cast<Wrapper*>(self)->coroutine);
}

PySendResult CoroutineType::wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result) noexcept {
    return resume(wrapped(self), arg, false, false, result);
}

PyObject* CoroutineType::wrapper_send(PyObject* self, PyObject* arg) noexcept {
    return send_ex(wrapped(self), arg, false);
}

PyObject* CoroutineType::wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return throw_method(reinterpret_cast<Wrapper*>(self)->coroutine, args, nargs);
}

PyObject* CoroutineType::wrapper_close(PyObject* self, PyObject*) noexcept { return close(wrapped(self)); }

namespace {

template <class F>
void* slot(F* function) noexcept {
    return reinterpret_cast<void*>(function);
}

PyMethodDef coroutine_methods[] = {
    {"send", CoroutineType::send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CoroutineType::throw_method)), METH_FASTCALL,
     nullptr},
    {"close", CoroutineType::close_method, METH_NOARGS, nullptr},
    {"__await__", CoroutineType::await_method, METH_NOARGS | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", CoroutineType::get_name, CoroutineType::set_name, nullptr, nullptr},
    {"__qualname__", CoroutineType::get_qualname, CoroutineType::set_qualname, nullptr, nullptr},
    {"__class__", CoroutineType::get_class, CoroutineType::set_class, nullptr, nullptr},
    {"cr_await", CoroutineType::get_await, nullptr, nullptr, nullptr},
    {"cr_running", CoroutineType::get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", CoroutineType::get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", CoroutineType::get_none, nullptr, nullptr, nullptr},  // no Python frame runs it
    {"cr_code", CoroutineType::get_code, nullptr, nullptr, nullptr},
    {"cr_origin", CoroutineType::get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, 0, Py_READONLY, nullptr},  // offset set in ready_coroutine_types
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, slot(CoroutineType::dealloc)},
    {Py_tp_finalize, slot(CoroutineType::finalize)},
    {Py_tp_traverse, slot(CoroutineType::traverse)},
    {Py_tp_clear, slot(CoroutineType::clear)},
    {Py_tp_repr, slot(CoroutineType::repr)},
    {Py_am_await, slot(CoroutineType::await)},
    {Py_am_send, slot(CoroutineType::am_send)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_members, coroutine_members},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    .name = "velorak.pipeline.coroutine",
    .basicsize = static_cast<int>(sizeof(Coroutine)),
    .itemsize = static_cast<int>(sizeof(PyObject*)),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = coroutine_slots,
};

PyMethodDef wrapper_methods[] = {
    {"send", CoroutineType::wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CoroutineType::wrapper_throw)), METH_FASTCALL,
     nullptr},
    {"close", CoroutineType::wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, slot(CoroutineType::wrapper_dealloc)},
    {Py_tp_traverse, slot(CoroutineType::wrapper_traverse)},
    {Py_tp_iter, slot(PyObject_SelfIter)},
    {Py_tp_iternext, slot(CoroutineType::wrapper_next)},
    {Py_am_send, slot(CoroutineType::wrapper_am_send)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

PyType_Slot quick_stop_slots[] = {
    {Py_tp_dealloc, slot(quick_stop_dealloc)},
    {Py_tp_traverse, slot(quick_stop_traverse)},
    {Py_tp_clear, slot(quick_stop_clear)},
    {0, nullptr},
};

PyType_Spec quick_stop_spec = {
    .name = "velorak.pipeline.StopIteration",
    .basicsize = static_cast<int>(sizeof(PyStopIterationObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = quick_stop_slots,
};

PyType_Spec wrapper_spec = {
    .name = "velorak.pipeline.coroutine_wrapper",
    .basicsize = static_cast<int>(sizeof(Wrapper)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = wrapper_slots,
};

int intern(PyObject*& name, const char* text) noexcept {
    if (name == nullptr) name = PyUnicode_InternFromString(text);
    return name != nullptr ? 0 : -1;
}

}  // namespace

PyObject* new_coroutine(Function* function, PyObject* const* args) noexcept {
    return CoroutineType::create(function, args);
}

// Made with the first `async def` of the library, and kept for the process.
int ready_coroutine_types() noexcept {
    if (coroutine_type != nullptr) return 0;
    if (intern(names.aenter, "__aenter__") < 0 || intern(names.aexit, "__aexit__") < 0 ||
        intern(names.cr_await, "cr_await") < 0 ||
        intern(names.close, "close") < 0 || intern(names.throw_, "throw") < 0 ||
        intern(names.warn_unawaited, "_warn_unawaited_coroutine") < 0 || intern(names.warnings, "warnings") < 0)
        return -1;
    if (names.coroutine_await == nullptr) {
        names.coroutine_await = Py_XNewRef(python::type_attribute(&PyCoro_Type, names.cr_await));
        if (names.coroutine_await == nullptr || Py_TYPE(names.coroutine_await)->tp_descr_get == nullptr) {
            PyErr_SetString(PyExc_SystemError, "coroutine has no cr_await descriptor");
            return -1;
        }
    }
    if (names.is_finalizing == nullptr) {
        names.is_finalizing = Py_XNewRef(PySys_GetObject("is_finalizing"));
        if (names.is_finalizing == nullptr) {
            PyErr_SetString(PyExc_SystemError, "sys has no is_finalizing");
            return -1;
        }
    }
    coroutine_members[0].offset = CoroutineType::weakrefs_offset();
    if (wrapper_type == nullptr) {
        wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
        if (wrapper_type == nullptr) return -1;
    }
    if (quick_stop_type == nullptr) {
        quick_stop_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&quick_stop_spec, PyExc_StopIteration));
        if (quick_stop_type == nullptr) return -1;
    }
    coroutine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coroutine_spec));
    if (coroutine_type == nullptr) return -1;
    // Set on the type alone, without the __iter__ and __next__ the slots would add:
    // no iter(), and only the interpreter's SEND steps it through next().
    coroutine_type->tp_iter = CoroutineType::iter;
    coroutine_type->tp_iternext = CoroutineType::next;
    return 0;
}

}  // namespace mf
