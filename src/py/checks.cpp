#include "checks.hpp"
#include "callout.hpp"

namespace tavok::glue {

void raise_arg_type(const char *name, const char *expected, nb::handle given) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(given.ptr())->tp_name);
    raise_pending();
}

void check_result(nb::handle value, PyTypeObject *type, const char *type_name) {
    if (Py_TYPE(value.ptr()) == type || value.is_none())
        return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type_name,
                 Py_TYPE(value.ptr())->tp_name);
    raise_pending();
}

double to_double(nb::handle value) {
    if (PyFloat_CheckExact(value.ptr()))
        return PyFloat_AS_DOUBLE(value.ptr());
    double d = exit_safe_call([&] { return PyFloat_AsDouble(value.ptr()); });
    if (d == -1.0 && PyErr_Occurred())
        raise_pending();
    return d;
}

bool as_long_long(nb::handle integer, long long &out) {
    int overflow = 0;
    out = exit_safe_call([&] { return PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow); });
    if (out == -1 && PyErr_Occurred())
        raise_pending();
    return overflow == 0;
}

std::uint32_t low16(nb::handle integer) {
    long long v;
    if (as_long_long(integer, v))
        return static_cast<std::uint32_t>(static_cast<unsigned long long>(v) & 0xFFFFu);
    nb::object mask = nb::steal(PyLong_FromLong(0xFFFF));
    nb::object low = number(integer, mask, PyNumber_And);
    return static_cast<std::uint32_t>(PyLong_AsLong(low.ptr()));
}

}  // namespace tavok::glue
