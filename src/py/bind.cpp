#include "bind.hpp"

#include <nanobind/eval.h>
#include <structmember.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavok::glue {

// ---------------------------------------------------------------------------
// Annotated callables.
//
// nanobind functions have no __annotations__ and no instance dictionary, so
// each bound function is wrapped in this small type. It forwards calls by
// vectorcall (no extra Python frame), binds like a method when it sits in a
// class (METHOD_DESCRIPTOR keeps `obj.method(...)` free of a bound object),
// and answers everything else from the wrapped function.

namespace {

struct Annotated {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *func;
    PyObject *annotations;
    PyObject *signature;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
};

PyObject *annotated_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<Annotated *>(self)->func, args, nargsf, kwnames);
}

int annotated_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *a = reinterpret_cast<Annotated *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(a->func);
    Py_VISIT(a->annotations);
    Py_VISIT(a->signature);
    Py_VISIT(a->name);
    Py_VISIT(a->qualname);
    Py_VISIT(a->module);
    Py_VISIT(a->doc);
    return 0;
}

int annotated_clear(PyObject *self) {
    auto *a = reinterpret_cast<Annotated *>(self);
    Py_CLEAR(a->func);
    Py_CLEAR(a->annotations);
    Py_CLEAR(a->signature);
    Py_CLEAR(a->name);
    Py_CLEAR(a->qualname);
    Py_CLEAR(a->module);
    Py_CLEAR(a->doc);
    return 0;
}

void annotated_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    annotated_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *annotated_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *annotated_getattro(PyObject *self, PyObject *name) {
    // __module__ is answered here, not by a member, so that the type's own
    // __module__ stays its module's name.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0)
        return Py_NewRef(reinterpret_cast<Annotated *>(self)->module);
    // What the wrapper does not carry itself is the wrapped function's.
    PyObject *res = PyObject_GenericGetAttr(self, name);
    if (res || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return res;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<Annotated *>(self)->func, name);
}

PyObject *get_annotations(PyObject *self, void *) {
    PyObject *a = reinterpret_cast<Annotated *>(self)->annotations;
    Py_INCREF(a);
    return a;
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(reinterpret_cast<Annotated *>(self)->annotations, value);
    return 0;
}

// Stub generators read this text as the declaration of the member.
PyObject *get_nb_signature(PyObject *self, void *) {
    PyObject *s = reinterpret_cast<Annotated *>(self)->signature;
    Py_INCREF(s);
    return s;
}

// inspect.signature() and help(): a Python function with the same
// declaration stands in (annotations kept as text by the future import).
PyObject *get_signature(PyObject *self, void *) {
    try {
        auto *a = reinterpret_cast<Annotated *>(self);
        nb::str decl = nb::borrow<nb::str>(a->signature);
        std::string text(decl.c_str());
        size_t colon_doc = text.find(":\n");
        if (colon_doc != std::string::npos)
            text.resize(colon_doc);
        else if (text.size() >= 5 && text.ends_with(": ..."))
            text.resize(text.size() - 5);
        nb::dict ns;
        nb::exec(nb::str(("from __future__ import annotations\n" + text + ": pass\n").c_str()), ns);
        nb::object fn;
        for (auto [k, v] : ns)
            if (PyFunction_Check(v.ptr()))
                fn = nb::borrow(v);
        if (!fn.is_valid())
            Py_RETURN_NONE;
        return nb::module_::import_("inspect").attr("signature")(fn).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

PyObject *get_wrapped(PyObject *self, void *) {
    PyObject *f = reinterpret_cast<Annotated *>(self)->func;
    Py_INCREF(f);
    return f;
}

PyObject *annotated_repr(PyObject *self) {
    auto *a = reinterpret_cast<Annotated *>(self);
    return PyUnicode_FromFormat("<function %S at %p>", a->qualname, self);
}

// __name__ and __qualname__ take text only, as a function's do.
template <PyObject *Annotated::*Field>
PyObject *get_text(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<Annotated *>(self)->*Field);
}
template <PyObject *Annotated::*Field>
int set_text(PyObject *self, PyObject *value, void *closure) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char *>(closure));
        return -1;
    }
    Py_SETREF(reinterpret_cast<Annotated *>(self)->*Field, Py_NewRef(value));
    return 0;
}

PyGetSetDef annotated_getset[] = {
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__nb_signature__", get_nb_signature, nullptr, nullptr, nullptr},
    {"__wrapped__", get_wrapped, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__name__", get_text<&Annotated::name>, set_text<&Annotated::name>, nullptr,
     const_cast<char *>("__name__")},
    {"__qualname__", get_text<&Annotated::qualname>, set_text<&Annotated::qualname>, nullptr,
     const_cast<char *>("__qualname__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef annotated_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, (Py_ssize_t)offsetof(Annotated, vectorcall), READONLY,
     nullptr},
    // Found by the plain attribute lookup that pydoc uses.
    {"__doc__", T_OBJECT, (Py_ssize_t)offsetof(Annotated, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot annotated_slots[] = {
    {Py_tp_traverse, (void *)annotated_traverse}, {Py_tp_clear, (void *)annotated_clear},
    {Py_tp_dealloc, (void *)annotated_dealloc},   {Py_tp_descr_get, (void *)annotated_descr_get},
    {Py_tp_getattro, (void *)annotated_getattro}, {Py_tp_getset, (void *)annotated_getset},
    {Py_tp_members, (void *)annotated_members},   {Py_tp_repr, (void *)annotated_repr},
    {Py_tp_call, (void *)PyVectorcall_Call},      {0, nullptr},
};

PyType_Spec annotated_spec = {
    "TAVOK.function",
    static_cast<int>(sizeof(Annotated)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
    annotated_slots,
};

PyTypeObject *annotated_type() {
    // Created once per extension module and kept for the process's life.
    static PyTypeObject *type = nullptr;
    if (!type) {
        type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&annotated_spec));
        if (!type)
            raise_pending();
    }
    return type;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Splits at `sep` where no bracket is open.
std::vector<std::string_view> split_top(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '[' || c == '(' || c == '{')
            ++depth;
        else if (c == ']' || c == ')' || c == '}')
            --depth;
        else if (c == sep && depth == 0) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(s.substr(start));
    return parts;
}

}  // namespace

nb::dict parse_annotations(std::string_view sig) {
    nb::dict out;
    size_t open = sig.find('(');
    if (open == std::string_view::npos)
        return out;
    int depth = 0;
    size_t close = open;
    for (; close < sig.size(); ++close) {
        if (sig[close] == '(' || sig[close] == '[')
            ++depth;
        else if (sig[close] == ')' || sig[close] == ']') {
            if (--depth == 0)
                break;
        }
    }
    std::string_view params = sig.substr(open + 1, close - open - 1);
    if (!strip(params).empty()) {
        for (std::string_view p : split_top(params, ',')) {
            std::string_view head = strip(split_top(p, '=')[0]);
            size_t colon = head.find(':');
            if (colon == std::string_view::npos)
                continue;
            std::string_view name = strip(head.substr(0, colon));
            std::string_view ann = strip(head.substr(colon + 1));
            out[nb::str(name.data(), name.size())] = nb::str(ann.data(), ann.size());
        }
    }
    std::string_view rest = sig.substr(close < sig.size() ? close + 1 : sig.size());
    size_t arrow = rest.find("->");
    if (arrow != std::string_view::npos) {
        std::string_view ret = strip(rest.substr(arrow + 2));
        if (!ret.empty() && ret.back() == ':')
            ret = strip(ret.substr(0, ret.size() - 1));
        out["return"] = nb::str(ret.data(), ret.size());
    }
    return out;
}

nb::object annotated(nb::handle func, nb::handle module, std::string_view qualname,
                     std::string_view signature, std::string_view doc) {
    if (doc.empty())
        throw std::invalid_argument("every bound callable has a docstring");
    PyTypeObject *tp = annotated_type();
    // The declaration a stub shows: the signature with its docstring.
    std::string stub(signature);
    stub += ":\n    \"\"\"";
    stub += doc;
    stub += "\"\"\"";
    nb::dict annotations = parse_annotations(signature);
    nb::str q(qualname.data(), qualname.size());
    size_t dot = qualname.rfind('.');
    std::string_view last = dot == std::string_view::npos ? qualname : qualname.substr(dot + 1);
    nb::str name(last.data(), last.size());
    nb::object module_name = nb::borrow(module);
    if (!PyUnicode_Check(module_name.ptr()))
        module_name = get(module, interned("__name__"));
    auto *a = PyObject_GC_New(Annotated, tp);
    if (!a)
        raise_pending();
    a->vectorcall = annotated_call;
    a->func = func.inc_ref().ptr();
    a->annotations = annotations.release().ptr();
    a->signature = nb::str(stub.data(), stub.size()).release().ptr();
    a->name = name.release().ptr();
    a->qualname = q.release().ptr();
    a->module = module_name.release().ptr();
    a->doc = nb::str(doc.data(), doc.size()).release().ptr();
    PyObject_GC_Track(a);
    return nb::steal(reinterpret_cast<PyObject *>(a));
}

Scope module_scope(nb::handle module) {
    return Scope{nb::borrow(module), nb::borrow(module), std::string()};
}

Scope class_scope(nb::handle module, const char *cls) {
    return Scope{nb::dict(), nb::borrow(module), std::string(cls)};
}

void add(const Scope &scope, const char *name, nb::handle raw, const char *signature,
         const char *doc) {
    std::string qualname = scope.cls.empty() ? std::string(name) : scope.cls + "." + name;
    nb::object wrapped = annotated(raw, scope.module, qualname, signature, doc ? doc : "");
    int rc = PyDict_Check(scope.target.ptr())
                 ? PyDict_SetItemString(scope.target.ptr(), name, wrapped.ptr())
                 : PyObject_SetAttrString(scope.target.ptr(), name, wrapped.ptr());
    if (rc < 0)
        raise_pending();
}

nb::object make_class(const Scope &scope, const char *doc, nb::handle base, nb::handle metaclass) {
    nb::handle ns = scope.target;
    nb::object module_name = get(scope.module, interned("__name__"));
    ns["__module__"] = module_name;
    ns["__qualname__"] = nb::str(scope.cls.c_str());
    ns["__doc__"] = nb::str(doc);
    nb::handle b =
        base.is_valid() ? base : nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    nb::handle meta =
        metaclass.is_valid() ? metaclass : nb::handle(reinterpret_cast<PyObject *>(&PyType_Type));
    nb::object cls = call(meta, {nb::str(scope.cls.c_str()), nb::make_tuple(b), ns});
    nb::setattr(scope.module, scope.cls.c_str(), cls);
    return cls;
}

}  // namespace tavok::glue
