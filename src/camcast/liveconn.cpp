// What a live connection (LIVE_VIDEO) changes inside aiortc, on its own
// objects only: the playout-delay header extension (added to what its answer
// negotiates, and written into each RTP packet its sender sends), and the
// sender's VP8 encoder (ours, vp8enc.cpp). aiortc has
// no hook for either, so its private names are checked at load; when one is
// missing the live path sends as it did before, said once in the log.
#include "common.hpp"

#include "core/rtpext.hpp"

#include <cmath>
#include <string>

namespace tavok::camcast {

namespace {

constexpr const char kPlayoutUri[] = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
constexpr const char kSenderMap[] = "_RTCRtpSender__rtp_header_extensions_map";
constexpr const char kSenderEncoder[] = "_RTCRtpSender__encoder";

PyObject *g_map_class = nullptr;  // _LiveHeaderExtensionsMap, or null when aiortc differs
PyObject *g_base_configure = nullptr;
PyObject *g_base_set = nullptr;
bool g_usable = false;

using glue::call;
using glue::truthy;

// A function or method by its dotted path inside `module`; invalid if any
// part is missing.
nb::object find(const char *module, const char *path) {
    nb::object o = glue::import(module);
    std::string rest(path);
    for (size_t at = 0; at <= rest.size();) {
        size_t dot = rest.find('.', at);
        if (dot == std::string::npos)
            dot = rest.size();
        // Not interned: these names are made at run time.
        nb::str part(rest.substr(at, dot - at).c_str());
        if (glue::exit_safe_call([&] { return PyObject_HasAttr(o.ptr(), part.ptr()); }) != 1)
            return {};
        o = glue::get(o, part.ptr());
        at = dot + 1;
    }
    return o;
}

// Whether the code of `fn` names `name` (an attribute it reads or stores).
bool code_names(nb::handle fn, const char *name) {
    if (!glue::has(fn, "__code__"))
        return false;
    nb::object code = attr(fn, "__code__");
    if (!glue::has(code, "co_names"))
        return false;
    nb::object names = attr(code, "co_names");
    return PyTuple_Check(names.ptr()) && glue::contains(names, nb::str(name));
}

// What the live connection relies on in aiortc 1.16: where it is, and the
// private name its code must use (none: the callable must only exist).
struct Need {
    const char *module, *path, *name;
};
constexpr Need kNeeds[] = {
    {"aiortc.rtp", "HeaderExtensionsMap.configure", nullptr},
    {"aiortc.rtp", "HeaderExtensionsMap.set", nullptr},
    {"aiortc.sdp", "SessionDescription.parse", nullptr},
    // The sender's header extension map: made per sender, configured from
    // the negotiated parameters, used for every packet and retransmission.
    {"aiortc.rtcrtpsender", "RTCRtpSender.__init__", kSenderMap},
    {"aiortc.rtcrtpsender", "RTCRtpSender.send", kSenderMap},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", kSenderMap},
    {"aiortc.rtcrtpsender", "RTCRtpSender._retransmit", kSenderMap},
    // The transceiver's negotiated extensions: what the answer lists and
    // what the sender is configured with.
    {"aiortc.rtcrtptransceiver", "RTCRtpTransceiver.__init__", "_headerExtensions"},
    {"aiortc.rtcpeerconnection", "create_media_description_for_transceiver", "_headerExtensions"},
    {"aiortc.rtcpeerconnection", "RTCPeerConnection._RTCPeerConnection__localRtp",
     "_headerExtensions"},
    // The sender's encoder: made at the first frame unless one is set, asked
    // for each frame's payloads, told of bitrate reports.
    {"aiortc.rtcrtpsender", "RTCRtpSender.__init__", kSenderEncoder},
    {"aiortc.rtcrtpsender", "RTCRtpSender._next_encoded_frame", kSenderEncoder},
    {"aiortc.rtcrtpsender", "RTCRtpSender._handle_rtcp_packet", kSenderEncoder},
    {"aiortc.rtcrtpsender", "RTCRtpSender._handle_rtcp_packet", "target_bitrate"},
    // The negotiated codecs, the first of which the sender encodes.
    {"aiortc.rtcrtptransceiver", "RTCRtpTransceiver.__init__", "_codecs"},
    {"aiortc.rtcpeerconnection", "RTCPeerConnection._RTCPeerConnection__localRtp", "_codecs"},
    {"aiortc.mediastreams", "convert_timebase", nullptr},
    {"aiortc.codecs.base", "Encoder", nullptr},
    // RtpOut (rtpout.cpp): aiortc's SRTP keys, exported again as
    // _setup_srtp does; the transmit session that _send_rtp protects with
    // (ours routes our senders' SSRCs) and the counters it keeps.
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._setup_srtp", "_ssl"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._setup_srtp", "get_selected_srtp_profile"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._setup_srtp", "export_keying_material"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._setup_srtp", "_role"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._setup_srtp", "_tx_srtp"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._send_rtp", "_state"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._send_rtp", "_tx_srtp"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._send_rtp", "protect"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._send_rtp", "protect_rtcp"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._send_rtp", "transport"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._send_rtp", "_RTCDtlsTransport__tx_bytes"},
    {"aiortc.rtcdtlstransport", "RTCDtlsTransport._send_rtp", "_RTCDtlsTransport__tx_packets"},
    // The ICE transport's aioice connection, its nominated pair per
    // component, the pair's protocol and address, and the protocol's socket.
    {"aiortc.rtcicetransport", "RTCIceTransport.__init__", "_connection"},
    {"aioice.ice", "Connection.sendto", "_nominated"},
    {"aioice.ice", "Connection.sendto", "protocol"},
    {"aioice.ice", "Connection.sendto", "remote_addr"},
    {"aioice.ice", "Connection.sendto", "stats"},
    {"aioice.ice", "CandidatePair.__init__", "protocol"},
    {"aioice.ice", "StunProtocol.send_data", "transport"},
    {"aioice.ice", "StunProtocol.connection_made", "transport"},
};

}  // namespace

bool live_internals_usable() { return g_usable; }

namespace {

nb::tuple missing_internals() {
    nb::list missing;
    for (const Need &n : kNeeds) {
        nb::object fn = find(n.module, n.path);
        bool ok =
            fn.is_valid() && PyCallable_Check(fn.ptr()) && (!n.name || code_names(fn, n.name));
        if (!ok)
            missing.append(
                cat({s(n.module), s("."), s(n.path),
                     n.name ? nb::object(cat({s(": "), s(n.name)})) : nb::object(s(""))}));
    }
    for (const LoopNeed &n : kLoopNeeds) {
        nb::object fn = find(n.module, n.path);
        bool ok =
            fn.is_valid() && PyCallable_Check(fn.ptr()) && (!n.name || code_names(fn, n.name));
        if (!ok)
            missing.append(
                cat({s(n.module), s("."), s(n.path),
                     n.name ? nb::object(cat({s(": "), s(n.name)})) : nb::object(s(""))}));
    }
    return glue::tuple(missing);
}

// The module's LIVE_PLAYOUT_MAX_MS, checked.
int playout_max_ms() {
    nb::object value = global("LIVE_PLAYOUT_MAX_MS");
    const bool number =
        (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr());
    double ms = number ? glue::to_double(value) : NAN;
    if (!(ms >= 0 && ms <= rtpext::kPlayoutMaxMs)) {
        PyErr_Format(PyExc_ValueError,
                     "LIVE_PLAYOUT_MAX_MS must be a number of milliseconds from 0 to %d, got %R",
                     rtpext::kPlayoutMaxMs, value.ptr());
        glue::raise_pending();
    }
    return static_cast<int>(std::ceil(ms));
}

// The offer's entry for the extension in the transceiver's media section
// (its id is the console's), or None.
nb::object offered_extension(nb::handle transceiver, nb::handle offerSdp) {
    nb::object desc = call(find("aiortc.sdp", "SessionDescription.parse"), {offerSdp});
    nb::object mid = attr(transceiver, "mid");
    nb::object found = nb::none();
    glue::for_each(attr(desc, "media"), [&](nb::handle media) {
        if (!found.is_none() || !glue::equals(attr(media, "kind"), "video"))
            return;
        nb::object rtp = attr(media, "rtp");
        if (!glue::compare(attr(rtp, "muxId"), mid, Py_EQ))
            return;
        glue::for_each(attr(rtp, "headerExtensions"), [&](nb::handle ext) {
            if (found.is_none() && glue::equals(attr(ext, "uri"), kPlayoutUri))
                found = nb::borrow(ext);
        });
    });
    return found;
}

nb::object transceiver_of(nb::handle pc, nb::handle sender) {
    nb::object found = nb::none();
    glue::for_each(glue::call_method(pc, "getTransceivers"), [&](nb::handle t) {
        if (found.is_none() && attr(t, "sender").is(sender))
            found = nb::borrow(t);
    });
    return found;
}

// _LiveHeaderExtensionsMap.configure: aiortc's, and the extension's id.
void map_configure(nb::handle self, nb::handle parameters) {
    call(nb::handle(g_base_configure), {self, parameters});
    nb::object id = nb::none();
    glue::for_each(attr(parameters, "headerExtensions"), [&](nb::handle ext) {
        if (!glue::equals(attr(ext, "uri"), kPlayoutUri))
            return;
        // Only an id that an RTP header can carry: any other stays unwritten.
        nb::object x = attr(ext, "id");
        if (PyLong_CheckExact(x.ptr()) && glue::compare(x, nb::int_(1), Py_GE) &&
            glue::compare(x, nb::int_(255), Py_LE))
            id = x;
    });
    set(self, "_playoutId", id);
}

// _LiveHeaderExtensionsMap.set: aiortc's block, with the extension added.
nb::object map_set(nb::handle self, nb::handle values) {
    nb::object packed = call(nb::handle(g_base_set), {self, values});
    nb::object id = attr(self, "_playoutId");
    nb::object delay = attr(self, "_playoutDelay");
    if (id.is_none() || !PyLong_Check(id.ptr()) || !PyBytes_Check(delay.ptr()) ||
        PyBytes_GET_SIZE(delay.ptr()) != 3)
        return packed;
    nb::tuple pair = glue::tuple(packed);
    if (PyTuple_GET_SIZE(pair.ptr()) != 2 || !PyLong_Check(PyTuple_GET_ITEM(pair.ptr(), 0)) ||
        !PyBytes_Check(PyTuple_GET_ITEM(pair.ptr(), 1)))
        return packed;
    rtpext::Block block;
    block.profile = nb::cast<std::uint16_t>(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)));
    PyObject *value = PyTuple_GET_ITEM(pair.ptr(), 1);
    block.bytes.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
    const auto *d = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(delay.ptr()));
    auto out = rtpext::append(block, nb::cast<int>(id), {d, 3});
    if (!out)
        return packed;
    return nb::make_tuple(nb::int_(out->profile), nb::bytes(out->bytes.data(), out->bytes.size()));
}

// Whether the first negotiated codec, the one the sender encodes, is VP8.
bool sends_vp8(nb::handle transceiver) {
    nb::object codecs = attr(transceiver, "_codecs");
    if (!PyList_Check(codecs.ptr()) || PyList_GET_SIZE(codecs.ptr()) == 0)
        return false;
    nb::object mime = attr(nb::handle(PyList_GET_ITEM(codecs.ptr(), 0)), "mimeType");
    return PyUnicode_Check(mime.ptr()) &&
           glue::equals(glue::call_method(mime, "lower"), "video/vp8");
}

}  // namespace

void adapt_live_connection(nb::handle pc, nb::handle sender, nb::handle track,
                           nb::handle offerSdp) {
    if (!g_usable || !is_live_track(track))
        return;
    const int maxMs = playout_max_ms();
    nb::object transceiver = transceiver_of(pc, sender);
    if (transceiver.is_none())
        return;
    // Set before the sender starts: it makes aiortc's only when it has none.
    if (truthy(global("LIVE_OWN_ENCODER")) && sends_vp8(transceiver)) {
        set(sender, kSenderEncoder, new_live_encoder());
        if (truthy(global("LIVE_OWN_RTP_LOOP")))
            set_live_rtp_loop(sender);
    }
    if (maxMs == 0)
        return;
    nb::object ext = offered_extension(transceiver, offerSdp);
    if (ext.is_none())
        return;  // not offered: the answer and the packets stay aiortc's
    // The answer lists it with the console's id, and the sender's map is
    // configured from the same list.
    glue::call_method(attr(transceiver, "_headerExtensions"), "append", {ext});
    nb::object map = call(nb::handle(g_map_class));
    const auto delay = rtpext::playout_delay(0, maxMs);
    set(map, "_playoutDelay",
        nb::bytes(reinterpret_cast<const char *>(delay.data()), delay.size()));
    set(map, "_playoutId", nb::none());
    set(sender, kSenderMap, map);
}

void register_live_connection(nb::module_ &m) {
    m.attr("LIVE_PLAYOUT_MAX_MS") = 100;
    m.attr("LIVE_OWN_ENCODER") = true;
    m.attr("LIVE_OWN_RTP_LOOP") = true;
    register_rtp_out(m);  // its open() refuses unless g_usable
    nb::tuple missing = missing_internals();
    m.attr("_liveInternalsMissing") = missing;
    if (PyTuple_GET_SIZE(missing.ptr()) != 0) {
        nb::object names = glue::call_method(s(", "), "join", {missing});
        log_line(cat({s(text::LIVE_INTERNALS_MISSING), names}));
        return;
    }
    nb::object base = find("aiortc.rtp", "HeaderExtensionsMap");
    g_base_configure = Py_NewRef(attr(base, "configure").ptr());  // kept for the process's life
    g_base_set = Py_NewRef(attr(base, "set").ptr());
    glue::Scope scope = glue::class_scope(m, "_LiveHeaderExtensionsMap");
    glue::def(scope, "configure", "def configure(self, parameters: object) -> None",
              "aiortc's configure, and the id of the playout-delay extension if negotiated.",
              &map_configure, glue::arg("self"), glue::arg("parameters"));
    glue::def(scope, "set", "def set(self, values: object) -> tuple[int, bytes]",
              "aiortc's header extension block, with the playout-delay element added when it "
              "was negotiated.",
              &map_set, glue::arg("self"), glue::arg("values"));
    nb::object cls = glue::make_class(
        scope,
        "The RTP header extension map of a live connection's sender: aiortc's, which also "
        "writes the playout-delay element (min 0, max LIVE_PLAYOUT_MAX_MS) into every packet.",
        base, nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()))));
    g_map_class = Py_NewRef(cls.ptr());  // kept for the process's life
    register_vp8_encoder(m);
    register_live_rtp_loop(m);
    g_usable = true;
}

}  // namespace tavok::camcast
