"""The live connections' own VP8 encoder (camCast._LiveVp8Encoder) beside
aiortc's (aiortc.codecs.vpx.Vp8Encoder), alone on the same frames, in one run:
CPU per frame (this process's, one thread encoding), bytes per frame and key
frames, with the bitrate changed as a console's reports (REMB) change it.

    .venv/bin/python bench/bench_vp8.py [--frames 300] [--rounds 3]

The frames are the benchmark camera's moving pattern (640 x 480), converted
to yuv420p beforehand; the encoders take turns, round by round. Every
`--remb-every` frames the target moves between 500 and 1500 kbit/s (steps of
more than 10 %, where aiortc makes a new encoder).
"""

import argparse
import fractions
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "host"), ROOT]


def frames(n):
    import av

    from demo.camera import test_pattern

    t0 = time.time()
    out = []
    for i in range(n):
        f = av.VideoFrame.from_ndarray(test_pattern(t0 + i / 30), format="bgr24").reformat(format="yuv420p")
        f.pts, f.time_base = i * 3000, fractions.Fraction(1, 90000)
        out.append(f)
    return out


def run(make, pictures, remb_every):
    enc = make()
    targets = [500_000, 1_500_000, 800_000, 1_200_000]
    sizes, keys = [], 0
    c0 = time.process_time()
    for i, f in enumerate(pictures):
        if remb_every and i and i % remb_every == 0:
            enc.target_bitrate = targets[(i // remb_every) % len(targets)]
        payloads, _ = enc.encode(f, i == 0)
        sizes.append(sum(len(p) for p in payloads))
        # VP8's payload header follows aiortc's 4-byte descriptor; bit 0 clear: a key frame.
        keys += bool(payloads) and not payloads[0][4] & 1
    cpu = time.process_time() - c0
    return {"ms_per_frame": 1000 * cpu / len(pictures), "bytes": statistics.mean(sizes), "keys": keys}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--remb-every", type=int, default=60)
    args = ap.parse_args()
    from aiortc.codecs.vpx import Vp8Encoder

    from TAVOK.pellutils.log import PellLog

    PellLog.echo = False
    from TAVOK.variable import camCast

    if not hasattr(camCast, "_LiveVp8Encoder"):
        sys.exit("camCast's own VP8 encoder is off on this aiortc (see camCast._liveInternalsMissing)")
    kinds = {"camCast live encoder": camCast._LiveVp8Encoder, "aiortc Vp8Encoder": Vp8Encoder}
    pictures = frames(args.frames)
    got = {k: [] for k in kinds}
    for rnd in range(args.rounds):
        order = list(kinds) if rnd % 2 == 0 else list(kinds)[::-1]
        for k in order:
            got[k].append(run(kinds[k], pictures, args.remb_every))
    print(
        f"{args.frames} frames of 640 x 480, {args.rounds} rounds, target changed every "
        f"{args.remb_every} frames; medians over the rounds"
    )
    print(f"{'encoder':22s} {'CPU ms/frame':>12s} {'bytes/frame':>11s} {'key frames':>10s}")
    for k, rs in got.items():
        print(
            f"{k:22s} {statistics.median(r['ms_per_frame'] for r in rs):12.2f}"
            f" {statistics.median(r['bytes'] for r in rs):11.0f} {statistics.median(r['keys'] for r in rs):10.0f}"
        )


if __name__ == "__main__":
    main()
