// The peer session on the worker loop: answering an offer, the console's
// candidates, closing, each loop's session, and the connection's handlers.
#include "common.hpp"

#include <optional>
#include <string>

namespace tavok::camcast {

namespace {

using glue::call;
using glue::call_method;
using glue::equals;
using glue::truthy;

// The session of the running loop, made at its first use there. The worker
// loop's takes the lock that its _runLoop made (_sessionLock).
nb::object session_of(nb::handle self) {
    nb::object loop = call_method(global("asyncio"), "get_running_loop");
    nb::object sessions = attr(self, "_sessions");
    nb::object session = call_method(sessions, "get", {loop});
    if (!session.is_none())
        return session;
    nb::object lock = attr(self, "_loop").is(loop) ? attr(self, "_sessionLock") : nb::none();
    if (lock.is_none())
        lock = call_method(global("asyncio"), "Lock");
    session = call(glue::get(glue::import("types"), "SimpleNamespace"), {lock, Py_None},
                   glue::kwnames({"lock", "connection"}));
    // A WeakKeyDictionary: its __setitem__ is Python code.
    if (glue::exit_safe_call(
            [&] { return PyObject_SetItem(sessions.ptr(), loop.ptr(), session.ptr()); }) < 0)
        glue::raise_pending();
    return session;
}

// Whether `pc` is the connection of another loop's session: that loop
// closes it (stop() queued the close there), never this one.
bool foreign(nb::handle self, nb::handle pc, nb::handle session) {
    nb::object sessions = call(glue::get(glue::import("builtins"), "list"),
                               {call_method(attr(self, "_sessions"), "values")});
    for (nb::handle other : sessions)
        if (!other.is(session) && attr(other, "connection").is(pc))
            return true;
    return false;
}

coro::Task on_connection_state_change(nb::object self, nb::object pc) {
    log_line(cat({s(text::STATE_CHANGED), attr(pc, "connectionState")}));
    if (equals(attr(pc, "connectionState"), "connected") &&
        !truthy(attr(self, "_notifiedConnected"))) {
        set(self, "_notifiedConnected", nb::bool_(true));
        nb::object cb = attr(self, "_onConnected");
        if (!cb.is_none())
            call(cb, {});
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
            call_method(self, "_notifyDisconnected");
        // A failed connection still holds its sockets and tasks.
        if (failed)
            co_await call_method(pc, "close");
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
    if (glue::has(candidate, "candidate"))
        return attr(candidate, "candidate");
    return cat({s("candidate:"), call(global("candidate_to_sdp"), {candidate})});
}

coro::Task on_ice_candidate(nb::object self, nb::object candidate) {
    if (candidate.is_none())
        co_return nb::none();
    nb::object textual = candidate_text(candidate);
    log_line(cat({s(text::LOCAL_CANDIDATE), call(global("_summarizeCandidate"), {textual})}));
    nb::dict msg;
    msg["candidate"] = textual;
    msg["sdpMid"] = attr(candidate, "sdpMid");
    msg["sdpMLineIndex"] = attr(candidate, "sdpMLineIndex");
    call(attr(self, "_publishFunc"), {attr(self, "topicIce"), msg});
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
            return on_connection_state_change(me, conn).object(
                "CamCast._handleOffer.<locals>.onConnectionStateChange");
        });
    nb::object ice =
        glue::function(module, "CamCast._handleOffer.<locals>.onIceConnectionStateChange",
                       "def onIceConnectionStateChange() -> None",
                       "Logs the connection's new ICE state (a coroutine).", [wp]() -> nb::object {
                           nb::object conn = deref(wp);
                           if (conn.is_none())
                               return nb::none();
                           return on_ice_connection_state_change(conn).object(
                               "CamCast._handleOffer.<locals>.onIceConnectionStateChange");
                       });
    nb::object cand = glue::function(
        module, "CamCast._handleOffer.<locals>.onIceCandidate",
        "def onIceCandidate(candidate) -> None",
        "Logs a local candidate and publishes it on the ICE topic (a coroutine).",
        [ws](nb::handle candidate) -> nb::object {
            nb::object me = deref(ws);
            if (me.is_none())
                return nb::none();
            return on_ice_candidate(me, nb::borrow(candidate))
                .object("CamCast._handleOffer.<locals>.onIceCandidate");
        },
        glue::arg("candidate"));
    nb::object on = attr(pc, "on");
    call(call(on, {s("connectionstatechange")}), {state});
    call(call(on, {s("iceconnectionstatechange")}), {ice});
    call(call(on, {s("icecandidate")}), {cand});
}

void offer_failed(nb::handle self, nb::handle reason) {
    log_line(cat({s(text::OFFER_FAILED), reason}));
    nb::object cb = attr(self, "_eventCallback");
    if (!cb.is_none())
        call(cb, {attr(global("Event"), "COMM_VAR_FAILED_TO_CONNECT"), self});
}

nb::object remote_candidate(nb::handle payload) {
    nb::object textual = call_method(payload, "get", {s("candidate")});
    nb::object body = textual;
    if (PyUnicode_Check(textual.ptr()) &&
        truthy(call_method(textual, "startswith", {s("candidate:")})))
        body = glue::item(call_method(textual, "split", {s(":"), nb::int_(1)}), nb::int_(1));
    nb::object candidate = call(global("candidate_from_sdp"), {body});
    set(candidate, "sdpMid", call_method(payload, "get", {s("sdpMid")}));
    set(candidate, "sdpMLineIndex", call_method(payload, "get", {s("sdpMLineIndex")}));
    return candidate;
}

}  // namespace

coro::Task handle_offer(nb::object self, nb::object payload) {
    nb::object session = session_of(self);
    nb::object lock = attr(session, "lock");
    co_await call_method(lock, "acquire");
    glue::Held hold = glue::Held::adopt(lock);

    // Overtaken by a newer offer already queued that would replace it: the
    // console has moved on, and this connection would be closed at once by
    // that offer (handle_offer_packet names only such offers). Skipping it
    // keeps a burst of offers from delaying the newest; each skip is logged.
    nb::object newest = attr(self, "_newestOffer");
    if (newest.is(payload)) {
        set(self, "_newestOffer", nb::none());
    } else if (!newest.is_none()) {
        log_line(cat({s(text::OFFER_OVERTAKEN), attr(self, "_deviceId"), s(")")}));
        co_return nb::none();
    }

    log_line(cat({s(text::OFFER_RECEIVED), attr(self, "_deviceId"), s(")")}));
    nb::object offered = glue::item(payload, "sdp");
    log_line(cat({s(text::OFFER_SUMMARY), s("\n    "), call(global("_summarizeSdp"), {offered})}));
    nb::object old = attr(self, "_rtcClient");
    if (!old.is_none()) {
        log_line(s(text::CLOSE_PREVIOUS));
        // Another loop's connection is closed there, by the close that
        // stop() queued on it; here it is only let go, and its end reported
        // before the new connection's start.
        bool elsewhere = foreign(self, old, session);
        if (!elsewhere)
            co_await call_method(old, "close");
        if (attr(self, "_rtcClient").is(old))
            set(self, "_rtcClient", nb::none());
        if (attr(session, "connection").is(old))
            set(session, "connection", nb::none());
        if (elsewhere)
            call_method(self, "_notifyDisconnected");
    }
    // An error is recorded in the handler and reported after it: nothing
    // calls into Python from inside a catch handler.
    nb::object error;
    std::optional<std::string> cxx_error;
    try {
        nb::object sdp = glue::item(payload, "sdp");
        nb::object type = glue::item(payload, "type");
        nb::object offerDesc =
            call(global("RTCSessionDescription"), {sdp, type}, glue::kwnames({"sdp", "type"}));
        nb::object rtcClient = call(global("RTCPeerConnection"), {attr(self, "_iceConfig")},
                                    glue::kwnames({"configuration"}));
        set(self, "_rtcClient", rtcClient);
        set(session, "connection", rtcClient);
        register_handlers(self, rtcClient);
        nb::object videoTrack = make_video_track(self);
        nb::object sender = call_method(rtcClient, "addTrack", {videoTrack});
        // (Each awaitable made on a line of its own: g++ cannot keep an
        // initializer list's array across a suspension.)
        nb::object applied = call_method(rtcClient, "setRemoteDescription", {offerDesc});
        co_await applied;
        adapt_live_connection(rtcClient, sender, videoTrack, sdp);
        nb::object answer = co_await call_method(rtcClient, "createAnswer");
        nb::object set_local = call_method(rtcClient, "setLocalDescription", {answer});
        co_await set_local;
        log_line(cat(
            {s(text::ANSWER_CREATED), s("\n    "),
             call(global("_summarizeSdp"), {attr(attr(rtcClient, "localDescription"), "sdp")})}));
        nb::object local = attr(rtcClient, "localDescription");
        nb::dict msg;
        msg["sdp"] = attr(local, "sdp");
        msg["type"] = attr(local, "type");
        call(attr(self, "_publishFunc"), {attr(self, "topicAnswer"), msg});
        log_line(cat({s(text::ANSWER_PUBLISHED), attr(self, "topicAnswer"), s(")")}));
    } catch (nb::python_error &e) {
        if (!coro::is_error(e))
            throw;
        error = glue::caught(e);
    } catch (const std::exception &e) {
        cxx_error = e.what();
    }
    if (error.is_valid())
        offer_failed(self, glue::str(error));
    else if (cxx_error)
        offer_failed(self, str_of(*cxx_error));
    co_return nb::none();
}

coro::Task handle_remote_ice(nb::object self, nb::object payload) {
    nb::object lock = attr(session_of(self), "lock");
    co_await call_method(lock, "acquire");
    glue::Held hold = glue::Held::adopt(lock);

    nb::object pc = attr(self, "_rtcClient");
    if (pc.is_none())
        co_return nb::none();
    nb::object error;
    std::optional<std::string> cxx_error;
    try {
        nb::object textual = glue::item(payload, "candidate");
        log_line(cat({s(text::REMOTE_CANDIDATE), call(global("_summarizeCandidate"), {textual})}));
        nb::object candidate = remote_candidate(payload);
        nb::object added = call_method(pc, "addIceCandidate", {candidate});
        co_await added;
    } catch (nb::python_error &e) {
        if (!coro::is_error(e))
            throw;
        error = glue::caught(e);
    } catch (const std::exception &e) {
        cxx_error = e.what();
    }
    if (error.is_valid())
        log_line(cat({s(text::CANDIDATE_FAILED), glue::str(error)}));
    else if (cxx_error)
        log_line(cat({s(text::CANDIDATE_FAILED), str_of(*cxx_error)}));
    co_return nb::none();
}

coro::Task close_connection(nb::object self) {
    nb::object session = session_of(self);
    nb::object lock = attr(session, "lock");
    co_await call_method(lock, "acquire");
    glue::Held hold = glue::Held::adopt(lock);

    nb::object pc = attr(self, "_rtcClient");
    if (!pc.is_none() && foreign(self, pc, session)) {
        // Another loop's live connection (a start() after the stop() that
        // queued this close): not ours to close, nor its end to report. Ours,
        // which its offer let go, is still closed.
        nb::object mine = attr(session, "connection");
        if (!mine.is_none()) {
            co_await call_method(mine, "close");
            set(session, "connection", nb::none());
        }
        co_return nb::none();
    }
    if (!pc.is_none()) {
        co_await call_method(pc, "close");
        // Clear only what this close closed.
        if (attr(self, "_rtcClient").is(pc))
            set(self, "_rtcClient", nb::none());
        if (attr(session, "connection").is(pc))
            set(session, "connection", nb::none());
    } else {
        nb::object mine = attr(session, "connection");
        if (!mine.is_none()) {
            co_await call_method(mine, "close");
            set(session, "connection", nb::none());
        }
    }
    call_method(self, "_notifyDisconnected");
    co_return nb::none();
}

}  // namespace tavok::camcast
