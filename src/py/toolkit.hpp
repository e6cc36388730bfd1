// The toolkit every module uses: interned names, attribute access, module
// globals looked up at use, imported names, text joins and UTF-8 round trips.
#pragma once

#include "exit.hpp"
#include "name.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavok::glue {

namespace nb = nanobind;

// An attribute name interned once and kept for the process's life (no static
// destructor runs after the interpreter has gone). Touched with the GIL held.
PyObject *interned(Name text);

// getattr/setattr with interned names (exit-safe: a property is host code).
inline nb::object get(nb::handle obj, PyObject *name) {
    PyObject *v = exit_safe_call([&] { return PyObject_GetAttr(obj.ptr(), name); });
    if (!v)
        raise_pending();
    return nb::steal(v);
}
inline void set(nb::handle obj, PyObject *name, nb::handle value) {
    if (exit_safe_call([&] { return PyObject_SetAttr(obj.ptr(), name, value.ptr()); }) < 0)
        raise_pending();
}
inline nb::object get(nb::handle obj, Name name) { return get(obj, interned(name)); }

// A global of a module whose dictionary is `dict`, looked up at each use as
// Python code does, so that a host or a test can replace it.
nb::object global(PyObject *dict, Name name);

// `name` as Python's "from module import name" binds it.
nb::object import_from(const char *module, const char *name);

// Text toolkit. "".join(str(p) for p in parts): messages carry the host's
// own text forms.
nb::str cat(std::initializer_list<nb::handle> parts);
// Text through the plain-C++ core and back; lone surrogates survive.
std::string utf8_of(nb::handle text);
nb::str str_of(std::string_view utf8);

}  // namespace tavok::glue
