// The RTP send loop of a live connection's sender, in place of aiortc's
// _run_rtp for that one sender object: each frame is encoded, packetised and
// serialised in one call with the GIL released, and only the finished packets
// go to aiortc's transport. What the console sees is aiortc's: the sender's
// SSRC and payload type, a random first sequence number and timestamp
// origin, the marker on a frame's last packet, the header extensions of the
// sender's own map (abs-send-time, mid, playout delay when negotiated), the
// counters its sender reports read, and a history that its retransmission
// (NACK, RTX) reads packets from.
#include "common.hpp"
#include "rtpout.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

namespace tavok::camcast {

namespace {

constexpr size_t kHistorySize = 128;  // aiortc's RTP_HISTORY_SIZE, checked at load

PyObject *g_history_class = nullptr;
PyObject *g_run = nullptr;  // _liveRunRtp

// aiortc's clock.current_ntp_time(), from the same system clock.
std::uint64_t ntp_now() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const std::uint64_t high = static_cast<std::uint64_t>(us / 1000000) + 2208988800ULL;
    const std::uint64_t low = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
    return (high << 32) | low;
}

void put16(std::vector<std::uint8_t> &b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t> &b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

// What every packet of the sender carries.
struct Stream {
    unsigned payloadType = 0;
    std::uint32_t ssrc = 0;
    int profile = 0;
    std::string block;  // the header extension block, abs-send-time at absAt
    long absAt = -1;
};

// One frame: encoded and made into RTP packets without the GIL.
struct Job {
    explicit Job(const Stream &s) : stream(s) {}
    const Stream stream;
    std::unique_ptr<LiveVp8Frame> frame;
    std::uint32_t timestamp = 0;
    std::uint16_t sequence = 0;
    const char *failure = nullptr;
    RtpOut *out = nullptr;  // when set, the packets go out here first
    size_t direct = 0;      // how many it sent
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<size_t> payloadSizes;

    // The send time, as late as can be: the console's bandwidth estimate
    // compares it with the arrival time.
    void stamp(std::vector<std::uint8_t> &p) const {
        if (stream.absAt < 0)
            return;
        const auto abs = static_cast<std::uint32_t>((ntp_now() >> 14) & 0xFFFFFF);
        const size_t at = 16 + static_cast<size_t>(stream.absAt);
        p[at] = static_cast<std::uint8_t>(abs >> 16);
        p[at + 1] = static_cast<std::uint8_t>(abs >> 8);
        p[at + 2] = static_cast<std::uint8_t>(abs);
    }

    void run() {
        std::vector<std::string> payloads;
        failure = frame->encode(payloads);
        if (failure)
            return;
        const std::string &block = stream.block;
        std::uint16_t seq = sequence;
        packets.reserve(payloads.size());
        for (size_t i = 0; i < payloads.size(); ++i) {
            const bool last = i + 1 == payloads.size();
            std::vector<std::uint8_t> p;
            p.reserve(16 + block.size() + payloads[i].size());
            p.push_back(static_cast<std::uint8_t>(0x80 | (block.empty() ? 0 : 0x10)));
            p.push_back(static_cast<std::uint8_t>((last ? 0x80 : 0) | stream.payloadType));
            put16(p, seq);
            put32(p, timestamp);
            put32(p, stream.ssrc);
            if (!block.empty()) {
                put16(p, static_cast<unsigned>(stream.profile));
                put16(p, static_cast<unsigned>(block.size() >> 2));
                p.insert(p.end(), block.begin(), block.end());
            }
            p.insert(p.end(), payloads[i].begin(), payloads[i].end());
            if (out)
                stamp(p);
            packets.push_back(std::move(p));
            payloadSizes.push_back(payloads[i].size());
            seq = static_cast<std::uint16_t>(seq + 1);
        }
        if (out)
            direct = out->send(packets);
    }
};

// The sender's extension block for (mid, abs-send-time), from its own map.
nb::tuple block_for(nb::handle map, nb::handle mid, long abs) {
    nb::object ext = glue::call(glue::get(glue::import("aiortc.rtp"), "HeaderExtensions"));
    set(ext, "mid", mid);
    set(ext, "abs_send_time", nb::int_(abs));
    return glue::tuple(glue::call_method(map, "set", {ext}));
}

std::string bytes_of(nb::handle b) {
    if (!PyBytes_Check(b.ptr()))
        throw nb::type_error("header extension map: not bytes");
    return {PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// The block, and where abs-send-time is in it (-1: not negotiated): the
// map's output for two values differs in exactly those three bytes.
void configure_stream(Stream &tmpl, nb::handle map, nb::handle mid) {
    nb::tuple lo = block_for(map, mid, 0), hi = block_for(map, mid, 0xFFFFFF);
    if (PyTuple_GET_SIZE(lo.ptr()) != 2 || PyTuple_GET_SIZE(hi.ptr()) != 2)
        throw nb::type_error("header extension map: not a (profile, bytes) pair");
    tmpl.profile = nb::cast<int>(nb::handle(PyTuple_GET_ITEM(lo.ptr(), 0)));
    tmpl.block = bytes_of(PyTuple_GET_ITEM(lo.ptr(), 1));
    const std::string other = bytes_of(PyTuple_GET_ITEM(hi.ptr(), 1));
    if (other.size() != tmpl.block.size() || tmpl.block.size() % 4 != 0)
        throw nb::value_error("header extension map: blocks of unequal or unaligned size");
    long first = -1, count = 0;
    for (size_t i = 0; i < other.size(); ++i)
        if (other[i] != tmpl.block[i]) {
            if (first < 0)
                first = static_cast<long>(i);
            ++count;
        }
    if (count != 0 && (count != 3 || other.substr(static_cast<size_t>(first), 3) != "\xff\xff\xff"))
        throw nb::value_error("header extension map: abs-send-time not found");
    tmpl.absAt = count ? first : -1;
}

// The packets sent, by sequence number modulo the history's size; bytes
// only for the few a NACK asks for again.
struct Store {
    std::array<std::vector<std::uint8_t>, kHistorySize> slots;
};
constexpr const char kStoreName[] = "TAVOK.variable.camCast._LiveRtpHistory._store";

void free_store(PyObject *cap) {
    delete static_cast<Store *>(PyCapsule_GetPointer(cap, kStoreName));
}

Store *store_of(nb::handle history) {
    nb::object cap = attr(history, "_store");
    auto *st = static_cast<Store *>(PyCapsule_GetPointer(cap.ptr(), kStoreName));
    if (!st)
        glue::raise_pending();
    return st;
}

nb::object new_history(nb::handle map) {
    nb::object h = glue::call(nb::handle(g_history_class));
    auto *st = new Store();
    PyObject *cap = PyCapsule_New(st, kStoreName, free_store);
    if (!cap) {
        delete st;
        glue::raise_pending();
    }
    set(h, "_store", nb::steal(cap));
    set(h, "_map", map);
    return h;
}

// _LiveRtpHistory.get: the packet stored at that slot, parsed as aiortc
// would have kept it, or `default`.
nb::object history_get(nb::handle self, nb::handle key, nb::handle dflt) {
    if (!PyLong_CheckExact(key.ptr()) || !glue::compare(key, nb::int_(0), Py_GE) ||
        !glue::compare(key, nb::int_(static_cast<long long>(kHistorySize)), Py_LT))
        return nb::borrow(dflt);
    const auto k = nb::cast<size_t>(key);
    Store *st = store_of(self);
    if (st->slots[k].empty())
        return nb::borrow(dflt);
    const auto &p = st->slots[k];
    nb::bytes raw(p.data(), p.size());
    nb::object packet = glue::get(glue::import("aiortc.rtp"), "RtpPacket");
    return glue::call_method(packet, "parse", {raw, attr(self, "_map")});
}

bool one_of(const nb::python_error &e, std::initializer_list<nb::handle> types) {
    for (nb::handle t : types)
        if (e.matches(t))
            return true;
    return false;
}

coro::Task run_rtp(nb::object sender, nb::object codec) {
    glue::call_method(attr(sender, "_RTCRtpSender__rtp_started"), "set");
    nb::object asyncio = glue::import("asyncio");
    std::random_device rd;
    std::uint16_t sequence = static_cast<std::uint16_t>(rd());
    const std::uint32_t origin = static_cast<std::uint32_t>(rd());
    std::uint64_t octets = 0, packetCount = 0, ntp = 0;
    std::uint32_t lastTimestamp = 0;
    std::unique_ptr<RtpOut> out;
    bool tried = false;
    auto settle = [&] {
        if (!packetCount)
            return;
        set(sender, "_RTCRtpSender__ntp_timestamp", nb::int_(ntp));
        set(sender, "_RTCRtpSender__rtp_timestamp", nb::int_(lastTimestamp));
        set(sender, "_RTCRtpSender__octet_count", nb::int_(octets));
        set(sender, "_RTCRtpSender__packet_count", nb::int_(packetCount));
    };
    try {
        Stream tmpl;
        tmpl.payloadType = nb::cast<unsigned>(attr(codec, "payloadType")) & 0x7F;
        tmpl.ssrc = nb::cast<std::uint32_t>(attr(sender, "_ssrc"));
        nb::object map = attr(sender, "_RTCRtpSender__rtp_header_extensions_map");
        configure_stream(tmpl, map, attr(sender, "_RTCRtpSender__mid"));
        nb::object history = new_history(map);
        set(sender, "_RTCRtpSender__rtp_history", history);
        Store *store = store_of(history);
        auto keep = [&](Job &job, size_t i) {
            const std::uint16_t n = static_cast<std::uint16_t>(job.sequence + i);
            store->slots[n % kHistorySize] = job.packets[i];
        };
        auto count = [&](Job &job, size_t i) {
            lastTimestamp = job.timestamp;
            octets += job.payloadSizes[i];
            ++packetCount;
            sequence = static_cast<std::uint16_t>(sequence + 1);
        };
        for (;;) {
            nb::object track = attr(sender, "_RTCRtpSender__track");
            if (!glue::truthy(track)) {
                nb::object nap = glue::call(attr(asyncio, "sleep"), {nb::float_(0.02)});
                co_await nap;
                continue;
            }
            nb::object next = glue::call_method(track, "recv");
            nb::object frame = co_await next;
            // Disabled: read and dropped, so that frames do not pile up.
            if (!glue::truthy(attr(sender, "_enabled")))
                continue;
            nb::object encoder = attr(sender, "_RTCRtpSender__encoder");
            if (!is_live_encoder(encoder))
                throw nb::type_error("the live sender's encoder was replaced");
            const bool force = glue::truthy(attr(sender, "_RTCRtpSender__force_keyframe"));
            set(sender, "_RTCRtpSender__force_keyframe", nb::bool_(false));
            Job job(tmpl);
            job.frame = std::make_unique<LiveVp8Frame>(encoder, frame, force);
            nb::object low =
                glue::number(job.frame->stamp, nb::int_(1LL << 32), PyNumber_Remainder);
            job.timestamp = origin + nb::cast<std::uint32_t>(low);
            job.sequence = sequence;
            nb::object transport = attr(sender, "transport");
            if (!tried) {
                // Once: a relayed (TURN) pair, or any it cannot take, stays
                // aiortc's way for the connection's life.
                tried = true;
                std::string why;
                out = RtpOut::open(transport, why);
            }
            job.out = out && out->current(transport) ? out.get() : nullptr;
            // On the loop's own thread: each camera's connection has a loop
            // of its own, so no other stream's encode waits behind this one.
            without_gil([&] { job.run(); });
            // What went out is in the history before anything is awaited.
            for (size_t i = 0; i < job.direct; ++i)
                keep(job, i);
            if (job.failure) {
                PyErr_Format(PyExc_RuntimeError, "VP8 encoder: %s", job.failure);
                glue::raise_pending();
            }
            for (size_t i = 0; i < job.direct; ++i)
                count(job, i);
            if (job.direct) {
                ntp = ntp_now();
                settle();
                out->settle(transport);
            }
            // The rest aiortc's way, in order.
            for (size_t i = job.direct; i < job.packets.size(); ++i) {
                job.stamp(job.packets[i]);
                nb::bytes data(job.packets[i].data(), job.packets[i].size());
                keep(job, i);
                nb::object sent = glue::call_method(transport, "_send_rtp", {data});
                co_await sent;
                ntp = ntp_now();
                count(job, i);
                // Each packet's: a sender report may go out between two sends.
                settle();
            }
        }
    } catch (nb::python_error &e) {
        nb::object mediaError = glue::get(glue::import("aiortc.mediastreams"), "MediaStreamError");
        if (!one_of(e, {attr(asyncio, "CancelledError"), nb::handle(PyExc_ConnectionError),
                        mediaError})) {
            if (!coro::is_error(e))
                throw;
            // As aiortc's: a warning, and the loop ends so that stop() can.
            nb::object lines = glue::call(glue::get(glue::import("traceback"), "format_exception"),
                                          {e.type(), e.value(), e.traceback()});
            glue::call(attr(sender, "_RTCRtpSender__log_warning"),
                       {glue::call_method(s(""), "join", {lines})});
        }
    } catch (const std::exception &e) {  // a conversion of ours that failed
        glue::call(attr(sender, "_RTCRtpSender__log_warning"), {nb::str(e.what())});
    }
    nb::object track = attr(sender, "_RTCRtpSender__track");
    if (glue::truthy(track)) {
        glue::call_method(track, "stop");
        set(sender, "_RTCRtpSender__track", nb::none());
    }
    set(sender, "_RTCRtpSender__encoder", nb::none());
    glue::call_method(attr(sender, "_RTCRtpSender__rtp_exited"), "set");
    co_return nb::none();
}

}  // namespace

const std::vector<LoopNeed> kLoopNeeds = {
    {"aiortc.rtcrtpsender", "RTCRtpSender.send", "_run_rtp"},
    {"aiortc.rtcrtpsender", "RTCRtpSender.stop", "_RTCRtpSender__rtp_exited"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__rtp_started"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__rtp_exited"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__track"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__encoder"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__mid"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__rtp_history"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__ntp_timestamp"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__rtp_timestamp"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__octet_count"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__packet_count"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_RTCRtpSender__log_warning"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_send_rtp"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtp", "_ssrc"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._next_encoded_frame", "_enabled"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._next_encoded_frame", "_RTCRtpSender__force_keyframe"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._send_keyframe", "_RTCRtpSender__force_keyframe"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtcp", "_RTCRtpSender__octet_count"},
    {"aiortc.rtcrtpsender", "RTCRtpSender._run_rtcp", "_RTCRtpSender__packet_count"},
    {"aiortc.rtp", "RtpPacket.parse", nullptr},
    {"aiortc.rtp", "HeaderExtensions", nullptr},
};

void set_live_rtp_loop(nb::handle sender) {
    // An instance attribute: send() starts it in place of the class's loop,
    // and no other sender changes.
    nb::object method =
        glue::call(glue::get(glue::import("types"), "MethodType"), {nb::handle(g_run), sender});
    set(sender, "_run_rtp", method);
}

void register_live_rtp_loop(nb::module_ &m) {
    nb::object size = glue::get(glue::import("aiortc.rtp"), "RTP_HISTORY_SIZE");
    if (!PyLong_CheckExact(size.ptr()) || nb::cast<long long>(size) != kHistorySize)
        throw nb::value_error("aiortc.rtp.RTP_HISTORY_SIZE is not 128");
    glue::Scope scope = glue::class_scope(m, "_LiveRtpHistory");
    glue::def(scope, "get", "def get(self, key: int, default: object = None) -> object",
              "The RTP packet sent in that history slot, as aiortc's RtpPacket, or default.",
              &history_get, glue::arg("self"), glue::arg("key"), glue::arg("default") = nb::none());
    nb::object cls = glue::make_class(
        scope,
        "The last 128 packets a live connection's sender sent, by sequence number modulo 128, "
        "for aiortc's retransmission.");
    g_history_class = Py_NewRef(cls.ptr());  // kept for the process's life
    nb::object module = global("__name__");
    nb::object run = glue::function(
        module, "_liveRunRtp", "async def _liveRunRtp(sender: object, codec: object) -> None",
        "A live connection's RTP send loop, set as its sender's _run_rtp.",
        [](nb::handle sender, nb::handle codec) {
            return run_rtp(nb::borrow(sender), nb::borrow(codec)).object("_liveRunRtp");
        },
        glue::arg("sender"), glue::arg("codec"));
    g_run = Py_NewRef(run.ptr());
    m.attr("_liveRunRtp") = run;
}

}  // namespace tavok::camcast
