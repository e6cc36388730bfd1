"""The C++ coroutine bridge on its own, through the test-only probe
`_awaitEach(awaitables, catchErrors=False)` (tests/ext): a C++ coroutine that
awaits each awaitable in turn and returns the list of their results."""

import asyncio
import collections.abc
import contextlib
import gc
import os
import sys
import threading
import traceback
import warnings
import weakref

import pytest

# Test-only (tests/ext, built by tools/build_test_ext, which tools/test runs):
# a wheel's test environment has only what the wheel ships.
coroProbe = pytest.importorskip("coroProbe", reason="the test-only extension is not built")

pytestmark = pytest.mark.portable

probe = coroProbe._awaitEach


class Token:
    """Something whose lifetime a weak reference can follow."""


async def double(x):
    await asyncio.sleep(0)
    return 2 * x


async def fail(text="bad"):
    await asyncio.sleep(0)
    raise ValueError(text)


class BareYield:
    """An awaitable that yields plain None once (a bare `yield`), then returns."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield
        return self.value


def run(coro):
    return asyncio.run(coro)


def test_is_a_coroutine_for_asyncio():
    c = probe([])
    try:
        assert asyncio.iscoroutine(c)
        assert isinstance(c, collections.abc.Coroutine)
        for name in ("send", "throw", "close", "__await__"):
            assert callable(getattr(c, name))
        assert c.__qualname__ == "_awaitEach"
        assert "_awaitEach" in repr(c)
    finally:
        c.close()


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: [], []),
        (lambda: [double(1), double(2)], [2, 4]),
        (lambda: [asyncio.sleep(0, "slept")], ["slept"]),
        (lambda: [BareYield("bare")], ["bare"]),
        (lambda: [probe([double(5)]), probe([])], [[10], []]),  # C++ inside C++
        (lambda: [asyncio.ensure_future(double(3))], [6]),  # a Task (a Future)
        (lambda: [asyncio.sleep(0, (1, 2)), asyncio.sleep(0, None)], [(1, 2), None]),
    ],
    ids=["nothing", "coroutines", "sleep", "bare-yield", "nested", "task", "tuple-and-none"],
)
def test_return_values(make, expected):
    async def main():
        return await probe(make())

    assert run(main()) == expected


def test_as_task_and_from_another_thread():
    async def main():
        return await asyncio.create_task(probe([double(4)]))

    assert run(main()) == [8]

    loop = asyncio.new_event_loop()
    worker = threading.Thread(target=loop.run_forever, daemon=True)
    worker.start()
    try:
        fut = asyncio.run_coroutine_threadsafe(probe([double(7), fail()], True), loop)
        result = fut.result(timeout=10)
        assert result[0] == 14 and isinstance(result[1], ValueError)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        worker.join(10)
        loop.close()


def test_exception_propagates_with_its_traceback():
    async def main():
        await probe([double(1), fail("deep")])

    with pytest.raises(ValueError, match="deep") as info:
        run(main())
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "fail" in frames  # the frame that raised is still there


def test_exception_taken_at_the_waiting_point():
    async def main():
        return await probe([fail("first"), double(2), fail("second")], True)

    first, value, second = run(main())
    assert (str(first), value, str(second)) == ("first", 4, "second")
    assert "fail" in [f.name for f in traceback.extract_tb(first.__traceback__)]


@pytest.mark.parametrize("outer", [False, True], ids=["task-of-its-own", "inside-python"])
@pytest.mark.parametrize("catch", [False, True], ids=["plain", "catching"])
def test_cancellation_at_the_waiting_point(catch, outer):
    async def wrapped(c):
        return await c

    async def main():
        fut = asyncio.get_running_loop().create_future()
        c = probe([fut], catch)
        task = asyncio.ensure_future(wrapped(c) if outer else c)
        await asyncio.sleep(0)
        assert not task.done()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Cancellation is no error: it passes the body's handler, and the
        # awaited future is cancelled the way `yield from` does it.
        return task.cancelled(), fut.cancelled()

    assert run(main()) == (True, True)


def test_cancellation_of_a_wait_for_timeout():
    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe([asyncio.sleep(30)]), 0.01)
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.01):
                await probe([asyncio.sleep(30)], True)
        return await probe([double(1)])  # the task goes on normally afterwards

    assert run(main()) == [2]


def test_many_at_once_and_in_debug_mode():
    async def main():
        results = await asyncio.gather(*(probe([double(i), asyncio.sleep(0, i)]) for i in range(200)))
        shielded = await asyncio.shield(probe([double(21)]))
        return results, shielded

    loop = asyncio.new_event_loop()
    loop.set_debug(True)
    try:
        results, shielded = loop.run_until_complete(main())
    finally:
        loop.close()
    assert results == [[2 * i, i] for i in range(200)] and shielded == [42]


def test_send_throw_close_by_hand():
    c = probe([BareYield(1), BareYield(2)])
    with pytest.raises(TypeError, match="just-started"):
        c.send(5)
    assert c.send(None) is None  # first bare yield
    assert c.send(None) is None  # second
    with pytest.raises(StopIteration) as stop:
        c.send(None)
    assert stop.value.value == [1, 2]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)


def test_throw_is_delegated_to_the_awaited_coroutine():
    async def patient():
        try:
            await BareYield(None)
        except KeyError:
            return "handled"
        return "not reached"

    c = probe([patient()])
    c.send(None)
    with pytest.raises(StopIteration) as stop:
        c.throw(KeyError("k"))
    assert stop.value.value == ["handled"]

    c = probe([BareYield(None)])
    c.send(None)
    with pytest.raises(KeyError):
        c.throw(KeyError, KeyError("old form"))
    c = probe([BareYield(None)])
    with pytest.raises(ZeroDivisionError):
        c.throw(ZeroDivisionError())  # before the first step: the body never runs


def test_close_raises_generator_exit_in_the_awaited_coroutine():
    seen = []

    async def inner():
        try:
            await BareYield(None)
        finally:
            seen.append("finally")

    c = probe([inner()])
    c.send(None)
    c.close()
    assert seen == ["finally"]
    c.close()  # closing twice is fine
    probe([]).close()  # never started


def test_not_awaitable_is_a_type_error_at_the_await():
    async def main():
        return await probe([1], True)

    (err,) = run(main())
    assert isinstance(err, TypeError)
    assert str(err) == "object int can't be used in 'await' expression"


def test_frames_let_go_of_what_they_hold():
    # A result, an unstarted coroutine, a suspended one and a closed one all
    # drop every reference they held.
    token = Token()
    ref = weakref.ref(token)

    async def main(value):
        return await probe([asyncio.sleep(0, value)])

    result = run(main(token))
    del token
    assert ref() is not None
    del result
    gc.collect()
    assert ref() is None

    t2 = Token()
    r2 = weakref.ref(t2)
    c = probe([BareYield(t2)])
    del t2
    with pytest.warns(RuntimeWarning, match="^coroutine '_awaitEach' was never awaited$"):
        del c  # never started
    assert r2() is None

    t3 = Token()
    r3 = weakref.ref(t3)
    c = probe([BareYield(t3)])
    c.send(None)
    del t3
    del c  # dropped while suspended
    assert r3() is None


def _rss_pages():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1])
    except OSError:
        return None


def _sanitized():
    try:
        with open("/proc/self/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


def test_no_growth_over_many_thousands_of_coroutines():
    async def batch(n):
        fut_loop = asyncio.get_running_loop()
        for i in range(n):
            await probe([double(i), asyncio.sleep(0)])
            await probe([fail(), double(1)], True)
            with pytest.raises(ValueError):
                await probe([fail()])
            f = fut_loop.create_future()
            t = asyncio.ensure_future(probe([f]))
            await asyncio.sleep(0)
            t.cancel()
            try:
                await t
            except asyncio.CancelledError:
                pass
            probe([BareYield(1)]).close()

    async def main():
        await batch(500)  # warm up caches and pools
        gc.collect()
        objects = len(gc.get_objects())
        rss = _rss_pages()
        await batch(5000)
        gc.collect()
        return objects, rss, len(gc.get_objects()), _rss_pages()

    objects, rss, objects_after, rss_after = run(main())
    assert objects_after - objects < 200
    if rss is not None and not _sanitized():  # a sanitizer holds freed memory back
        page = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096
        assert (rss_after - rss) * page < 4 * 1024 * 1024


class Payload:
    """A StopIteration's value whose lifetime a weak reference can follow."""


@pytest.mark.parametrize("raiser", ["python", "c++"])
def test_a_body_raising_stop_iteration_fails_the_await_and_frees_it(raiser):
    # As `async def`: RuntimeError from the StopIteration, never a normal return.
    payload = Payload()
    ref = weakref.ref(payload)

    # Run as the task itself: a StopIteration out of send() would end it as
    # a normal return.
    if raiser == "python":
        body = coroProbe.raiseAfter(asyncio.sleep(0), StopIteration(payload))
    else:
        body = coroProbe.stopAfter(asyncio.sleep(0))
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        asyncio.run(body)
    del body
    cause = info.value.__cause__
    assert type(cause) is StopIteration and info.value.__context__ is cause
    if raiser == "python":
        assert cause.value is payload
    else:
        assert str(cause) == "from C++"
    del cause, info, payload
    gc.collect()
    assert ref() is None


def test_a_cycle_through_a_suspended_frame_is_collected():
    # token -> coroutine -> (its parameter) token: only the collector frees it,
    # as it would a Python coroutine's frame.
    for start in (False, True):
        token = Token()
        c = coroProbe.hold(token, BareYield(None))
        token.coroutine = c
        if start:
            c.send(None)
        ref = weakref.ref(token)
        del token, c
        with pytest.warns(RuntimeWarning) if not start else contextlib.nullcontext():
            gc.collect()
        assert ref() is None


def test_a_coroutine_never_awaited_warns_as_pythons_do():
    with pytest.warns(RuntimeWarning, match="^coroutine '_awaitEach' was never awaited$"):
        c = probe([])
        del c
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        probe([]).close()  # closed before it ran: no warning, as for Python's
        with pytest.raises(KeyError):
            probe([]).throw(KeyError("k"))
        run(probe([]))
        gc.collect()


# --- throw and close delegated to an awaited iterator of any kind ---------


async def py_await_each(awaitables, catch_errors=False):
    """The probe in Python (each await delegates as `yield from` does)."""
    results = []
    for a in awaitables:
        if not catch_errors:
            results.append(await a)
            continue
        try:
            outcome = await a
        except Exception as e:  # noqa: BLE001
            outcome = e
        results.append(outcome)
    return results


class Delegate:
    """An awaitable whose iterator yields for ever; the lookup of its `throw`
    and `close` does as told."""

    def __init__(self, throw, close):
        self.modes = {"throw": throw, "close": close}

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "next"

    def __getattr__(self, name):
        mode = self.modes.get(name, "missing")
        if mode == "missing":
            raise AttributeError(name)
        if mode == "lookup-fails":
            raise KeyError(f"looking up {name}")
        if mode == "raises":
            return lambda *a: (_ for _ in ()).throw(LookupError(f"{name} failed"))
        return lambda *a: f"{name} answered"  # "answers"


def outcome(step):
    """What one step of a coroutine did, in comparable form."""
    try:
        return ("yielded", step())
    except StopIteration as stop:
        return ("returned", plain(stop.value))
    except BaseException as e:  # noqa: BLE001
        return ("raised", plain(e))


def plain(value):
    if isinstance(value, BaseException):
        return type(value).__name__, str(value)
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def story(make, catch, throw, close, action, monkeypatch):
    """Start the coroutine, throw into it or close it, then step it once more."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(plain(u.exc_value)))
    c = make([Delegate(throw, close)], catch)
    steps = [outcome(lambda: c.send(None))]
    steps.append(outcome((lambda: c.throw(ValueError("thrown"))) if action == "throw" else c.close))
    steps.append(outcome(lambda: c.send(None)))
    c.close()
    return steps, unraisable


@pytest.mark.parametrize("catch", [False, True], ids=["plain", "catching"])
@pytest.mark.parametrize(
    "action, throw, close",
    [
        ("throw", "missing", "missing"),
        ("throw", "lookup-fails", "missing"),
        ("throw", "raises", "missing"),
        ("throw", "answers", "missing"),
        ("close", "missing", "missing"),
        ("close", "missing", "lookup-fails"),
        ("close", "missing", "raises"),
        ("close", "missing", "answers"),
    ],
)
def test_throw_and_close_reach_the_awaited_iterator_as_yield_from_does(
    catch, action, throw, close, monkeypatch
):
    ours = story(probe, catch, throw, close, action, monkeypatch)
    pythons = story(py_await_each, catch, throw, close, action, monkeypatch)
    assert ours == pythons


def test_an_error_looking_up_throw_leaves_the_await_suspended(monkeypatch):
    # Not AttributeError: the error comes out of throw(), the body never sees
    # it, and the coroutine waits on where it was.
    steps, _ = story(probe, True, "lookup-fails", "missing", "throw", monkeypatch)
    assert steps == [
        ("yielded", "next"),
        ("raised", ("KeyError", "'looking up throw'")),
        ("yielded", "next"),
    ]
