#include "callout.hpp"

#include <stdexcept>

namespace tavok::glue {

namespace {
constexpr size_t max_call_args = 8;

// args after a slot left free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
size_t fill(PyObject **argv, nb::handle first, std::initializer_list<nb::handle> args) {
    if (args.size() > max_call_args)
        throw std::length_error("too many arguments for a call out");
    size_t n = 0;
    argv[n++] = first.ptr();
    for (nb::handle a : args)
        argv[n++] = a.ptr();
    return n;
}

nb::object result(PyObject *r) {
    if (!r)
        raise_pending();
    return nb::steal(r);
}
}  // namespace

nb::object call(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle kwnames) {
    PyObject *argv[max_call_args + 1];
    size_t n = fill(argv, nb::handle(), args) - 1;
    size_t positional =
        n - (kwnames.is_valid() ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0);
    PyObject *kw = kwnames.ptr();
    return result(exit_safe_call([&] {
        return PyObject_Vectorcall(fn.ptr(), argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kw);
    }));
}

nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args) {
    PyObject *argv[max_call_args + 1];
    size_t n = fill(argv, obj, args);
    return result(
        exit_safe_call([&] { return PyObject_VectorcallMethod(name, argv, n, nullptr); }));
}

nb::object call_method(nb::handle obj, Name name, std::initializer_list<nb::handle> args) {
    return call_method(obj, interned(name), args);
}

nb::object kwnames(std::initializer_list<Name> names) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t)
        raise_pending();
    Py_ssize_t i = 0;
    for (Name n : names)
        PyTuple_SET_ITEM(t, i++, Py_NewRef(interned(n)));
    return nb::steal(t);
}

nb::object item(nb::handle obj, nb::handle key) {
    return result(exit_safe_call([&] { return PyObject_GetItem(obj.ptr(), key.ptr()); }));
}
nb::object item(nb::handle obj, Name key) { return item(obj, interned(key)); }

nb::str str(nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr()))
        return nb::borrow<nb::str>(obj);
    return nb::steal<nb::str>(
        result(exit_safe_call([&] { return PyObject_Str(obj.ptr()); })).release());
}

nb::str repr(nb::handle obj) {
    return nb::steal<nb::str>(
        result(exit_safe_call([&] { return PyObject_Repr(obj.ptr()); })).release());
}

namespace {
bool flag(int r) {
    if (r < 0)
        raise_pending();
    return r == 1;
}
}  // namespace

bool truthy(nb::handle obj) {
    return flag(exit_safe_call([&] { return PyObject_IsTrue(obj.ptr()); }));
}

bool compare(nb::handle a, nb::handle b, int op) {
    return flag(exit_safe_call([&] { return PyObject_RichCompareBool(a.ptr(), b.ptr(), op); }));
}

bool equals(nb::handle a, Name text) { return compare(a, interned(text), Py_EQ); }

bool contains(nb::handle container, nb::handle value) {
    return flag(exit_safe_call([&] { return PySequence_Contains(container.ptr(), value.ptr()); }));
}

bool is_instance(nb::handle obj, nb::handle cls) {
    return flag(exit_safe_call([&] { return PyObject_IsInstance(obj.ptr(), cls.ptr()); }));
}

nb::tuple tuple(nb::handle obj) {
    if (PyTuple_CheckExact(obj.ptr()))
        return nb::borrow<nb::tuple>(obj);
    return nb::steal<nb::tuple>(
        result(exit_safe_call([&] { return PySequence_Tuple(obj.ptr()); })).release());
}

nb::object number(nb::handle a, nb::handle b, PyObject *(*op)(PyObject *, PyObject *)) {
    return result(exit_safe_call([&] { return op(a.ptr(), b.ptr()); }));
}

nb::object import(const char *module) {
    return result(exit_safe_call([&] { return PyImport_ImportModule(module); }));
}

namespace detail {
nb::object iter(nb::handle iterable) {
    return result(exit_safe_call([&] { return PyObject_GetIter(iterable.ptr()); }));
}
nb::object next(nb::handle iterator) {
    PyObject *x = exit_safe_call([&] { return PyIter_Next(iterator.ptr()); });
    if (!x && PyErr_Occurred())
        raise_pending();
    return nb::steal(x);
}
}  // namespace detail

void release_lock(nb::handle lock) noexcept {
    if (!PyGILState_Check())
        return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    static PyObject *const release = PyUnicode_InternFromString("release");  // kept for good
    PyObject *r =
        release ? exit_safe_call([&] { return PyObject_CallMethodNoArgs(lock.ptr(), release); })
                : nullptr;
    if (r)
        Py_DECREF(r);
    else if (PyErr_Occurred())
        exit_safe_call([&] { PyErr_WriteUnraisable(lock.ptr()); });
    PyErr_Restore(t, v, tb);
}

Held Held::acquire(nb::handle lock) {
    static PyObject *const name = interned("acquire");  // once: a per-frame path
    call_method(lock, name);
    return Held(nb::borrow(lock));
}

Held Held::adopt(nb::handle lock) { return Held(nb::borrow(lock)); }

bool has(nb::handle obj, Name name) {
    return exit_safe_call([&] { return PyObject_HasAttr(obj.ptr(), interned(name)); }) == 1;
}

void reraise(nb::handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                  tb);
    raise_pending();
}

bool error_is(nb::handle exc, nb::handle cls) {
    return exit_safe_call([&] { return PyErr_GivenExceptionMatches(exc.ptr(), cls.ptr()); }) != 0;
}

void unraisable(nb::handle exc, nb::handle context) noexcept {
    if (!PyGILState_Check())
        return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
    exit_safe_call([&] { PyErr_WriteUnraisable(context.ptr()); });
    PyErr_Restore(t, v, tb);
}

void builtin_print(nb::handle text) {
    nb::object print = get(import("builtins"), interned("print"));
    call(print, {text});
}

}  // namespace tavok::glue
