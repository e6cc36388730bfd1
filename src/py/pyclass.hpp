// Plain Python classes whose methods are written in C++: instances keep
// ordinary attributes in their __dict__, Python subclasses and __del__ work
// as for a class written in Python.
#pragma once

#include "glue.hpp"

#include <utility>

namespace tavok::glue {

// A method for make_class: the nanobind function, wrapped so that it carries
// its annotations (from `signature`) and binds like a Python method.
template <typename F, typename... Extra>
nb::object method(const char *name, const char *signature, const char *doc, F &&f,
                  const Extra &...extra) {
    nb::object fn = nb::cpp_function(exit_safe(std::forward<F>(f)), nb::name(name), doc, extra...);
    return annotated(fn, signature, doc);
}

// type(name, (object,), namespace) with __module__ set to the module's name;
// also stored as the module's attribute `name`.
nb::object make_class(nb::handle module, const char *name, const char *doc, nb::dict ns);

// An attribute name interned once and kept for the process's life (no static
// destructor runs after the interpreter has gone).
PyObject *interned(const char *text);

// getattr/setattr with interned names.
inline nb::object get(nb::handle obj, PyObject *name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name);
    if (!v)
        raise_pending();
    return nb::steal(v);
}
inline void set(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0)
        raise_pending();
}

// A global of a module whose dictionary is `dict`, looked up at each use as
// Python code does, so that a host or a test can replace it.
nb::object global(PyObject *dict, const char *name);

// `name` as Python's "from module import name" binds it.
nb::object import_from(const char *module, const char *name);

}  // namespace tavok::glue
