// Binding: entry points (exit-safe, counted against the recursion limit) and
// the one way to bind functions, methods and classes.
#pragma once

#include "callout.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace tavok::glue {

namespace nb = nanobind;

// Every entry point counts against the interpreter's recursion limit, and its
// nesting within this module's entry points on one thread is bounded by that
// limit divided by `weight`: re-entry through a host callable (a comm.write
// that orders again) then raises RecursionError before a small thread stack
// (Windows gives threads 1 MB) overflows. A C++ entry and its calls out take
// far more stack than the Python-to-Python call of a plain version.
class RecursionGuard {
  public:
#if defined(TAVOK_SANITIZED)
    static constexpr int weight = 64;  // the sanitizer's frames are several times larger
#else
    static constexpr int weight = 16;
#endif
    RecursionGuard() {
        if (Py_EnterRecursiveCall(""))
            raise_pending();
        // The limit is looked up only for nested entries: a plain call pays
        // one counter.
        if (++depth_ > 8 && depth_ > Py_GetRecursionLimit() / weight) {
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
#if defined(__GNUC__) && !defined(_WIN32)
    // Static TLS: one counter per module, no lookup call on each entry.
    static inline thread_local int depth_ __attribute__((tls_model("initial-exec"))) = 0;
#else
    static inline thread_local int depth_ = 0;
#endif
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
nb::object function(nb::handle module, const char *qualname, const char *signature, const char *doc,
                    F &&f, const Extra &...extra) {
    std::string_view q(qualname);
    std::string name(q.substr(q.rfind('.') + 1));
    nb::object fn =
        nb::cpp_function(exit_safe(std::forward<F>(f)), nb::name(name.c_str()), extra...);
    return annotated(fn, module, qualname, signature, doc);
}

// The class of the scope's methods: metaclass(name, (base,), namespace), with
// __module__, __qualname__ and __doc__ set; also stored as the module's
// attribute `name`. By default a plain class (base object, metaclass type).
nb::object make_class(const Scope &scope, const char *doc, nb::handle base = {},
                      nb::handle metaclass = {});

// A keyword-capable parameter that takes any object, None included: every
// check is ours, so nanobind must never refuse an argument by itself.
inline auto arg(const char *name) { return nb::arg(name).none(); }

// Parses "def f(a: T, b: U = d) -> R" into {"a": "T", "b": "U", "return": "R"}.
nb::dict parse_annotations(std::string_view signature);

}  // namespace tavok::glue
