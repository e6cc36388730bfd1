// _LiveVp8Encoder: the VP8 encoder that a live connection's sender uses in
// place of aiortc's. libvpx is called with the GIL released; a bitrate report
// (REMB) changes the rate of the running encoder in place, where aiortc's
// makes a new one (and so a key frame) at every step over 10 %. Key frames
// come at the start and when asked for (PLI/FIR) only. Settings and payload
// packetisation are aiortc's own.
#include "common.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavok::camcast {

namespace {

constexpr size_t kPacketMax = 1300;  // aiortc's PACKET_MAX
constexpr int kClockRate = 90000;
constexpr const char kStateName[] = "TAVOK.variable.camCast._LiveVp8Encoder._vp8";

PyObject *g_encoder_class = nullptr;

struct Vp8State {
    Vp8State() {
        std::random_device rd;
        pictureId = static_cast<unsigned>(rd()) & 0x7FFF;  // random, as aiortc's
    }
    ~Vp8State() {
        if (open)
            vpx_codec_destroy(&ctx);
    }
    Vp8State(const Vp8State &) = delete;
    Vp8State &operator=(const Vp8State &) = delete;

    std::mutex lock;  // the codec: one encode at a time
    vpx_codec_ctx_t ctx{};
    vpx_codec_enc_cfg_t cfg{};
    bool open = false;
    int width = 0, height = 0;
    unsigned pictureId = 0;
    long long target = 0;   // bits per second asked for (under the GIL)
    long long applied = 0;  // the rate the codec runs at
    // What happened, for the tests and benchmarks (read under the GIL while
    // an encode may run without it).
    std::atomic<std::uint64_t> frames{0}, keyFrames{0}, initialisations{0}, rateChanges{0};
    std::atomic<long long> rate{0};  // `applied`, for them
};

Vp8State *state_of(nb::handle self) {
    nb::object cap = attr(self, "_vp8");
    auto *st = static_cast<Vp8State *>(PyCapsule_GetPointer(cap.ptr(), kStateName));
    if (!st)
        glue::raise_pending();
    return st;
}

void free_state(PyObject *cap) {
    delete static_cast<Vp8State *>(PyCapsule_GetPointer(cap, kStateName));
}

// aiortc's bitrate constants, read at use as aiortc's encoder does.
long long vpx_constant(glue::Name name) {
    return nb::cast<long long>(attr(glue::import("aiortc.codecs.vpx"), name));
}

// aiortc's thread count for a picture size.
unsigned threads_for(int width, int height) {
    const long long pixels = static_cast<long long>(width) * height;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    if (pixels >= 1920 * 1080 && cpus > 8)
        return 8;
    if (pixels > 1280 * 960 && cpus >= 6)
        return 3;
    if (pixels > 640 * 480 && cpus >= 3)
        return 2;
    return 1;
}

// Without the GIL. The settings of aiortc's encoder (through FFmpeg), but
// key frames only when asked for.
const char *open_codec(Vp8State &st, int width, int height) {
    if (st.open) {
        vpx_codec_destroy(&st.ctx);
        st.open = false;
    }
    vpx_codec_iface_t *iface = vpx_codec_vp8_cx();
    if (vpx_codec_enc_config_default(iface, &st.cfg, 0) != VPX_CODEC_OK)
        return "no default configuration";
    vpx_codec_enc_cfg_t &c = st.cfg;
    c.g_w = static_cast<unsigned>(width);
    c.g_h = static_cast<unsigned>(height);
    c.g_timebase = {1, kClockRate};
    c.g_threads = threads_for(width, height);
    c.g_lag_in_frames = 0;
    c.g_pass = VPX_RC_ONE_PASS;
    c.rc_end_usage = VPX_CBR;
    c.rc_target_bitrate = static_cast<unsigned>(st.target / 1000);
    c.rc_min_quantizer = 2;
    c.rc_max_quantizer = 56;
    c.rc_undershoot_pct = 100;
    c.rc_overshoot_pct = 15;
    c.rc_buf_sz = 1000;
    c.rc_buf_initial_sz = 500;
    c.rc_buf_optimal_sz = 833;
    c.rc_dropframe_thresh = 0;
    c.kf_mode = VPX_KF_DISABLED;  // the first frame, and those asked for
    if (vpx_codec_enc_init(&st.ctx, iface, &c, 0) != VPX_CODEC_OK)
        return vpx_codec_error(&st.ctx);
    st.open = true;
    vpx_codec_control(&st.ctx, VP8E_SET_CPUUSED, -6);
    vpx_codec_control(&st.ctx, VP8E_SET_NOISE_SENSITIVITY, 4);
    vpx_codec_control(&st.ctx, VP8E_SET_STATIC_THRESHOLD, 1);
    vpx_codec_control(&st.ctx, VP8E_SET_TOKEN_PARTITIONS, VP8_ONE_TOKENPARTITION);
    st.width = width;
    st.height = height;
    st.applied = st.target;
    st.rate = st.applied;
    ++st.initialisations;
    return nullptr;
}

// aiortc's VP8 payloads: a descriptor with the 15-bit picture id (S on the
// first), then up to PACKET_MAX bytes in all.
void packetize(const std::string &data, unsigned pictureId, std::vector<std::string> &out) {
    const char descr[4] = {static_cast<char>(0x90), static_cast<char>(0x80),
                           static_cast<char>(0x80 | (pictureId >> 8)),
                           static_cast<char>(pictureId & 0xFF)};
    const size_t chunk = kPacketMax - sizeof descr;
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
        std::string p(descr, sizeof descr);
        if (pos > 0)
            p[0] = static_cast<char>(0x80);
        p.append(data, pos, std::min(chunk, data.size() - pos));
        out.push_back(std::move(p));
    }
}

nb::list as_list(const std::vector<std::string> &payloads) {
    nb::list out;
    for (const std::string &p : payloads)
        out.append(nb::bytes(p.data(), p.size()));
    return out;
}

nb::object timestamp_of(nb::handle frame) {
    nb::object media = glue::import("aiortc.mediastreams");
    return glue::call(
        attr(media, "convert_timebase"),
        {attr(frame, "pts"), attr(frame, "time_base"), attr(media, "VIDEO_TIME_BASE")});
}

// A plane's buffer, held for one encode.
struct Plane {
    Py_buffer v{};
    bool held = false;
    Plane() = default;
    Plane(const Plane &) = delete;
    Plane &operator=(const Plane &) = delete;
    ~Plane() {
        if (held)
            PyBuffer_Release(&v);
    }
};

void encoder_init(nb::handle self) {
    auto *st = new Vp8State();
    PyObject *cap = PyCapsule_New(st, kStateName, free_state);
    if (!cap) {
        delete st;
        glue::raise_pending();
    }
    set(self, "_vp8", nb::steal(cap));
    state_of(self)->target = vpx_constant("DEFAULT_BITRATE");
}

nb::tuple encode(nb::handle self, nb::handle frame, nb::handle forceKeyframe) {
    LiveVp8Frame job(self, frame, glue::truthy(forceKeyframe));
    std::vector<std::string> payloads;
    const char *failure = nullptr;
    without_gil([&] { failure = job.encode(payloads); });
    if (failure) {
        PyErr_Format(PyExc_RuntimeError, "VP8 encoder: %s", failure);
        glue::raise_pending();
    }
    return nb::make_tuple(as_list(payloads), job.stamp);
}

nb::tuple pack(nb::handle self, nb::handle packet) {
    nb::object raw = glue::call(glue::get(glue::import("builtins"), "bytes"), {packet});
    std::string data(PyBytes_AS_STRING(raw.ptr()),
                     static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    nb::object stamp = timestamp_of(packet);
    Vp8State *st = state_of(self);
    nb::object keep = attr(self, "_vp8");  // the state outlives the packing
    std::vector<std::string> payloads;
    without_gil([&] {
        std::lock_guard<std::mutex> guard(st->lock);  // the picture id is the codec's too
        packetize(data, st->pictureId, payloads);
        st->pictureId = (st->pictureId + 1) & 0x7FFF;
    });
    return nb::make_tuple(as_list(payloads), stamp);
}

nb::object get_target(nb::handle self) { return nb::int_(state_of(self)->target); }

void set_target(nb::handle self, nb::handle bitrate) {
    glue::check_int(bitrate, "bitrate");
    const long long lo = vpx_constant("MIN_BITRATE"), hi = vpx_constant("MAX_BITRATE");
    long long value = hi;
    if (glue::compare(bitrate, nb::int_(lo), Py_LE))
        value = lo;
    else if (glue::compare(bitrate, nb::int_(hi), Py_LT))
        value = nb::cast<long long>(bitrate);
    state_of(self)->target = value;
}

nb::dict counts(nb::handle self) {
    Vp8State *st = state_of(self);
    nb::dict d;
    d["frames"] = nb::int_(st->frames.load());
    d["keyFrames"] = nb::int_(st->keyFrames.load());
    d["initialisations"] = nb::int_(st->initialisations.load());
    d["rateChanges"] = nb::int_(st->rateChanges.load());
    d["rate"] = nb::int_(st->rate.load());
    return d;
}

}  // namespace

struct LiveVp8Frame::Impl {
    Plane planes[3];
    int strides[3] = {};
    int width = 0, height = 0;
    long long pts = 0, target = 0;
    bool force = false;
    Vp8State *st = nullptr;
    nb::object keep;  // the state outlives the encode
};

LiveVp8Frame::LiveVp8Frame(nb::handle encoder, nb::handle frameIn, bool force)
    : impl_(std::make_unique<Impl>()) {
    Impl &j = *impl_;
    nb::object frame = nb::borrow(frameIn);
    if (!glue::equals(attr(attr(frame, "format"), "name"), "yuv420p")) {
        static PyObject *const kw = glue::kwnames({"format"}).release().ptr();  // kept for good
        frame = glue::call(attr(frame, "reformat"), {s("yuv420p")}, nb::handle(kw));
    }
    j.width = nb::cast<int>(attr(frame, "width"));
    j.height = nb::cast<int>(attr(frame, "height"));
    j.force = force;
    stamp = timestamp_of(frame);
    // libvpx's clock: the stamp on 64 bits (aiortc's may be any int).
    nb::object wrapped = glue::number(stamp, nb::int_(1LL << 62), PyNumber_Remainder);
    j.pts = nb::cast<long long>(wrapped);
    nb::object list = attr(frame, "planes");
    for (int i = 0; i < 3; ++i) {
        nb::object plane = glue::item(list, nb::int_(i));
        if (PyObject_GetBuffer(plane.ptr(), &j.planes[i].v, PyBUF_SIMPLE) < 0)
            glue::raise_pending();
        j.planes[i].held = true;
        j.strides[i] = nb::cast<int>(attr(plane, "line_size"));
    }
    j.st = state_of(encoder);
    j.target = j.st->target;
    j.keep = attr(encoder, "_vp8");
}

LiveVp8Frame::~LiveVp8Frame() = default;

const char *LiveVp8Frame::encode(std::vector<std::string> &payloads) {
    Impl &j = *impl_;
    Vp8State *st = j.st;
    const int width = j.width, height = j.height;
    const long long target = j.target, pts = j.pts;
    const bool force = j.force;
    std::lock_guard<std::mutex> guard(st->lock);
    if (!st->open || st->width != width || st->height != height) {
        st->target = target;
        if (const char *failure = open_codec(*st, width, height))
            return failure;
    } else if (target != st->applied) {
        // In place: the running encoder goes on at the new rate.
        st->cfg.rc_target_bitrate = static_cast<unsigned>(target / 1000);
        if (vpx_codec_enc_config_set(&st->ctx, &st->cfg) != VPX_CODEC_OK)
            return vpx_codec_error(&st->ctx);
        st->applied = target;
        st->rate = target;
        ++st->rateChanges;
    }
    vpx_image_t img;
    std::memset(&img, 0, sizeof img);
    img.fmt = VPX_IMG_FMT_I420;
    img.w = img.d_w = static_cast<unsigned>(width);
    img.h = img.d_h = static_cast<unsigned>(height);
    img.x_chroma_shift = img.y_chroma_shift = 1;
    img.bit_depth = 8;
    img.bps = 12;
    for (int i = 0; i < 3; ++i) {
        img.planes[i] = static_cast<unsigned char *>(j.planes[i].v.buf);
        img.stride[i] = j.strides[i];
    }
    // A fixed duration: libvpx takes the frame rate from the gaps between
    // the frames' ends (pts + duration), so with a constant duration it sees
    // the push times' real gaps. A duration that follows those gaps makes a
    // frame end before the one before it when a short gap follows a long one,
    // and libvpx then budgets for a wrong rate for seconds.
    const long long duration = kClockRate / 30;
    const vpx_enc_frame_flags_t flags = force ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&st->ctx, &img, pts, static_cast<unsigned long>(duration), flags,
                         VPX_DL_REALTIME) != VPX_CODEC_OK)
        return vpx_codec_error(&st->ctx);
    std::string data;
    bool key = false;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&st->ctx, &iter)) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
            continue;
        data.append(static_cast<const char *>(pkt->data.frame.buf), pkt->data.frame.sz);
        key = key || (pkt->data.frame.flags & VPX_FRAME_IS_KEY);
    }
    ++st->frames;
    if (key)
        ++st->keyFrames;
    packetize(data, st->pictureId, payloads);
    st->pictureId = (st->pictureId + 1) & 0x7FFF;
    return nullptr;
}

bool is_live_encoder(nb::handle encoder) {
    return g_encoder_class &&
           PyObject_TypeCheck(encoder.ptr(), reinterpret_cast<PyTypeObject *>(g_encoder_class));
}

nb::object new_live_encoder() { return glue::call(nb::handle(g_encoder_class)); }

void register_vp8_encoder(nb::module_ &m) {
    nb::object base = glue::get(glue::import("aiortc.codecs.base"), "Encoder");
    glue::Scope scope = glue::class_scope(m, "_LiveVp8Encoder");
    auto self_arg = glue::arg("self");
    glue::def(scope, "__init__", "def __init__(self) -> None",
              "A VP8 encoder at aiortc's default bitrate; the codec is made at the first frame.",
              &encoder_init, self_arg);
    glue::def(scope, "encode",
              "def encode(self, frame: VideoFrame, force_keyframe: bool = False) -> "
              "tuple[list[bytes], int]",
              "The frame's RTP payloads (aiortc's VP8 packetisation) and its 90 kHz timestamp; a "
              "key frame when force_keyframe (encoded with the GIL released).",
              &encode, self_arg, glue::arg("frame"), glue::arg("force_keyframe") = false);
    glue::def(scope, "pack", "def pack(self, packet: object) -> tuple[list[bytes], int]",
              "An already encoded VP8 frame's RTP payloads and its 90 kHz timestamp.", &pack,
              self_arg, glue::arg("packet"));
    glue::def(scope, "_counts", "def _counts(self) -> dict",
              "Frames encoded, key frames among them, codec initialisations and in-place rate "
              "changes.",
              &counts, self_arg);
    nb::object module = global("__name__");
    nb::object fget =
        glue::function(module, "_LiveVp8Encoder.target_bitrate", "def target_bitrate(self) -> int",
                       "Target bitrate in bits per second.", &get_target, self_arg);
    nb::object fset = glue::function(
        module, "_LiveVp8Encoder.target_bitrate", "def target_bitrate(self, bitrate: int) -> None",
        "Sets the target bitrate, within aiortc's MIN_BITRATE and MAX_BITRATE; the running "
        "encoder takes it at its next frame, without a key frame.",
        &set_target, self_arg, glue::arg("bitrate"));
    nb::object prop = glue::call(glue::get(glue::import("builtins"), "property"),
                                 {fget, fset, nb::none(), s("Target bitrate in bits per second.")});
    if (PyDict_SetItemString(scope.target.ptr(), "target_bitrate", prop.ptr()) < 0)
        glue::raise_pending();
    nb::object cls = glue::make_class(
        scope,
        "The VP8 encoder of a live connection's sender, over libvpx with the GIL released: "
        "aiortc's settings and packetisation, the rate changed in place on each bitrate report, "
        "key frames only at the start and when the receiver asks for one.",
        base, nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()))));
    g_encoder_class = Py_NewRef(cls.ptr());  // kept for the process's life
}

}  // namespace tavok::camcast
