// Shared binding glue: exact argument checks, float conversion on entry, and
// callables that carry their annotations as text.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/eval.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// The forced unwind carries no C++ object: a handler for it binds its
// reference to nothing (never read), which UBSan's null check reports. The
// exemption holds only where the handler is not inlined into checked code.
#if defined(TAVOK_SANITIZED)
#define TAVOK_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))
#else
#define TAVOK_CATCHES_FORCED_UNWIND
#endif
#else
#define TAVOK_CATCHES_FORCED_UNWIND
#endif

namespace tavok::glue {

namespace nb = nanobind;

// Raises the pending Python error as a C++ exception that nanobind hands back
// to the interpreter untouched.
[[noreturn]] void raise_pending();

// TypeError "Argument '<name>' has incorrect type (expected <type>, got <given>)".
[[noreturn]] void raise_arg_type(const char *name, const char *expected, nb::handle given);

// The argument must be exactly of `type` (no subclass; a bool is no int).
// `none_ok` accepts None, for parameters whose default is None.
inline void check_exact(nb::handle value, PyTypeObject *type, const char *name,
                        const char *type_name, bool none_ok = false) {
    if (Py_TYPE(value.ptr()) == type || (none_ok && value.is_none()))
        return;
    raise_arg_type(name, type_name, value);
}

inline void check_str(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyUnicode_Type, name, "str", none_ok);
}
inline void check_int(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyLong_Type, name, "int", none_ok);
}
inline void check_dict(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyDict_Type, name, "dict", none_ok);
}
inline void check_list(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyList_Type, name, "list", none_ok);
}
inline void check_bytes(nb::handle v, const char *name, bool none_ok = false) {
    check_exact(v, &PyBytes_Type, name, "bytes", none_ok);
}

// A result annotated int/dict/bytes/...: exactly that type or None, else
// TypeError "Expected <type>, got <given>".
void check_result(nb::handle value, PyTypeObject *type, const char *type_name);

// A parameter annotated float: converted with the interpreter's own rules
// (any real number; its TypeError otherwise).
double to_double(nb::handle value);

// The low 16 bits of an integer of any size, two's complement as Python's
// `& 0xFFFF` gives them.
std::uint32_t low16(nb::handle integer);

// The integer as a C long long when it fits; false when it does not.
bool as_long_long(nb::handle integer, long long &out);

// print(text) through the interpreter's built-in print, looked up at call time.
void builtin_print(nb::handle text);

// At interpreter shutdown CPython ends a daemon thread that wants the GIL back
// by unwinding its stack (glibc's forced unwind, on Linux). The unwinding must
// never reach a binding's dispatcher, which would catch it and abort the
// process, nor destructors that touch Python objects without the GIL: such a
// thread stops where it is caught, for good, and ends with the process, as it
// would on Windows. Nothing is held then but what the process drops anyway.
[[noreturn]] void park_ended_thread() noexcept;

// Runs f(); a thread ended under it by the interpreter's shutdown is parked.
// Cheap: no work unless that unwinding happens.
template <typename F>
TAVOK_CATCHES_FORCED_UNWIND decltype(auto) exit_safe_call(F &&f) {
#if defined(__GLIBCXX__)
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind &) {
        park_ended_thread();
    }
#else
    return std::forward<F>(f)();
#endif
}

// Calls out to Python code (a host's callables, the link, the log, a lock):
// where a shutting-down interpreter ends a daemon thread, so each is exit-safe
// right at the call, before any frame of ours unwinds. `kwnames` names the
// last arguments, as in a vectorcall. At most 8 arguments.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args = {},
                nb::handle kwnames = {});
// obj.name(*args)
nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args = {});

// lock.release() from a destructor: a pending error is kept, a failure is
// reported as unraisable, and nothing is called without the GIL (a thread
// ended at shutdown: the process goes, the lock with it).
void release_lock(nb::handle lock) noexcept;

// Every entry point counts against the interpreter's recursion limit, and its
// nesting within this module's entry points on one thread is bounded by that
// limit divided by `weight`: re-entry through a host callable (a comm.write
// that orders again) then raises RecursionError before a small thread stack
// (Windows gives threads 1 MB) overflows. A C++ entry and its calls out take
// far more stack than the Python-to-Python call of a plain version.
class RecursionGuard {
public:
    static constexpr int weight = 16;
    RecursionGuard() {
        if (Py_EnterRecursiveCall(""))
            raise_pending();
        if (++depth_ > Py_GetRecursionLimit() / weight) {
            --depth_;
            Py_LeaveRecursiveCall();
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            raise_pending();
        }
    }
    ~RecursionGuard() {
        --depth_;
        Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

private:
    static inline thread_local int depth_ = 0;
};

namespace detail {
template <typename F, typename R, typename... A>
auto exit_safe_fn(F f, R (F::*)(A...) const) {
    return [f = std::move(f)](A... a) -> R {
        RecursionGuard depth;
        return exit_safe_call([&]() -> R { return f(std::forward<A>(a)...); });
    };
}
template <typename F, typename R, typename... A>
auto exit_safe_fn(F f, R (F::*)(A...)) {
    return [f = std::move(f)](A... a) mutable -> R {
        RecursionGuard depth;
        return exit_safe_call([&]() -> R { return f(std::forward<A>(a)...); });
    };
}
}  // namespace detail

// The same callable, with the same signature for the binding, exit-safe and
// counted against the recursion limit: every function we bind goes through this.
template <typename R, typename... A>
auto exit_safe(R (*f)(A...)) {
    return [f](A... a) -> R {
        RecursionGuard depth;
        return exit_safe_call([&]() -> R { return f(std::forward<A>(a)...); });
    };
}
template <typename F>
auto exit_safe(F f) {
    return detail::exit_safe_fn(std::move(f), &F::operator());
}

// ---------------------------------------------------------------------------
// Binding: one way for every module. Each function and method is a nanobind
// function wrapped in a small callable type that carries what a Python
// function carries: __name__, __qualname__ ("HttpLink.read"), __module__,
// __doc__ (shown by help()), __annotations__ as text and a signature for
// inspect.signature, all from the one signature text given here, so the stub,
// the runtime annotations and the call signature cannot drift apart.

// Where bindings go: the functions of a module, or the methods of a class
// that make_class then builds from them.
struct Scope {
    nb::object target;  // the module, or the class namespace (a dict)
    nb::object module;  // the module, whose __name__ is each binding's __module__
    std::string cls;    // the class name; empty for module functions
};
Scope module_scope(nb::handle module);
Scope class_scope(nb::handle module, const char *cls);

// The annotated callable that forwards to `func`, named `qualname`.
// `signature` is "def name(a: T, b: U = d) -> R"; `doc` is the docstring.
nb::object annotated(nb::handle func, nb::handle module, std::string_view qualname,
                     std::string_view signature, std::string_view doc);

// Puts an already made callable (`raw`, for example a plain PyCFunction that
// takes self as its one argument) into the scope under `name`.
void add(const Scope &scope, const char *name, nb::handle raw, const char *signature,
         const char *doc);

// Binds f as `name` in the scope: exit-safe, signature and doc attached.
template <typename F, typename... Extra>
void def(const Scope &scope, const char *name, const char *signature, const char *doc, F &&f,
         const Extra &...extra) {
    nb::object fn = nb::cpp_function(exit_safe(std::forward<F>(f)), nb::name(name), extra...);
    add(scope, name, fn, signature, doc);
}

// A function object bound nowhere (a handler given to a library), named
// `qualname` as a nested Python function would be.
template <typename F, typename... Extra>
nb::object function(nb::handle module, const char *qualname, const char *signature,
                    const char *doc, F &&f, const Extra &...extra) {
    std::string_view q(qualname);
    std::string name(q.substr(q.rfind('.') + 1));
    nb::object fn = nb::cpp_function(exit_safe(std::forward<F>(f)), nb::name(name.c_str()), extra...);
    return annotated(fn, module, qualname, signature, doc);
}

// The class of the scope's methods: metaclass(name, (base,), namespace), with
// __module__, __qualname__ and __doc__ set; also stored as the module's
// attribute `name`. By default a plain class (base object, metaclass type).
nb::object make_class(const Scope &scope, const char *doc, nb::handle base = {},
                      nb::handle metaclass = {});

// An attribute name interned once and kept for the process's life (no static
// destructor runs after the interpreter has gone). Touched with the GIL held.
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

// A keyword-capable parameter that takes any object, None included: every
// check is ours, so nanobind must never refuse an argument by itself.
inline auto arg(const char *name) { return nb::arg(name).none(); }

// Parses "def f(a: T, b: U = d) -> R" into {"a": "T", "b": "U", "return": "R"}.
nb::dict parse_annotations(std::string_view signature);

}  // namespace tavok::glue
