// FrameVideoTrack: the video source of one peer connection, reading the
// streamer's latest frame at the pace of aiortc's VideoStreamTrack.
#include "common.hpp"

#include <climits>

namespace tavok::camcast {

PyObject *g_track_class = nullptr;

namespace {

constexpr long kProgressEvery = 90;

void track_init(nb::handle self, nb::handle getFrame) {
    // super().__init__(): the base's constructor gives the track its id.
    nb::object sup =
        glue::call(glue::get(glue::import("builtins"), "super"), {nb::handle(g_track_class), self});
    glue::call_method(sup, "__init__");
    set(self, "_getFrame", getFrame);
    set(self, "_frameCount", nb::int_(0));
    // Whether the last frame was refused by the video library.
    set(self, "_refusing", nb::bool_(false));
}

nb::object black_picture() {
    nb::object np = global("np");
    return glue::call(attr(np, "zeros"), {nb::make_tuple(480, 640, 3), attr(np, "uint8")});
}

// VideoFrame.from_ndarray(frame, format="bgr24"), with its keyword made once.
nb::object to_video_frame(nb::handle frame) {
    static PyObject *const kwnames = glue::kwnames({"format"}).release().ptr();  // kept for good
    return glue::call(attr(global("VideoFrame"), "from_ndarray"), {frame, interned("bgr24")},
                      nb::handle(kwnames));
}

using glue::truthy;

coro::Task recv(nb::object self) {
    nb::object stamp = co_await glue::call_method(self, "next_timestamp");
    nb::tuple pair = glue::tuple(stamp);
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                     PyTuple_GET_SIZE(pair.ptr()));
        glue::raise_pending();
    }
    nb::handle pts = PyTuple_GET_ITEM(pair.ptr(), 0);
    nb::handle time_base = PyTuple_GET_ITEM(pair.ptr(), 1);

    nb::object frame = glue::call_method(self, "_getFrame");
    if (frame.is_none())
        frame = black_picture();
    // A frame that the video library refuses (wrong shape, type or size)
    // must not end the connection's video: the sender would stop for good.
    // A black picture goes out in its place, and the refusal is logged once
    // for each run of refused frames. The error is kept in the handler and
    // looked at after it.
    nb::object refused;
    nb::object video;
    try {
        video = to_video_frame(frame);
    } catch (nb::python_error &e) {
        if (!coro::is_error(e))
            throw;
        refused = glue::caught(e);
    }
    if (refused.is_valid()) {
        if (!truthy(attr(self, "_refusing"))) {
            set(self, "_refusing", nb::bool_(true));
            log_line(cat({s(text::FRAME_REFUSED), glue::str(refused)}));
        }
        video = to_video_frame(black_picture());
    } else if (truthy(attr(self, "_refusing"))) {
        set(self, "_refusing", nb::bool_(false));
    }
    set(video, "pts", pts);
    set(video, "time_base", time_base);

    nb::object before = attr(self, "_frameCount");
    nb::object count;
    bool progress;
    long n = 0;
    int overflow = 0;
    // An exact int: no host code runs, but the rule holds everywhere.
    if (PyLong_CheckExact(before.ptr()) &&
        (n = glue::exit_safe_call(
             [&] { return PyLong_AsLongAndOverflow(before.ptr(), &overflow); }),
         !overflow) &&
        n < LONG_MAX) {
        count = nb::steal(PyLong_FromLong(n + 1));
        progress = (n + 1) % kProgressEvery == 0;
    } else {
        // Whatever else the field holds: the interpreter's own + and %.
        count = glue::number(before, nb::int_(1), PyNumber_Add);
        nb::object rest = glue::number(count, nb::int_(kProgressEvery), PyNumber_Remainder);
        progress = glue::compare(rest, nb::int_(0), Py_EQ);
    }
    if (!count.is_valid())
        glue::raise_pending();
    set(self, "_frameCount", count);
    if (progress)
        log_line(cat({s(text::PROGRESS), count, s(text::PROGRESS_END)}));
    co_return video;
}

}  // namespace

void register_track(nb::module_ &m) {
    nb::object base = global("VideoStreamTrack");
    glue::Scope scope = glue::class_scope(m, "FrameVideoTrack");
    glue::def(scope, "__init__", "def __init__(self, getFrame: Callable[[], np.ndarray]) -> None",
              "A track that reads its frames with getFrame().", &track_init, glue::arg("self"),
              glue::arg("getFrame"));
    glue::def(
        scope, "recv", "def recv(self) -> VideoFrame",
        "The next frame at the base class's pace: the latest stored frame, or black 640 x 480 "
        "while there is none (a coroutine).",
        [](nb::handle self) { return recv(nb::borrow(self)).object("FrameVideoTrack.recv"); },
        glue::arg("self"));
    // Made by the base's own metaclass, so aiortc treats it as one of its tracks.
    nb::object cls = glue::make_class(
        scope,
        "Video track of one peer connection: the latest stored BGR frame, or a black "
        "640 x 480 picture while there is none, at the pace of VideoStreamTrack.",
        base, nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()))));
    g_track_class = Py_NewRef(cls.ptr());  // kept for the process's life
}

}  // namespace tavok::camcast
