// RtpOut: a live sender's RTP packets protected with our own libsrtp session
// and sent on the nominated ICE pair's UDP socket, without the GIL. The keys
// are aiortc's own: exported again from the DTLS connection, which is
// deterministic. aiortc keeps ICE, DTLS, RTCP and every other SSRC.
//
// One master key, two sessions: safe because no SSRC goes through both. The
// live connection's RTCDtlsTransport gets a _LiveSrtpSession as its
// `_tx_srtp` (its own object only): it protects our senders' SSRCs with our
// session and hands everything else (RTX, RTCP, other senders) to aiortc's.
// So a packet aiortc sends on our SSRC (a retransmission without RTX, one the
// socket would not take) gets the index our session tracks, and never a
// second rollover counter of its own; the same index then always carries the
// same plaintext (allow_repeat_tx, as aiortc's), so no keystream is reused.
#include "rtpout.hpp"

#include "common.hpp"
#include "core/srtpkeys.hpp"
#include "core/udpsend.hpp"

#include <srtp2/srtp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace tavok::camcast {

namespace {

constexpr const char kTxName[] = "TAVOK.variable.camCast._LiveSrtpSession._srtp";
constexpr const char kTxBytes[] = "_RTCDtlsTransport__tx_bytes";
constexpr const char kTxPackets[] = "_RTCDtlsTransport__tx_packets";
constexpr int kComponent = 1;  // RTP and RTCP muxed: aiortc's only component

PyObject *g_session_class = nullptr;  // _LiveSrtpSession, or null when unusable
bool g_srtp_ready = false;

srtp_profile_t libsrtp_profile(srtpkeys::Profile p) {
    switch (p) {
    case srtpkeys::Profile::aes128_cm_sha1_80:
        return srtp_profile_aes128_cm_sha1_80;
    case srtpkeys::Profile::aead_aes_128_gcm:
        return srtp_profile_aead_aes_128_gcm;
    case srtpkeys::Profile::aead_aes_256_gcm:
        return srtp_profile_aead_aes_256_gcm;
    }
    return srtp_profile_reserved;
}

bool is_rtp(const uint8_t *p, size_t n) {
    // Version 2, and not RTCP (aiortc's is_rtcp: second byte 192..208).
    return n >= 12 && (p[0] >> 6) == 2 && !(p[1] >= 192 && p[1] <= 208);
}

uint32_t ssrc_of(const uint8_t *p) {
    return (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
}

}  // namespace

// Our transmit session of one DTLS transport: shared by its RtpOuts and its
// _LiveSrtpSession, whichever thread protects.
struct SrtpTx {
    srtpkeys::Profile profile{};
    std::vector<uint8_t> key;  // master key | salt
    std::mutex lock;           // libsrtp sessions are not thread-safe
    srtp_t session = nullptr;
    std::set<uint32_t> ssrcs;  // the streams it has (under lock)

    SrtpTx() = default;
    SrtpTx(const SrtpTx &) = delete;
    SrtpTx &operator=(const SrtpTx &) = delete;
    ~SrtpTx() {
        if (session)
            srtp_dealloc(session);
        std::fill(key.begin(), key.end(), uint8_t{0});
    }

    // Under lock: a stream for `ssrc` from now on.
    bool add(uint32_t ssrc) {
        if (ssrcs.count(ssrc))
            return true;
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_profile_t prof = libsrtp_profile(profile);
        if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, prof) != srtp_err_status_ok ||
            srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, prof) != srtp_err_status_ok)
            return false;
        policy.ssrc.type = ssrc_specific;
        policy.ssrc.value = ssrc;
        policy.key = key.data();
        policy.window_size = 1024;
        policy.allow_repeat_tx = 1;
        policy.next = nullptr;
        const srtp_err_status_t st =
            session ? srtp_add_stream(session, &policy) : srtp_create(&session, &policy);
        if (st != srtp_err_status_ok)
            return false;
        ssrcs.insert(ssrc);
        return true;
    }

    // Under lock: `out` is the packet, protected in place; false on failure.
    bool protect(std::vector<uint8_t> &out) {
        const size_t plain = out.size();
        out.resize(plain + SRTP_MAX_TRAILER_LEN);
        int len = static_cast<int>(plain);
        if (srtp_protect(session, out.data(), &len) != srtp_err_status_ok) {
            out.resize(plain);
            return false;
        }
        out.resize(static_cast<size_t>(len));
        return true;
    }
};

namespace {

std::shared_ptr<SrtpTx> *tx_of(nb::handle route) {
    nb::object cap = attr(route, "_srtp");
    auto *tx = static_cast<std::shared_ptr<SrtpTx> *>(PyCapsule_GetPointer(cap.ptr(), kTxName));
    if (!tx)
        glue::raise_pending();
    return tx;
}

void free_tx(PyObject *cap) {
    delete static_cast<std::shared_ptr<SrtpTx> *>(PyCapsule_GetPointer(cap, kTxName));
}

[[noreturn]] void srtp_error(const char *what) {
    nb::object error = attr(glue::import("pylibsrtp"), "Error");
    PyErr_SetString(error.ptr(), what);
    glue::raise_pending();
}

// _LiveSrtpSession.protect: ours for our senders' SSRCs, else aiortc's.
nb::object route_protect(nb::handle self, nb::handle data) {
    if (PyBytes_Check(data.ptr())) {
        const auto *p = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(data.ptr()));
        const auto n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
        if (is_rtp(p, n)) {
            // With the GIL: the lock is only ever held for a protect (no
            // Python under it), shorter than handing the GIL over would be.
            std::shared_ptr<SrtpTx> tx = *tx_of(self);
            std::lock_guard<std::mutex> hold(tx->lock);
            if (tx->ssrcs.count(ssrc_of(p))) {
                std::vector<uint8_t> out(p, p + n);
                if (!tx->protect(out))
                    srtp_error("SRTP protect failed");
                return nb::bytes(out.data(), out.size());
            }
        }
    }
    return glue::call_method(attr(self, "_aiortc"), "protect", {data});
}

nb::object route_protect_rtcp(nb::handle self, nb::handle data) {
    return glue::call_method(attr(self, "_aiortc"), "protect_rtcp", {data});
}

nb::object route_unprotect(nb::handle self, nb::handle data) {
    return glue::call_method(attr(self, "_aiortc"), "unprotect", {data});
}

nb::object route_unprotect_rtcp(nb::handle self, nb::handle data) {
    return glue::call_method(attr(self, "_aiortc"), "unprotect_rtcp", {data});
}

nb::object connected_state() {
    return attr(glue::import_from("aiortc.rtcdtlstransport", "State"), "CONNECTED");
}

}  // namespace

struct RtpOut::State {
    std::shared_ptr<SrtpTx> tx;
    nb::object route;      // the transport's _LiveSrtpSession (a weak reference)
    nb::object pair;       // the nominated CandidatePair (a weak reference)
    nb::object transport;  // its asyncio datagram transport (a weak reference)
    udp::Socket socket;    // our duplicate of that transport's socket
    udp::Address to;
    bool bound = false;  // an SSRC chosen (the 2-argument open: the first packet's)
    uint32_t ssrc = 0;
    std::vector<uint8_t> buffer;
    std::atomic<uint64_t> packets{0}, bytes{0};
};

RtpOut::RtpOut(std::unique_ptr<State> state) : state_(std::move(state)) {}
RtpOut::~RtpOut() = default;

namespace {

// The nominated pair of the DTLS transport's ICE connection, or None.
nb::object nominated_pair(nb::handle dtls) {
    nb::object connection = attr(attr(dtls, "transport"), "_connection");
    nb::object nominated = attr(connection, "_nominated");
    if (!PyDict_Check(nominated.ptr()))
        return nb::none();
    return glue::call_method(nominated, "get", {nb::int_(kComponent)});
}

// The SrtpTx that the transport's _tx_srtp routes through, made (and the
// route set) at the first open.
std::shared_ptr<SrtpTx> route_of(nb::handle dtls, nb::object &route, std::string &why) {
    nb::object current = attr(dtls, "_tx_srtp");
    if (g_session_class &&
        Py_TYPE(current.ptr()) == reinterpret_cast<PyTypeObject *>(g_session_class)) {
        route = current;
        return *tx_of(current);
    }
    if (current.is_none()) {
        why = "no SRTP session yet";
        return nullptr;
    }
    nb::object ssl = attr(dtls, "_ssl");
    nb::object name = glue::call_method(ssl, "get_selected_srtp_profile");
    if (!PyBytes_Check(name.ptr())) {
        why = "no SRTP profile negotiated";
        return nullptr;
    }
    std::string_view text(PyBytes_AS_STRING(name.ptr()),
                          static_cast<size_t>(PyBytes_GET_SIZE(name.ptr())));
    auto profile = srtpkeys::profile_named(text);
    if (!profile) {
        why = "an SRTP profile we do not know (" + std::string(text) + ")";
        return nullptr;
    }
    srtp_crypto_policy_t probe;
    if (srtp_crypto_policy_set_from_profile_for_rtp(&probe, libsrtp_profile(*profile)) !=
        srtp_err_status_ok) {
        why = "an SRTP profile this libsrtp lacks (" + std::string(text) + ")";
        return nullptr;
    }
    // aiortc's _setup_srtp: the same label and length, our role's half.
    const size_t length = srtpkeys::material_length(*profile);
    nb::object material = glue::call_method(ssl, "export_keying_material",
                                            {nb::bytes("EXTRACTOR-dtls_srtp"), nb::int_(length)});
    if (!PyBytes_Check(material.ptr())) {
        why = "no keying material";
        return nullptr;
    }
    const bool server = glue::equals(attr(dtls, "_role"), "server");
    auto tx = std::make_shared<SrtpTx>();
    tx->profile = *profile;
    tx->key = srtpkeys::tx_key_and_salt(
        *profile, reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(material.ptr())),
        static_cast<size_t>(PyBytes_GET_SIZE(material.ptr())), server);
    if (tx->key.empty()) {
        why = "no keying material";
        return nullptr;
    }
    route = glue::call(nb::handle(g_session_class));
    set(route, "_aiortc", current);
    auto *holder = new std::shared_ptr<SrtpTx>(tx);
    PyObject *cap = PyCapsule_New(holder, kTxName, &free_tx);
    if (!cap) {
        delete holder;
        glue::raise_pending();
    }
    set(route, "_srtp", nb::steal(cap));
    set(dtls, "_tx_srtp", route);
    return tx;
}

}  // namespace

namespace {

std::unique_ptr<RtpOut::State> open_state(nb::handle dtls, std::string &why) {
    using State = RtpOut::State;
    if (!g_srtp_ready || !g_session_class || !live_internals_usable()) {
        why = "a private name missing (camCast._liveInternalsMissing)";
        return nullptr;
    }
    if (!attr(dtls, "_state").is(connected_state())) {
        why = "not connected";
        return nullptr;
    }
    nb::object pair = nominated_pair(dtls);
    if (pair.is_none()) {
        why = "no nominated pair";
        return nullptr;
    }
    nb::object protocol = attr(pair, "protocol");
    if (glue::equals(attr(attr(protocol, "local_candidate"), "type"), "relay")) {
        why = "the nominated pair is relayed (TURN)";
        return nullptr;
    }
    // aioice's own protocol on a datagram socket of asyncio's: a TURN
    // relay (or a protocol of another kind) sends some other way.
    nb::object transport = attr(protocol, "transport");
    if (!Py_IS_TYPE(protocol.ptr(), reinterpret_cast<PyTypeObject *>(
                                        glue::import_from("aioice.ice", "StunProtocol").ptr())) ||
        transport.is_none() || glue::truthy(glue::call_method(transport, "is_closing"))) {
        why = "the nominated pair has no plain UDP socket";
        return nullptr;
    }
    nb::object sock = glue::call_method(transport, "get_extra_info", {s("socket")});
    if (sock.is_none() ||
        !glue::compare(attr(sock, "type"), glue::import_from("socket", "SOCK_DGRAM"), Py_EQ)) {
        why = "the nominated pair has no plain UDP socket";
        return nullptr;
    }
    nb::object fileno = glue::call_method(sock, "fileno");
    nb::object remote = attr(pair, "remote_addr");
    nb::tuple addr = glue::tuple(remote);
    auto state = std::make_unique<State>();
    if (PyTuple_GET_SIZE(addr.ptr()) < 2 || !PyUnicode_Check(PyTuple_GET_ITEM(addr.ptr(), 0)) ||
        !PyLong_Check(PyTuple_GET_ITEM(addr.ptr(), 1)) ||
        !udp::parse_address(utf8_of(nb::handle(PyTuple_GET_ITEM(addr.ptr(), 0))),
                            nb::cast<int>(nb::handle(PyTuple_GET_ITEM(addr.ptr(), 1))),
                            state->to)) {
        why = "the remote address is not numeric";
        return nullptr;
    }
    const bool v6 =
        glue::compare(attr(sock, "family"), glue::import_from("socket", "AF_INET6"), Py_EQ);
    if (v6 != state->to.v6) {
        why = "the remote address is not of the socket's family";
        return nullptr;
    }
    if (!state->socket.duplicate(nb::cast<udp::Handle>(fileno), why))
        return nullptr;
    nb::object route;
    state->tx = route_of(dtls, route, why);
    if (!state->tx)
        return nullptr;
    state->route = weak(route);
    state->pair = weak(pair);
    state->transport = weak(transport);
    return state;
}

}  // namespace

std::unique_ptr<RtpOut> RtpOut::open(nb::handle dtls, std::string &why) {
    why.clear();
    try {
        std::unique_ptr<State> state = open_state(dtls, why);
        if (!state)
            return nullptr;
        return std::unique_ptr<RtpOut>(new RtpOut(std::move(state)));
    } catch (nb::python_error &e) {
        // An object not as the pinned aiortc makes it: aiortc's way, said once.
        why = "the connection's objects differ (" + utf8_of(glue::repr(glue::caught(e))) + ")";
        return nullptr;
    }
}

std::unique_ptr<RtpOut> RtpOut::open(nb::handle dtls, uint32_t ssrc, std::string &why) {
    auto out = open(dtls, why);
    if (!out)
        return out;
    bool ok = false;
    {
        std::lock_guard<std::mutex> hold(out->state_->tx->lock);
        ok = out->state_->tx->add(ssrc);
    }
    if (!ok) {
        why = "no SRTP stream for the SSRC";
        return nullptr;
    }
    out->state_->bound = true;
    out->state_->ssrc = ssrc;
    return out;
}

bool RtpOut::current(nb::handle dtls) const {
    const State &st = *state_;
    if (!attr(dtls, "_state").is(connected_state()))
        return false;
    nb::object route = deref(st.route), pair = deref(st.pair), transport = deref(st.transport);
    if (route.is_none() || pair.is_none() || transport.is_none())
        return false;
    if (!attr(dtls, "_tx_srtp").is(route) || !nominated_pair(dtls).is(pair))
        return false;
    return attr(attr(pair, "protocol"), "transport").is(transport) &&
           !glue::truthy(glue::call_method(transport, "is_closing"));
}

size_t RtpOut::send(const std::vector<std::vector<uint8_t>> &packets) {
    State &st = *state_;
    size_t sent = 0;
    for (const auto &packet : packets) {
        if (!is_rtp(packet.data(), packet.size()))
            break;
        const uint32_t ssrc = ssrc_of(packet.data());
        st.buffer.assign(packet.begin(), packet.end());
        {
            std::lock_guard<std::mutex> hold(st.tx->lock);
            if (!st.bound) {
                if (!st.tx->add(ssrc))
                    break;
                st.bound = true;
                st.ssrc = ssrc;
            }
            if (ssrc != st.ssrc || !st.tx->protect(st.buffer))
                break;
        }
        if (st.socket.send_to(st.buffer.data(), st.buffer.size(), st.to) != udp::Socket::Sent::ok)
            break;
        st.packets.fetch_add(1, std::memory_order_relaxed);
        st.bytes.fetch_add(st.buffer.size(), std::memory_order_relaxed);
        ++sent;
    }
    return sent;
}

void RtpOut::settle(nb::handle dtls) {
    const uint64_t packets = state_->packets.exchange(0);
    const uint64_t bytes = state_->bytes.exchange(0);
    if (packets == 0)
        return;
    auto add = [](nb::handle o, glue::Name name, uint64_t n) {
        set(o, name, glue::number(attr(o, name), nb::int_(n), PyNumber_Add));
    };
    add(dtls, kTxBytes, bytes);
    add(dtls, kTxPackets, packets);
    // The pair's own statistics, as aioice's sendto keeps them.
    nb::object pair = deref(state_->pair);
    if (!pair.is_none()) {
        nb::object stats = attr(pair, "stats");
        add(stats, "bytes_sent", bytes);
        add(stats, "packets_sent", packets);
    }
}

uint64_t RtpOut::pending_packets() const { return state_->packets.load(); }
uint64_t RtpOut::pending_bytes() const { return state_->bytes.load(); }

namespace {

// camCast._rtpout_probe: open on a connection's DTLS transport, send, settle.
nb::object probe(nb::handle dtls, nb::handle packets, nb::handle ssrc) {
    std::vector<std::vector<uint8_t>> plain;
    glue::for_each(packets, [&](nb::handle p) {
        if (!PyBytes_Check(p.ptr())) {
            PyErr_SetString(PyExc_TypeError, "packets must be bytes");
            glue::raise_pending();
        }
        const auto *d = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(p.ptr()));
        plain.emplace_back(d, d + PyBytes_GET_SIZE(p.ptr()));
    });
    std::string why;
    std::unique_ptr<RtpOut> out = ssrc.is_none()
                                      ? RtpOut::open(dtls, why)
                                      : RtpOut::open(dtls, nb::cast<uint32_t>(ssrc), why);
    if (!out)
        return nb::make_tuple(nb::int_(-1), str_of(why));
    if (!out->current(dtls))
        return nb::make_tuple(nb::int_(-1), s("not current"));
    size_t sent = 0;
    without_gil([&] { sent = out->send(plain); });
    out->settle(dtls);
    return nb::make_tuple(nb::int_(sent), s(""));
}

}  // namespace

void register_rtp_out(nb::module_ &m) {
    g_srtp_ready = srtp_init() == srtp_err_status_ok;
    glue::Scope scope = glue::class_scope(m, "_LiveSrtpSession");
    auto self_arg = glue::arg("self");
    glue::def(scope, "protect", "def protect(self, packet: bytes) -> bytes",
              "The RTP packet protected: with the live senders' session for their SSRCs, else "
              "with aiortc's.",
              &route_protect, self_arg, glue::arg("packet"));
    glue::def(scope, "protect_rtcp", "def protect_rtcp(self, packet: bytes) -> bytes",
              "The RTCP packet protected with aiortc's session.", &route_protect_rtcp, self_arg,
              glue::arg("packet"));
    glue::def(scope, "unprotect", "def unprotect(self, packet: bytes) -> bytes",
              "aiortc's session's unprotect.", &route_unprotect, self_arg, glue::arg("packet"));
    glue::def(scope, "unprotect_rtcp", "def unprotect_rtcp(self, packet: bytes) -> bytes",
              "aiortc's session's unprotect_rtcp.", &route_unprotect_rtcp, self_arg,
              glue::arg("packet"));
    nb::object cls = glue::make_class(
        scope, "The transmit SRTP session of a live connection's DTLS transport: the live senders' "
               "SSRCs with camCast's own libsrtp session (which also sends them without the GIL), "
               "everything else with aiortc's.");
    g_session_class = Py_NewRef(cls.ptr());  // kept for the process's life
    glue::def(glue::module_scope(m), "_rtpout_probe",
              "def _rtpout_probe(dtls: object, packets: list[bytes], ssrc: int | None = None) -> "
              "tuple[int, str]",
              "Test hook: the packets sent the live senders' way on a connected DTLS transport "
              "(how many went out, or -1 and why not).",
              &probe, glue::arg("dtls"), glue::arg("packets"), glue::arg("ssrc") = nb::none());
}

}  // namespace tavok::camcast
