"""Video over an impaired network, from a real browser: camCast beside a plain
aiortc streamer (bench/aiortc_streamer.py), case by case in the same run.

Run: .venv/bin/python bench/bench_network.py [--seconds 10] [--rounds 2] [--cases NAME,...] [--json PATH]
        [--kinds camcast,aiortc]  (also: live, live-plain)

The console in headless Chromium reaches the station through coturn on
loopback with a relay-only policy; its side of the TURN path runs through
the impairment relay of the tests (tests/impair.py), so every media packet of
both directions meets the impairment. Cases: a clean link, loss of 1, 5, 10
and 20% each way, 100 ms delay each way with +-20 ms jitter, a 1 Mbit/s cap,
and blackouts of 2 s and 40 s (past ICE consent: the console offers again by
itself). For each: frames per second shown, freezes (Chromium's freezeCount
and totalFreezesDuration), glass-to-glass latency median and p95 (the
synthetic camera paints its capture time into each frame), NACK and PLI
counts, and for the blackouts the time from the end of the outage to frames
being shown again. The two streamers take turns, case by case, and swap who
goes first each round (a single window at 20% loss swings by a few frames per
second from one run to the next); the figures are means over the rounds.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT), str(ROOT / "bench"), str(ROOT / "tests")]

from TAVOK.pellutils.log import PellLog  # noqa: E402

from aiortc_streamer import AiortcStreamer  # noqa: E402
from demo import webrtc_env  # noqa: E402
from demo.local import LocalStations  # noqa: E402
from demo.turn import Coturn  # noqa: E402
from impair import ImpairRelay, Impairment  # noqa: E402


# name -> (impairment, blackout seconds, x value for the plots)
CASES = {
    "clean": (Impairment(), 0, None),
    "loss 1%": (Impairment(loss=0.01), 0, 1),
    "loss 5%": (Impairment(loss=0.05), 0, 5),
    "loss 10%": (Impairment(loss=0.10), 0, 10),
    "loss 20%": (Impairment(loss=0.20), 0, 20),
    "delay 100+-20 ms": (Impairment(delay=0.100, jitter=0.020), 0, 100),
    "cap 1 Mbit/s": (Impairment(rate_bps=1_000_000, queue_s=0.25), 0, None),
    "blackout 2 s": (Impairment(), 2.0, None),
    "blackout 40 s": (Impairment(), 40.0, None),
}

S = "window.stationConsole.state"
CONNECTED = f"{S}.pc === 'connected'"
SNAP = (
    f"({{t: performance.now(), frames: {S}.framesShown, freezes: {S}.freezeCount, "
    f"freezeS: {S}.totalFreezesDuration, nack: {S}.nackCount, pli: {S}.pliCount, "
    f"lost: {S}.packetsLost, lat: {S}.latencies.length, recoveries: {S}.recoveries, "
    f"path: {S}.icePath}})"
)


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else None


def steady(page, link, impairment, seconds):
    """Impairment on a live connection: 2 s to settle, then the window."""
    link.set(impairment)
    page.wait_for_timeout(2000)
    a = page.evaluate(SNAP)
    page.wait_for_timeout(seconds * 1000)
    b = page.evaluate(SNAP)
    # A stats counter restarts with a new connection; a case without outage has none.
    lat = page.evaluate(f"{S}.latencies.slice({a['lat']})")
    return {
        "fps": (b["frames"] - a["frames"]) * 1000.0 / (b["t"] - a["t"]),
        "freezes": b["freezes"] - a["freezes"],
        "freeze_s": b["freezeS"] - a["freezeS"],
        "nack": b["nack"] - a["nack"],
        "pli": b["pli"] - a["pli"],
        "packets_lost": b["lost"] - a["lost"],
        "lat_median": statistics.median(lat) if lat else None,
        "lat_p95": pct(lat, 0.95),
        "latencies": lat,
        "path": b["path"],
    }


def outage(page, link, ctl, seconds):
    """A blackout on a live connection; how long until frames are shown again."""
    link.set(Impairment())
    before = page.evaluate(SNAP)
    end = link.blackout(seconds)
    time.sleep(max(0.0, end - time.monotonic()))
    shown = page.evaluate(SNAP)["frames"]
    deadline = time.monotonic() + 60.0
    back = None
    while time.monotonic() < deadline:
        # Three more frames painted: video flows again, not one straggler.
        if page.evaluate(SNAP)["frames"] >= shown + 3:
            back = time.monotonic() - end
            break
        time.sleep(0.02)
    page.wait_for_timeout(2000)
    after = page.evaluate(SNAP)
    return {
        "recovery_s": back,
        "recoveries": after["recoveries"] - before["recoveries"],
        "disconnects": ctl.disconnected_calls,
        "connects": ctl.connected_calls,
        "path": after["path"],
    }


def measure(browser, broker, turn, link, streamer_class, case, seconds):
    impairment, blackout, _ = CASES[case]
    link.set(Impairment())
    ctl = broker.controller(
        f"net-{uuid.uuid4().hex[:6]}",
        30.0,
        ice_servers=turn.ice_servers(),
        streamer_class=streamer_class,
    ).start()
    web = broker.console(ctl, ice_servers=turn.ice_servers(link.port), relay_only=True).start()
    page = browser.new_page()
    try:
        page.goto(web.url + "?panels=0")
        broker.log_in(page)
        page.wait_for_function(CONNECTED, timeout=30000)
        page.wait_for_function(f"{S}.framesDecoded >= 30", timeout=15000)
        before = link.snapshot()
        r = outage(page, link, ctl, blackout) if blackout else steady(page, link, impairment, seconds)
        after = link.snapshot()
        r["relay"] = {k: after[k] - before[k] for k in after}
        return r
    finally:
        link.set(Impairment())
        page.close()
        web.stop()
        ctl.stop()


def fmt(v, pattern=".1f"):
    return "-" if v is None else format(v, pattern)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=10.0, help="measuring window of each steady case")
    ap.add_argument("--rounds", type=int, default=2, help="rounds of every case (the order swaps each round)")
    ap.add_argument("--cases", help="comma-separated case names (default: all): " + ", ".join(CASES))
    ap.add_argument("--json", metavar="PATH", help="also write the figures for the performance report")
    ap.add_argument(
        "--kinds",
        default="camcast,aiortc",
        help="streamers: camcast (the default track), live, live-plain (the live track with aiortc's "
        "encoder and no playout delay), aiortc",
    )
    args = ap.parse_args()
    cases = [c.strip() for c in args.cases.split(",")] if args.cases else list(CASES)
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        ap.error(f"unknown case(s): {', '.join(unknown)}")
    PellLog.echo = False
    webrtc_env.arrange()
    kinds = args.kinds.split(",")
    named = {"aiortc": ("aiortc baseline (Python)", AiortcStreamer)}
    try:
        from live_breakdown import camcast

        named["camcast"] = ("camCast", camcast(False))
        named["live"] = ("camCast live", camcast(True))
        named["live-plain"] = ("camCast live, plain", camcast(True, plain=True))
    except ImportError as exc:
        print(f"camCast not available ({exc}); baseline only")
    contenders = [named[k] for k in kinds if k in named]
    from playwright.sync_api import sync_playwright

    broker = LocalStations().start()
    turn = Coturn().start()
    link = ImpairRelay(("127.0.0.1", turn.port), seed=2024).start()
    rounds = {name: {case: [] for case in cases} for name, _ in contenders}
    flags = broker.chromium_flags() + (["--no-sandbox"] if os.geteuid() == 0 else [])
    try:
        with sync_playwright() as pw:
            browser = pw.chromium.launch(executable_path=shutil.which("chromium"), headless=True, args=flags)
            try:
                # Case by case, the two streamers one after the other, so machine
                # drift affects both alike.
                for case in cases:
                    for n in range(args.rounds):
                        for name, cls in contenders if n % 2 == 0 else contenders[::-1]:
                            r = measure(browser, broker, turn, link, cls, case, args.seconds)
                            rounds[name][case].append(r)
                            print(
                                f"  {case:18s} {name:26s} "
                                + ", ".join(
                                    f"{k}={fmt(v) if isinstance(v, float) else v}"
                                    for k, v in r.items()
                                    if k not in ("latencies", "relay")
                                ),
                                flush=True,
                            )
            finally:
                browser.close()
    finally:
        link.stop()
        turn.stop()
        broker.stop()
    results = {name: {case: combine(rs) for case, rs in per.items()} for name, per in rounds.items()}
    print(
        f"\nchromium {shutil.which('chromium')}, relay-only through coturn and the impairment relay, "
        f"{args.seconds:g} s window, {args.rounds} round(s), camera 640x480 @ 30 fps"
    )
    print(
        f"{'case':18s} {'streamer':26s} {'fps':>5s} {'freezes':>7s} {'frozen s':>8s} {'lat med':>7s} "
        f"{'lat p95':>7s} {'NACK':>5s} {'PLI':>4s} {'back s':>6s} {'offers':>6s}"
    )
    for case in cases:
        for name in results:
            r = results[name][case]
            print(
                f"{case:18s} {name:26s} {fmt(r.get('fps')):>5s} {fmt(r.get('freezes'), '.1f'):>7s} "
                f"{fmt(r.get('freeze_s'), '.2f'):>8s} {fmt(r.get('lat_median'), '.0f'):>7s} "
                f"{fmt(r.get('lat_p95'), '.0f'):>7s} {fmt(r.get('nack'), '.1f'):>5s} {fmt(r.get('pli'), '.1f'):>4s} "
                f"{fmt(r.get('recovery_s'), '.2f'):>6s} {fmt(r.get('recoveries'), '.1f'):>6s}"
            )
    if args.json:
        for per in rounds.values():
            for rs in per.values():
                for r in rs:
                    r.pop("latencies", None)
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(
                {
                    "title": "Video over an impaired network (browser console, TURN relay only)",
                    "seconds": args.seconds,
                    "rounds": args.rounds,
                    "cases": {c: CASES[c][2] for c in cases},
                    "results": results,
                    "per_round": rounds,
                },
                f,
                indent=1,
            )


def combine(runs):
    """Means over the rounds; latency percentiles over all their frames together."""
    out = {}
    for key in runs[0]:
        values = [r[key] for r in runs if r.get(key) is not None]
        if key == "latencies":
            continue
        if values and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
            out[key] = statistics.mean(values)
        else:
            out[key] = values[-1] if values else None
    lat = [x for r in runs for x in r.get("latencies") or []]
    if lat:
        out["lat_median"], out["lat_p95"] = statistics.median(lat), pct(lat, 0.95)
    return out


if __name__ == "__main__":
    t = time.perf_counter()
    main()
    print(f"({time.perf_counter() - t:.0f} s)")
