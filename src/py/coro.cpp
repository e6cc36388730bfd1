#include "coro.hpp"
#include "glue.hpp"

#include <new>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tavok::coro {

namespace {

using Handle = std::coroutine_handle<Promise>;

struct CoroObject {
    PyObject_HEAD void *frame;  // the suspended frame; null once finished or closed
    PyObject *qualname;
    bool started;
    bool running;
};

PyTypeObject *g_type = nullptr;

Handle handle_of(CoroObject *c) { return Handle::from_address(c->frame); }

// Destroys the frame (its locals' destructors run here, under the GIL).
void destroy_frame(CoroObject *c) {
    if (!c->frame)
        return;
    Handle h = handle_of(c);
    c->frame = nullptr;
    h.destroy();
}

// As for `async def`: a StopIteration leaving the body must not end the
// await as a normal return. The pending StopIteration becomes the cause (and
// context) of RuntimeError("coroutine raised StopIteration").
void stop_iteration_to_runtime_error() noexcept {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) {
        PyException_SetTraceback(v, tb);
        Py_DECREF(tb);
    }
    Py_XDECREF(t);
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject *rt, *rv, *rtb;
    PyErr_Fetch(&rt, &rv, &rtb);
    PyErr_NormalizeException(&rt, &rv, &rtb);
    PyException_SetContext(rv, Py_NewRef(v));
    PyException_SetCause(rv, v);  // steals the one reference left
    PyErr_Restore(rt, rv, rtb);
}

// Sets the Python error for a C++ exception that left a body.
void set_error(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error &err) {
        if (err.matches(PyExc_StopIteration)) {
            err.restore();
            stop_iteration_to_runtime_error();
        } else {
            err.restore();
        }
    } catch (const nb::builtin_exception &err) {
        PyObject *type = PyExc_RuntimeError;
        switch (err.type()) {
        case nb::exception_type::stop_iteration:
            PyErr_SetString(PyExc_StopIteration, err.what());
            stop_iteration_to_runtime_error();
            return;
        case nb::exception_type::index_error:
            type = PyExc_IndexError;
            break;
        case nb::exception_type::key_error:
            type = PyExc_KeyError;
            break;
        case nb::exception_type::value_error:
            type = PyExc_ValueError;
            break;
        case nb::exception_type::type_error:
            type = PyExc_TypeError;
            break;
        case nb::exception_type::buffer_error:
            type = PyExc_BufferError;
            break;
        case nb::exception_type::import_error:
            type = PyExc_ImportError;
            break;
        case nb::exception_type::attribute_error:
            type = PyExc_AttributeError;
            break;
        default:
            break;
        }
        PyErr_SetString(type, err.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &err) {
        PyErr_SetString(PyExc_RuntimeError, err.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error in a coroutine");
    }
}

// Takes the current Python error as one exception object (traceback attached).
PyObject *fetch_exception() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) {
        PyException_SetTraceback(v, tb);
        Py_DECREF(tb);
    }
    Py_XDECREF(t);
    return v;
}

void raise_exception(PyObject *exc) {
    PyObject *tb = PyException_GetTraceback(exc);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), Py_NewRef(exc), tb);
}

// The value of the StopIteration being raised, or None; clears the error.
PyObject *take_stop_value() {
    PyObject *exc = fetch_exception();
    PyObject *value = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    if (!value) {
        PyErr_Clear();
        value = Py_NewRef(Py_None);
    }
    return value;
}

// The body has finished: hand its value or error to the caller.
PySendResult finish(CoroObject *c, PyObject **result) {
    Promise &p = handle_of(c).promise();
    if (p.error) {
        std::exception_ptr e = std::move(p.error);
        p.error = nullptr;
        destroy_frame(c);
        set_error(std::move(e));
        *result = nullptr;
        return PYGEN_ERROR;
    }
    PyObject *v = p.value.is_valid() ? p.value.release().ptr() : Py_NewRef(Py_None);
    destroy_frame(c);
    *result = v;
    return PYGEN_RETURN;
}

void resume(CoroObject *c) {
    // A body's exceptions are caught by the promise; resume itself cannot throw.
    handle_of(c).resume();
}

// The attribute, or null with no error where it is missing (AttributeError);
// -1 for any other error of the lookup.
int lookup(PyObject *obj, const char *name, PyObject **out) {
    *out = PyObject_GetAttrString(obj, name);
    if (*out)
        return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

// One step of the delegated awaitable with a value or an exception.
// NEXT: *result is what it yielded. RETURN: its result. ERROR: error set; with
// *waits, an error of the lookup of the delegate's `throw`, which `yield from`
// raises out of throw() itself: the body goes on waiting on the delegate.
PySendResult step_inner(PyObject *inner, PyObject *arg, PyObject *exc, PyObject **result,
                        bool *waits) {
    *waits = false;
    if (!exc)
        return PyIter_Send(inner, arg, result);
    PyObject *method;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // As `yield from`: close the delegate (an error looking its close
        // up is unraisable), then raise in the body.
        if (lookup(inner, "close", &method) < 0)
            PyErr_WriteUnraisable(inner);
        if (method) {
            PyObject *r = PyObject_CallNoArgs(method);
            Py_DECREF(method);
            if (!r)
                return PYGEN_ERROR;
            Py_DECREF(r);
        }
        raise_exception(exc);
        return PYGEN_ERROR;
    }
    int found = lookup(inner, "throw", &method);
    if (found < 0) {
        *waits = true;
        return PYGEN_ERROR;
    }
    if (!found) {
        raise_exception(exc);
        return PYGEN_ERROR;
    }
    PyObject *thrower = method;
    PyObject *r = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    if (r) {
        *result = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        *result = take_stop_value();
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Runs the coroutine until it yields (NEXT), returns (RETURN) or fails (ERROR).
PySendResult drive(CoroObject *c, PyObject *arg, PyObject *exc, PyObject **result) {
    *result = nullptr;
    if (!c->frame) {
        if (exc)
            raise_exception(exc);
        else
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (!c->started) {
        if (exc) {
            // Thrown in before the first step: the body never runs.
            destroy_frame(c);
            raise_exception(exc);
            return PYGEN_ERROR;
        }
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->started = true;
        c->running = true;
        resume(c);
        arg = Py_None;
    } else {
        c->running = true;
    }
    for (;;) {
        Handle h = handle_of(c);
        if (h.done()) {
            c->running = false;
            return finish(c, result);
        }
        Promise &p = h.promise();
        PyObject *r = nullptr;
        bool waits = false;
        PySendResult s =
            p.inner.is_valid() ? step_inner(p.inner.ptr(), arg, exc, &r, &waits) : PYGEN_RETURN;
        if (waits) {
            c->running = false;
            return PYGEN_ERROR;
        }
        if (!p.inner.is_valid()) {
            if (exc) {
                raise_exception(exc);
                s = PYGEN_ERROR;
            } else {
                r = Py_NewRef(Py_None);
            }
        }
        if (s == PYGEN_NEXT) {
            c->running = false;
            *result = r;
            return PYGEN_NEXT;
        }
        p.inner.reset();
        if (s == PYGEN_RETURN)
            p.sent = nb::steal(r);
        else
            p.pending = fetch_exception();
        arg = Py_None;
        exc = nullptr;
        resume(c);
    }
}

PyObject *result_of(PySendResult s, PyObject *r) {
    if (s == PYGEN_NEXT)
        return r;
    if (s == PYGEN_RETURN) {
        // Coroutine protocol: the return value travels in StopIteration.
        if (r == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else {
            PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, r);
            if (stop) {
                PyErr_SetObject(PyExc_StopIteration, stop);
                Py_DECREF(stop);
            }
        }
        Py_DECREF(r);
    }
    return nullptr;
}

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **result) {
    return drive(reinterpret_cast<CoroObject *>(self), arg, nullptr, result);
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *r;
    PySendResult s = drive(reinterpret_cast<CoroObject *>(self), arg, nullptr, &r);
    return result_of(s, r);
}

PyObject *coro_iternext(PyObject *self) { return coro_send(self, Py_None); }

// throw(exc) or the older throw(type[, value[, traceback]]).
PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc;
    if (PyExceptionClass_Check(typ)) {
        PyObject *t = Py_NewRef(typ), *v = Py_NewRef(val), *b = nullptr;
        PyErr_NormalizeException(&t, &v, &b);
        Py_XDECREF(b);
        Py_DECREF(t);
        if (PyErr_Occurred()) {
            Py_XDECREF(v);
            return nullptr;
        }
        exc = v;
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None)
        PyException_SetTraceback(exc, tb);
    PyObject *r;
    PySendResult s = drive(reinterpret_cast<CoroObject *>(self), Py_None, exc, &r);
    Py_DECREF(exc);
    return result_of(s, r);
}

// Raises GeneratorExit at the waiting point, as for a Python coroutine.
int close_coro(CoroObject *c) {
    if (!c->frame)
        return 0;
    if (!c->started) {
        destroy_frame(c);
        return 0;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit)
        return -1;
    PyObject *r;
    PySendResult s = drive(c, Py_None, exit, &r);
    Py_DECREF(exit);
    if (s == PYGEN_NEXT) {
        Py_DECREF(r);
        destroy_frame(c);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (s == PYGEN_RETURN) {
        Py_DECREF(r);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject *coro_close(PyObject *self, PyObject *) {
    if (close_coro(reinterpret_cast<CoroObject *>(self)) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

void coro_finalize(PyObject *self) {
    auto *c = reinterpret_cast<CoroObject *>(self);
    if (!c->frame)
        return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!c->started) {
        // As the interpreter's own coroutines do: a lost coroutine is no
        // silent one.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             c->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else if (close_coro(c) < 0) {
        PyErr_WriteUnraisable(self);
    }
    destroy_frame(c);
    PyErr_Restore(t, v, tb);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = reinterpret_cast<CoroObject *>(self);
    Py_VISIT(Py_TYPE(self));
    if (c->frame) {
        // What the frame holds: the delegate (future -> its callbacks -> task
        // -> us) and the parameters (a method's self -> its loop -> the
        // queued task -> us), as for a Python coroutine's frame.
        Promise &p = handle_of(c).promise();
        Py_VISIT(p.inner.ptr());
        Py_VISIT(p.sent.ptr());
        Py_VISIT(p.pending);
        Py_VISIT(p.value.ptr());
        for (int i = 0; i < p.nheld; ++i)
            Py_VISIT(p.held[i]->ptr());
    }
    return 0;
}

int coro_clear(PyObject *self) {
    // Only an unreachable coroutine is cleared, and its finaliser has run:
    // whatever frame is left is dropped with all it holds.
    auto *c = reinterpret_cast<CoroObject *>(self);
    if (c->frame && !c->running)
        destroy_frame(c);
    return 0;
}

void coro_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected
    PyObject_GC_UnTrack(self);
    auto *c = reinterpret_cast<CoroObject *>(self);
    destroy_frame(c);
    Py_CLEAR(c->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *coro_repr(PyObject *self) {
    auto *c = reinterpret_cast<CoroObject *>(self);
    return PyUnicode_FromFormat("<coroutine object %S at %p>", c->qualname, self);
}

PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<CoroObject *>(self)->qualname);
}

PyObject *get_name(PyObject *self, void *) {
    PyObject *q = reinterpret_cast<CoroObject *>(self)->qualname;
    Py_ssize_t n = PyUnicode_GetLength(q);
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot < 0)
        return dot == -1 ? Py_NewRef(q) : nullptr;
    return PyUnicode_Substring(q, dot + 1, n);
}

PyObject *get_running(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<CoroObject *>(self)->running);
}

PyObject *get_await(PyObject *self, void *) {
    auto *c = reinterpret_cast<CoroObject *>(self);
    if (c->frame && handle_of(c).promise().inner.is_valid())
        return Py_NewRef(handle_of(c).promise().inner.ptr());
    Py_RETURN_NONE;
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "throw(exc) -> raise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void *>(coro_await)},
    {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
    {Py_tp_iternext, reinterpret_cast<void *>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "TAVOK.coroutine",
    static_cast<int>(sizeof(CoroObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

// The iterator that `await obj` would delegate to.
nb::object awaitable_iter(nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (PyCoro_CheckExact(obj.ptr()) || tp == g_type)
        return nb::borrow(obj);
    if (!tp->tp_as_async || !tp->tp_as_async->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     tp->tp_name);
        throw nb::python_error();
    }
    nb::object it = nb::steal(tp->tp_as_async->am_await(obj.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    if (PyCoro_CheckExact(it.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw nb::python_error();
    }
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it.ptr())->tp_name);
        throw nb::python_error();
    }
    return it;
}

}  // namespace

Task Promise::get_return_object() {
    if (!g_type)
        throw std::runtime_error("coroutine type not initialised");
    auto *c = PyObject_GC_New(CoroObject, g_type);
    if (!c)
        throw nb::python_error();
    c->frame = Handle::from_promise(*this).address();
    c->qualname = Py_NewRef(Py_None);
    c->started = false;
    c->running = false;
    PyObject_GC_Track(c);
    return Task(nb::steal(reinterpret_cast<PyObject *>(c)));
}

TAVOK_CATCHES_FORCED_UNWIND void Promise::unhandled_exception() {
#if defined(__GLIBCXX__)
    // A thread ended by the interpreter at shutdown unwinds its stack; that
    // unwinding must go on, never be kept as the coroutine's error.
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
#else
    error = std::current_exception();
#endif
}

Awaiter Promise::await_transform(nb::handle awaitable) {
    return Awaiter{this, awaitable_iter(awaitable)};
}

Awaiter Promise::await_transform(Task &&task) {
    nb::object o = std::move(task).object("<C++ coroutine>");
    return Awaiter{this, awaitable_iter(o)};
}

void Awaiter::await_suspend(std::coroutine_handle<Promise>) noexcept {
    promise->inner = std::move(iter);
}

nb::object Awaiter::await_resume() {
    if (promise->pending) {
        PyObject *exc = promise->pending;
        promise->pending = nullptr;
        raise_exception(exc);
        Py_DECREF(exc);
        throw nb::python_error();
    }
    nb::object r = std::move(promise->sent);
    promise->sent.reset();
    return r.is_valid() ? r : nb::none();
}

nb::object Task::object(glue::Name qualname) && {
    auto *c = reinterpret_cast<CoroObject *>(obj_.ptr());
    // Names are literals: one interned text per name, kept for good.
    Py_SETREF(c->qualname, Py_NewRef(glue::interned(qualname)));
    return std::move(obj_);
}

bool is_error(const nb::python_error &e) { return e.matches(PyExc_Exception); }

void init(nb::module_ &) {
    if (!g_type) {
        // Kept for the process's life, like the module that made it.
        g_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&coro_spec));
        if (!g_type)
            throw nb::python_error();
    }
    nb::module_::import_("collections.abc")
        .attr("Coroutine")
        .attr("register")(nb::handle(reinterpret_cast<PyObject *>(g_type)));
}

}  // namespace tavok::coro
