"""Per second, what drives a live stream's bitrate: the bitrate reports (REMB)
the sender receives, its encoder's target, what reaches the console (kbit/s,
frames, the largest frame, key frames) and what the console's estimator
sees (its detector's over-use calls, its offset and threshold, the incoming
rate it measures). One stream of 640 x 480 at 30 frames/s (the benchmark's
camera) to one aiortc console in a process of its own, on 127.0.0.1.

    .venv/bin/python bench/live_rate_trace.py [--kind live|default|live-plain] [--seconds 20]
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "host"), ROOT, os.path.join(ROOT, "bench")]


def console_main():
    """The console: offers, then prints one JSON line a second of what it saw."""
    import live_console  # noqa: F401  (loopback host addresses)
    from aiortc import RTCPeerConnection, RTCSessionDescription
    from aiortc.mediastreams import MediaStreamError

    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    sec = {"bytes": 0, "frames": 0, "maxFrame": 0, "keys": 0, "remb": [], "overuse": 0, "under": 0}
    frame = {"ts": None, "size": 0}

    def run(coro):
        return asyncio.run_coroutine_threadsafe(coro, loop).result(30)

    async def make():
        pc = RTCPeerConnection()
        receiver = pc.addTransceiver("video", direction="recvonly").receiver
        handle = receiver._handle_rtp_packet

        async def counted(packet, arrival_time_ms):
            sec["bytes"] += len(packet.payload)
            if packet.timestamp != frame["ts"]:
                frame["ts"], frame["size"] = packet.timestamp, 0
                sec["frames"] += 1
                # VP8: the payload descriptor (4 bytes here), then P = 0 on a key frame
                if packet.payload[0] & 0x10 and not packet.payload[4] & 1:
                    sec["keys"] += 1
            frame["size"] += len(packet.payload)
            sec["maxFrame"] = max(sec["maxFrame"], frame["size"])
            await handle(packet, arrival_time_ms)
            est = receiver._RTCRtpReceiver__remote_bitrate_estimator
            state = est.detector.state().name
            if state == "OVERUSING":
                sec["overuse"] += 1
            elif state == "UNDERUSING":
                sec["under"] += 1
            sec["offset"] = round(est.estimator.offset(), 3)
            sec["threshold"] = round(est.detector.threshold, 2)
            sec["deltas"] = est.estimator.num_of_deltas()

        receiver._handle_rtp_packet = counted
        est = receiver._RTCRtpReceiver__remote_bitrate_estimator
        add = est.add

        def traced(**kw):
            r = add(**kw)
            if r is not None:
                sec["remb"].append(round(r[0] / 1000))
            return r

        est.add = traced

        async def read(track):
            while True:
                try:
                    await track.recv()
                except MediaStreamError:
                    return

        pc.on("track", lambda track: asyncio.ensure_future(read(track)))
        await pc.setLocalDescription(await pc.createOffer())
        return pc

    pc = run(make())
    print(json.dumps({"sdp": pc.localDescription.sdp, "type": pc.localDescription.type}), flush=True)
    answer = json.loads(sys.stdin.readline())
    run(pc.setRemoteDescription(RTCSessionDescription(**answer)))
    t0 = time.monotonic()
    n = 1
    while True:
        time.sleep(max(0.0, t0 + n - time.monotonic()))
        snap = dict(sec)
        sec.update(bytes=0, frames=0, maxFrame=0, keys=0, remb=[], overuse=0, under=0)
        snap["kbps"] = round(snap.pop("bytes") * 8 / 1000)
        print(json.dumps(snap), flush=True)
        n += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kind", default="live", choices=["live", "default", "live-plain", "live-aiortc-loop"])
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--console", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.console:
        return console_main()
    import live_streamer
    from live_streamer import camera, make_streamers, pictures

    console = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--console"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    answers = []
    live_streamer.say = lambda msg: answers.append(msg)
    [(offer, push, stop)] = make_streamers(args.kind, 1)
    frames = pictures()
    halt = threading.Event()
    threading.Thread(target=camera, args=(push, frames, halt, 0, 0.0, []), daemon=True).start()
    desc = json.loads(console.stdout.readline())
    offer(desc)
    while not answers:
        time.sleep(0.01)
    console.stdin.write(json.dumps({"sdp": answers[0]["sdp"], "type": answers[0]["type"]}) + "\n")
    console.stdin.flush()
    import gc

    cam = next(o for o in gc.get_objects() if type(o).__name__ == "CamCast")

    def sender():
        pc = cam._rtcClient
        return pc.getSenders()[0] if pc and pc.getSenders() else None

    print("  s | REMBs sent by the console | enc target | kbit/s fr maxB key | overuse off   thr")
    for s in range(1, args.seconds + 1):
        rec = json.loads(console.stdout.readline())
        snd = sender()
        enc = snd._RTCRtpSender__encoder if snd else None
        target = getattr(enc, "target_bitrate", None)
        print(
            f"{s:3d} | {','.join(map(str, rec['remb'])):25s} | {(target or 0) // 1000:10d} |"
            f" {rec['kbps']:6d} {rec['frames']:2d} {rec['maxFrame']:5d} {rec['keys']:2d} |"
            f" {rec['overuse']:4d} {rec.get('offset', 0):6.2f} {rec.get('threshold', 0):5.1f}",
            flush=True,
        )
    halt.set()
    console.kill()
    stop()
    os._exit(0)


if __name__ == "__main__":
    main()
