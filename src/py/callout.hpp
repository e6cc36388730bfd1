// Call-outs: every call into Python that may run host code (a callable, a
// property, __getitem__, __str__, __eq__, iteration), each exit-safe right at
// the call; kept errors; the one lock holder.
#pragma once

#include "toolkit.hpp"

#include <initializer_list>

namespace tavok::glue {

namespace nb = nanobind;

// Calls out to Python code (a host's callables, the link, the log, a lock):
// where a shutting-down interpreter ends a daemon thread, so each is exit-safe
// right at the call, before any frame of ours unwinds. `kwnames` names the
// last arguments, as in a vectorcall. At most 8 arguments.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args = {},
                nb::handle kwnames = {});
// obj.name(*args)
nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args = {});
// obj.name(*args) by a literal name.
nb::object call_method(nb::handle obj, Name name, std::initializer_list<nb::handle> args = {});
// The keyword names of a call, as a tuple for `kwnames`: ("a", "b").
nb::object kwnames(std::initializer_list<Name> names);

// The other C API touches that may run host code (a property, __getitem__,
// __str__, __eq__, __bool__, a generator), each exit-safe right at the touch.
// Module code never calls into Python but through these (tools/lint_callouts).
nb::object item(nb::handle obj, nb::handle key);  // obj[key]
nb::object item(nb::handle obj, Name key);
nb::str str(nb::handle obj);                            // str(obj)
nb::str repr(nb::handle obj);                           // repr(obj)
bool truthy(nb::handle obj);                            // bool(obj)
bool compare(nb::handle a, nb::handle b, int op);       // a <op> b, op as Py_EQ...
bool equals(nb::handle a, Name text);                   // a == text
bool contains(nb::handle container, nb::handle value);  // value in container
bool is_instance(nb::handle obj, nb::handle cls);       // isinstance(obj, cls)
nb::tuple tuple(nb::handle obj);                        // tuple(obj)
nb::object number(nb::handle a, nb::handle b,
                  PyObject *(*op)(PyObject *, PyObject *));  // a + b ...
nb::object import(const char *module);                       // import module
// for x in iterable: f(x); the iterator is dropped under the GIL, whichever way.
template <typename F>
void for_each(nb::handle iterable, F &&f);

// lock.release() from a destructor: a pending error is kept, a failure is
// reported as unraisable, and nothing is called without the GIL (a thread
// ended at shutdown: the process goes, the lock with it).
void release_lock(nb::handle lock) noexcept;

// Holds a lock (a threading.Lock, an asyncio.Lock: anything with acquire and
// release) to the end of its scope, whichever way the scope is left.
class Held {
  public:
    static Held acquire(nb::handle lock);  // lock.acquire() now
    static Held adopt(nb::handle lock);    // acquired already (an awaited acquire)
    Held(Held &&o) noexcept : lock_(std::move(o.lock_)) {}
    Held &operator=(Held &&) = delete;
    ~Held() { release(); }
    // Releases it before the end of the scope.
    void release() noexcept {
        if (!lock_.is_valid())
            return;
        release_lock(lock_);
        if (PyGILState_Check())
            lock_.reset();
        else
            (void)lock_.release();  // never a decref without the GIL
    }

  private:
    explicit Held(nb::object lock) : lock_(std::move(lock)) {}
    nb::object lock_;
};

// hasattr(obj, name)
bool has(nb::handle obj, Name name);

// A caught Python error, kept to be looked at or reported after the handler
// (nothing calls into Python from inside a catch handler: a thread ended by
// the interpreter there could not be parked).
inline nb::object caught(nb::python_error &e) { return nb::borrow(e.value()); }
// Raises a kept error again, with its traceback.
[[noreturn]] void reraise(nb::handle exc);
// True when a kept error is an instance of cls (a class or a tuple of them).
bool error_is(nb::handle exc, nb::handle cls);
// Reports a kept error as unraisable (sys.unraisablehook), for `context`.
void unraisable(nb::handle exc, nb::handle context) noexcept;

// print(text) through the interpreter's built-in print, looked up at call time.
void builtin_print(nb::handle text);

namespace detail {
nb::object iter(nb::handle iterable);
// The next item, or an invalid object at the end.
nb::object next(nb::handle iterator);
}  // namespace detail

template <typename F>
void for_each(nb::handle iterable, F &&f) {
    nb::object it = detail::iter(iterable);
    for (nb::object x = detail::next(it); x.is_valid(); x = detail::next(it))
        f(x);
}

}  // namespace tavok::glue
