// CamCast: the streamer object, its frame store, its worker thread and loop,
// and the packet methods that hand work to that loop (the session that runs
// there is session.cpp).
#include "common.hpp"

#include <optional>
#include <string>
#include <utility>

namespace tavok::camcast {

nb::object weak(nb::handle o) {
    PyObject *w = PyWeakref_NewRef(o.ptr(), nullptr);
    if (!w)
        glue::raise_pending();
    return nb::steal(w);
}

nb::object deref(nb::handle w) { return nb::borrow(PyWeakref_GetObject(w.ptr())); }

namespace {

using glue::call;
using glue::call_method;
using glue::equals;
using glue::truthy;

// ---------------------------------------------------------------------------
// Frame store and fields

void init(nb::handle self, nb::handle eventCallback, nb::handle publishFunc, nb::handle deviceId,
          nb::handle iceServers, nb::handle onConnected, nb::handle onDisconnected,
          nb::handle topics) {
    glue::check_str(deviceId, "deviceId");
    glue::check_list(iceServers, "iceServers", true);
    glue::check_dict(topics, "topics", true);

    set(self, "_eventCallback", eventCallback);
    set(self, "_publishFunc", publishFunc);
    set(self, "_deviceId", deviceId);
    set(self, "_iceConfig",
        call(global("_buildIceConfig"),
             {iceServers.is_none() ? nb::object(nb::list()) : nb::borrow(iceServers)}));
    set(self, "_onConnected", onConnected);
    set(self, "_onDisconnected", onDisconnected);
    nb::object t = nb::borrow(topics);
    if (t.is_none() || PyDict_GET_SIZE(t.ptr()) == 0)
        t = nb::dict();
    struct {
        glue::Name field, key;
        const char *suffix;
    } table[] = {
        {"topicOffer", "offer", "/webrtc/offer"},
        {"topicAnswer", "answer", "/webrtc/answer"},
        {"topicIce", "ice", "/webrtc/ice_candidate"},
        {"topicBye", "bye", "/webrtc/bye"},
    };
    for (auto &row : table) {
        PyObject *v = glue::exit_safe_call(
            [&] { return PyDict_GetItemWithError(t.ptr(), interned(row.key)); });
        if (!v && PyErr_Occurred())
            glue::raise_pending();
        set(self, row.field,
            v ? nb::borrow(v) : nb::object(cat({s("tavok/"), deviceId, s(row.suffix)})));
    }
    set(self, "_rtcClient", nb::none());
    set(self, "_frameLock", call_method(global("threading"), "Lock"));
    set(self, "_latestFrame", nb::none());
    set(self, "_loop", nb::none());
    set(self, "_thread", nb::none());
    set(self, "_running", nb::bool_(false));
    set(self, "_notifiedConnected", nb::bool_(false));
    // One session at a time on the worker loop (made anew for each loop).
    set(self, "_sessionLock", nb::none());
    // The session of each loop that has run one: its lock and the connection
    // it made last. After stop(); start() two loops may hold connections at
    // once, and each closes only its own.
    set(self, "_sessions", call(glue::get(glue::import("weakref"), "WeakKeyDictionary")));
    // The loop that stop() last queued its stop on, held weakly.
    set(self, "_stoppedLoop", nb::none());
    // The newest offer packet handed in and not yet begun.
    set(self, "_newestOffer", nb::none());
    // The live track of the current connection, held weakly (LIVE_VIDEO only).
    set(self, "_liveTrack", nb::none());
    // The loop whose worker an error ended (worker_ended), held weakly.
    set(self, "_endedLoop", nb::none());
}

nb::list get_subscribe_topics(nb::handle self) {
    nb::list l;
    l.append(attr(self, "topicOffer"));
    l.append(attr(self, "topicIce"));
    l.append(attr(self, "topicBye"));
    return l;
}

void set_ice_servers(nb::handle self, nb::handle iceServers) {
    glue::check_list(iceServers, "iceServers");
    set(self, "_iceConfig", call(global("_buildIceConfig"), {iceServers}));
    log_line(cat({s(text::ICE_REPLACED), masked_servers(iceServers)}));
}

// The frame store is a per-frame path: its names are interned once here, not
// looked up by text on every call.
PyObject *frame_lock_name() {
    static PyObject *const name = interned("_frameLock");
    return name;
}
PyObject *latest_frame_name() {
    static PyObject *const name = interned("_latestFrame");
    return name;
}

// The frame that a store replaces, as the instance dictionary holds it (read
// there, no host code runs). It is let go only once the lock is released: its
// finaliser may use the frame store itself.
nb::object replaced(nb::handle self) {
    nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    PyObject *old =
        dict.is_valid() ? PyDict_GetItemWithError(dict.ptr(), latest_frame_name()) : nullptr;
    PyErr_Clear();  // no dictionary, or no frame in it: nothing to hold
    return nb::borrow(old);
}

void push_frame(nb::handle self, nb::handle frame) {
    nb::object previous;
    {
        glue::Held hold = glue::Held::acquire(glue::get(self, frame_lock_name()));
        previous = replaced(self);
        glue::set(self, latest_frame_name(), frame);
    }
    glue::exit_safe_call([&] { previous.reset(); });
    live_frame_stored(self);
}

PyCFunction g_lock_release = nullptr;  // the lock type's own release (below)

// The store of push_frame_entry when the previous frame goes with it: that
// frame's finaliser may be host code, so the drop is a counted, exit-safe
// entry like any other, and a refused entry stores nothing. Takes over one
// reference each to `dict`, `lock` (held) and `old`.
PyObject *store_dropping_last(PyObject *dict, PyObject *name, PyObject *frame, PyObject *lock,
                              PyObject *old) noexcept {
    std::optional<nb::python_error> refused;
    PyObject *result = nullptr;
    try {
        glue::RecursionGuard depth;
        result = glue::exit_safe_call([&]() -> PyObject * {
            const int stored = PyDict_SetItem(dict, name, frame);
            PyObject *released = g_lock_release(lock, nullptr);
            Py_DECREF(lock);
            Py_DECREF(dict);
            Py_DECREF(old);  // after the release: a finaliser may push a frame itself
            if (stored < 0 || !released) {
                Py_XDECREF(released);
                return nullptr;
            }
            return released;  // None
        });
    } catch (nb::python_error &e) {
        refused.emplace(std::move(e));  // handled after the handler
    }
    if (refused) {
        Py_XDECREF(g_lock_release(lock, nullptr));
        Py_DECREF(lock);
        Py_DECREF(dict);
        Py_DECREF(old);  // still in the field: nothing is dropped
        refused->restore();
    }
    return result;
}

// The class and the lock type that push_frame_entry knows to run no host code;
// kept for the process's life.
PyTypeObject *g_cam_type = nullptr;
PyTypeObject *g_lock_type = nullptr;
PyObject *g_push_guarded = nullptr;  // push_frame, bound as an entry of its own

// lint: plain C begin
// pushFrame runs once per camera frame. Where nothing that it touches can run
// host code, it runs here in plain C API calls, with no C++ object or handler
// on the stack and no count of its own (as a builtin, the interpreter's call
// counts it): the streamer's own class, unchanged, with nothing of it standing
// in for the frame store's fields; the lock that the constructor made (its type
// is immutable) and free, so that taking it never waits (a wait could run
// signal handlers); no live track to wake. Everything else, and a previous
// frame that this push lets go for good, takes the guarded way.
struct FrameNames {
    PyObject *_frameLock, *_latestFrame, *_liveTrack;
};
FrameNames g_frame_names{};
unsigned int g_checked_version = 0;  // the class version found plain last

bool plain_class(PyTypeObject *tp) {
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr)
        return false;
    const bool tagged = (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag != 0;
    if (tagged && tp->tp_version_tag == g_checked_version)
        return true;
    // A class attribute of one of these names (a property) would be host code.
    const FrameNames &n = g_frame_names;
    PyObject *mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict)
            return false;
        for (PyObject *name : {n._frameLock, n._latestFrame, n._liveTrack})
            if (PyDict_Contains(dict, name) != 0) {
                PyErr_Clear();
                return false;
            }
    }
    if (tagged)
        g_checked_version = tp->tp_version_tag;
    return true;
}

// The lock's own acquire and release, taken from its (immutable) type at load;
// null where they are not the C functions this expects: no fast way then.
PyCFunctionWithKeywords g_lock_acquire = nullptr;
PyObject *g_no_wait = nullptr;  // (False,): acquire's arguments

PyObject *guarded(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyErr_Clear();  // a field missing or odd: the guarded way says what is wrong
    return PyObject_Vectorcall(g_push_guarded, args, static_cast<size_t>(nargs), kwnames);
}

PyObject *push_frame_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const FrameNames &n = g_frame_names;
    PyObject *self = nargs == 2 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) ? args[0] : nullptr;
    if (!self || Py_TYPE(self) != g_cam_type || !g_lock_acquire || !plain_class(g_cam_type))
        return guarded(args, nargs, kwnames);
    // With nothing of the class in the way, the fields are the instance
    // dictionary's entries, as the generic attribute access finds them.
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    PyObject *live = dict ? PyDict_GetItemWithError(dict, n._liveTrack) : nullptr;
    PyObject *lock = live == Py_None ? PyDict_GetItemWithError(dict, n._frameLock) : nullptr;
    if (!lock || Py_TYPE(lock) != g_lock_type) {
        Py_XDECREF(dict);
        return guarded(args, nargs, kwnames);
    }
    Py_INCREF(lock);
    PyObject *got = g_lock_acquire(lock, g_no_wait, nullptr);
    if (got != Py_True) {
        Py_XDECREF(got);
        Py_DECREF(lock);
        Py_DECREF(dict);
        return guarded(args, nargs, kwnames);  // taken: waiting for it is the guarded way's
    }
    Py_DECREF(got);
    PyObject *frame = args[1];
    PyObject *old = Py_XNewRef(PyDict_GetItemWithError(dict, n._latestFrame));
    PyErr_Clear();  // none: the store makes it again
    // The field's and ours: nothing else holds it, and this push lets it go.
    if (old && Py_REFCNT(old) <= 2)
        return store_dropping_last(dict, n._latestFrame, frame, lock, old);
    const int stored = PyDict_SetItem(dict, n._latestFrame, frame);
    PyObject *released = g_lock_release(lock, nullptr);
    Py_DECREF(lock);
    Py_DECREF(dict);
    Py_XDECREF(old);  // still held elsewhere: no finaliser runs
    if (stored < 0 || !released) {
        Py_XDECREF(released);
        return nullptr;
    }
    Py_DECREF(released);
    Py_RETURN_NONE;
}

// (Cast through a function type without parameters, as PyMethodDef takes it.)
PyMethodDef g_push_frame_def = {
    "pushFrame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(push_frame_entry)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};
// lint: plain C end

nb::object get_latest_frame(nb::handle self) {
    glue::Held hold = glue::Held::acquire(glue::get(self, frame_lock_name()));
    return glue::get(self, latest_frame_name());
}

void clear_latest_frame(nb::handle self) { push_frame(self, nb::none()); }

bool is_streaming(nb::handle self) {
    nb::object pc = attr(self, "_rtcClient");
    if (pc.is_none())
        return false;
    return equals(attr(pc, "connectionState"), "connected");
}

void notify_disconnected(nb::handle self) {
    if (!truthy(attr(self, "_notifiedConnected")))
        return;
    set(self, "_notifiedConnected", nb::bool_(false));
    call_method(self, "clearLatestFrame");
    nb::object cb = attr(self, "_onDisconnected");
    if (!cb.is_none())
        call(cb, {});
}

// ---------------------------------------------------------------------------
// Worker thread

void submit(nb::handle coroutine, nb::handle loop) {
    call_method(global("asyncio"), "run_coroutine_threadsafe", {coroutine, loop});
}

void start(nb::handle self) {
    if (truthy(attr(self, "_running")))
        return;
    // The thread is made before _running turns true: making it runs Python
    // code, where a worker of an earlier start() that had not yet published
    // its loop would find _running true and _thread still its own, publish,
    // and then be replaced by the new worker's loop without ever being stopped.
    nb::object thread =
        call(attr(global("threading"), "Thread"), {attr(self, "_runLoop"), nb::handle(Py_True)},
             glue::kwnames({"target", "daemon"}));
    set(self, "_running", nb::bool_(true));
    set(self, "_thread", thread);
    call_method(thread, "start");
    log_line(s(text::STARTED));
}

// lint: plain C begin
// The worker thread's body, in plain C API calls with no C++ object or
// handler on the stack while the loop runs: when the interpreter shuts down
// under a still-running daemon worker, the thread is ended by unwinding its
// stack, which a catching frame (such as a binding's dispatcher) would abort.
struct LoopNames {
    PyObject *asyncio, *new_event_loop, *Lock, *_sessionLock, *_loop, *set_event_loop, *run_forever,
        *set_default_executor, *shutdown, *_running, *_thread, *threading, *current_thread, *close,
        *_endedLoop, *PellLog, *print;
};

LoopNames g_loop_names{};

// Publishes the worker's loop (and its session lock), unless a stop() came
// before the loop existed (start(); stop() back to back: nothing was queued to
// stop it) or a later start() has made another worker: then 0, and the loop
// must not run. The test and the stores run with no Python code between them
// (the old values are let go only afterwards), as stop()'s store of _running
// and its read of _loop do: either stop() finds this loop and queues its stop
// there, or this finds _running false. -1 on error.
int publish_loop(PyObject *self, PyObject *loop, PyObject *lock) {
    const LoopNames &n = g_loop_names;
    PyObject *threading = PyDict_GetItemWithError(g_module_dict, n.threading);
    if (!threading) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'threading' is not defined");
        return -1;
    }
    PyObject *me = PyObject_CallMethodNoArgs(threading, n.current_thread);
    if (!me)
        return -1;
    PyObject *old_loop = PyObject_GetAttr(self, n._loop);
    PyObject *old_lock = old_loop ? PyObject_GetAttr(self, n._sessionLock) : nullptr;
    PyObject *thread = old_lock ? PyObject_GetAttr(self, n._thread) : nullptr;
    PyObject *running = thread ? PyObject_GetAttr(self, n._running) : nullptr;
    int result = -1;
    if (running) {
        bool current = thread == me && running == Py_True;
        result = !current ? 0
                 : (PyObject_SetAttr(self, n._sessionLock, lock) == 0 &&
                    PyObject_SetAttr(self, n._loop, loop) == 0)
                     ? 1
                     : -1;
    }
    Py_XDECREF(running);
    Py_XDECREF(thread);
    Py_XDECREF(old_lock);
    Py_XDECREF(old_loop);
    Py_DECREF(me);
    return result;
}

// The loop's executor runs the video encoder. One worker is enough: only one
// connection streams at a time and the sender awaits each frame's encoding.
// The default pool adds a worker whenever a frame comes before the last one
// has gone idle (on a busy machine, again and again), and every worker keeps
// its own scaler with a thread per processor for as long as it lives.
PyObject *make_executor() {
    PyObject *futures = PyImport_ImportModule("concurrent.futures");
    if (!futures)
        return nullptr;
    PyObject *cls = PyObject_GetAttrString(futures, "ThreadPoolExecutor");
    Py_DECREF(futures);
    if (!cls)
        return nullptr;
    PyObject *kwargs =
        Py_BuildValue("{s:i,s:s}", "max_workers", 1, "thread_name_prefix", "CamCast");
    PyObject *args = kwargs ? PyTuple_New(0) : nullptr;
    PyObject *executor = args ? PyObject_Call(cls, args, kwargs) : nullptr;
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_DECREF(cls);
    return executor;
}

// An error that ends the loop's run (a SystemExit or KeyboardInterrupt of a
// host callable) ends the worker, and nothing runs what is queued there any
// more: the loop is marked as ended, so that the packet methods say so rather
// than queue there for good, and one line says why. The error then goes on to
// the thread's handler, as before.
void worker_ended(PyObject *self, PyObject *loop) {
    const LoopNames &n = g_loop_names;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyObject *ref = PyWeakref_NewRef(loop, nullptr);
    if (!ref || PyObject_SetAttr(self, n._endedLoop, ref) < 0)
        PyErr_WriteUnraisable(self);
    Py_XDECREF(ref);
    // The error's kind, and its text where it has one: "SystemExit: 3".
    PyObject *line = PyUnicode_FromString(text::WORKER_ENDED);
    PyObject *kind = line && t ? PyType_GetName(reinterpret_cast<PyTypeObject *>(t)) : nullptr;
    PyObject *said = kind && v ? PyObject_Str(v) : nullptr;
    if (said) {
        PyUnicode_Append(&line, kind);
        if (line && PyUnicode_GET_LENGTH(said) > 0) {
            PyObject *colon = PyUnicode_FromString(": ");
            PyUnicode_Append(&line, colon);
            Py_XDECREF(colon);
            if (line)
                PyUnicode_Append(&line, said);
        }
    }
    PyObject *sink = said && line ? PyDict_GetItemWithError(g_module_dict, n.PellLog) : nullptr;
    PyObject *printed = sink ? PyObject_CallMethodOneArg(sink, n.print, line) : nullptr;
    if (printed)
        Py_DECREF(printed);
    else if (PyErr_Occurred())
        PyErr_WriteUnraisable(self);
    Py_XDECREF(said);
    Py_XDECREF(kind);
    Py_XDECREF(line);
    PyErr_Restore(t, v, tb);
}

PyObject *run_loop(PyObject *, PyObject *self) {
    const LoopNames &n = g_loop_names;
    PyObject *asyncio = PyDict_GetItemWithError(g_module_dict, n.asyncio);
    if (!asyncio) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'asyncio' is not defined");
        return nullptr;
    }
    Py_INCREF(asyncio);
    PyObject *loop = PyObject_CallMethodNoArgs(asyncio, n.new_event_loop);
    PyObject *lock = loop ? PyObject_CallMethodNoArgs(asyncio, n.Lock) : nullptr;
    PyObject *executor = lock ? make_executor() : nullptr;
    PyObject *set =
        executor ? PyObject_CallMethodOneArg(loop, n.set_default_executor, executor) : nullptr;
    Py_XDECREF(set);
    PyObject *result = nullptr;
    int published = set ? publish_loop(self, loop, lock) : -1;
    if (published == 0) {
        // Never run, never seen: its descriptors go now.
        result = PyObject_CallMethodNoArgs(loop, n.close);
    }
    if (published == 1) {
        PyObject *r = PyObject_CallMethodOneArg(asyncio, n.set_event_loop, loop);
        if (r) {
            Py_DECREF(r);
            result = PyObject_CallMethodNoArgs(loop, n.run_forever);
            if (!result)
                worker_ended(self, loop);
        }
    }
    if (executor) {
        // The loop stays open, but nothing runs on it any more: its worker may go.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject *r = PyObject_CallMethodObjArgs(executor, n.shutdown, Py_False, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(executor);
        PyErr_Restore(t, v, tb);
        Py_DECREF(executor);
    }
    Py_XDECREF(lock);
    Py_XDECREF(loop);
    Py_DECREF(asyncio);
    if (!result)
        return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

PyMethodDef g_run_loop_def = {"_runLoop", run_loop, METH_O, nullptr};
// lint: plain C end

// The close that stop submits runs to its end before the loop stops, so a
// live connection is really closed and its disconnect reported. It holds no
// loop of its own: one that never runs it (a stop() of a stopped loop) must
// not be kept alive by it.
coro::Task close_then_stop(nb::object self) {
    std::optional<nb::python_error> failed;
    try {
        co_await call_method(self, "_closeConnection");
    } catch (nb::python_error &e) {
        failed.emplace(std::move(e));  // reported after the handler
    }
    nb::object loop = call_method(global("asyncio"), "get_running_loop");
    glue::call_method(loop, interned("stop"));
    if (failed)
        throw std::move(*failed);
    co_return nb::none();
}

// Whether `loop` is the one whose worker an error ended while running
// (worker_ended): nothing would ever run what is queued there.
bool ended(nb::handle self, nb::handle loop) {
    nb::object w = attr(self, "_endedLoop");
    return PyWeakref_CheckRef(w.ptr()) && PyWeakref_GetObject(w.ptr()) == loop.ptr();
}

void stop(nb::handle self) {
    set(self, "_running", nb::bool_(false));
    nb::object loop = attr(self, "_loop");
    // A loop already told to stop (stop() twice, or start(); stop() before
    // the new worker had its loop) would never run a second close, nor would
    // one whose worker an error ended: it is not queued at all.
    nb::object stopped = attr(self, "_stoppedLoop");
    if (!loop.is_none() && !(stopped.is_none() ? stopped : glue::call(stopped)).is(loop) &&
        !ended(self, loop)) {
        submit(close_then_stop(nb::borrow(self)).object("CamCast.stop.<closing>"), loop);
        set(self, "_stoppedLoop", weak(loop));
    }
    log_line(s(text::STOPPED));
}

// Whether an offer gets past its receipt line to the close of the previous
// connection: its "sdp" is a text, which the summary takes.
bool replaces_connection(nb::handle packet) {
    PyObject *sdp = glue::exit_safe_call(
        [&] { return PyDict_GetItemWithError(packet.ptr(), interned("sdp")); });
    if (!sdp && PyErr_Occurred())
        glue::raise_pending();
    return sdp && PyUnicode_CheckExact(sdp);
}

// A packet for a worker that an error ended before any stop(): it says so,
// once for each packet, and is dropped.
bool dropped_by_ended_worker(nb::handle self, nb::handle loop, const char *what) {
    if (!ended(self, loop) || !truthy(attr(self, "_running")))
        return false;
    log_line(cat({s(text::WORKER_GONE), s(what), s(text::WORKER_GONE_END)}));
    return true;
}

void handle_offer_packet(nb::handle self, nb::handle packet) {
    glue::check_dict(packet, "packet");
    nb::object loop = attr(self, "_loop");
    if (loop.is_none()) {
        log_line(s(text::NO_LOOP));
        return;
    }
    if (dropped_by_ended_worker(self, loop, "offer"))
        return;
    // The newest offer handed in that would replace the connection: an older
    // one still queued behind it is not negotiated when its turn comes
    // (handle_offer). One that ends at its receipt line (no text "sdp")
    // replaces nothing, so it overtakes nothing either.
    if (replaces_connection(packet))
        set(self, "_newestOffer", packet);
    submit(call_method(self, "_handleOffer", {packet}), loop);
}

void handle_ice_packet(nb::handle self, nb::handle packet) {
    glue::check_dict(packet, "packet");
    nb::object loop = attr(self, "_loop");
    if (loop.is_none() || dropped_by_ended_worker(self, loop, "ICE candidate"))
        return;
    submit(call_method(self, "_handleRemoteIce", {packet}), loop);
}

void handle_bye_packet(nb::handle self, nb::handle packet) {
    glue::check_dict(packet, "packet");
    nb::object loop = attr(self, "_loop");
    if (loop.is_none() || dropped_by_ended_worker(self, loop, "bye"))
        return;
    submit(call_method(self, "_closeConnection"), loop);
    log_line(s(text::BYE));
}

}  // namespace

void register_camcast(nb::module_ &m) {
    glue::Scope scope = glue::class_scope(m, "CamCast");
    auto self_arg = glue::arg("self");
    glue::def(scope, "__init__",
              "def __init__(self, eventCallback: Callable[[int, Any], None], "
              "publishFunc: Callable[[str, Any], bool], deviceId: str, "
              "iceServers: list = None, onConnected: Callable[[], None] = None, "
              "onDisconnected: Callable[[], None] = None, topics: dict = None) -> None",
              "A stopped streamer for camera deviceId: its topics (\"tavok/\" + deviceId + "
              "\"/webrtc/...\" unless topics names them), its ICE configuration, no "
              "connection and no frame.",
              &init, self_arg, glue::arg("eventCallback"), glue::arg("publishFunc"),
              glue::arg("deviceId"), glue::arg("iceServers") = nb::none(),
              glue::arg("onConnected") = nb::none(), glue::arg("onDisconnected") = nb::none(),
              glue::arg("topics") = nb::none());
    glue::def(scope, "getSubscribeTopics", "def getSubscribeTopics(self) -> list",
              "The topics the controller subscribes for the streamer: offer, ICE and bye.",
              &get_subscribe_topics, self_arg);
    glue::def(scope, "setIceServers", "def setIceServers(self, iceServers: list) -> None",
              "Replaces the ICE configuration for the next offer and logs the list, every "
              "credential masked.",
              &set_ice_servers, self_arg, glue::arg("iceServers"));
    {
        g_push_guarded = nb::cpp_function(glue::exit_safe(&push_frame), nb::name("pushFrame"),
                                          self_arg, glue::arg("frameBgr"))
                             .release()
                             .ptr();
        nb::object lock = glue::call(glue::get(glue::import("_thread"), "allocate_lock"));
        g_lock_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(lock.ptr())));
        PyObject *acquire = PyDict_GetItemWithError(g_lock_type->tp_dict, interned("acquire"));
        PyObject *release = PyDict_GetItemWithError(g_lock_type->tp_dict, interned("release"));
        auto method = [](PyObject *descr, int flags) -> PyMethodDef * {
            if (!descr || !Py_IS_TYPE(descr, &PyMethodDescr_Type))
                return nullptr;
            PyMethodDef *def = reinterpret_cast<PyMethodDescrObject *>(descr)->d_method;
            return def->ml_flags == flags ? def : nullptr;
        };
        PyMethodDef *a = method(acquire, METH_VARARGS | METH_KEYWORDS);
        PyMethodDef *r = method(release, METH_NOARGS);
        PyErr_Clear();
        g_no_wait = nb::make_tuple(false).release().ptr();
        g_lock_release = r ? r->ml_meth : nullptr;
        g_lock_acquire = a && r ? reinterpret_cast<PyCFunctionWithKeywords>(
                                      reinterpret_cast<void (*)()>(a->ml_meth))
                                : nullptr;
        g_frame_names = {interned("_frameLock"), interned("_latestFrame"), interned("_liveTrack")};
        nb::object raw = nb::steal(PyCFunction_NewEx(&g_push_frame_def, nullptr, nullptr));
        if (!raw.is_valid())
            glue::raise_pending();
        glue::add(scope, "pushFrame", raw, "def pushFrame(self, frameBgr: np.ndarray) -> None",
                  "Stores frameBgr (held by reference, not copied) as the latest frame.");
    }
    glue::def(scope, "_getLatestFrame", "def _getLatestFrame(self) -> np.ndarray",
              "The latest stored frame, or None.", &get_latest_frame, self_arg);
    glue::def(scope, "clearLatestFrame", "def clearLatestFrame(self) -> None",
              "Empties the frame store.", &clear_latest_frame, self_arg);
    glue::def(scope, "start", "def start(self) -> None",
              "Starts the worker thread and its event loop (nothing when already running).", &start,
              self_arg);
    glue::def(scope, "stop", "def stop(self) -> None",
              "Closes the connection on the worker loop, then stops the loop; returns at once.",
              &stop, self_arg);
    g_loop_names = {interned("asyncio"),        interned("new_event_loop"),
                    interned("Lock"),           interned("_sessionLock"),
                    interned("_loop"),          interned("set_event_loop"),
                    interned("run_forever"),    interned("set_default_executor"),
                    interned("shutdown"),       interned("_running"),
                    interned("_thread"),        interned("threading"),
                    interned("current_thread"), interned("close"),
                    interned("_endedLoop"),     interned("PellLog"),
                    interned("print")};
    {
        nb::object raw = nb::steal(PyCFunction_NewEx(&g_run_loop_def, nullptr, nullptr));
        if (!raw.is_valid())
            glue::raise_pending();
        glue::add(scope, "_runLoop", raw, "def _runLoop(self) -> None",
                  "The worker thread's body: runs a new event loop until stop().");
    }
    glue::def(scope, "handleOfferPacket", "def handleOfferPacket(self, packet: dict) -> None",
              "Hands an offer to the worker loop and returns at once; logged and ignored "
              "before start().",
              &handle_offer_packet, self_arg, glue::arg("packet"));
    glue::def(scope, "handleIcePacket", "def handleIcePacket(self, packet: dict) -> None",
              "Hands a console candidate to the worker loop and returns at once.",
              &handle_ice_packet, self_arg, glue::arg("packet"));
    glue::def(scope, "handleByePacket", "def handleByePacket(self, packet: dict) -> None",
              "Hands the close of the connection to the worker loop and returns at once.",
              &handle_bye_packet, self_arg, glue::arg("packet"));
    glue::def(scope, "_notifyDisconnected", "def _notifyDisconnected(self) -> None",
              "Once per connection that was reported connected: empties the frame store and "
              "calls onDisconnected.",
              &notify_disconnected, self_arg);
    glue::def(
        scope, "_closeConnection", "def _closeConnection(self) -> None",
        "Closes the current connection, if any, and reports the disconnect (a coroutine).",
        [](nb::handle self) {
            return close_connection(nb::borrow(self)).object("CamCast._closeConnection");
        },
        self_arg);
    glue::def(
        scope, "_handleOffer", "def _handleOffer(self, payload: dict) -> None",
        "Answers an offer on a new peer connection, closing the previous one; a failure is "
        "logged and reported as an event (a coroutine).",
        [](nb::handle self, nb::handle payload) {
            glue::check_dict(payload, "payload");
            return handle_offer(nb::borrow(self), nb::borrow(payload))
                .object("CamCast._handleOffer");
        },
        self_arg, glue::arg("payload"));
    glue::def(
        scope, "_handleRemoteIce", "def _handleRemoteIce(self, payload: dict) -> None",
        "Adds a console candidate to the current connection; a failure is logged (a "
        "coroutine).",
        [](nb::handle self, nb::handle payload) {
            glue::check_dict(payload, "payload");
            return handle_remote_ice(nb::borrow(self), nb::borrow(payload))
                .object("CamCast._handleRemoteIce");
        },
        self_arg, glue::arg("payload"));
    glue::def(scope, "isStreaming", "def isStreaming(self) -> bool",
              "True while the current connection's state is \"connected\".", &is_streaming,
              self_arg);
    nb::object cls = glue::make_class(
        scope, "Streams the latest camera frame to the monitoring console over one WebRTC "
               "peer connection at a time; all WebRTC work runs on a worker thread of its "
               "own.");
    g_cam_type = reinterpret_cast<PyTypeObject *>(cls.release().ptr());  // kept for good
}

}  // namespace tavok::camcast
