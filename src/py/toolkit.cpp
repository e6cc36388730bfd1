#include "toolkit.hpp"
#include "callout.hpp"

#include <unordered_map>

namespace tavok::glue {

nb::str cat(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle p : parts)
        pieces.append(str(p));
    static PyObject *const empty = interned("");
    PyObject *r = PyUnicode_Join(empty, pieces.ptr());
    if (!r)
        raise_pending();
    return nb::steal<nb::str>(r);
}

std::string utf8_of(nb::handle text) {
    nb::object b = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid())
        raise_pending();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

nb::str str_of(std::string_view utf8) {
    PyObject *o =
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!o)
        raise_pending();
    return nb::steal<nb::str>(o);
}

PyObject *interned(Name text) {
    // Keyed by the literal's address: a Name is a literal (name.hpp).
    static std::unordered_map<const char *, PyObject *> names;
    auto it = names.find(text.c_str());
    if (it != names.end())
        return it->second;
    PyObject *s = PyUnicode_InternFromString(text.c_str());
    if (!s)
        raise_pending();
    names.emplace(text.c_str(), s);  // kept for the process's life
    return s;
}

nb::object global(PyObject *dict, Name name) {
    PyObject *v = dict ? PyDict_GetItemWithError(dict, interned(name)) : nullptr;
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
        raise_pending();
    }
    return nb::borrow(v);
}

nb::object import_from(const char *module, const char *name) {
    nb::object mod = nb::module_::import_(module);
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            raise_pending();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        raise_pending();
    }
    return nb::steal(v);
}

}  // namespace tavok::glue
