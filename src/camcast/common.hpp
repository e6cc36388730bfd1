// Shared pieces of the camCast module: its names, the log sink, text joins.
#pragma once

#include "../py/coro.hpp"
#include "../py/glue.hpp"
#include "text.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavok::camcast {

namespace nb = nanobind;

// The module's dictionary; set once at load, kept for the process's life.
extern PyObject *g_module_dict;

// A name of the module looked up at use, as a Python global would be, so
// that a host or a test can replace what the module imported.
nb::object global(glue::Name name);

// getattr / setattr by a literal name, interned once.
using glue::interned;
inline nb::object attr(nb::handle o, glue::Name name) { return glue::get(o, interned(name)); }
inline void set(nb::handle o, glue::Name name, nb::handle v) { glue::set(o, interned(name), v); }

// "".join(str(p) for p in parts)
using glue::cat;

// PellLog.print(text)
void log_line(nb::handle text);

inline nb::str s(const char *utf8) { return nb::str(utf8); }

// Text through the plain-C++ core and back; lone surrogates survive.
using glue::str_of;
using glue::utf8_of;

// The printed form of an ICE server list, every "credential" masked.
nb::str masked_servers(nb::handle iceServers);

// A weak reference to o; the object it refers to, or None once it is gone.
nb::object weak(nb::handle o);
nb::object deref(nb::handle w);

// Runs `work` without the GIL. A thread ended by the interpreter's shutdown
// while it waits to take the GIL back is parked there.
template <typename F>
void without_gil(F &&work) {
    PyThreadState *ts = PyEval_SaveThread();
    work();
    glue::exit_safe_call([&] { PyEval_RestoreThread(ts); });
}

// The session's coroutines (session.cpp), bound as CamCast's methods.
coro::Task handle_offer(nb::object self, nb::object payload);
coro::Task handle_remote_ice(nb::object self, nb::object payload);
coro::Task close_connection(nb::object self);

// The FrameVideoTrack class, made at load.
extern PyObject *g_track_class;

// The video track of a new connection: a FrameVideoTrack, or with the
// module's LIVE_VIDEO set, a LiveVideoTrack that the streamer's pushes wake.
nb::object make_video_track(nb::handle cam);
// Tells the streamer's live track, if it has one, that the store changed.
void live_frame_stored(nb::handle cam);

// Whether a track is a LiveVideoTrack (or of a subclass).
bool is_live_track(nb::handle track);
// On a live connection's own objects, after the offer is applied and before
// the answer is made: our VP8 encoder (LIVE_OWN_ENCODER) and the
// playout-delay extension, when the offer lists it.
void adapt_live_connection(nb::handle pc, nb::handle sender, nb::handle track, nb::handle offerSdp);

// Registration of the module's parts (called in this order at load).
void register_signalling(nb::module_ &m);
void register_track(nb::module_ &m);
void register_live_track(nb::module_ &m);
void register_live_connection(nb::module_ &m);
// Whether every private name of aiortc/aioice the live path relies on is there.
bool live_internals_usable();
// RtpOut's SRTP route class and its test hook (rtpout.cpp).
void register_rtp_out(nb::module_ &m);
// The live connections' VP8 encoder class (registered by the above).
void register_vp8_encoder(nb::module_ &m);
nb::object new_live_encoder();
bool is_live_encoder(nb::handle encoder);

// One frame for a _LiveVp8Encoder: taken (and released) with the GIL,
// encoded without it.
class LiveVp8Frame {
  public:
    LiveVp8Frame(nb::handle encoder, nb::handle frame, bool forceKeyframe);
    ~LiveVp8Frame();
    LiveVp8Frame(const LiveVp8Frame &) = delete;
    LiveVp8Frame &operator=(const LiveVp8Frame &) = delete;
    // Without the GIL: the frame's RTP payloads; null, or the codec's error.
    const char *encode(std::vector<std::string> &payloads);
    nb::object stamp;  // its 90 kHz timestamp

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The live connection's own RTP send loop (rtploop.cpp): what aiortc's
// sender must have for it, and setting it on one sender before it starts.
struct LoopNeed {
    const char *module, *path, *name;
};
extern const std::vector<LoopNeed> kLoopNeeds;
void set_live_rtp_loop(nb::handle sender);
void register_live_rtp_loop(nb::module_ &m);
void register_camcast(nb::module_ &m);

}  // namespace tavok::camcast
