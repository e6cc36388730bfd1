// coroProbe: C++ coroutine bodies for testing the bridge on its own.
#include "py/coro.hpp"
#include "py/glue.hpp"

namespace nb = nanobind;
namespace coro = tavok::coro;
namespace glue = tavok::glue;

namespace {

// Awaits each awaitable in turn and returns their results; with
// `catch_errors`, an Exception at a waiting point is returned in place of a
// result.
coro::Task await_each(nb::object awaitables, bool catch_errors) {
    nb::list results;
    for (nb::handle a : nb::list(awaitables)) {
        if (!catch_errors) {
            results.append(co_await a);
            continue;
        }
        nb::object outcome;
        try {
            outcome = co_await a;
        } catch (nb::python_error &e) {
            if (!coro::is_error(e))
                throw;
            outcome = nb::borrow(e.value());
        }
        results.append(outcome);
    }
    co_return results;
}

// Awaits `awaitable`, then raises `error` (a Python exception) from the body.
coro::Task raise_after(nb::object awaitable, nb::object error) {
    co_await awaitable;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// Awaits `awaitable`, then throws nanobind's C++ stop_iteration.
coro::Task stop_after(nb::object awaitable) {
    co_await awaitable;
    throw nb::stop_iteration("from C++");
}

// Holds `held` for its life; awaits `awaitable`.
coro::Task hold(nb::object held, nb::object awaitable) {
    co_await awaitable;
    co_return held;
}

}  // namespace

NB_MODULE(coroProbe, m) {
    coro::init(m);
    m.def(
        "_awaitEach",
        [](nb::handle awaitables, nb::handle catch_errors) {
            glue::check_list(awaitables, "awaitables");
            return await_each(nb::borrow(awaitables), PyObject_IsTrue(catch_errors.ptr()) == 1)
                .object("_awaitEach");
        },
        glue::arg("awaitables"), glue::arg("catchErrors") = false);
    m.def(
        "raiseAfter",
        [](nb::handle awaitable, nb::handle error) {
            return raise_after(nb::borrow(awaitable), nb::borrow(error)).object("raiseAfter");
        },
        glue::arg("awaitable"), glue::arg("error"));
    m.def(
        "stopAfter",
        [](nb::handle awaitable) { return stop_after(nb::borrow(awaitable)).object("stopAfter"); },
        glue::arg("awaitable"));
    m.def(
        "hold",
        [](nb::handle held, nb::handle awaitable) {
            return hold(nb::borrow(held), nb::borrow(awaitable)).object("hold");
        },
        glue::arg("held"), glue::arg("awaitable"));
}
