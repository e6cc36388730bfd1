// CamCast: the streamer object, its worker thread and loop, and the peer
// session that runs there.
#include "common.hpp"

#include <optional>
#include <utility>

namespace tavok::camcast {

namespace {


bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0)
        glue::raise_pending();
    return r == 1;
}

bool equals(nb::handle a, const char *text) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0)
        glue::raise_pending();
    return r == 1;
}

// Holds a threading.Lock for one read or write of the frame slot.
class LockHold {
public:
    explicit LockHold(nb::handle lock) : lock_(nb::borrow(lock)) {
        static PyObject *const acquire = interned("acquire");  // once: a per-frame path
        glue::call_method(lock_, acquire);
    }
    ~LockHold() { glue::release_lock(lock_); }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

private:
    nb::object lock_;
};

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
        global("_buildIceConfig")(iceServers.is_none() ? nb::object(nb::list())
                                                       : nb::borrow(iceServers)));
    set(self, "_onConnected", onConnected);
    set(self, "_onDisconnected", onDisconnected);
    nb::object t = nb::borrow(topics);
    if (t.is_none() || PyDict_GET_SIZE(t.ptr()) == 0)
        t = nb::dict();
    struct { const char *field, *key, *suffix; } table[] = {
        {"topicOffer", "offer", "/webrtc/offer"},
        {"topicAnswer", "answer", "/webrtc/answer"},
        {"topicIce", "ice", "/webrtc/ice_candidate"},
        {"topicBye", "bye", "/webrtc/bye"},
    };
    for (auto &row : table) {
        PyObject *v = PyDict_GetItemWithError(t.ptr(), nb::str(row.key).ptr());
        if (!v && PyErr_Occurred())
            glue::raise_pending();
        set(self, row.field,
            v ? nb::borrow(v) : nb::object(cat({s("tavok/"), deviceId, s(row.suffix)})));
    }
    set(self, "_rtcClient", nb::none());
    set(self, "_frameLock", global("threading").attr("Lock")());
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
    set(self, "_sessions", glue::call(nb::module_::import_("weakref").attr("WeakKeyDictionary")));
    // The loop that stop() last queued its stop on, held weakly.
    set(self, "_stoppedLoop", nb::none());
    // The newest offer packet handed in and not yet begun.
    set(self, "_newestOffer", nb::none());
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
    set(self, "_iceConfig", global("_buildIceConfig")(iceServers));
    log_line(cat({s(text::ICE_REPLACED), masked_servers(iceServers)}));
}

void push_frame(nb::handle self, nb::handle frame) {
    LockHold hold(attr(self, "_frameLock"));
    set(self, "_latestFrame", frame);
}

nb::object get_latest_frame(nb::handle self) {
    LockHold hold(attr(self, "_frameLock"));
    return attr(self, "_latestFrame");
}

void clear_latest_frame(nb::handle self) {
    LockHold hold(attr(self, "_frameLock"));
    set(self, "_latestFrame", nb::none());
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
    attr(self, "clearLatestFrame")();
    nb::object cb = attr(self, "_onDisconnected");
    if (!cb.is_none())
        glue::call(cb, {});
}

// ---------------------------------------------------------------------------
// Worker thread

void submit(nb::handle coroutine, nb::handle loop) {
    global("asyncio").attr("run_coroutine_threadsafe")(coroutine, loop);
}

void start(nb::handle self) {
    if (truthy(attr(self, "_running")))
        return;
    set(self, "_running", nb::bool_(true));
    nb::object thread = global("threading").attr("Thread")(
        nb::arg("target") = attr(self, "_runLoop"), nb::arg("daemon") = true);
    set(self, "_thread", thread);
    thread.attr("start")();
    log_line(s(text::STARTED));
}

// The worker thread's body, in plain C API calls with no C++ object or
// handler on the stack while the loop runs: when the interpreter shuts down
// under a still-running daemon worker, the thread is ended by unwinding its
// stack, which a catching frame (such as a binding's dispatcher) would abort.
struct LoopNames {
    PyObject *asyncio, *new_event_loop, *Lock, *_sessionLock, *_loop, *set_event_loop,
        *run_forever, *set_default_executor, *shutdown, *_running, *_thread, *threading,
        *current_thread, *close;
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
    PyObject *kwargs = Py_BuildValue("{s:i,s:s}", "max_workers", 1, "thread_name_prefix", "CamCast");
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
    PyObject *set = executor ? PyObject_CallMethodOneArg(loop, n.set_default_executor, executor) : nullptr;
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

nb::object weak(nb::handle o);

// The close that stop submits runs to its end before the loop stops, so a
// live connection is really closed and its disconnect reported. It holds no
// loop of its own: one that never runs it (a stop() of a stopped loop) must
// not be kept alive by it.
coro::Task close_then_stop(nb::object self) {
    std::optional<nb::python_error> failed;
    try {
        co_await attr(self, "_closeConnection")();
    } catch (nb::python_error &e) {
        failed.emplace(std::move(e));
    }
    nb::object loop = glue::call(global("asyncio").attr("get_running_loop"));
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
    submit(attr(self, "_handleOffer")(packet), loop);
}

void handle_ice_packet(nb::handle self, nb::handle packet) {
    glue::check_dict(packet, "packet");
    nb::object loop = attr(self, "_loop");
    if (loop.is_none())
        return;
    submit(attr(self, "_handleRemoteIce")(packet), loop);
}

void handle_bye_packet(nb::handle self, nb::handle packet) {
    glue::check_dict(packet, "packet");
    nb::object loop = attr(self, "_loop");
    if (loop.is_none())
        return;
    submit(attr(self, "_closeConnection")(), loop);
    log_line(s(text::BYE));
}

// ---------------------------------------------------------------------------
// Peer session

// Holds the session lock from its acquisition to the end of the scope,
// whichever way the coroutine leaves it.
class SessionHold {
public:
    SessionHold() = default;
    explicit SessionHold(nb::object lock) : lock_(std::move(lock)) {}
    SessionHold(SessionHold &&o) noexcept : lock_(std::move(o.lock_)) {}
    SessionHold &operator=(SessionHold &&) = delete;
    ~SessionHold() {
        if (lock_.is_valid())
            glue::release_lock(lock_);
    }

private:
    nb::object lock_;
};

// The session of the running loop, made at its first use there. The worker
// loop's takes the lock that its _runLoop made (_sessionLock).
nb::object session_of(nb::handle self) {
    nb::object loop = glue::call(global("asyncio").attr("get_running_loop"));
    nb::object sessions = attr(self, "_sessions");
    nb::object session = glue::call(attr(sessions, "get"), {loop});
    if (!session.is_none())
        return session;
    nb::object lock = attr(self, "_loop").is(loop) ? attr(self, "_sessionLock") : nb::none();
    if (lock.is_none())
        lock = glue::call(global("asyncio").attr("Lock"));
    nb::object kwnames = nb::make_tuple("lock", "connection");
    session = glue::call(nb::module_::import_("types").attr("SimpleNamespace"), {lock, Py_None},
                         kwnames);
    if (PyObject_SetItem(sessions.ptr(), loop.ptr(), session.ptr()) < 0)
        glue::raise_pending();
    return session;
}

// Whether `pc` is the connection of another loop's session: that loop
// closes it (stop() queued the close there), never this one.
bool foreign(nb::handle self, nb::handle pc, nb::handle session) {
    nb::object sessions = glue::call(nb::module_::import_("builtins").attr("list"),
                                     {glue::call(attr(attr(self, "_sessions"), "values"))});
    for (nb::handle other : sessions)
        if (!other.is(session) && attr(other, "connection").is(pc))
            return true;
    return false;
}

nb::object weak(nb::handle o) {
    PyObject *w = PyWeakref_NewRef(o.ptr(), nullptr);
    if (!w)
        glue::raise_pending();
    return nb::steal(w);
}

nb::object deref(nb::handle w) { return nb::borrow(PyWeakref_GetObject(w.ptr())); }

coro::Task on_connection_state_change(nb::object self, nb::object pc) {
    log_line(cat({s(text::STATE_CHANGED), attr(pc, "connectionState")}));
    if (equals(attr(pc, "connectionState"), "connected") &&
        !truthy(attr(self, "_notifiedConnected"))) {
        set(self, "_notifiedConnected", nb::bool_(true));
        nb::object cb = attr(self, "_onConnected");
        if (!cb.is_none())
            glue::call(cb, {});
    }
    nb::object state = attr(pc, "connectionState");
    bool failed = equals(state, "failed");
    if (failed || equals(state, "closed")) {
        nb::object current = attr(self, "_rtcClient");
        if (current.is(pc))
            set(self, "_rtcClient", nb::none());
        nb::object session = session_of(self);
        if (attr(session, "connection").is(pc))
            set(session, "connection", nb::none());
        // A connection that another loop's offer has replaced (stop(); start())
        // was reported ended by that offer; the new one's report stays.
        if (current.is(pc) || current.is_none() || !foreign(self, current, session))
            attr(self, "_notifyDisconnected")();
        // A failed connection still holds its sockets and tasks.
        if (failed)
            co_await attr(pc, "close")();
    }
    co_return nb::none();
}

coro::Task on_ice_connection_state_change(nb::object pc) {
    log_line(cat({s(text::ICE_STATE_CHANGED), attr(pc, "iceConnectionState")}));
    co_return nb::none();
}

// The SDP attribute text of a local candidate: aiortc's candidates carry
// their fields, not the text, which candidate_to_sdp gives back.
nb::object candidate_text(nb::handle candidate) {
    if (PyObject_HasAttrString(candidate.ptr(), "candidate"))
        return attr(candidate, "candidate");
    return cat({s("candidate:"), global("candidate_to_sdp")(candidate)});
}

coro::Task on_ice_candidate(nb::object self, nb::object candidate) {
    if (candidate.is_none())
        co_return nb::none();
    nb::object textual = candidate_text(candidate);
    log_line(cat({s(text::LOCAL_CANDIDATE), global("_summarizeCandidate")(textual)}));
    nb::dict msg;
    msg["candidate"] = textual;
    msg["sdpMid"] = attr(candidate, "sdpMid");
    msg["sdpMLineIndex"] = attr(candidate, "sdpMLineIndex");
    glue::call(attr(self, "_publishFunc"), {attr(self, "topicIce"), msg});
    co_return nb::none();
}

// The handlers hold their streamer and connection weakly: the connection
// keeps its handlers, and a strong hold back would be a cycle that nothing
// collects.
void register_handlers(nb::handle self, nb::handle pc) {
    nb::object ws = weak(self), wp = weak(pc);
    nb::object module = global("__name__");
    nb::object state = glue::function(
        module, "CamCast._handleOffer.<locals>.onConnectionStateChange",
        "def onConnectionStateChange() -> None",
        "Logs the connection's new state, reports connected once and a failed or closed "
        "connection as a disconnect (a coroutine).",
        [ws, wp]() -> nb::object {
            nb::object me = deref(ws), conn = deref(wp);
            if (me.is_none() || conn.is_none())
                return nb::none();
            return on_connection_state_change(me, conn).object("CamCast._handleOffer.<locals>.onConnectionStateChange");
        });
    nb::object ice = glue::function(
        module, "CamCast._handleOffer.<locals>.onIceConnectionStateChange",
        "def onIceConnectionStateChange() -> None",
        "Logs the connection's new ICE state (a coroutine).",
        [wp]() -> nb::object {
            nb::object conn = deref(wp);
            if (conn.is_none())
                return nb::none();
            return on_ice_connection_state_change(conn).object("CamCast._handleOffer.<locals>.onIceConnectionStateChange");
        });
    nb::object cand = glue::function(
        module, "CamCast._handleOffer.<locals>.onIceCandidate",
        "def onIceCandidate(candidate) -> None",
        "Logs a local candidate and publishes it on the ICE topic (a coroutine).",
        [ws](nb::handle candidate) -> nb::object {
            nb::object me = deref(ws);
            if (me.is_none())
                return nb::none();
            return on_ice_candidate(me, nb::borrow(candidate)).object("CamCast._handleOffer.<locals>.onIceCandidate");
        },
        glue::arg("candidate"));
    nb::object on = attr(pc, "on");
    on("connectionstatechange")(state);
    on("iceconnectionstatechange")(ice);
    on("icecandidate")(cand);
}

void offer_failed(nb::handle self, nb::handle reason) {
    log_line(cat({s(text::OFFER_FAILED), reason}));
    nb::object cb = attr(self, "_eventCallback");
    if (!cb.is_none())
        glue::call(cb, {attr(global("Event"), "COMM_VAR_FAILED_TO_CONNECT"), self});
}

coro::Task handle_offer(nb::object self, nb::object payload) {
    nb::object session = session_of(self);
    nb::object lock = attr(session, "lock");
    co_await attr(lock, "acquire")();
    SessionHold hold(lock);

    // Overtaken by a newer offer already queued: the console has moved on,
    // and this connection would be closed at once by that offer. Skipping it
    // keeps a burst of offers from delaying the newest; each skip is logged.
    nb::object newest = attr(self, "_newestOffer");
    if (newest.is(payload)) {
        set(self, "_newestOffer", nb::none());
    } else if (!newest.is_none()) {
        log_line(cat({s(text::OFFER_OVERTAKEN), attr(self, "_deviceId"), s(")")}));
        co_return nb::none();
    }

    log_line(cat({s(text::OFFER_RECEIVED), attr(self, "_deviceId"), s(")")}));
    nb::object offered = payload["sdp"];
    log_line(cat({s(text::OFFER_SUMMARY), s("\n    "), global("_summarizeSdp")(offered)}));
    nb::object old = attr(self, "_rtcClient");
    if (!old.is_none()) {
        log_line(s(text::CLOSE_PREVIOUS));
        // Another loop's connection is closed there, by the close that
        // stop() queued on it; here it is only let go, and its end reported
        // before the new connection's start.
        bool elsewhere = foreign(self, old, session);
        if (!elsewhere)
            co_await attr(old, "close")();
        if (attr(self, "_rtcClient").is(old))
            set(self, "_rtcClient", nb::none());
        if (attr(session, "connection").is(old))
            set(session, "connection", nb::none());
        if (elsewhere)
            attr(self, "_notifyDisconnected")();
    }
    try {
        nb::object sdp = payload["sdp"];
        nb::object type = payload["type"];
        nb::object offerDesc =
            global("RTCSessionDescription")(nb::arg("sdp") = sdp, nb::arg("type") = type);
        nb::object rtcClient =
            global("RTCPeerConnection")(nb::arg("configuration") = attr(self, "_iceConfig"));
        set(self, "_rtcClient", rtcClient);
        set(session, "connection", rtcClient);
        register_handlers(self, rtcClient);
        nb::object videoTrack = global("FrameVideoTrack")(attr(self, "_getLatestFrame"));
        attr(rtcClient, "addTrack")(videoTrack);
        co_await attr(rtcClient, "setRemoteDescription")(offerDesc);
        nb::object answer = co_await attr(rtcClient, "createAnswer")();
        co_await attr(rtcClient, "setLocalDescription")(answer);
        log_line(cat({s(text::ANSWER_CREATED), s("\n    "),
                      global("_summarizeSdp")(attr(attr(rtcClient, "localDescription"), "sdp"))}));
        nb::object local = attr(rtcClient, "localDescription");
        nb::dict msg;
        msg["sdp"] = attr(local, "sdp");
        msg["type"] = attr(local, "type");
        glue::call(attr(self, "_publishFunc"), {attr(self, "topicAnswer"), msg});
        log_line(cat({s(text::ANSWER_PUBLISHED), attr(self, "topicAnswer"), s(")")}));
    } catch (nb::python_error &e) {
        if (!coro::is_error(e))
            throw;
        offer_failed(self, coro::error_text(e));
    } catch (const std::exception &e) {
        offer_failed(self, nb::str(e.what()));
    }
    co_return nb::none();
}

nb::object remote_candidate(nb::handle payload) {
    nb::object textual = attr(payload, "get")("candidate");
    nb::object body = textual;
    if (PyUnicode_Check(textual.ptr()) && truthy(attr(textual, "startswith")("candidate:")))
        body = attr(textual, "split")(":", 1)[1];
    nb::object candidate = global("candidate_from_sdp")(body);
    candidate.attr("sdpMid") = attr(payload, "get")("sdpMid");
    candidate.attr("sdpMLineIndex") = attr(payload, "get")("sdpMLineIndex");
    return candidate;
}

coro::Task handle_remote_ice(nb::object self, nb::object payload) {
    nb::object lock = attr(session_of(self), "lock");
    co_await attr(lock, "acquire")();
    SessionHold hold(lock);

    nb::object pc = attr(self, "_rtcClient");
    if (pc.is_none())
        co_return nb::none();
    try {
        nb::object textual = payload["candidate"];
        log_line(cat({s(text::REMOTE_CANDIDATE), global("_summarizeCandidate")(textual)}));
        nb::object candidate = remote_candidate(payload);
        co_await attr(pc, "addIceCandidate")(candidate);
    } catch (nb::python_error &e) {
        if (!coro::is_error(e))
            throw;
        log_line(cat({s(text::CANDIDATE_FAILED), coro::error_text(e)}));
    } catch (const std::exception &e) {
        log_line(cat({s(text::CANDIDATE_FAILED), nb::str(e.what())}));
    }
    co_return nb::none();
}

coro::Task close_connection(nb::object self) {
    nb::object session = session_of(self);
    nb::object lock = attr(session, "lock");
    co_await attr(lock, "acquire")();
    SessionHold hold(lock);

    nb::object pc = attr(self, "_rtcClient");
    if (!pc.is_none() && foreign(self, pc, session)) {
        // Another loop's live connection (a start() after the stop() that
        // queued this close): not ours to close, nor its end to report. Ours,
        // which its offer let go, is still closed.
        nb::object mine = attr(session, "connection");
        if (!mine.is_none()) {
            co_await attr(mine, "close")();
            set(session, "connection", nb::none());
        }
        co_return nb::none();
    }
    if (!pc.is_none()) {
        co_await attr(pc, "close")();
        // Clear only what this close closed.
        if (attr(self, "_rtcClient").is(pc))
            set(self, "_rtcClient", nb::none());
        if (attr(session, "connection").is(pc))
            set(session, "connection", nb::none());
    } else {
        nb::object mine = attr(session, "connection");
        if (!mine.is_none()) {
            co_await attr(mine, "close")();
            set(session, "connection", nb::none());
        }
    }
    attr(self, "_notifyDisconnected")();
    co_return nb::none();
}

}  // namespace

void register_camcast(nb::module_ &m) {
    glue::Scope scope = glue::class_scope(m, "CamCast");
    auto self = glue::arg("self");
    glue::def(scope, "__init__",
              "def __init__(self, eventCallback: Callable[[int, Any], None], "
              "publishFunc: Callable[[str, Any], bool], deviceId: str, "
              "iceServers: list = None, onConnected: Callable[[], None] = None, "
              "onDisconnected: Callable[[], None] = None, topics: dict = None) -> None",
              "A stopped streamer for camera deviceId: its topics (\"tavok/\" + deviceId + "
              "\"/webrtc/...\" unless topics names them), its ICE configuration, no "
              "connection and no frame.",
              &init, self, glue::arg("eventCallback"), glue::arg("publishFunc"),
              glue::arg("deviceId"), glue::arg("iceServers") = nb::none(),
              glue::arg("onConnected") = nb::none(), glue::arg("onDisconnected") = nb::none(),
              glue::arg("topics") = nb::none());
    glue::def(scope, "getSubscribeTopics", "def getSubscribeTopics(self) -> list",
              "The topics the controller subscribes for the streamer: offer, ICE and bye.",
              &get_subscribe_topics, self);
    glue::def(scope, "setIceServers", "def setIceServers(self, iceServers: list) -> None",
              "Replaces the ICE configuration for the next offer and logs the list, every "
              "credential masked.",
              &set_ice_servers, self, glue::arg("iceServers"));
    glue::def(scope, "pushFrame", "def pushFrame(self, frameBgr: np.ndarray) -> None",
              "Stores frameBgr (held by reference, not copied) as the latest frame.",
              &push_frame, self, glue::arg("frameBgr"));
    glue::def(scope, "_getLatestFrame", "def _getLatestFrame(self) -> np.ndarray",
              "The latest stored frame, or None.", &get_latest_frame, self);
    glue::def(scope, "clearLatestFrame", "def clearLatestFrame(self) -> None",
              "Empties the frame store.", &clear_latest_frame, self);
    glue::def(scope, "start", "def start(self) -> None",
              "Starts the worker thread and its event loop (nothing when already running).",
              &start, self);
    glue::def(scope, "stop", "def stop(self) -> None",
              "Closes the connection on the worker loop, then stops the loop; returns at once.",
              &stop, self);
    g_loop_names = {interned("asyncio"),    interned("new_event_loop"), interned("Lock"),
                    interned("_sessionLock"), interned("_loop"),          interned("set_event_loop"),
                    interned("run_forever"), interned("set_default_executor"),
                    interned("shutdown"), interned("_running"), interned("_thread"),
                    interned("threading"), interned("current_thread"), interned("close")};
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
              &handle_offer_packet, self, glue::arg("packet"));
    glue::def(scope, "handleIcePacket", "def handleIcePacket(self, packet: dict) -> None",
              "Hands a console candidate to the worker loop and returns at once.",
              &handle_ice_packet, self, glue::arg("packet"));
    glue::def(scope, "handleByePacket", "def handleByePacket(self, packet: dict) -> None",
              "Hands the close of the connection to the worker loop and returns at once.",
              &handle_bye_packet, self, glue::arg("packet"));
    glue::def(scope, "_notifyDisconnected", "def _notifyDisconnected(self) -> None",
              "Once per connection that was reported connected: empties the frame store and "
              "calls onDisconnected.",
              &notify_disconnected, self);
    glue::def(
        scope, "_closeConnection", "def _closeConnection(self) -> None",
        "Closes the current connection, if any, and reports the disconnect (a coroutine).",
        [](nb::handle self) {
            return close_connection(nb::borrow(self)).object("CamCast._closeConnection");
        },
        self);
    glue::def(
        scope, "_handleOffer", "def _handleOffer(self, payload: dict) -> None",
        "Answers an offer on a new peer connection, closing the previous one; a failure is "
        "logged and reported as an event (a coroutine).",
        [](nb::handle self, nb::handle payload) {
            glue::check_dict(payload, "payload");
            return handle_offer(nb::borrow(self), nb::borrow(payload)).object("CamCast._handleOffer");
        },
        self, glue::arg("payload"));
    glue::def(
        scope, "_handleRemoteIce", "def _handleRemoteIce(self, payload: dict) -> None",
        "Adds a console candidate to the current connection; a failure is logged (a "
        "coroutine).",
        [](nb::handle self, nb::handle payload) {
            glue::check_dict(payload, "payload");
            return handle_remote_ice(nb::borrow(self), nb::borrow(payload))
                .object("CamCast._handleRemoteIce");
        },
        self, glue::arg("payload"));
    glue::def(scope, "isStreaming", "def isStreaming(self) -> bool",
              "True while the current connection's state is \"connected\".", &is_streaming,
              self);
    glue::make_class(scope,
                     "Streams the latest camera frame to the monitoring console over one WebRTC "
                     "peer connection at a time; all WebRTC work runs on a worker thread of its "
                     "own.");
}

}  // namespace tavok::camcast
