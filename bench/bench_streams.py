"""Several streamers at once: 1, 2, 4 and 8 CamCast objects, each fed 640 x 480
frames at 30 per second by a camera thread of its own and watched by a real
aiortc console that receives and decodes them; against the same number of
plain-Python aiortc streamers (bench_camcast's answerer and track), in the same
run.

    .venv/bin/python bench/bench_streams.py [--seconds 3] [--json PATH]

Frames per second is what each console decoded over the window; CPU is the
whole process's (streamers, encoders, consoles and their decoders) divided by
the number of streams. All traffic stays on 127.0.0.1.
"""

import argparse
import json
import threading
import time

import numpy as np

import bench_camcast as bc  # noqa: F401  (loopback-only ICE, quiet log, host paths)
from bench_camcast import PyAnswerer
from console_peer import Console, Host, eventually
from TAVOK.variable.camCast import CamCast

FPS = 30
SIZE = (480, 640, 3)


def ours(host):
    cam = CamCast(host.event, host.publish, "bench")
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running(), what="worker loop")
    return cam, cam.pushFrame, "tavok/bench/webrtc/answer"


def plain(host):
    a = PyAnswerer(host.publish)
    eventually(lambda: a._loop is not None and a._loop.is_running(), what="worker loop")

    def push(frame):
        a._latest = frame

    return a, push, "answer"


def camera(push, stop, seed):
    """A camera loop at 30 frames per second, two pictures in turn."""
    frames = [
        np.full(SIZE, (seed * 20 % 256, 90, 150), np.uint8),
        np.full(SIZE, (seed * 20 % 256, 150, 90), np.uint8),
    ]
    period, due, i = 1.0 / FPS, time.perf_counter(), 0
    while not stop.is_set():
        push(frames[i % 2])
        i += 1
        due += period
        stop.wait(max(0.0, due - time.perf_counter()))


def run(make, n, seconds):
    hosts = [Host() for _ in range(n)]
    made = [make(h) for h in hosts]
    consoles = [Console() for _ in range(n)]
    stop = threading.Event()
    feeders = [
        threading.Thread(target=camera, args=(push, stop, i), daemon=True)
        for i, (_, push, _) in enumerate(made)
    ]
    try:
        for t in feeders:
            t.start()
        for (streamer, _, topic), host, console in zip(made, hosts, consoles):
            offer, _ = console.offer()
            streamer.handleOfferPacket(offer)
            console.accept(eventually(lambda host=host, topic=topic: host.on_topic(topic), what="answer")[0])
        for console in consoles:
            eventually(lambda console=console: console.frames > 30, timeout=30, what="first frames")
        n0 = [c.frames for c in consoles]
        c0, t0 = time.process_time(), time.perf_counter()
        stop.wait(seconds)  # the measuring window itself
        n1 = [c.frames for c in consoles]
        c1, t1 = time.process_time(), time.perf_counter()
    finally:
        stop.set()
        for t in feeders:
            t.join(5)
        for streamer, _, _ in made:
            streamer.stop()
        for console in consoles:
            console.close()
    wall = t1 - t0
    rates = [(b - a) / wall for a, b in zip(n0, n1)]
    return {
        "n": n,
        "fps_per_stream": sum(rates) / n,
        "fps_min": min(rates),
        "cpu_percent_per_stream": 100.0 * (c1 - c0) / wall / n,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--streams", default="1,2,4,8")
    ap.add_argument("--json")
    args = ap.parse_args()

    rows, baseline = [], []
    for n in (int(x) for x in args.streams.split(",")):
        rows.append(run(ours, n, args.seconds))
        baseline.append(run(plain, n, args.seconds))

    print(
        f"{'streams':>7} {'camCast fps':>12} {'(min)':>7} {'CPU %/stream':>13}"
        f" {'plain fps':>10} {'CPU %/stream':>13} {'CPU ratio':>10}"
    )
    for r, b in zip(rows, baseline):
        ratio = r["cpu_percent_per_stream"] / b["cpu_percent_per_stream"]
        print(
            f"{r['n']:7d} {r['fps_per_stream']:12.1f} {r['fps_min']:7.1f} {r['cpu_percent_per_stream']:13.1f}"
            f" {b['fps_per_stream']:10.1f} {b['cpu_percent_per_stream']:13.1f} {ratio:10.2f}"
        )
    print(
        f"(640x{SIZE[0]} at {FPS} fps pushed per stream; CPU of the whole process, consoles"
        " and their decoders included, per stream)"
    )
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(
                {
                    "title": "camCast streams at once",
                    "seconds": args.seconds,
                    "streams": rows,
                    "baseline": baseline,
                },
                f,
                indent=1,
            )


if __name__ == "__main__":
    main()
