"""From a real browser: offer-to-answer time, frames per second over 10 s and
glass-to-glass latency of camCast, beside a plain-Python aiortc streamer
(bench/aiortc_streamer.py) in the same run.

Run: .venv/bin/python bench/bench_browser.py [--seconds 10] [--offers 5] [--rounds 6] [--json PATH]

Everything runs on loopback, as the station is deployed: the embedded MQTT
broker (TLS, logins), the console page over HTTPS with its login, the stand-in
controller with its synthetic 640 x 480 / 30 fps camera, and headless
Chromium on the console page. The camera paints its capture time into the
bottom rows of each frame; the page reads it back from each decoded frame it
shows, so the latency covers encode, transport, decode and display. One
session decides little (a new connection lands at a new phase of the
browser's display clock: one session each gave a latency ratio of 1.17, its
rerun 0.55), so each streamer has a session in each of 6 rounds by default,
the two taking turns (who goes first swaps each round, so that machine drift
falls on both alike); the figures pool every session's frames.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT), str(ROOT / "bench")]

from TAVOK.pellutils.log import PellLog  # noqa: E402

from aiortc_streamer import AiortcStreamer  # noqa: E402
from benchlib import Report  # noqa: E402
from demo import webrtc_env  # noqa: E402
from demo.local import LocalStations  # noqa: E402


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def measure(browser, broker, streamer_class, seconds, offers):
    ctl = broker.controller(f"bench-{uuid.uuid4().hex[:6]}", 30.0, streamer_class=streamer_class).start()
    web = broker.console(ctl).start()
    page = browser.new_page()
    try:
        page.goto(web.url + "?panels=0")
        broker.log_in(page)
        connected = "window.stationConsole.state.pc === 'connected'"
        page.wait_for_function(connected, timeout=30000)
        # Offer to answer: the first offer, then fresh offers one at a time.
        for n in range(2, offers + 1):
            page.evaluate("window.stationConsole.startVideo()")
            page.wait_for_function(
                f"window.stationConsole.state.answers >= {n} && {connected}", timeout=30000
            )
        page.wait_for_function("window.stationConsole.state.framesDecoded >= 30", timeout=15000)
        o2a = page.evaluate("window.stationConsole.state.offerToAnswer")
        f0 = page.evaluate(
            "[window.stationConsole.state.framesDecoded, performance.now(), window.stationConsole.state.latencies.length]"
        )
        page.wait_for_timeout(seconds * 1000)  # the measuring window itself
        f1 = page.evaluate(
            "[window.stationConsole.state.framesDecoded, performance.now(), window.stationConsole.state.latencies.length]"
        )
        lat = page.evaluate(f"window.stationConsole.state.latencies.slice({f0[2]})")
        fps = (f1[0] - f0[0]) * 1000.0 / (f1[1] - f0[1])
        return {"o2a": o2a, "fps": fps, "lat": lat}
    finally:
        page.close()
        web.stop()
        ctl.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--offers", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=6, help="sessions per streamer, taking turns")
    ap.add_argument("--json", metavar="PATH", help="also write the figures for the performance report")
    args = ap.parse_args()
    PellLog.echo = False
    webrtc_env.arrange()
    contenders = [("aiortc baseline (Python)", AiortcStreamer)]
    try:
        from TAVOK.variable.camCast import CamCast

        contenders.insert(0, ("camCast", CamCast))
    except ImportError as exc:
        print(f"camCast not available ({exc}); baseline only")
    from playwright.sync_api import sync_playwright

    broker = LocalStations().start()
    results = {name: {"o2a": [], "fps": [], "lat": [], "sessions": []} for name, _ in contenders}
    args_ = broker.chromium_flags() + (["--no-sandbox"] if os.geteuid() == 0 else [])
    with sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=shutil.which("chromium"), headless=True, args=args_)
        try:
            for rnd in range(args.rounds):
                # Turns: who goes first swaps each round.
                for name, cls in contenders if rnd % 2 == 0 else contenders[::-1]:
                    r = measure(browser, broker, cls, args.seconds, args.offers)
                    results[name]["o2a"] += r["o2a"]
                    results[name]["fps"].append(r["fps"])
                    results[name]["lat"] += r["lat"]
                    if r["lat"]:
                        results[name]["sessions"].append(statistics.median(r["lat"]))
        finally:
            browser.close()
            broker.stop()
    print(
        f"chromium {shutil.which('chromium')}, {args.seconds:g} s window, {args.offers} offers, "
        f"{args.rounds} round(s), camera 640x480 @ 30 fps"
    )
    print(f"{'streamer':26s} {'offer->answer ms':>18s} {'fps':>6s} {'latency ms':>22s} {'frames':>7s}")
    print(f"{'':26s} {'median   max':>18s} {'':>6s} {'median   p95    max':>22s}")
    for name, r in results.items():
        o2a, lat = r["o2a"], r["lat"]
        print(
            f"{name:26s} {statistics.median(o2a):8.0f} {max(o2a):8.0f} {statistics.mean(r['fps']):6.1f} "
            f"{statistics.median(lat) if lat else float('nan'):8.0f} {pct(lat, 0.95):6.0f} "
            f"{max(lat) if lat else float('nan'):6.0f} {len(lat):7d}"
        )
    for name, r in results.items():
        print(f"{name}: latency medians of the sessions, ms: {', '.join(f'{m:.0f}' for m in r['sessions'])}")
    if args.json:
        save_json(args.json, results)


def save_json(path, results):
    names = list(results)
    rep = Report("Console in the browser: camCast beside a plain aiortc streamer", *names[:1], names[-1])
    if len(names) == 2:
        m, b = (results[n] for n in names)
        rep.row("offer to answer, median", statistics.median(m["o2a"]), statistics.median(b["o2a"]), "ms")
        rep.row(
            "frames per second",
            statistics.mean(m["fps"]),
            statistics.mean(b["fps"]),
            "fps",
            lower_is_better=False,
        )
        if m["lat"] and b["lat"]:
            rep.row(
                "glass-to-glass latency, median",
                statistics.median(m["lat"]),
                statistics.median(b["lat"]),
                "ms",
            )
            rep.row("glass-to-glass latency, 95th percentile", pct(m["lat"], 0.95), pct(b["lat"], 0.95), "ms")
    rep.extra["latencies"] = {n: r["lat"] for n, r in results.items()}
    rep.extra["session_medians"] = {n: r["sessions"] for n, r in results.items()}
    rep.save(["--json", path])


if __name__ == "__main__":
    t = time.perf_counter()
    main()
    print(f"({time.perf_counter() - t:.0f} s)")
