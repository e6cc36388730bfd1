// LiveVideoTrack: the opt-in video source that sends each pushed frame as it
// comes (no clock of its own between the camera and the encoder), converted
// from BGR straight into the planes of a yuv420p frame, so that aiortc's
// encoder takes it as it is. Chosen per connection by the module's LIVE_VIDEO.
#include "common.hpp"

#include "core/i420.hpp"
#include "core/livepace.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavok::camcast {

namespace {

constexpr long kProgressEvery = 90;
constexpr int kClockRate = 90000;       // RTP's video clock
constexpr Py_ssize_t kMaxSide = 16383;  // VP8's largest picture side
constexpr int kBlackWidth = 640, kBlackHeight = 480;

PyObject *g_live_class = nullptr;
PyObject *g_wake = nullptr;       // _wake(future): resolves a waiter not yet done
PyObject *g_time_base = nullptr;  // Fraction(1, 90000)
constexpr const char kStateName[] = "TAVOK.variable.camCast.LiveVideoTrack._live";

double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// What the track keeps between frames; no Python object, so the collector
// has nothing to see here (the frame source and the waiter are
// ordinary attributes of the track).
struct LiveState {
    explicit LiveState(double maxFps, double keepAlive) : pacer(maxFps, keepAlive) {}
    livepace::Pacer pacer;     // when frames go, and their timestamps
    std::uint64_t pushes = 0;  // pushes and clears seen
    std::uint64_t sent = 0;    // `pushes` when the last frame was taken
    double pushedAt = 0;       // steady-clock time of the latest push
    bool refusing = false;     // the last frame was refused (logged once a run)
};

LiveState *state_of(nb::handle track) {
    nb::object cap = attr(track, "_live");
    auto *st = static_cast<LiveState *>(PyCapsule_GetPointer(cap.ptr(), kStateName));
    if (!st)
        glue::raise_pending();
    return st;
}

void free_state(PyObject *cap) {
    delete static_cast<LiveState *>(PyCapsule_GetPointer(cap, kStateName));
}

using glue::truthy;

double positive(nb::handle value, const char *name) {
    double d = glue::to_double(value);
    if (!(d > 0) || !std::isfinite(d)) {
        PyErr_Format(PyExc_ValueError, "%s must be a positive number of %s, got %R", name,
                     std::strcmp(name, "maxFps") == 0 ? "frames per second" : "seconds",
                     value.ptr());
        glue::raise_pending();
    }
    return d;
}

void live_init(nb::handle self, nb::handle getFrame, nb::handle maxFps, nb::handle keepAlive) {
    double fps = positive(maxFps, "maxFps");
    double keep = positive(keepAlive, "keepAliveSeconds");
    nb::object sup =
        glue::call(glue::get(glue::import("builtins"), "super"), {nb::handle(g_live_class), self});
    glue::call_method(sup, "__init__");
    set(self, "_getFrame", getFrame);
    set(self, "_frameCount", nb::int_(0));
    set(self, "_waiter", nb::none());
    auto *st = new LiveState(fps, keep);
    PyObject *cap = PyCapsule_New(st, kStateName, free_state);
    if (!cap) {
        delete st;
        glue::raise_pending();
    }
    set(self, "_live", nb::steal(cap));
}

// A new frame is in the store (or the store was cleared): wakes a recv that
// waits for one. Any thread; never blocks.
void framePushed(nb::handle self) {
    LiveState *st = state_of(self);
    // Counted before the waiter is read; recv sets its waiter before it reads
    // the count: one of the two sees the other.
    ++st->pushes;
    st->pushedAt = seconds_now();
    nb::object waiter = attr(self, "_waiter");
    if (waiter.is_none())
        return;
    nb::object loop = glue::call_method(waiter, "get_loop");
    // A closed loop runs nothing any more: there is no one to wake, and a
    // push must not fail for it.
    if (truthy(glue::call_method(loop, "is_closed")))
        return;
    glue::call_method(loop, "call_soon_threadsafe", {nb::handle(g_wake), waiter});
}

nb::object wake(nb::handle fut) {
    if (!truthy(glue::call_method(fut, "done")))
        glue::call_method(fut, "set_result", {nb::none()});
    return nb::none();
}

// A buffer export held for one conversion.
struct View {
    Py_buffer v{};
    bool held = false;
    View() = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() {
        if (held)
            PyBuffer_Release(&v);
    }
};

// An array of height x width x 3 unsigned bytes, whatever its strides; false
// (and no error pending) for anything else.
bool bgr_view(nb::handle frame, View &view) {
    if (PyObject_GetBuffer(frame.ptr(), &view.v, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    view.held = true;
    const Py_buffer &v = view.v;
    const char *fmt = v.format ? v.format : "B";
    if (fmt[0] == '@' || fmt[0] == '=' || fmt[0] == '<' || fmt[0] == '>' || fmt[0] == '!')
        ++fmt;
    return v.ndim == 3 && v.itemsize == 1 && std::strcmp(fmt, "B") == 0 && v.shape[2] == 3 &&
           v.shape[0] >= 1 && v.shape[1] >= 1 && v.shape[0] <= kMaxSide && v.shape[1] <= kMaxSide;
}

// The planes of a new yuv420p VideoFrame, written to with the GIL released.
struct Planes {
    View y, u, v;
    std::ptrdiff_t ys = 0, us = 0, vs = 0;
};

nb::object new_frame(int width, int height, Planes &p) {
    nb::object video =
        glue::call(global("VideoFrame"), {nb::int_(width), nb::int_(height), s("yuv420p")});
    nb::object planes = attr(video, "planes");
    View *views[] = {&p.y, &p.u, &p.v};
    std::ptrdiff_t *strides[] = {&p.ys, &p.us, &p.vs};
    for (int i = 0; i < 3; ++i) {
        nb::object plane = planes[i];
        if (PyObject_GetBuffer(plane.ptr(), &views[i]->v, PyBUF_WRITABLE) < 0)
            glue::raise_pending();
        views[i]->held = true;
        *strides[i] = nb::cast<std::ptrdiff_t>(attr(plane, "line_size"));
    }
    return video;
}

i420::Plane out(View &v, std::ptrdiff_t stride) {
    return {static_cast<std::uint8_t *>(v.v.buf), stride};
}

// The frame as a yuv420p VideoFrame; None for a frame that cannot be converted.
nb::object convert(nb::handle frame) {
    View src;
    if (!bgr_view(frame, src))
        return nb::none();
    const Py_buffer &b = src.v;
    const int height = static_cast<int>(b.shape[0]), width = static_cast<int>(b.shape[1]);
    Planes p;
    nb::object video = new_frame(width, height, p);
    bool ok = false;
    if (b.strides[2] == 1 && b.strides[1] == 3 && std::abs(b.strides[0]) >= 3 * b.shape[1]) {
        without_gil([&] {
            ok = i420::from_bgr(static_cast<const std::uint8_t *>(b.buf), b.strides[0], width,
                                height, out(p.y, p.ys), out(p.u, p.us), out(p.v, p.vs));
        });
    } else {
        // Any other layout (a column slice, a transposed view): packed first.
        std::vector<std::uint8_t> packed(static_cast<size_t>(width) * 3 *
                                         static_cast<size_t>(height));
        without_gil([&] {
            const auto *base = static_cast<const std::uint8_t *>(b.buf);
            std::uint8_t *dst = packed.data();
            for (int r = 0; r < height; ++r)
                for (int c = 0; c < width; ++c)
                    for (int k = 0; k < 3; ++k)
                        *dst++ = base[r * b.strides[0] + c * b.strides[1] + k * b.strides[2]];
            ok = i420::from_bgr(packed.data(), 3 * static_cast<std::ptrdiff_t>(width), width,
                                height, out(p.y, p.ys), out(p.u, p.us), out(p.v, p.vs));
        });
    }
    if (!ok)
        return nb::none();
    return video;
}

nb::object black_frame() {
    Planes p;
    nb::object video = new_frame(kBlackWidth, kBlackHeight, p);
    i420::black(kBlackWidth, kBlackHeight, out(p.y, p.ys), out(p.u, p.us), out(p.v, p.vs));
    return video;
}

// What a refused frame was, for its log line.
nb::str describe(nb::handle frame) {
    nb::str type = nb::str(Py_TYPE(frame.ptr())->tp_name);
    nb::str what = glue::has(frame, "shape") && glue::has(frame, "dtype")
                       ? cat({type, s(", shape "), glue::repr(attr(frame, "shape")), s(", dtype "),
                              attr(frame, "dtype")})
                       : type;
    return cat({s("expected height x width x 3 unsigned bytes, got "), what});
}

// The picture to send: the stored frame converted; for one that cannot be,
// the black picture, as the default track does, the refusal logged once for
// each run of refused frames. The video never stops for a bad frame.
nb::object picture(LiveState &st, nb::handle frame) {
    if (frame.is_none())
        return black_frame();
    nb::object video = convert(frame);
    if (!video.is_none()) {
        st.refusing = false;
        return video;
    }
    if (!st.refusing) {
        st.refusing = true;
        log_line(cat({s(text::FRAME_REFUSED), describe(frame)}));
    }
    return black_frame();
}

[[noreturn]] void media_error() {
    nb::object cls = global("MediaStreamError");
    PyErr_SetNone(cls.ptr());
    glue::raise_pending();
}

coro::Task live_recv(nb::object self) {
    nb::str state = nb::borrow<nb::str>(attr(self, "readyState"));
    if (!state.equal(s("live")))
        media_error();
    nb::object loop = attr(global("asyncio"), "get_running_loop")();
    double now = seconds_now();
    LiveState *st = state_of(self);
    if (st->pacer.started()) {
        for (;;) {
            const std::uint64_t seen = st->pushes;
            const bool fresh = seen != st->sent;
            const livepace::Pacer::Wait wait = st->pacer.next(now, fresh);
            if (now >= wait.until)
                break;
            // Waits for the rate cap's credit, or for a push until the
            // keep-alive repeat is due.
            nb::object fut = glue::call_method(loop, "create_future");
            if (wait.orPush) {
                set(self, "_waiter", fut);
                if (state_of(self)->pushes != seen) {  // a push came meanwhile
                    set(self, "_waiter", nb::none());
                    now = seconds_now();
                    st = state_of(self);
                    continue;
                }
            }
            nb::object timer = glue::call_method(
                loop, "call_later", {nb::float_(wait.until - now), nb::handle(g_wake), fut});
            std::exception_ptr failure;
            try {
                co_await fut;
            } catch (nb::python_error &) {  // cancelled here: tidy up first, then pass it on
                failure = std::current_exception();
            }
            glue::call_method(timer, "cancel");
            if (wait.orPush)
                set(self, "_waiter", nb::none());
            if (failure)
                std::rethrow_exception(failure);
            now = seconds_now();
            st = state_of(self);
        }
    }
    // The push this frame answers, read before the frame, so that the frame
    // is at least as new as its stamp.
    const bool fresh = st->pushes != st->sent;
    st->sent = st->pushes;
    const long long pts = st->pacer.take(now, fresh ? st->pushedAt : now, fresh);

    nb::object frame = glue::call(attr(self, "_getFrame"));
    st = state_of(self);
    nb::object video = picture(*st, frame);
    set(video, "pts", nb::int_(pts));
    set(video, "time_base", nb::handle(g_time_base));

    nb::object count = glue::number(attr(self, "_frameCount"), nb::int_(1), PyNumber_Add);
    set(self, "_frameCount", count);
    nb::object rest = glue::number(count, nb::int_(kProgressEvery), PyNumber_Remainder);
    if (glue::compare(rest, nb::int_(0), Py_EQ))
        log_line(cat({s(text::PROGRESS), count, s(text::PROGRESS_END)}));
    co_return video;
}

}  // namespace

nb::object make_video_track(nb::handle cam) {
    nb::object getFrame = attr(cam, "_getLatestFrame");
    if (!truthy(global("LIVE_VIDEO")))
        return glue::call(global("FrameVideoTrack"), {getFrame});
    nb::object track = glue::call(global("LiveVideoTrack"), {getFrame, global("LIVE_MAX_FPS"),
                                                             global("LIVE_KEEPALIVE_SECONDS")});
    PyObject *ref = PyWeakref_NewRef(track.ptr(), nullptr);
    if (!ref)
        glue::raise_pending();
    set(cam, "_liveTrack", nb::steal(ref));
    return track;
}

bool is_live_track(nb::handle track) {
    return PyObject_TypeCheck(track.ptr(), reinterpret_cast<PyTypeObject *>(g_live_class));
}

void live_frame_stored(nb::handle cam) {
    // Once per pushed frame: one lookup, and None (the default track) ends it.
    static PyObject *const name = interned("_liveTrack");
    PyObject *raw = glue::exit_safe_call([&] { return PyObject_GetAttr(cam.ptr(), name); });
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            glue::raise_pending();
        PyErr_Clear();  // an object made without __init__ has no live track
        return;
    }
    nb::object hold = nb::steal(raw);
    if (!PyWeakref_CheckRef(hold.ptr()))
        return;
    PyObject *track = PyWeakref_GetObject(hold.ptr());
    if (track == Py_None ||
        !PyObject_TypeCheck(track, reinterpret_cast<PyTypeObject *>(g_live_class)))
        return;
    framePushed(nb::borrow(track));
}

void register_live_track(nb::module_ &m) {
    nb::object streams = glue::import("aiortc.mediastreams");
    m.attr("MediaStreamTrack") = glue::get(streams, "MediaStreamTrack");
    m.attr("MediaStreamError") = glue::get(streams, "MediaStreamError");
    // The switch and its settings, read when a connection's track is made.
    m.attr("LIVE_VIDEO") = false;
    m.attr("LIVE_MAX_FPS") = 30.0;
    m.attr("LIVE_KEEPALIVE_SECONDS") = 1.0;

    // Kept for the process's life, like the class that uses them.
    g_time_base = Py_NewRef(glue::call(glue::get(glue::import("fractions"), "Fraction"),
                                       {nb::int_(1), nb::int_(kClockRate)})
                                .ptr());
    g_wake = Py_NewRef(glue::function(m, "LiveVideoTrack._wake", "def _wake(future) -> None",
                                      "Resolves a waiting recv's future, unless it is done.", &wake,
                                      glue::arg("future"))
                           .ptr());

    nb::object base = global("MediaStreamTrack");
    glue::Scope scope = glue::class_scope(m, "LiveVideoTrack");
    glue::def(scope, "__init__",
              "def __init__(self, getFrame: Callable[[], np.ndarray], maxFps: float = 30.0, "
              "keepAliveSeconds: float = 1.0) -> None",
              "A track that reads its frames with getFrame(), woken by _framePushed().", &live_init,
              glue::arg("self"), glue::arg("getFrame"), glue::arg("maxFps") = 30.0,
              glue::arg("keepAliveSeconds") = 1.0);
    glue::def(
        scope, "recv", "def recv(self) -> VideoFrame",
        "The next frame: the pushed one as soon as it comes (at most maxFps a second), else the "
        "last picture again after keepAliveSeconds (a coroutine).",
        [](nb::handle self) { return live_recv(nb::borrow(self)).object("LiveVideoTrack.recv"); },
        glue::arg("self"));
    glue::def(scope, "_framePushed", "def _framePushed(self) -> None",
              "Says that the store changed: wakes a waiting recv (any thread, never blocks).",
              &framePushed, glue::arg("self"));
    if (PyDict_SetItemString(scope.target.ptr(), "kind", nb::str("video").ptr()) < 0)
        glue::raise_pending();
    // Made by the base's own metaclass, so aiortc treats it as one of its tracks.
    nb::object cls = glue::make_class(
        scope,
        "Video track of one peer connection on the live path (CamCast with LIVE_VIDEO = True): "
        "each frame pushed into the store is sent as soon as it comes, at most maxFps a second, "
        "stamped with its push time on the 90 kHz clock; without a push the last picture is "
        "repeated every keepAliveSeconds (black 640 x 480 while the store is empty). Frames "
        "are converted from BGR to yuv420p here, so the encoder takes them as they are; one "
        "that cannot be converted goes out as the black picture, logged once for each run of "
        "refused frames.",
        base, nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()))));
    g_live_class = Py_NewRef(cls.ptr());  // kept for the process's life
}

}  // namespace tavok::camcast
