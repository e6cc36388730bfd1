// C++20 coroutines that asyncio runs as its own coroutines.
//
//     coro::Task step(nb::object pc) {
//         nb::object answer = co_await pc.attr("createAnswer")();
//         co_return answer;
//     }
//     nb::object bound(nb::handle pc) { return step(nb::borrow(pc)).object("step"); }
//
// The Python side is one type with send/throw/close/__await__ (registered as
// a collections.abc.Coroutine). Each co_await of a Python awaitable delegates
// to it like `yield from`: what it yields goes up to the event loop, a value
// sent or an exception thrown goes down to it, and its outcome (or an error,
// CancelledError included) comes back at the co_await as a value or as an
// nb::python_error carrying the original traceback.
//
// Rules for bodies: take parameters by value as nb::object (the frame
// outlives the call, and the collector sees what the parameters hold, as it
// sees a Python coroutine's arguments); let errors that are not Exceptions
// (CancelledError, GeneratorExit) pass, which `coro::is_error` tells apart.
#pragma once

#include "name.hpp"

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace tavok::coro {

namespace nb = nanobind;

struct Promise;

// What a coroutine function returns: the new, not yet started Python
// coroutine object that owns the frame.
class Task {
  public:
    using promise_type = Promise;
    explicit Task(nb::object o) : obj_(std::move(o)) {}
    // The coroutine object, named for reprs and asyncio's debug output.
    nb::object object(glue::Name qualname) &&;

  private:
    nb::object obj_;
};

// The awaitable being delegated to, held by the promise while suspended.
struct Awaiter {
    Promise *promise;
    nb::object iter;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<Promise>) noexcept;
    nb::object await_resume();
};

struct Promise {
    nb::object inner;             // iterator of the awaited awaitable
    nb::object sent;              // its result, for await_resume
    PyObject *pending = nullptr;  // or its exception (owned), for await_resume
    nb::object value;             // co_return value
    std::exception_ptr error;     // error that left the body

    // The body's parameters that hold Python objects: their copies in the
    // frame, which the compiler hands the promise's constructor. Reported to
    // the collector, so a cycle through a suspended (or never started) body
    // is found as one through a Python coroutine's frame is.
    static constexpr int max_held = 4;
    nb::object *held[max_held] = {};
    int nheld = 0;

    template <typename... A>
    explicit Promise(A &...args) noexcept {
        static_assert(((std::is_base_of_v<nb::object, A> ? 1 : 0) + ... + 0) <= max_held,
                      "a coroutine body takes at most max_held Python objects");
        static_assert((!std::is_same_v<std::remove_cv_t<A>, nb::handle> && ...),
                      "a coroutine body takes nb::object by value: a handle would dangle");
        (keep(args), ...);
    }
    Promise(const Promise &) = delete;
    Promise &operator=(const Promise &) = delete;
    ~Promise() { Py_XDECREF(pending); }

    Task get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::handle v) { value = nb::borrow(v); }
    void unhandled_exception();

    // Any Python awaitable; errors getting its iterator raise at the co_await.
    Awaiter await_transform(nb::handle awaitable);
    Awaiter await_transform(Task &&task);

  private:
    template <typename T>
    void keep(T &arg) noexcept {
        if constexpr (std::is_base_of_v<nb::object, T>)
            held[nheld++] = &arg;
    }
};

// True for errors a body may handle (Exception subclasses); false for
// CancelledError, GeneratorExit, KeyboardInterrupt and the like, which
// must pass through.
bool is_error(const nb::python_error &e);

// Creates the coroutine type and registers it with collections.abc.Coroutine;
// call once from each module init that uses coroutines.
void init(nb::module_ &m);

}  // namespace tavok::coro
