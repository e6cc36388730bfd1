"""camCast against plain-Python versions of the same steps, in one run.

    .venv/bin/python bench/bench_camcast.py [--seconds 10]

1. one FrameVideoTrack.recv step without pacing, against a Python track doing
   the same steps (stored 640x480 frame, and the black frame of an empty store);
2. handleOfferPacket to the published answer, against a Python answerer on its
   own worker loop;
3. pushFrame (the same frame again, and a new one each call) and
   _getLatestFrame per call, against a Python class;
4. frames per second that a console peer receives over the given time.

All traffic stays on 127.0.0.1.
"""

import argparse
import asyncio
import fractions
import os
import statistics
import sys
import threading
import time
import timeit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "host"))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import aioice.ice  # noqa: E402
import numpy as np  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack  # noqa: E402
from av import VideoFrame  # noqa: E402

from TAVOK.pellutils.log import PellLog  # noqa: E402


def _loopback(use_ipv4, use_ipv6):
    return ["127.0.0.1"] if use_ipv4 else []


aioice.ice.get_host_addresses = _loopback  # keep every candidate on loopback
PellLog.echo = False

from console_peer import Console, Host, eventually  # noqa: E402
from TAVOK.variable.camCast import CamCast, FrameVideoTrack  # noqa: E402

TIME_BASE = fractions.Fraction(1, 90000)


# --- plain-Python baselines ---------------------------------------------------


class PyTrack(VideoStreamTrack):
    def __init__(self, getFrame):
        super().__init__()
        self._getFrame = getFrame
        self._frameCount = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = self._getFrame()
        if frame is None:
            frame = np.zeros((480, 640, 3), np.uint8)
        videoFrame = VideoFrame.from_ndarray(frame, format="bgr24")
        videoFrame.pts = pts
        videoFrame.time_base = time_base
        self._frameCount += 1
        if self._frameCount % 90 == 0:
            PellLog.print(f"[CamCast] 영상 프레임 송출 중 (이 연결에서 누적 {self._frameCount}프레임)")
        return videoFrame


class PyStore:
    def __init__(self):
        self._frameLock = threading.Lock()
        self._latestFrame = None

    def pushFrame(self, frameBgr):
        with self._frameLock:
            self._latestFrame = frameBgr

    def _getLatestFrame(self):
        with self._frameLock:
            return self._latestFrame


class PyAnswerer:
    """The offer path in Python: worker loop, new connection, answer published."""

    def __init__(self, publishFunc):
        self._publishFunc = publishFunc
        self._rtcClient = None
        self._loop = None
        self._latest = None
        self._thread = threading.Thread(target=self._runLoop, daemon=True)
        self._thread.start()

    def _runLoop(self):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        self._loop.run_forever()

    def handleOfferPacket(self, packet):
        asyncio.run_coroutine_threadsafe(self._handleOffer(packet), self._loop)

    async def _handleOffer(self, payload):
        PellLog.print("[CamCast] Offer 수신 (cam1)")
        if self._rtcClient is not None:
            await self._rtcClient.close()
            self._rtcClient = None
        pc = RTCPeerConnection()
        self._rtcClient = pc
        pc.addTrack(PyTrack(lambda: self._latest))
        await pc.setRemoteDescription(RTCSessionDescription(sdp=payload["sdp"], type=payload["type"]))
        await pc.setLocalDescription(await pc.createAnswer())
        self._publishFunc("answer", {"sdp": pc.localDescription.sdp, "type": pc.localDescription.type})

    def stop(self):
        async def close():
            if self._rtcClient is not None:
                await self._rtcClient.close()
            self._loop.stop()

        asyncio.run_coroutine_threadsafe(close(), self._loop)


# --- measurements -----------------------------------------------------------


def wind_down(streamer):
    """After stop(): lets the stopped worker loop finish what the closed
    connections left on it (their connect tasks), then closes it, so that no
    task is destroyed pending when the loop goes."""
    streamer._thread.join(20)
    loop = streamer._loop
    pending = asyncio.all_tasks(loop)
    if pending:
        loop.run_until_complete(asyncio.wait(pending, timeout=5))
        for task in pending:
            task.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
    loop.close()


def unpaced(track):
    async def next_timestamp():
        return 0, TIME_BASE

    track.next_timestamp = next_timestamp
    return track


def recv_cost(make_track, frame, steps):
    track = unpaced(make_track(lambda: frame))

    async def run():
        for _ in range(steps // 10):  # warm up
            await track.recv()
        t0 = time.perf_counter()
        for _ in range(steps):
            await track.recv()
        return (time.perf_counter() - t0) / steps

    return asyncio.run(run())


def offer_to_answer(make, rounds):
    times = []
    console = Console()
    host = Host()
    streamer = make(host)
    try:
        for _ in range(rounds):
            offer, _ = console.offer()
            before = len(host.published)
            t0 = time.perf_counter()
            streamer.handleOfferPacket(offer)
            eventually(lambda before=before: len(host.published) > before, what="answer")
            times.append(time.perf_counter() - t0)
    finally:
        streamer.stop()
        wind_down(streamer)
        console.close()
    return statistics.median(times), min(times)


def fps(seconds):
    console = Console()
    host = Host()
    cam = CamCast(
        host.event, host.publish, "bench", onConnected=host.on_connected, onDisconnected=host.on_disconnected
    )
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running())
    stop = threading.Event()
    frame = np.full((480, 640, 3), (30, 90, 150), np.uint8)

    def camera():
        # A camera loop at 30 frames per second, pushing new arrays.
        while not stop.is_set():
            cam.pushFrame(frame.copy())
            stop.wait(1 / 30)

    pusher = threading.Thread(target=camera, daemon=True)
    pusher.start()
    try:
        offer, _ = console.offer()
        cam.handleOfferPacket(offer)
        console.accept(eventually(lambda: host.on_topic("tavok/bench/webrtc/answer"))[0])
        eventually(lambda: console.frames > 30, what="first frames")
        n0, t0 = console.frames, time.perf_counter()
        time.sleep(seconds)  # the measuring window itself
        n1, t1 = console.frames, time.perf_counter()
        return (n1 - n0) / (t1 - t0)
    finally:
        stop.set()
        cam.stop()
        wind_down(cam)
        console.close()


def per_call(ours, base, number=200000, rounds=5):
    """Seconds per call of each, best of alternating rounds: the machine's
    noise and its warming up hit both alike."""
    best_ours, best_base = float("inf"), float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, timeit.timeit(ours, number=number) / number)
        best_base = min(best_base, timeit.timeit(base, number=number) / number)
    return best_ours, best_base


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--steps", type=int, default=5000)
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    rows = []
    picture = np.full((480, 640, 3), 77, np.uint8)
    for label, frame in (
        ("recv step, stored 640x480 frame", picture),
        ("recv step, empty store (black frame)", None),
        ("recv step, stored 16x16 frame (overhead)", picture[:16, :16].copy()),
    ):
        # Alternating rounds, best of each: the machine's noise hits both alike.
        ours, base = float("inf"), float("inf")
        for _ in range(5):
            ours = min(ours, recv_cost(FrameVideoTrack, frame, args.steps // 5))
            base = min(base, recv_cost(PyTrack, frame, args.steps // 5))
        rows.append((label, ours * 1e6, base * 1e6, "us"))

    cam = CamCast(None, None, "bench")
    py = PyStore()
    f = np.zeros((2, 2, 3), np.uint8)
    cam.pushFrame(f)
    py.pushFrame(f)
    for label, call_ours, call_base in (
        ("pushFrame", lambda: cam.pushFrame(f), lambda: py.pushFrame(f)),
        (
            "pushFrame, a new frame each call",
            lambda: cam.pushFrame(np.empty((2, 2, 3), np.uint8)),
            lambda: py.pushFrame(np.empty((2, 2, 3), np.uint8)),
        ),
        ("_getLatestFrame", cam._getLatestFrame, py._getLatestFrame),
    ):
        ours, base = per_call(call_ours, call_base)
        rows.append((label, ours * 1e9, base * 1e9, "ns"))

    def make_cam(host):
        cam = CamCast(host.event, host.publish, "cam1")
        cam.start()
        eventually(lambda: cam._loop is not None and cam._loop.is_running())
        return cam

    def make_py(host):
        a = PyAnswerer(host.publish)
        eventually(lambda: a._loop is not None and a._loop.is_running())
        return a

    ours_med, ours_min = offer_to_answer(make_cam, args.rounds)
    base_med, base_min = offer_to_answer(make_py, args.rounds)
    rows.append((f"offer to answer (median of {args.rounds})", ours_med * 1e3, base_med * 1e3, "ms"))
    rows.append((f"offer to answer (best of {args.rounds})", ours_min * 1e3, base_min * 1e3, "ms"))

    print(f"{'measure':42} {'camCast':>12} {'plain Python':>14}  unit  ratio")
    for label, ours, base, unit in rows:
        print(f"{label:42} {ours:12.2f} {base:14.2f}  {unit:4}  {ours / base:5.2f}")
    rate = fps(args.seconds)
    print(
        f"{'frames per second at the console (' + format(args.seconds, 'g') + ' s)':42} {rate:12.1f}"
        f" {'':14}  fps   (aim 30)"
    )
    if args.json:
        from benchlib import Report

        report = Report("camCast against plain-Python versions of the same steps", "camCast", "plain Python")
        for label, ours, base, unit in rows:
            report.row(label, ours, base, unit)
        report.extra["console_fps"] = rate
        report.extra["seconds"] = args.seconds
        report.save(["--json", args.json])


if __name__ == "__main__":
    main()
