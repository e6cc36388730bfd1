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

void push_frame(nb::handle self, nb::handle frame) {
    {
        glue::Held hold = glue::Held::acquire(glue::get(self, frame_lock_name()));
        glue::set(self, latest_frame_name(), frame);
    }
    live_frame_stored(self);
}

nb::object get_latest_frame(nb::handle self) {
    glue::Held hold = glue::Held::acquire(glue::get(self, frame_lock_name()));
    return glue::get(self, latest_frame_name());
}

void clear_latest_frame(nb::handle self) {
    {
        glue::Held hold = glue::Held::acquire(glue::get(self, frame_lock_name()));
        glue::set(self, latest_frame_name(), nb::none());
    }
    live_frame_stored(self);
}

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
    set(self, "_running", nb::bool_(true));
    nb::object thread =
        call(attr(global("threading"), "Thread"), {attr(self, "_runLoop"), nb::handle(Py_True)},
             glue::kwnames({"target", "daemon"}));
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
        *set_default_executor, *shutdown, *_running, *_thread, *threading, *current_thread, *close;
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

void stop(nb::handle self) {
    set(self, "_running", nb::bool_(false));
    nb::object loop = attr(self, "_loop");
    // A loop already told to stop (stop() twice, or start(); stop() before
    // the new worker had its loop) would never run a second close: it is
    // not queued at all.
    nb::object stopped = attr(self, "_stoppedLoop");
    if (!loop.is_none() && !(stopped.is_none() ? stopped : glue::call(stopped)).is(loop)) {
        submit(close_then_stop(nb::borrow(self)).object("CamCast.stop.<closing>"), loop);
        set(self, "_stoppedLoop", weak(loop));
    }
    log_line(s(text::STOPPED));
}

void handle_offer_packet(nb::handle self, nb::handle packet) {
    glue::check_dict(packet, "packet");
    nb::object loop = attr(self, "_loop");
    if (loop.is_none()) {
        log_line(s(text::NO_LOOP));
        return;
    }
    // The newest offer handed in: an older one still queued behind it is
    // not negotiated when its turn comes (handle_offer).
    set(self, "_newestOffer", packet);
    submit(call_method(self, "_handleOffer", {packet}), loop);
}

void handle_ice_packet(nb::handle self, nb::handle packet) {
    glue::check_dict(packet, "packet");
    nb::object loop = attr(self, "_loop");
    if (loop.is_none())
        return;
    submit(call_method(self, "_handleRemoteIce", {packet}), loop);
}

void handle_bye_packet(nb::handle self, nb::handle packet) {
    glue::check_dict(packet, "packet");
    nb::object loop = attr(self, "_loop");
    if (loop.is_none())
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
    glue::def(scope, "pushFrame", "def pushFrame(self, frameBgr: np.ndarray) -> None",
              "Stores frameBgr (held by reference, not copied) as the latest frame.", &push_frame,
              self_arg, glue::arg("frameBgr"));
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
                    interned("current_thread"), interned("close")};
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
    glue::make_class(scope,
                     "Streams the latest camera frame to the monitoring console over one WebRTC "
                     "peer connection at a time; all WebRTC work runs on a worker thread of its "
                     "own.");
}

}  // namespace tavok::camcast
