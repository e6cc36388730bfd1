// TAVOK.variable.camCast: live video of the station's cameras to the
// monitoring console over one WebRTC peer connection at a time.
#include "common.hpp"

namespace tavok::camcast {

PyObject *g_module_dict = nullptr;

nb::object global(glue::Name name) { return glue::global(g_module_dict, name); }

void log_line(nb::handle text) { glue::call_method(global("PellLog"), "print", {text}); }

}  // namespace tavok::camcast

NB_MODULE(camCast, m) {
    tavok::glue::main_interpreter_only(m);
    using namespace tavok::camcast;
    m.doc() =
        "Live camera video to the monitoring console over WebRTC.\n\n"
        "Video path of each new connection, chosen by the module's LIVE_VIDEO (read when an "
        "offer makes the connection's track):\n"
        "  False (default): FrameVideoTrack, frames read at the pace of aiortc's "
        "VideoStreamTrack and converted by PyAV.\n"
        "  True: LiveVideoTrack, each pushed frame sent as it comes, at most LIVE_MAX_FPS a "
        "second, the last one repeated after LIVE_KEEPALIVE_SECONDS without a push, converted "
        "to yuv420p by the module itself; when the offer lists the playout-delay RTP header "
        "extension, every packet asks the browser for a playout delay of 0 to "
        "LIVE_PLAYOUT_MAX_MS milliseconds (0: not asked); VP8 is encoded by the module's "
        "own encoder unless LIVE_OWN_ENCODER is False.\n"
        "Set them before offers arrive, e.g. camCast.LIVE_VIDEO = True.";
    g_module_dict = Py_NewRef(PyModule_GetDict(m.ptr()));
    tavok::coro::init(m);

    // What the module imports at load; looked up again at each use.
    nb::module_ aiortc = nb::module_::import_("aiortc");
    nb::module_ sdp = nb::module_::import_("aiortc.sdp");
    m.attr("asyncio") = nb::module_::import_("asyncio");
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("np") = nb::module_::import_("numpy");
    for (const char *name : {"RTCPeerConnection", "RTCSessionDescription", "RTCIceCandidate",
                             "RTCIceServer", "RTCConfiguration", "VideoStreamTrack"})
        m.attr(name) = aiortc.attr(name);
    m.attr("candidate_from_sdp") = sdp.attr("candidate_from_sdp");
    m.attr("candidate_to_sdp") = sdp.attr("candidate_to_sdp");
    m.attr("VideoFrame") = nb::module_::import_("av").attr("VideoFrame");
    m.attr("PellLog") = nb::module_::import_("TAVOK.pellutils.log").attr("PellLog");
    m.attr("Event") = nb::module_::import_("TAVOK.const.event").attr("Event");

    register_signalling(m);
    register_track(m);
    register_live_track(m);
    register_live_connection(m);
    register_camcast(m);
}
