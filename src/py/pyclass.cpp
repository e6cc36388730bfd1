#include "pyclass.hpp"

namespace tavok::glue {

nb::object make_class(nb::handle module, const char *name, const char *doc, nb::dict ns) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = nb::str(name);
    ns["__doc__"] = nb::str(doc);
    PyObject *cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O)O",
                                          name, reinterpret_cast<PyObject *>(&PyBaseObject_Type),
                                          ns.ptr());
    if (!cls)
        raise_pending();
    nb::object result = nb::steal(cls);
    nb::setattr(module, name, result);
    return result;
}

PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        raise_pending();
    return s;
}

nb::object global(PyObject *dict, const char *name) {
    PyObject *v = dict ? PyDict_GetItemString(dict, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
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
