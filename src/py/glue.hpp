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

// Replaces `owner.name` (a module or a class) by an annotated callable that
// forwards to the nanobind function already bound there. The annotations
// come from `signature`, the text given to nb::sig, so that the stub, the
// runtime annotations and the call signature cannot drift apart.
void annotate(nb::handle owner, const char *name);

// The same for a callable that is not yet bound anywhere: returns the wrapper.
nb::object annotated(nb::handle func, std::string_view signature, std::string_view doc = {});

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

namespace detail {
template <typename F, typename R, typename... A>
auto exit_safe_fn(F f, R (F::*)(A...) const) {
    return [f = std::move(f)](A... a) -> R {
        return exit_safe_call([&]() -> R { return f(std::forward<A>(a)...); });
    };
}
template <typename F, typename R, typename... A>
auto exit_safe_fn(F f, R (F::*)(A...)) {
    return [f = std::move(f)](A... a) mutable -> R {
        return exit_safe_call([&]() -> R { return f(std::forward<A>(a)...); });
    };
}
}  // namespace detail

// The same callable, with the same signature for the binding, exit-safe: every
// function we bind that may call back into Python goes through this.
template <typename R, typename... A>
auto exit_safe(R (*f)(A...)) {
    return [f](A... a) -> R {
        return exit_safe_call([&]() -> R { return f(std::forward<A>(a)...); });
    };
}
template <typename F>
auto exit_safe(F f) {
    return detail::exit_safe_fn(std::move(f), &F::operator());
}

// A keyword-capable parameter that takes any object, None included: every
// check is ours, so nanobind must never refuse an argument by itself.
inline auto arg(const char *name) { return nb::arg(name).none(); }

// Parses "def f(a: T, b: U = d) -> R" into {"a": "T", "b": "U", "return": "R"}.
nb::dict parse_annotations(std::string_view signature);

}  // namespace tavok::glue
