"""One streamer process of bench_live.py: N streams of one kind, each fed by a
camera thread of its own (640 x 480 BGR at 30 frames/s), the cameras spread
evenly over the frame interval as independent cameras are. A real camera
hands over a new buffer with every frame, so each push is a new array: one of
a second's worth of the demo's moving pattern (drawn in advance: drawing it
in Python is no camera's work) copied into fresh memory and stamped with the
time, so that no two pushes are the same picture.

    python bench/live_streamer.py KIND N [BITRATE]

KIND: default (CamCast, FrameVideoTrack), live (CamCast with LIVE_VIDEO),
live-plain (LIVE_VIDEO with aiortc's encoder and no playout delay),
live-aiortc-loop (live, but aiortc's RTP send loop in place of ours),
aiortc (bench/aiortc_streamer.py), gstreamer (bench/gst_streamer.py) and
gstreamer-rate (the same at the vp8enc target BITRATE, bit/s: bench_live.py
calibrates it to deliver what camCast live does).
Speaks JSON lines: prints {"ready": N, "pid", "cameras": [native thread ids]};
reads {"offer": i, "sdp", "type"} and
prints {"answer": i, "sdp", "type"}; reads {"stop": true} and ends.
All traffic stays on 127.0.0.1.
"""

import json
import os
import sys
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "host"), ROOT, os.path.join(ROOT, "bench")]

FPS = 30
_out = threading.Lock()


def say(msg):
    with _out:
        sys.stdout.write(json.dumps(msg) + "\n")
        sys.stdout.flush()


def pictures():
    from demo.camera import test_pattern

    t0 = time.time()
    return [test_pattern(t0 + i / FPS) for i in range(FPS)]


def camera(push, frames, stop, offset, phase, tids):
    from demo.camera import encode_stamp

    tids.append(threading.get_native_id())
    # Cameras of their own: each at a phase of its own within the frame
    # interval, not all pushing at the same instant.
    period, i = 1.0 / FPS, offset
    due = time.perf_counter() + phase * period
    stop.wait(phase * period)
    while not stop.is_set():
        # New memory each frame, as a capture's buffer is: the streamer keeps
        # a reference, and a reused array would stay in the cache for it.
        frame = np.empty_like(frames[0])
        np.copyto(frame, frames[i % len(frames)])
        encode_stamp(frame, time.time() * 1000)
        push(frame)
        i += 1
        due += period
        stop.wait(max(0.0, due - time.perf_counter()))


def loopback_only():
    import aioice.ice

    address = os.environ.get("BENCH_ICE_ADDRESS", "127.0.0.1")  # see bench/run_live

    def host_addresses(use_ipv4, use_ipv6):
        return [address] if use_ipv4 else []

    aioice.ice.get_host_addresses = host_addresses


def make_streamers(kind, n, bitrate=None):
    """[(offer handler, push, stop)] for n streams."""
    if kind.startswith("gstreamer"):
        from gst_streamer import BITRATE, SAME_RATE_BITRATE, GstStreamers

        rate = (bitrate or SAME_RATE_BITRATE) if kind == "gstreamer-rate" else BITRATE
        group = GstStreamers(n, lambda i, answer: say({"answer": i, **answer}), bitrate=rate)
        return [
            (lambda offer, i=i: group.offer(i, offer), lambda f, i=i: group.push(i, f), group.stop)
            for i in range(n)
        ]
    loopback_only()
    from TAVOK.pellutils.log import PellLog

    PellLog.echo = False
    if kind in ("default", "live", "live-plain", "live-aiortc-loop"):
        from TAVOK.variable import camCast

        camCast.LIVE_VIDEO = kind != "default"
        # live-plain: the live track with aiortc's encoder and no playout delay.
        own = kind in ("live", "live-aiortc-loop")
        camCast.LIVE_OWN_ENCODER = own
        camCast.LIVE_PLAYOUT_MAX_MS = 100 if own else 0
        camCast.LIVE_OWN_RTP_LOOP = kind == "live"
        cls = camCast.CamCast
    else:
        from aiortc_streamer import AiortcStreamer as cls
    made = []
    for i in range(n):

        def publish(topic, payload, i=i):
            if topic.endswith("/answer"):
                say({"answer": i, "sdp": payload["sdp"], "type": payload["type"]})
            return True

        s = cls(None, publish, f"bench{i}")
        s.start()
        while getattr(s, "_loop", None) is None or not s._loop.is_running():
            time.sleep(0.01)
        made.append((s.handleOfferPacket, s.pushFrame, s.stop))
    return made


def main():
    kind, n = sys.argv[1], int(sys.argv[2])
    bitrate = int(sys.argv[3]) if len(sys.argv) > 3 else None
    streams = make_streamers(kind, n, bitrate)
    frames = pictures()
    stop = threading.Event()
    tids = []
    cams = [
        threading.Thread(target=camera, args=(push, frames, stop, i * 7, i / len(streams), tids), daemon=True)
        for i, (_, push, _) in enumerate(streams)
    ]
    for t in cams:
        t.start()
    while len(tids) < len(cams):
        time.sleep(0.01)
    say({"ready": n, "pid": os.getpid(), "cameras": tids})
    for line in sys.stdin:
        msg = json.loads(line)
        if "offer" in msg:
            streams[msg["offer"]][0]({"sdp": msg["sdp"], "type": msg["type"]})
        elif msg.get("stop"):
            break
    stop.set()
    for t in cams:
        t.join(5)
    stopped = set()
    for _, _, end in streams:
        if end not in stopped:
            stopped.add(end)
            end()
    time.sleep(0.5)  # the closes run on the workers
    os._exit(0)  # the workers are daemons; no interpreter teardown under them


if __name__ == "__main__":
    main()
