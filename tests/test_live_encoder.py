"""The live connections' own VP8 encoder against a real aiortc console: key
frames (read from the wire) only at the start and on a PLI, the rate
following the console's bitrate reports (REMB) in place, and what the
console decodes."""

import asyncio
import threading
import time

import numpy as np
import pytest
from aiortc.mediastreams import MediaStreamTrack

from console_peer import eventually
from wire_console import WireConsole, rtp_of, vp8
from TAVOK.variable import camCast

ANSWER = "tavok/cam1/webrtc/answer"

pytestmark = pytest.mark.usefixtures("clean_log")


@pytest.fixture
def console():
    c = WireConsole(None)
    yield c
    c.close()


class Camera:
    """Pushes moving pictures with fine detail (so the encoder spends the
    whole rate it is given) at about 30 a second, from a thread."""

    def __init__(self, cam, size=(240, 320)):
        self.cam, self.size, self.stop = cam, size, threading.Event()
        rng = np.random.default_rng(7)
        self.texture = rng.integers(0, 256, (size[0], size[1] * 2, 3), dtype=np.uint8)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        n = 0
        while not self.stop.is_set():
            shift = (n * 5) % self.size[1]
            self.cam.pushFrame(self.texture[:, shift : shift + self.size[1]].copy())
            n += 1
            time.sleep(1 / 30)

    def close(self):
        self.stop.set()
        self.thread.join(10)


def connect(cam, host, console):
    offer, _ = console.offer()
    cam.handleOfferPacket(offer)
    answer = eventually(lambda: host.on_topic(ANSWER), what="answer")[0]
    console.accept(answer)
    console.quiet()
    eventually(lambda: cam.isStreaming() and console.state() == "connected", what="connected")


def key_frames(console):
    return sum(1 for p in rtp_of(console.packets) if vp8(p)[1])


def kbps_over(console, seconds):
    """The VP8 payload rate at the console over the last `seconds`."""
    since = time.monotonic() - seconds
    got = [
        len(vp8(p)[2])
        for p, at in zip(list(console.packets), list(console.arrivals))
        if at >= since and 96 <= p[1] & 0x7F <= 127
    ]
    return 8 * sum(got) / seconds / 1000


def bytes_per_frame_over(console, seconds):
    """The VP8 bytes per frame (frames told apart by RTP timestamp) at the
    console over the last `seconds`: unlike the rate per second it holds
    when a slow machine delivers fewer frames than the camera pushes."""
    since = time.monotonic() - seconds
    sizes = {}
    for p, at in zip(list(console.packets), list(console.arrivals)):
        if at >= since and 96 <= p[1] & 0x7F <= 127:
            stamp = bytes(p[4:8])
            sizes[stamp] = sizes.get(stamp, 0) + len(vp8(p)[2])
    return sum(sizes.values()) / max(1, len(sizes))


def test_key_frames_at_start_and_on_pli_only_and_rate_in_place(live, streamer, console):
    cam, host = streamer
    camera = Camera(cam)  # from before the connection: no black picture of another size first
    try:
        connect(cam, host, console)
        eventually(lambda: console.frames >= 30, 20, "30 frames")
        sender = cam._rtcClient.getSenders()[0]
        encoder = sender._RTCRtpSender__encoder
        assert type(encoder) is camCast._LiveVp8Encoder
        ssrc = sender._ssrc
        time.sleep(1.0)
        assert key_frames(console) == 1

        rates = {}
        for bitrate in (300_000, 1_200_000, 300_000):
            console.remb(bitrate, ssrc)
            eventually(lambda b=bitrate: encoder.target_bitrate == b, 5, f"target {bitrate}")
            # The codec itself runs at it from its next frame.
            eventually(lambda b=bitrate: encoder._counts()["rate"] == b, 5, f"codec at {bitrate}")
            time.sleep(3.0)  # the encoder's buffer settles at the new rate
            rates.setdefault(bitrate, []).append(
                (kbps_over(console, 1.5), bytes_per_frame_over(console, 1.5))
            )
        # The rate follows each report in place: no new codec, no key frame.
        assert key_frames(console) == 1, rates
        counts = encoder._counts()
        assert counts["initialisations"] == 1 and counts["keyFrames"] == 1, counts
        assert counts["rateChanges"] >= 3, counts
        low = max(kbps for kbps, _ in rates[300_000])
        low_frame = max(size for _, size in rates[300_000])
        high_frame = rates[1_200_000][0][1]
        # Per frame, and only as a trend: on a slow machine fewer frames get
        # through than the camera pushes (the rate per second falls with
        # them), and libvpx, sped up to keep real time, spends less of a high
        # rate (about 4.8 kB a frame against 1.3 kB here, 2.1 kB against 1.3 kB
        # in a loaded two-core sanitizer run). The codec's own rate is checked
        # above.
        assert low < 450 and high_frame > 1.3 * low_frame, rates

        for n in (2, 3):
            console.pli(ssrc)
            eventually(lambda n=n: key_frames(console) == n, 5, f"key frame {n}")
            time.sleep(0.5)
        time.sleep(1.0)
        assert key_frames(console) == 3 and encoder._counts()["keyFrames"] == 3
        frames = console.frames
    finally:
        camera.close()
    # Everything sent was decoded at the console.
    assert frames >= 150
    assert console.last.shape == (240, 320, 3)


class StampedTrack(MediaStreamTrack):
    """The live track's frames at given 90 kHz push times, in real time: the
    moving texture, already yuv420p, as the live track hands it over."""

    kind = "video"

    def __init__(self, stamps):
        super().__init__()
        self.stamps = iter(stamps)
        self.start = None
        self.n = 0
        self.texture = np.random.default_rng(7).integers(0, 256, (240, 640, 3), dtype=np.uint8)

    async def recv(self):
        import fractions

        import av

        pts = next(self.stamps)
        loop = asyncio.get_running_loop()
        self.start = self.start if self.start is not None else loop.time()
        await asyncio.sleep(max(0.0, self.start + pts / 90000 - loop.time()))
        shift = (self.n * 5) % 320
        self.n += 1
        frame = av.VideoFrame.from_ndarray(self.texture[:, shift : shift + 320].copy(), format="bgr24")
        frame = frame.reformat(format="yuv420p")
        frame.pts, frame.time_base = pts, fractions.Fraction(1, 90000)
        return frame


def test_console_estimate_holds_from_an_uneven_start(live, streamer):
    """The console's first bitrate report is made from what it received in
    its first seconds, and its estimate starts from there: frames whose
    first gaps are short then long (the track's first picture, the first
    push a few ms later, the rate cap holding the next) must not make the
    encoder spend a fraction of its target meanwhile."""
    cam, host = streamer
    console = WireConsole(None)
    reports = []
    try:
        offer, _ = console.offer()

        async def watch():
            estimator = console._receiver()._RTCRtpReceiver__remote_bitrate_estimator
            add = estimator.add

            def add_and_keep(**kw):
                report = add(**kw)
                if report is not None:
                    reports.append(report[0])
                return report

            estimator.add = add_and_keep

        console.run(watch())
        cam.handleOfferPacket(offer)
        answer = eventually(lambda: host.on_topic(ANSWER), what="answer")[0]
        sender = cam._rtcClient.getSenders()[0]
        stamps = _camera_times([0, 419, 6441], 0, total=300)

        # Before it sends: these are the first frames its encoder sees.
        async def replace():
            sender.replaceTrack(StampedTrack(stamps))

        asyncio.run_coroutine_threadsafe(replace(), cam._loop).result(10)
        console.accept(answer)
        eventually(lambda: reports, 10, "the first bitrate report")
        encoder = sender._RTCRtpSender__encoder
    finally:
        console.close()
    assert type(encoder) is camCast._LiveVp8Encoder
    # About 500 kbit/s (the encoder's starting target); it was about 150.
    assert reports[0] > 300_000, reports


def test_switch_off_keeps_aiortcs_encoder(live, monkeypatch, streamer, console):
    monkeypatch.setattr(camCast, "LIVE_OWN_ENCODER", False)
    cam, host = streamer
    connect(cam, host, console)
    camera = Camera(cam)
    try:
        eventually(lambda: console.frames >= 10, 20, "10 frames")
        encoder = cam._rtcClient.getSenders()[0]._RTCRtpSender__encoder
    finally:
        camera.close()
    from aiortc.codecs.vpx import Vp8Encoder

    assert type(encoder) is Vp8Encoder


def test_the_encoder_alone():
    import fractions

    import av

    enc = camCast._LiveVp8Encoder()
    assert enc.target_bitrate == 500_000
    for value, want in [(10**9, 1_500_000), (1, 250_000), (800_000, 800_000)]:
        enc.target_bitrate = value
        assert enc.target_bitrate == want
    with pytest.raises(TypeError, match="bitrate"):
        enc.target_bitrate = "fast"
    picture = np.full((120, 160, 3), 90, np.uint8)
    frame = av.VideoFrame.from_ndarray(picture, format="bgr24")  # not yuv420p: reformatted
    frame.pts, frame.time_base = 4500, fractions.Fraction(1, 45000)
    payloads, stamp = enc.encode(frame, True)
    assert stamp == 9000  # on the 90 kHz clock, as aiortc converts it
    assert payloads and all(len(p) <= 1300 for p in payloads)
    # aiortc's descriptor: S on the first only, the same 15-bit picture id in each.
    assert payloads[0][0] == 0x90 and all(p[0] == 0x80 for p in payloads[1:])
    assert len({p[2:4] for p in payloads}) == 1 and payloads[0][2] & 0x80
    again, _ = enc.encode(frame)
    pid = lambda p: ((p[2] & 0x7F) << 8) | p[3]  # noqa: E731
    assert pid(again[0]) == (pid(payloads[0]) + 1) % (1 << 15)
    from aiortc.codecs.vpx import Vp8Decoder
    from aiortc.jitterbuffer import JitterFrame
    from aiortc.codecs.vpx import vp8_depayload

    data = b"".join(vp8_depayload(p) for p in payloads)
    decoded = Vp8Decoder().decode(JitterFrame(data=data, timestamp=0))
    assert decoded[0].width == 160 and decoded[0].height == 120


def _camera_times(start, seed, jitter=30, total=180):
    """90 kHz stamps: `start`, then a 30 Hz camera's pushes after it."""
    rng = np.random.default_rng(seed)
    stamps = list(start)
    while len(stamps) < total:
        stamps.append(stamps[-1] + 3000 + int(rng.integers(-jitter, jitter + 1)))
    return stamps


@pytest.mark.parametrize(
    "stamps",
    [
        pytest.param(_camera_times([0], 0), id="steady"),
        pytest.param(_camera_times([0], 1, jitter=300), id="jittery"),
        # The track's first frame, the first push a few ms after it, then the
        # pacer's credit holding the next: a short gap after a long one.
        *(pytest.param(_camera_times([0, 419, 6441], seed), id=f"uneven-start-{seed}") for seed in range(3)),
        pytest.param(_camera_times([0, 90000, 180000], 0), id="keep-alive-then-camera"),
    ],
)
def test_encoder_spends_its_target_whatever_the_frame_times(stamps):
    """The live track stamps frames with their push times; the rate the
    encoder produces must follow its target, not the gaps between them."""
    import fractions

    import av

    rng = np.random.default_rng(7)
    texture = rng.integers(0, 256, (240, 640, 3), dtype=np.uint8)
    enc = camCast._LiveVp8Encoder()
    per_second = {}
    for n, pts in enumerate(stamps):
        shift = (n * 5) % 320
        frame = av.VideoFrame.from_ndarray(texture[:, shift : shift + 320].copy(), format="bgr24")
        frame.pts, frame.time_base = pts, fractions.Fraction(1, 90000)
        payloads, _ = enc.encode(frame)
        per_second[pts // 90000] = per_second.get(pts // 90000, 0) + sum(len(p) - 4 for p in payloads)
    full = sorted(per_second)[2:-1]  # whole seconds, once the start has settled
    kbps = [8 * per_second[s] / 1000 for s in full]
    # Within CBR's overshoot (15 %) above, and well clear of the collapse
    # (about 150 kbit/s of 500) below.
    assert all(0.75 * 500 < k < 1.2 * 500 for k in kbps), kbps
