"""The live video path beside the default one and two outside streamers, in one
run: camCast's default track (FrameVideoTrack), camCast's live track
(LIVE_VIDEO; and "live, plain": with aiortc's encoder and no playout-delay
extension, the live path as it was; "live-aiortc-loop": the live path with
aiortc's RTP send loop in place of ours), a plain aiortc streamer (bench/aiortc_streamer.py) and, where
its Debian packages are installed (bash bench/setup_gstreamer), a GStreamer
webrtcbin streamer (bench/gst_streamer.py).

    .venv/bin/python bench/bench_live.py [--streams 1,8,24] [--seconds 10]
        [--rounds 3] [--sessions 6] [--kinds default,live,live-plain,aiortc,gstreamer,gstreamer-rate]
        [--calibrate-seconds 8] [--json PATH]

1. Streams at once: for each count, each kind in turn runs N streams in a
   streamer process of its own (bench/live_streamer.py: a camera thread per
   stream pushing a new 640 x 480 BGR array at 30 frames/s), watched by
   aiortc consoles, 3 to a process (bench/live_console.py), that decode
   every frame. CPU is the streamer process's alone (user + system, /proc),
   as % of one core per stream, cameras included (their share is given
   apart); threads are its OS threads; fps and kbit/s (RTP payload) are what
   each console received. Every count runs in rounds, the kinds taking
   turns; a kind's CPU is the median of its rounds, and its ratios to the
   default track (per stream, and per frame delivered) the medians of the
   ratios within a round. "GStreamer, same kbit/s" first has its vp8enc
   target calibrated at each count, so that its consoles receive what camCast
   live's do (--calibrate-seconds).
2. Glass-to-glass in Chromium (bench/bench_browser.py's page and camera): the
   camera paints its capture time into each frame and the page reads it back
   from what it shows; several sessions per kind (a new connection each, so a
   new phase between camera and track), kinds taking turns.
3. Where that time goes, stage by stage (bench/live_breakdown.py), for each
   kind and for GStreamer sending only the frames pushed once connected.

All traffic stays on the machine.
"""

import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
PY = sys.executable
TICK = os.sysconf("SC_CLK_TCK")
PER_CONSOLE_PROCESS = 3  # consoles per process, each decoding every frame
LABELS = {
    "default": "camCast default",
    "live": "camCast live",
    "live-plain": "camCast live, plain",
    "live-aiortc-loop": "camCast live, aiortc's RTP loop",
    "aiortc": "plain aiortc",
    "gstreamer": "GStreamer webrtcbin",
    "gstreamer-rate": "GStreamer, same kbit/s",
}


def gstreamer_ready():
    """None when the GStreamer streamer can run here, else why not."""
    r = subprocess.run(
        [PY, os.path.join(BENCH, "gst_streamer.py"), "--check"], capture_output=True, text=True, timeout=60
    )
    return None if r.returncode == 0 else (r.stdout + r.stderr).strip().splitlines()[-1:]


class Proc:
    """A child speaking JSON lines."""

    def __init__(self, args):
        self.p = subprocess.Popen(
            [PY, *args],
            cwd=ROOT,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=sys.stderr,
            text=True,
            bufsize=1,
        )
        self.q = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.p.stdout:
            if line.startswith("{"):
                self.q.put(json.loads(line))
        self.q.put(None)

    def send(self, msg):
        self.p.stdin.write(json.dumps(msg) + "\n")
        self.p.stdin.flush()

    def get(self, timeout=60):
        msg = self.q.get(timeout=timeout)
        if msg is None:
            raise RuntimeError(f"{self.p.args[1]} ended (exit {self.p.wait()})")
        return msg

    def end(self):
        try:
            self.send({"stop": True})
        except (BrokenPipeError, OSError):
            pass
        try:
            self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def cpu_seconds(pid, tid=None):
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def cameras_cpu_seconds(pid, tids):
    return sum(cpu_seconds(pid, t) for t in tids)


def os_threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# Where a profiled stream's CPU goes, by the library the samples fall in.
BUCKETS = [
    (("libvpx",), "VP8 encoder (libvpx)"),
    (("libyuv",), "BGR to I420 (libyuv, camCast live)"),
    (("libswscale",), "BGR to YUV (PyAV's swscale)"),
    (("libpython", "python3"), "Python (aiortc, asyncio, camera loop)"),
    (("[kernel",), "kernel (sockets, thread wake-ups)"),
    (("libc.", "libm.", "ld-linux", "libstdc++", "libpthread"), "C library (copies, allocation, locks)"),
    (("camCast",), "camCast's own code"),
    (("_binding", "libsrtp", "libcrypto", "libssl", "_cffi", "_openssl", "_rust"), "RTP/SRTP and crypto"),
    (("libgst", "libnice", "libglib", "libgobject", "liborc", "libgio"), "GStreamer, GLib, libnice"),
]


def bucket(dso):
    for keys, name in BUCKETS:
        if any(k in dso for k in keys):
            return name
    return "other (PyAV, FFmpeg, NumPy glue)"


def perf_profile(pid, seconds, path):
    """{bucket: share of the samples} of `pid` over `seconds`."""
    subprocess.run(
        ["perf", "record", "-q", "-F", "999", "-p", str(pid), "-o", path, "--", "sleep", str(seconds)],
        check=True,
        capture_output=True,
    )
    rep = subprocess.run(
        ["perf", "report", "-i", path, "--no-children", "--sort", "dso", "--stdio", "-q", "-g", "none"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    shares = {}
    for line in rep.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[0].endswith("%"):
            name = bucket(parts[1].strip())
            shares[name] = shares.get(name, 0.0) + float(parts[0][:-1]) / 100
    return shares


class FramesDidNotStart(RuntimeError):
    pass


def streams_run(kind, n, seconds, profile=None, bitrate=None):
    args = [os.path.join(BENCH, "live_streamer.py"), kind, str(n)]
    streamer = Proc(args + ([str(int(bitrate))] if bitrate else []))
    consoles = []
    try:
        ready = streamer.get(120)
        pid, cams = ready["pid"], ready.get("cameras", [])
        for first in range(0, n, PER_CONSOLE_PROCESS):
            consoles.append(
                (
                    first,
                    Proc(
                        [
                            os.path.join(BENCH, "live_console.py"),
                            str(first),
                            str(min(PER_CONSOLE_PROCESS, n - first)),
                        ]
                    ),
                )
            )
        owner = {}
        for first, c in consoles:
            for _ in range(min(PER_CONSOLE_PROCESS, n - first)):
                offer = c.get()
                owner[offer["offer"]] = c
                streamer.send(offer)
        for _ in range(n):
            answer = streamer.get()
            owner[answer["answer"]].send(answer)

        def counts(sent=None):
            out = []
            for _, c in consoles:
                c.send({"count": True})
                reply = c.get()
                out += reply["frames"]
                if sent is not None:
                    sent += reply["bytes"]
            return out

        deadline = time.monotonic() + 60
        while min(counts()) < 60:
            if time.monotonic() > deadline:
                raise FramesDidNotStart(f"{kind} x{n}: frames did not start ({counts()})")
            time.sleep(0.2)
        b0, b1 = [], []
        f0, c0, t0 = counts(b0), cpu_seconds(pid), time.monotonic()
        k0 = cameras_cpu_seconds(pid, cams)
        time.sleep(seconds / 2)
        threads = os_threads(pid)
        shares = perf_profile(pid, seconds / 2, profile) if profile else None
        if not profile:
            time.sleep(seconds / 2)
        f1, c1, t1 = counts(b1), cpu_seconds(pid), time.monotonic()
        k1 = cameras_cpu_seconds(pid, cams)
    finally:
        for _, c in consoles:
            c.end()
        streamer.end()
    wall = t1 - t0
    rates = [(b - a) / wall for a, b in zip(f0, f1)]
    kbps = [8 * (b - a) / wall / 1000 for a, b in zip(b0, b1)]
    return {
        "kind": kind,
        "n": n,
        "cpu_percent_per_stream": 100.0 * (c1 - c0) / wall / n,
        "camera_cpu_percent_per_stream": 100.0 * (k1 - k0) / wall / n,
        "threads": threads,
        "threads_per_stream": threads / n,
        "fps_mean": statistics.mean(rates),
        "fps_min": min(rates),
        # RTP payload bytes as the consoles received them.
        "kbps_console": statistics.mean(kbps),
        "kbps_console_min": min(kbps),
        "bitrate_target": bitrate,
        "profile": shares,
    }


def streams_run_again(kind, n, seconds, tries=3, **kw):
    """streams_run, made again from the start when some of its consoles never
    got a frame: now and then one of GStreamer's connections never comes up."""
    for attempt in range(1, tries + 1):
        try:
            return streams_run(kind, n, seconds, **kw)
        except FramesDidNotStart as e:
            if attempt == tries:
                raise
            print(f"{e}; running it again", flush=True)


def per_frame(r):
    return r["cpu_percent_per_stream"] / r["fps_mean"] if r["fps_mean"] > 0 else float("nan")


def combine_rounds(runs, base):
    """One row per kind from its rounds: the median CPU, and against `base`
    the median of the ratios of the same round (a round's kinds ran next to
    each other, so their ratio holds even when the machine's speed drifts
    between rounds), per stream and per frame the consoles decoded (where the
    kinds deliver different frame rates, per stream flatters the slower)."""
    rows = []
    for rs in runs.values():
        cpu = [r["cpu_percent_per_stream"] for r in rs]
        row = dict(rs[0])
        row.update(
            cpu_percent_per_stream=statistics.median(cpu),
            cpu_rounds=cpu,
            camera_cpu_percent_per_stream=statistics.median(r["camera_cpu_percent_per_stream"] for r in rs),
            threads=max(r["threads"] for r in rs),
            threads_per_stream=max(r["threads_per_stream"] for r in rs),
            fps_mean=statistics.mean(r["fps_mean"] for r in rs),
            fps_min=min(r["fps_min"] for r in rs),
            kbps_console=statistics.median(r["kbps_console"] for r in rs),
            kbps_console_min=min(r["kbps_console_min"] for r in rs),
        )
        if base in runs:
            row["x_default"] = statistics.median(
                a["cpu_percent_per_stream"] / b["cpu_percent_per_stream"] for a, b in zip(rs, runs[base])
            )
            row["x_default_per_frame"] = statistics.median(
                per_frame(a) / per_frame(b) for a, b in zip(rs, runs[base])
            )
        rows.append(row)
    return rows


def calibrate_gstreamer(n, seconds, start, bounds, tolerance=0.08, steps=3, live_runs=3):
    """The vp8enc target at which GStreamer's n streams deliver, at their
    consoles, what camCast live's n streams do: vp8enc undershoots its target
    by a share that depends on the picture, so it is measured, not assumed.
    Within `bounds` its rate rises with the target, not in proportion: each
    step scales the target by the ratio still missing, at most 1.5 x. Live's
    mark is the median of a few runs: now and then one of its windows runs
    at a third of the usual rate."""
    lives = [streams_run_again("live", n, seconds)["kbps_console"] for _ in range(live_runs)]
    live = statistics.median(lives)
    tried = []
    target = start
    for _ in range(steps):
        got = streams_run_again("gstreamer-rate", n, seconds, bitrate=target)["kbps_console"]
        tried.append([target, got])
        print(
            f"calibration x{n}: camCast live {live:.0f} kbit/s (median of {', '.join(f'{x:.0f}' for x in lives)}), vp8enc target {target / 1000:.0f} kbit/s"
            f" delivers {got:.0f}",
            flush=True,
        )
        if abs(got / live - 1) <= tolerance:
            break
        step = min(1.5, max(1 / 1.5, live / max(got, 1.0)))
        nxt = int(min(max(target * step, bounds[0]), bounds[1]))
        if nxt == target:  # at a bound: no more to be had
            break
        target = nxt
    # The measured target nearest the mark.
    best = min(tried, key=lambda t: abs(t[1] - live))
    return {"live_kbps": live, "live_runs": lives, "target": best[0], "kbps": best[1], "tried": tried}


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


# Keeps the page's peer connections, so that their statistics can be read.
KEEP_PCS = """(() => { const Orig = window.RTCPeerConnection; window.__pcs = [];
  window.RTCPeerConnection = function (...a) { const pc = new Orig(...a); window.__pcs.push(pc); return pc; };
  window.RTCPeerConnection.prototype = Orig.prototype; })();"""

# Where the receiving side's delay goes: mean ms per frame in the jitter
# buffer, decoding and from arrival to decoded (Chromium's own counters).
READ_STATS = """async () => { const pc = window.__pcs[window.__pcs.length - 1];
  const out = {}; (await pc.getStats()).forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") {
    out.jitter = 1000 * r.jitterBufferDelay / r.jitterBufferEmittedCount;
    out.decode = 1000 * r.totalDecodeTime / r.framesDecoded;
    out.processing = 1000 * (r.totalProcessingDelay || 0) / r.framesDecoded;
    out.keyframes = r.keyFramesDecoded || 0; } }); return out; }"""


class StatsBrowser:
    """The browser as bench_browser.measure uses it, reading each page's
    receiver statistics before the page closes."""

    def __init__(self, browser, sink):
        self.browser, self.sink = browser, sink

    def new_page(self):
        page = self.browser.new_page()
        page.add_init_script(KEEP_PCS)
        close, sink = page.close, self.sink

        def close_after_stats(*a, **kw):
            try:
                sink.append(page.evaluate(READ_STATS))
            except Exception as exc:  # noqa: BLE001 - a page that never connected: no figures
                sink.append({"error": str(exc).splitlines()[0]})
            return close(*a, **kw)

        page.close = close_after_stats
        return page


def browser_runs(kinds, sessions, seconds):
    """Glass-to-glass latencies per kind, one list per session."""
    sys.path[:0] = [os.path.join(ROOT, "host"), ROOT, BENCH]
    import bench_browser as bb
    import live_breakdown
    from aiortc_streamer import AiortcStreamer
    from demo import webrtc_env
    from demo.local import LocalStations
    from playwright.sync_api import sync_playwright
    from TAVOK.pellutils.log import PellLog
    from TAVOK.variable import camCast

    factories = {
        "default": live_breakdown.camcast(False),
        "live": live_breakdown.camcast(True),
        "live-plain": live_breakdown.camcast(True, plain=True),
        "aiortc": AiortcStreamer,
    }
    if "gstreamer" in kinds:
        from gst_streamer import GstCamCast

        factories["gstreamer"] = GstCamCast
    kinds = [k for k in kinds if k in factories]
    PellLog.echo = False
    webrtc_env.arrange()
    out = {k: {"sessions": [], "fps": [], "stats": []} for k in kinds}
    broker = LocalStations().start()
    flags = broker.chromium_flags() + (["--no-sandbox"] if os.geteuid() == 0 else [])
    try:
        with sync_playwright() as pw:
            browser = pw.chromium.launch(executable_path=shutil.which("chromium"), headless=True, args=flags)
            try:
                for s in range(sessions):
                    # Turns, each session's starting one kind further on.
                    for k in kinds[s % len(kinds) :] + kinds[: s % len(kinds)]:
                        r = bb.measure(
                            StatsBrowser(browser, out[k]["stats"]), broker, factories[k], seconds, 1
                        )
                        out[k]["sessions"].append(r["lat"])
                        out[k]["fps"].append(r["fps"])
            finally:
                browser.close()
    finally:
        broker.stop()
        camCast.LIVE_VIDEO = False
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--streams", default="1,8,24")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the streams runs, kinds taking turns")
    ap.add_argument("--sessions", type=int, default=6)
    ap.add_argument("--browser-seconds", type=float, default=6.0)
    ap.add_argument("--kinds", default="default,live,live-plain,aiortc,gstreamer,gstreamer-rate")
    ap.add_argument(
        "--profile-seconds",
        type=float,
        default=8.0,
        help="a perf profile of one stream of each kind (0: none)",
    )
    ap.add_argument(
        "--breakdown-sessions", type=int, default=2, help="sessions per kind of the stage breakdown (0: none)"
    )
    ap.add_argument(
        "--calibrate-seconds",
        type=float,
        default=8.0,
        help="window of each step that finds GStreamer, same kbit/s's target at each count"
        " (0: the fixed target of bench/gst_streamer.py)",
    )
    ap.add_argument("--json")
    args = ap.parse_args()
    kinds = args.kinds.split(",")
    missing = {}
    gst = [k for k in kinds if k.startswith("gstreamer")]
    if gst:
        why = gstreamer_ready()
        if why:
            missing["gstreamer"] = " ".join(why)
            kinds = [k for k in kinds if k not in gst]
            print(f"GStreamer streamer left out: {missing['gstreamer']} (bash bench/setup_gstreamer)")
    load0 = os.getloadavg()
    streams = []
    calibration = {}
    for n in (int(x) for x in args.streams.split(",")):
        target = None
        if "gstreamer-rate" in kinds:
            from gst_streamer import SAME_RATE_BITRATE, SAME_RATE_RANGE

            target = SAME_RATE_BITRATE
            if args.calibrate_seconds > 0:
                calibration[n] = calibrate_gstreamer(n, args.calibrate_seconds, target, SAME_RATE_RANGE)
                target = calibration[n]["target"]
        runs = {k: [] for k in kinds}
        for rnd in range(args.rounds):
            # Kinds take turns, each round starting one further on, so that
            # a drift of the machine's speed falls on every kind alike.
            for kind in kinds[rnd % len(kinds) :] + kinds[: rnd % len(kinds)]:
                r = streams_run_again(
                    kind, n, args.seconds, bitrate=target if kind == "gstreamer-rate" else None
                )
                runs[kind].append(r)
                print(
                    f"{LABELS[kind]:20s} x{n:<3d} CPU {r['cpu_percent_per_stream']:5.1f} %/stream"
                    f" (cameras {r['camera_cpu_percent_per_stream']:.1f})"
                    f"  threads {r['threads']:4d} ({r['threads_per_stream']:.1f}/stream)"
                    f"  fps {r['fps_mean']:5.1f} (min {r['fps_min']:.1f})  {r['kbps_console']:5.0f} kbit/s"
                    f"  (round {rnd + 1})",
                    flush=True,
                )
        streams += combine_rounds(runs, "default")
    profiles = {}
    if args.profile_seconds > 0 and shutil.which("perf"):
        os.makedirs(os.path.join(ROOT, "build", "perf"), exist_ok=True)
        for kind in kinds:
            r = streams_run_again(
                kind,
                1,
                args.profile_seconds,
                profile=os.path.join(ROOT, "build", "perf", f"live-{kind}.perf.data"),
            )
            profiles[kind] = {"cpu_percent": r["cpu_percent_per_stream"], "shares": r["profile"]}
    browser = {}
    if shutil.which("chromium") and args.sessions > 0:
        browser = browser_runs(kinds, args.sessions, args.browser_seconds)
    breakdown = {}
    if browser and args.breakdown_sessions > 0:
        import live_breakdown

        kinds_b = kinds + (["gstreamer-connected"] if "gstreamer" in kinds else [])
        per = live_breakdown.measure(kinds_b, args.breakdown_sessions, args.browser_seconds)
        breakdown = {k: live_breakdown.summary(v) for k, v in per.items()}
    load1 = os.getloadavg()

    print(
        f"\n640 x 480 at 30 fps per stream; load average {load0[0]:.1f} at the start, {load1[0]:.1f} at the end"
        f" ({os.cpu_count()} cores)"
    )
    print(
        f"{'streamer':20s} {'streams':>7s} {'CPU %/stream':>12s} {'cameras':>7s} {'x default':>9s}"
        f" {'per frame':>9s} {'threads/stream':>14s} {'fps':>5s} {'min':>5s} {'kbit/s':>6s}"
    )
    for r in streams:
        ratio = r.get("x_default", float("nan"))
        ratio_f = r.get("x_default_per_frame", float("nan"))
        print(
            f"{LABELS[r['kind']]:20s} {r['n']:7d} {r['cpu_percent_per_stream']:12.1f}"
            f" {r['camera_cpu_percent_per_stream']:7.1f} {ratio:9.2f} {ratio_f:9.2f}"
            f" {r['threads_per_stream']:14.1f} {r['fps_mean']:5.1f} {r['fps_min']:5.1f} {r['kbps_console']:6.0f}"
        )
    for n, c in calibration.items():
        print(
            f"GStreamer, same kbit/s x{n}: vp8enc target {c['target'] / 1000:.0f} kbit/s"
            f" (camCast live delivered {c['live_kbps']:.0f} kbit/s in the calibration)"
        )
    if profiles:
        print("\nwhere one stream's CPU goes (perf samples of the streamer process), % of one core")
        names = [name for _, name in BUCKETS] + ["other (PyAV, FFmpeg, NumPy glue)"]
        print(f"{'':40s}" + "".join(f"{LABELS[k][:18]:>19s}" for k in profiles))
        for name in names:
            if any(name in p["shares"] for p in profiles.values()):
                print(
                    f"{name:40s}"
                    + "".join(
                        f"{p['shares'].get(name, 0.0) * p['cpu_percent']:19.2f}" for p in profiles.values()
                    )
                )
        print(f"{'total':40s}" + "".join(f"{p['cpu_percent']:19.2f}" for p in profiles.values()))
    summary = {}
    if browser:
        print(
            f"\nglass-to-glass in Chromium, ms ({args.sessions} sessions each, {args.browser_seconds:g} s each)"
        )
        print(f"{'streamer':20s} {'median':>7s} {'p95':>6s} {'session medians':>30s} {'fps':>5s}")
        for k, r in browser.items():
            flat = [v for s in r["sessions"] for v in s]
            meds = [statistics.median(s) for s in r["sessions"] if s]
            stats = [x for x in r["stats"] if "jitter" in x]
            receiver = (
                {
                    key: statistics.mean(x.get(key, 0) for x in stats)
                    for key in ("jitter", "decode", "processing", "keyframes")
                }
                if stats
                else {}
            )
            summary[k] = {
                "median": statistics.median(flat) if flat else float("nan"),
                "p95": pct(flat, 0.95),
                "session_medians": meds,
                "fps": statistics.mean(r["fps"]),
                "frames": len(flat),
                "receiver": receiver,
            }
            print(
                f"{LABELS[k]:20s} {summary[k]['median']:7.1f} {summary[k]['p95']:6.1f}"
                f" {' '.join(f'{m:.0f}' for m in meds):>30s} {summary[k]['fps']:5.1f}"
                + "".join(f"  {key} {v:.1f}" for key, v in receiver.items())
            )
    if breakdown:
        print("\nwhere the time goes, median ms (p95), stage by stage (bench/live_breakdown.py)")
        names = list(breakdown)
        print(f"{'':42s}" + "".join(f"{n[:19]:>20s}" for n in names))
        stages = [label for _, _, label in live_breakdown.STAGES]
        for label in stages:
            cells = [breakdown[n]["stages"].get(label) for n in names]
            if any(cells):
                print(
                    f"{label:42s}"
                    + "".join(f"{c[0]:9.1f} ({c[1]:5.1f})  " if c else f"{'':20s}" for c in cells)
                )
        for key in next(iter(breakdown.values()))["receiver"]:
            print(
                f"{'Chromium: ' + key:42s}" + "".join(f"{breakdown[n]['receiver'][key]:20.1f}" for n in names)
            )
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(
                {
                    "title": "Live video path beside the default, plain aiortc and GStreamer",
                    "seconds": args.seconds,
                    "rounds": args.rounds,
                    "browser_seconds": args.browser_seconds,
                    "streams": streams,
                    "calibration": calibration,
                    "per_console_process": PER_CONSOLE_PROCESS,
                    "sessions": args.sessions,
                    "browser": summary,
                    "latencies": {k: [v for s in r["sessions"] for v in s] for k, r in browser.items()},
                    "missing": missing,
                    "load": [load0, load1],
                    "labels": LABELS,
                    "profiles": profiles,
                    "breakdown": breakdown,
                    "cores": os.cpu_count(),
                },
                f,
                indent=1,
            )


if __name__ == "__main__":
    t = time.perf_counter()
    main()
    print(f"({time.perf_counter() - t:.0f} s)")
