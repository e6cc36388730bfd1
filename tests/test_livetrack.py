"""The live video path (camCast.LIVE_VIDEO): LiveVideoTrack on its own, then
in a streamer against a real aiortc console that decodes what it sends."""

import asyncio
import gc
import inspect
import statistics
import threading
import time

import numpy as np
import pytest
from aiortc import MediaStreamTrack, VideoStreamTrack
from aiortc.mediastreams import MediaStreamError

from console_peer import Console, drain, eventually, logged, open_fds
from TAVOK.pellutils.log import PellLog
from TAVOK.variable import camCast
from TAVOK.variable.camCast import FrameVideoTrack, LiveVideoTrack

pytestmark = [pytest.mark.portable, pytest.mark.usefixtures("clean_log")]

ANSWER = "tavok/cam1/webrtc/answer"
REFUSED = "[CamCast] 송출할 수 없는 프레임, 검은 화면으로 대체: "


def colour_of(video):
    return video.to_ndarray(format="bgr24").reshape(-1, 3).mean(axis=0)


class Store:
    """A frame store with the streamer's wake-up: set() pushes and tells the track."""

    def __init__(self, frame=None):
        self.frame = frame
        self.track = None

    def get(self):
        return self.frame

    def set(self, frame):
        self.frame = frame
        self.track._framePushed()


def live_track(frame=None, **kw):
    store = Store(frame)
    store.track = LiveVideoTrack(store.get, **kw)
    return store.track, store


def run(coro):
    return asyncio.run(coro)


# ---------------------------------------------------------------------------
# The switch and the class


def test_switch_is_off_by_default_and_documented():
    assert camCast.LIVE_VIDEO is False
    assert camCast.LIVE_MAX_FPS == 30.0 and camCast.LIVE_KEEPALIVE_SECONDS == 1.0
    assert "LIVE_VIDEO" in camCast.__doc__ and "LIVE_MAX_FPS" in camCast.__doc__


def test_live_track_is_a_real_media_stream_track():
    track, _ = live_track()
    assert isinstance(track, MediaStreamTrack) and not isinstance(track, VideoStreamTrack)
    assert type(LiveVideoTrack) is type(MediaStreamTrack)
    assert track.kind == "video" and track.id and track.readyState == "live"
    assert track._frameCount == 0
    assert LiveVideoTrack.__module__ == "TAVOK.variable.camCast"
    assert str(inspect.signature(LiveVideoTrack)) == (
        "(getFrame: 'Callable[[], np.ndarray]', maxFps: 'float' = 30.0,"
        " keepAliveSeconds: 'float' = 1.0) -> 'None'"
    )
    assert "LIVE_VIDEO" in LiveVideoTrack.__doc__
    coro = track.recv()
    assert asyncio.iscoroutine(coro) and "LiveVideoTrack.recv" in repr(coro)
    coro.close()


@pytest.mark.parametrize(
    "kw, text",
    [
        ({"maxFps": 0}, "maxFps must be a positive number of frames per second, got 0"),
        ({"maxFps": float("inf")}, "maxFps must be a positive number of frames per second, got inf"),
        ({"keepAliveSeconds": -1.0}, "keepAliveSeconds must be a positive number of seconds, got -1.0"),
    ],
)
def test_rates_must_be_positive(kw, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        LiveVideoTrack(lambda: None, **kw)
    with pytest.raises(TypeError):
        LiveVideoTrack(lambda: None, maxFps="30")


def test_ended_track_raises_media_stream_error():
    track, _ = live_track()
    track.stop()
    with pytest.raises(MediaStreamError):
        run(track.recv())


# ---------------------------------------------------------------------------
# Frames, timestamps and pacing, on the track alone


def test_black_while_empty_at_the_keep_alive_rate():
    track, _ = live_track(keepAliveSeconds=0.15)

    async def three():
        out = []
        for _ in range(3):
            out.append((await track.recv(), time.monotonic()))
        return out

    frames = run(three())
    for video, _ in frames:
        assert (video.width, video.height, video.format.name) == (640, 480, "yuv420p")
        assert video.to_ndarray(format="bgr24").max() == 0
        assert str(video.time_base) == "1/90000"
    gaps = [b[1] - a[1] for a, b in zip(frames, frames[1:])]
    assert all(g >= 0.14 for g in gaps), gaps  # repeated, not sent at a frame rate
    pts = [v.pts for v, _ in frames]
    assert pts[0] == 0 and pts[1] > 0.14 * 90000 and pts[2] > pts[1]


@pytest.mark.parametrize("colour", [(0, 0, 255), (40, 120, 200), (255, 255, 255), (10, 200, 30)])
def test_colour_and_size_of_a_pushed_frame(colour):
    track, store = live_track(np.full((120, 160, 3), colour, np.uint8))
    video = run(track.recv())
    assert (video.width, video.height, video.format.name) == (160, 120, "yuv420p")
    assert np.allclose(colour_of(video), colour, atol=3)


@pytest.mark.parametrize("view", ["columns", "flipped", "transposed", "odd"])
def test_array_views_are_sent_as_their_pixels(view):
    base = np.zeros((60, 80, 3), np.uint8)
    base[:, :40] = (200, 30, 30)
    base[:, 40:] = (30, 30, 200)
    frame = {
        "columns": base[:, ::2],
        "flipped": base[::-1],
        "transposed": base.transpose(1, 0, 2),
        "odd": np.ascontiguousarray(base[:59, :79]),
    }[view]
    track, _ = live_track(frame)
    got = run(track.recv()).to_ndarray(format="bgr24").astype(int)
    assert got.shape == frame.shape
    assert np.abs(got - frame.astype(int)).mean() < 8


def test_a_push_wakes_recv_and_its_stamp_is_the_push_time():
    track, store = live_track(np.zeros((48, 64, 3), np.uint8), keepAliveSeconds=30)
    marks = []

    def camera():
        for i, gap in enumerate((0.12, 0.05, 0.2, 0.08), start=1):
            time.sleep(gap)
            before = time.monotonic()
            store.set(np.full((48, 64, 3), i * 40, np.uint8))
            marks.append((before, time.monotonic()))

    async def five():
        out = [(await track.recv()).pts]
        t = threading.Thread(target=camera)
        t.start()
        for _ in range(4):
            video = await track.recv()
            out.append((video.pts, int(round(colour_of(video)[0] / 40))))
        t.join()
        return out

    first, *rest = run(five())
    assert first == 0
    assert [i for _, i in rest] == [1, 2, 3, 4]  # each push sent, none lost to the keep-alive
    pts = [p for p, _ in rest]
    assert pts == sorted(pts) and len(set(pts)) == 4
    # The steps between stamps are the steps between the pushes (the same clock).
    for k in range(1, 4):
        low = (marks[k][0] - marks[k - 1][1]) * 90000 - 1
        high = (marks[k][1] - marks[k - 1][0]) * 90000 + 1
        assert low <= pts[k] - pts[k - 1] <= high, (k, pts, marks)


def test_rate_cap_and_timestamps_under_a_fast_camera():
    track, store = live_track(np.zeros((16, 16, 3), np.uint8), maxFps=20)
    stop = threading.Event()

    def camera():  # far faster than the cap
        i = 0
        while not stop.is_set():
            store.set(np.full((16, 16, 3), i % 256, np.uint8))
            i += 1
            time.sleep(0.002)

    async def frames(n):
        out = []
        for _ in range(n):
            video = await track.recv()
            out.append((time.monotonic(), video.pts))
        return out

    t = threading.Thread(target=camera)
    t.start()
    try:
        got = run(frames(21))
    finally:
        stop.set()
        t.join()
    sent = [s for s, _ in got]
    pts = [p for _, p in got]
    assert all(b > a for a, b in zip(pts, pts[1:]))
    assert (len(sent) - 1) / (sent[-1] - sent[1 - 1]) <= 20 * 1.1  # the cap holds on average
    assert min(b - a for a, b in zip(sent[1:], sent[2:])) >= 0.5 / 20 - 0.005  # and no burst


@pytest.mark.parametrize("phase", [0.1, 0.6, 0.9])
def test_a_camera_at_the_caps_rate_is_sent_at_its_pushes(phase):
    # The cap must not hold such a camera's frames on a grid of its own, a
    # fixed part of an interval behind each push, whatever the phase between
    # the camera and the track's first frame.
    fps = 20.0
    track, store = live_track(np.zeros((16, 16, 3), np.uint8), maxFps=fps)
    pushed = []

    def camera(start):
        due = start
        for i in range(24):
            time.sleep(max(0.0, due - time.monotonic()))
            pushed.append(time.monotonic())
            store.set(np.full((16, 16, 3), 10 * i, np.uint8))
            due += 1 / fps

    async def frames():
        await track.recv()  # the track's first frame sets its phase
        t = threading.Thread(target=camera, args=(time.monotonic() + phase / fps,))
        t.start()
        out = []
        while not out or out[-1][1] < 23:
            video = await track.recv()
            out.append((time.monotonic(), int(round(colour_of(video)[0] / 10))))
        t.join()
        return out

    got = run(frames())
    waits = [at - pushed[i] for at, i in got if i >= 3]
    assert len(waits) >= 18  # at most the start costs a frame
    assert statistics.median(waits) < 0.25 / fps, waits


def test_refused_frames_go_out_black_logged_once_a_run():
    good = np.full((32, 32, 3), (40, 120, 200), np.uint8)
    track, store = live_track(good)
    bad = [
        np.zeros((32, 32, 4), np.uint8),
        np.zeros((32, 32, 3), np.uint16),
        [[1, 2, 3]],
        "frame",
        np.zeros((0, 32, 3), np.uint8),
        np.zeros((32, 32, 3), np.uint8)[..., :2],
        np.zeros((8, 8, 3), np.float32),
    ]

    async def go(frames):
        out = []
        for f in frames:
            store.set(f)
            out.append(await track.recv())
        return out

    first, *refused, again = run(go([good, *bad, good]))
    assert np.allclose(colour_of(first), (40, 120, 200), atol=3)
    for f in refused:  # the video goes on, black, as on the default path
        assert (f.width, f.height) == (640, 480) and f.to_ndarray(format="bgr24").max() == 0
    assert np.allclose(colour_of(again), (40, 120, 200), atol=3)
    assert logged(REFUSED) == [
        REFUSED + "expected height x width x 3 unsigned bytes, got numpy.ndarray,"
        " shape (32, 32, 4), dtype uint8"
    ]
    run(go([bad[2]]))  # a new run of refused frames is said again
    assert logged(REFUSED)[1:] == [REFUSED + "expected height x width x 3 unsigned bytes, got list"]
    assert track._frameCount == len(bad) + 3


def test_progress_line_every_90_frames():
    track, store = live_track(np.zeros((8, 8, 3), np.uint8), maxFps=10000)

    async def go(n):
        for _ in range(n):
            store.set(store.frame)
            await track.recv()

    run(go(89))
    assert logged("[CamCast] 영상") == []
    run(go(1))
    assert PellLog.lines() == ["[CamCast] 영상 프레임 송출 중 (이 연결에서 누적 90프레임)"]


def test_cancelled_at_the_waiting_point():
    track, store = live_track(np.zeros((8, 8, 3), np.uint8), keepAliveSeconds=30)

    async def go():
        await track.recv()
        task = asyncio.ensure_future(track.recv())
        while track._waiter is None:
            await asyncio.sleep(0.001)
        waiter = track._waiter
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        loop = asyncio.get_running_loop()
        timers = [h for h in loop._scheduled if not h.cancelled()]
        return waiter, timers

    waiter, timers = run(go())
    assert waiter.cancelled() and track._waiter is None and timers == []
    store.set(store.frame)  # a push after the cancel finds no waiter: nothing happens
    assert run(track.recv()).pts > 0  # and the track still works


def test_a_push_never_fails_for_a_waiter_on_a_closed_loop():
    track, store = live_track(np.zeros((8, 8, 3), np.uint8), keepAliveSeconds=30)
    loop = asyncio.new_event_loop()
    track._waiter = loop.create_future()  # as a recv left it when its loop went away
    loop.close()
    store.set(store.frame)
    assert not track._waiter.done()


def test_pushes_from_a_thread_while_the_loop_waits_are_never_lost():
    # A push between recv's check and its wait must still wake it.
    track, store = live_track(np.zeros((8, 8, 3), np.uint8), maxFps=10000, keepAliveSeconds=30)

    async def go(n):
        await track.recv()
        for i in range(n):
            threading.Thread(target=store.set, args=(np.full((8, 8, 3), i % 200, np.uint8),)).start()
            await asyncio.wait_for(track.recv(), 10)

    run(go(200))


# ---------------------------------------------------------------------------
# In a streamer, against a real console


class StampConsole(Console):
    """The console, keeping each decoded frame's timestamp beside its picture."""

    def __init__(self):
        super().__init__()
        self.received = []

    def _received(self, frame, picture):
        self.received.append((frame.pts, picture.reshape(-1, 3).mean(axis=0)))


@pytest.fixture
def console():
    c = StampConsole()
    yield c
    c.close()


def connect(cam, host, console):
    answers = len(host.on_topic(ANSWER))
    offer, _ = console.offer()
    cam.handleOfferPacket(offer)
    answer = eventually(lambda: host.on_topic(ANSWER)[answers:], what="answer")[0]
    console.accept(answer)
    eventually(lambda: cam.isStreaming() and console.state() == "connected", what="connected")


def test_switch_off_keeps_the_frame_video_track(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    assert type(cam._rtcClient.getSenders()[0].track) is FrameVideoTrack
    assert cam._liveTrack is None


def test_live_connection_black_then_pushed_colours_in_push_order(live, streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    track = cam._rtcClient.getSenders()[0].track
    assert type(track) is LiveVideoTrack and cam._liveTrack() is track
    black = console.frames_after(0)
    assert black.shape == (480, 640, 3) and black.max() < 16
    colours = [(40, 120, 200), (200, 40, 120), (120, 200, 40), (90, 90, 90), (10, 60, 230)]
    marks = []
    for c in colours:
        time.sleep(0.1)
        before = time.monotonic()
        cam.pushFrame(np.full((240, 320, 3), c, np.uint8))
        marks.append((before, time.monotonic()))
    eventually(
        lambda: console.received and np.allclose(console.received[-1][1], colours[-1], atol=12),
        what="last colour",
    )
    with console.lock:
        received = list(console.received)
    # Each pushed colour arrives once its push woke the track (a keep-alive
    # repeat of it may follow), in push order, with its push time's stamp.
    seen = []
    for pts, mean in received:
        for i, c in enumerate(colours):
            if np.allclose(mean, c, atol=12) and (not seen or seen[-1][0] != i):
                seen.append((i, pts))
    assert [i for i, _ in seen] == list(range(len(colours)))
    stamps = [p for p, _ in received]
    assert all(b > a for a, b in zip(stamps, stamps[1:]))  # monotonic at the console
    for k in range(1, len(colours)):
        step = seen[k][1] - seen[k - 1][1]
        low = (marks[k][0] - marks[k - 1][1]) * 90000 - 2
        high = (marks[k][1] - marks[k - 1][0]) * 90000 + 2
        assert low <= step <= high, (k, step, marks)


def test_live_connection_keeps_alive_without_pushes(live, monkeypatch, streamer, console):
    monkeypatch.setattr(camCast, "LIVE_KEEPALIVE_SECONDS", 0.2)
    cam, host = streamer
    cam.pushFrame(np.full((120, 160, 3), (40, 120, 200), np.uint8))
    connect(cam, host, console)
    n = console.frames
    time.sleep(1.0)
    repeated = console.frames - n
    assert 2 <= repeated <= 7  # about five repeats a second, not thirty
    assert np.allclose(console.last.reshape(-1, 3).mean(axis=0), (40, 120, 200), atol=12)


def test_live_track_goes_with_its_connection(live, streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    track = cam._liveTrack()
    console.frames_after(0)
    cam.handleByePacket({})
    eventually(lambda: host.disconnected == 1 and cam._rtcClient is None, what="closed")
    drain(cam._loop)
    eventually(lambda t=track: t._waiter is None, what="waiter dropped")
    cam.pushFrame(np.zeros((8, 8, 3), np.uint8))  # nothing to wake: no error, nothing queued
    del track
    gc.collect()
    eventually(lambda: cam._liveTrack() is None, what="track freed")


def live_tracks():
    gc.collect()
    return sum(1 for o in gc.get_objects() if isinstance(o, LiveVideoTrack))


def snapshot():
    gc.collect()
    return {
        "live": live_tracks(),
        "threads": threading.active_count(),
        "fds": open_fds(),
        "gc_objects": len(gc.get_objects()),
    }


def test_no_leak_over_connect_bye_cycles(live, streamer):
    cam, host = streamer
    console = Console()
    stop = threading.Event()
    frame = np.full((120, 160, 3), 99, np.uint8)

    def camera():
        while not stop.is_set():
            cam.pushFrame(frame)
            stop.wait(1 / 30)

    def cycle():
        connected, disconnected = len(host.connected), host.disconnected
        connect(cam, host, console)
        eventually(lambda: len(host.connected) > connected, what="connected")
        cam.handleByePacket({})
        eventually(lambda: host.disconnected > disconnected and cam._rtcClient is None, what="closed")
        with host.lock:
            del host.published[:]

    pusher = threading.Thread(target=camera, daemon=True)
    pusher.start()
    try:
        for _ in range(40):
            cycle()
        console.run(console.pc.close())
        console.pc = None
        drain(cam._loop)
        PellLog.clear()
        start = snapshot()
        for _ in range(120):
            cycle()
        console.run(console.pc.close())
        console.pc = None
        drain(cam._loop)
        PellLog.clear()
        eventually(lambda: live_tracks() <= start["live"], what="tracks let go")
        end = snapshot()
    finally:
        stop.set()
        pusher.join(5)
        console.close()
    assert host.events == [] and len(host.connected) == host.disconnected
    assert end["live"] <= start["live"] <= 1
    if start["fds"] is not None:
        assert end["fds"] <= start["fds"] + 4
    assert end["gc_objects"] - start["gc_objects"] < 2000
    assert end["threads"] <= start["threads"] + 1
