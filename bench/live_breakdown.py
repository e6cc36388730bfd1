"""Where a frame's glass-to-glass time goes, for each kind of bench_live.py's
streamers, stage by stage, in Chromium:

    capture   the camera's stamp (painted into the frame, read back by the page)
    push      pushFrame (the camera's drawing time lies between the two)
    recv      the track's recv returns the frame (camCast and plain aiortc)
    encoded   aiortc's VP8 encoder returns (camCast and plain aiortc)
    wire      first and last RTP packet of the frame on the loopback
              interface (bench/rtp_sniffer.py: kernel timestamps, any sender)
    received  Chromium's receiveTime of the frame (requestVideoFrameCallback)
    shown     Chromium's expectedDisplayTime: what the glass-to-glass probe uses

Frames are matched across stages by their RTP timestamp. The sender's stages
are read by wrapping the track and the encoder in this process (measurement
only). Chromium's receiver counters (getStats) are printed beside.

Kinds: those of bench_live.py, and gstreamer-connected: the GStreamer
pipeline sending only the frames pushed once connected (by itself it queues
the frames pushed while connecting and sends them in a burst on connection).

    bash bench/run_live --breakdown [--kinds live,gstreamer] [--sessions 3] [--seconds 6]
        [--munge REGEX]  (answer lines the page leaves out, to try what
                          changes Chromium's timing)
"""

import argparse
import bisect
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path[:0] = [os.path.join(ROOT, "host"), ROOT, BENCH]

VIDEO_CLOCK = 90000

# Every frame the page shows: its stamp and Chromium's own times for it.
COLLECT = """() => {
  const v = document.querySelector("video"), c = document.createElement("canvas");
  const ctx = c.getContext("2d", { willReadFrequently: true });
  window.__frames = [];
  const cb = (now, m) => {
    const w = v.videoWidth, h = v.videoHeight;
    if (w && h) {
      if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
      ctx.drawImage(v, 0, 0, w, h);
      const strip = ctx.getImageData(0, h - 16, w, 16).data, block = Math.floor(w / 32);
      let stamp = 0;
      for (let i = 0; i < 32; i++) {
        const o = (8 * w + i * block + (block >> 1)) * 4;
        stamp = stamp * 2 + ((strip[o] + strip[o + 1] + strip[o + 2]) / 3 > 127 ? 1 : 0);
      }
      window.__frames.push([stamp, m.rtpTimestamp, m.receiveTime, m.expectedDisplayTime,
                            m.presentationTime, now, m.processingDuration || 0]);
    }
    v.requestVideoFrameCallback(cb);
  };
  v.requestVideoFrameCallback(cb);
  return performance.timeOrigin;
}"""

STATS = """async () => { const out = {}; for (const pc of window.__pcs || []) {
  (await pc.getStats()).forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") Object.assign(out, r); });
  if (pc.remoteDescription) out.remoteSdp = pc.remoteDescription.sdp; }
  return out; }"""

KEEP_PCS = """(() => { const Orig = window.RTCPeerConnection; window.__pcs = [];
  window.RTCPeerConnection = function (...a) { const pc = new Orig(...a); window.__pcs.push(pc);
    const set = pc.setRemoteDescription.bind(pc);
    pc.setRemoteDescription = (d) => { const drop = (window.__MUNGE || []).map((x) => new RegExp(x));
      if (!drop.length || !d || !d.sdp) return set(d);
      const sdp = d.sdp.split("\\r\\n").filter((l) => !drop.some((r) => r.test(l))).join("\\r\\n");
      return set({ type: d.type, sdp }); };
    return pc; };
  window.RTCPeerConnection.prototype = Orig.prototype; })();"""


class Marks:
    """Sender-side times, by the frame's 90 kHz timestamp before aiortc adds
    its random origin."""

    def __init__(self):
        self.lock = threading.Lock()
        self.push = []  # wall times of pushFrame
        self.recv = {}
        self.enc = {}

    def clear(self):
        with self.lock:
            self.push, self.recv, self.enc = [], {}, {}


MARKS = Marks()
MUNGE = []  # answer lines the page leaves out (regular expressions), to try what changes Chromium's timing


def instrument():
    """Wraps the tracks' recv and aiortc's VP8 encoder to note their times."""
    import aiortc.codecs.vpx as vpx
    from aiortc_streamer import _Track
    from TAVOK.variable import camCast

    def ts90(frame):
        return int(frame.pts * frame.time_base * VIDEO_CLOCK)

    encode = vpx.Vp8Encoder.encode

    def timed_encode(self, frame, force_keyframe=False):
        t0 = time.time()
        out = encode(self, frame, force_keyframe)
        MARKS.enc[ts90(frame)] = (t0, time.time(), sum(len(p) for p in out[0]))
        return out

    vpx.Vp8Encoder.encode = timed_encode
    if hasattr(camCast, "_LiveVp8Encoder"):  # the live connections' own encoder
        own = camCast._LiveVp8Encoder.encode

        def timed_own(self, frame, force_keyframe=False):
            t0 = time.time()
            out = own(self, frame, force_keyframe)
            MARKS.enc[ts90(frame)] = (t0, time.time(), sum(len(p) for p in out[0]))
            return out

        camCast._LiveVp8Encoder.encode = timed_own

    def timed(cls):
        class Timed(cls):
            async def recv(self):
                frame = await super().recv()
                MARKS.recv[ts90(frame)] = time.time()
                return frame

        Timed.__name__ = Timed.__qualname__ = cls.__name__
        return Timed

    camCast.FrameVideoTrack = timed(camCast.FrameVideoTrack)
    camCast.LiveVideoTrack = timed(camCast.LiveVideoTrack)
    import aiortc_streamer

    aiortc_streamer._Track = timed(_Track)


def camcast(live, plain=False):
    """A CamCast factory setting the module's switches for its connections;
    plain: the live track with aiortc's encoder and no playout delay."""
    from TAVOK.variable import camCast

    def make(*args, **kw):
        camCast.LIVE_VIDEO = live
        camCast.LIVE_OWN_ENCODER = not plain
        camCast.LIVE_PLAYOUT_MAX_MS = 0 if plain else 100
        return camCast.CamCast(*args, **kw)

    return make


def factories(kinds):
    from aiortc_streamer import AiortcStreamer

    out = {
        "default": camcast(False),
        "live": camcast(True),
        "live-plain": camcast(True, plain=True),
        "aiortc": AiortcStreamer,
    }
    if "gstreamer" in kinds or "gstreamer-connected" in kinds:
        from gst_streamer import GstCamCast, GstCamCastConnected

        out["gstreamer"] = GstCamCast
        out["gstreamer-connected"] = GstCamCastConnected
    return out


def timed_push(cls):
    """The streamer class with pushFrame's wall time noted."""

    class Pushing:
        def __init__(self, *a, **kw):
            self._inner = cls(*a, **kw)

        def __getattr__(self, name):
            return getattr(self._inner, name)

        def pushFrame(self, frame):
            MARKS.push.append(time.time())
            return self._inner.pushFrame(frame)

    return Pushing


class Sniffer:
    def __init__(self):
        self.p = subprocess.Popen(
            [sys.executable, os.path.join(BENCH, "rtp_sniffer.py")],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        json.loads(self.p.stdout.readline())

    def frames(self):
        self.p.stdin.write("stop\n")
        self.p.stdin.flush()
        out = json.loads(self.p.stdout.readline())
        self.p.wait(10)
        return out


def clock_offset(page):
    """Browser wall clock minus ours, from the tightest of a few round trips."""
    best = None
    for _ in range(15):
        t0 = time.time()
        b = page.evaluate("performance.timeOrigin + performance.now()") / 1000
        t1 = time.time()
        if best is None or t1 - t0 < best[0]:
            best = (t1 - t0, b - (t0 + t1) / 2)
    return best[1]


def session(browser, broker, cls, seconds):
    ctl = broker.controller(f"brk-{uuid.uuid4().hex[:6]}", 30.0, streamer_class=timed_push(cls)).start()
    web = broker.console(ctl).start()
    page = browser.new_page()
    page.add_init_script(f"window.__MUNGE = {json.dumps(MUNGE)};" + KEEP_PCS)
    try:
        page.goto(web.url + "?panels=0")
        broker.log_in(page)
        page.wait_for_function("window.stationConsole.state.pc === 'connected'", timeout=30000)
        page.wait_for_function("window.stationConsole.state.framesDecoded >= 60", timeout=15000)
        sniffer = Sniffer()
        MARKS.clear()
        origin = page.evaluate(COLLECT) / 1000
        offset = clock_offset(page)
        page.wait_for_timeout(seconds * 1000)
        shown = page.evaluate("window.__frames")
        offset = (offset + clock_offset(page)) / 2
        stats = page.evaluate(STATS)
        wire = sniffer.frames()
        with MARKS.lock:
            marks = (list(MARKS.push), dict(MARKS.recv), dict(MARKS.enc))
        return {
            "shown": shown,
            "origin": origin,
            "offset": offset,
            "wire": wire,
            "stats": stats,
            "marks": marks,
        }
    finally:
        page.close()
        web.stop()
        ctl.stop()


def full_stamp(low, near_ms):
    """The capture time in s from the low 32 bits of its milliseconds."""
    hi = int(near_ms) - (int(near_ms) & 0xFFFFFFFF)
    best = min((hi + d + low for d in (-(1 << 32), 0, 1 << 32)), key=lambda v: abs(v - near_ms))
    return best / 1000


def analyse(r):
    """Per-frame stage times (s, our clock) and the stages' spans."""
    origin, offset = r["origin"], r["offset"]
    wire = {}
    for ssrc, ts, first, last, n, size, *_ext in r["wire"]:
        wire.setdefault(ssrc, {})[ts] = (first, last, n, size)
    if not wire:
        return None
    ssrc = max(wire, key=lambda k: len(wire[k]))
    wire = wire[ssrc]
    pushes, recv, enc = r["marks"]
    # aiortc adds a random origin to the encoder's timestamp: the most common
    # difference between a wire frame and an encode that just preceded it.
    shift = None
    if enc:
        diffs = {}
        by_time = sorted((first, wts) for wts, (first, *_rest) in wire.items())
        starts = [t for t, _ in by_time]
        for ets, (_, end, _) in enc.items():
            # The first frame on the wire after this encode ended.
            k = bisect.bisect_left(starts, end)
            if k < len(by_time) and by_time[k][0] - end < 0.05:
                d = (by_time[k][1] - ets) & 0xFFFFFFFF
                diffs[d] = diffs.get(d, 0) + 1
        if diffs:
            shift = max(diffs, key=diffs.get)
    frames = []

    def to_ours(t):  # the page's ms to our clock's s
        return origin + t / 1000 - offset

    for stamp, rtp, rcv, disp, pres, now, _proc in r["shown"]:
        shown_at = to_ours(disp)
        f = {
            "capture": full_stamp(stamp, shown_at * 1000),
            "received": to_ours(rcv) if rcv else None,
            "shown": shown_at,
            "presented": to_ours(pres),
            "callback": to_ours(now),
        }
        w = wire.get(rtp)
        if w:
            f["wire_first"], f["wire_last"], f["packets"], f["bytes"] = w
        if shift is not None:
            ets = (rtp - shift) & 0xFFFFFFFF
            if ets in recv:
                f["recv"] = recv[ets]
            if ets in enc:
                f["enc_start"], f["enc_end"], _ = enc[ets]
        later = [p for p in pushes if p >= f["capture"]]
        if later:
            f["push"] = later[0]
        f["rtp"] = rtp
        frames.append(f)
    return frames


STAGES = [
    ("capture", "push", "camera's stamp to pushFrame"),
    ("push", "recv", "pushFrame to recv returning"),
    ("recv", "enc_start", "recv to the encoder starting"),
    ("enc_start", "enc_end", "VP8 encoding"),
    ("enc_end", "wire_first", "encoded to first packet on the wire"),
    ("push", "wire_first", "pushFrame to first packet on the wire"),
    ("wire_first", "wire_last", "first to last packet"),
    ("wire_last", "received", "last packet to Chromium's receiveTime"),
    ("received", "presented", "receiveTime to presentationTime"),
    ("presented", "shown", "presentationTime to expectedDisplayTime"),
    ("capture", "shown", "glass-to-glass (the probe)"),
]


def spans(frames):
    out = {}
    for a, b, _ in STAGES:
        vals = [1000 * (f[b] - f[a]) for f in frames if f.get(a) is not None and f.get(b) is not None]
        out[(a, b)] = vals
    return out


def rtp_vs_arrival(frames):
    """How far the frames' arrival strays from their RTP timestamps (ms):
    spread of (first packet - rtp/90 kHz), and its drift in ms per s."""
    pts = [(f["rtp"] / VIDEO_CLOCK, f["wire_first"]) for f in frames if "wire_first" in f]
    if len(pts) < 10:
        return None
    base_r, base_w = pts[0]
    xs, ys = [], []
    for r, w in pts:
        dr = r - base_r
        if dr < -1000:  # wrapped
            dr += (1 << 32) / VIDEO_CLOCK
        xs.append(dr)
        ys.append(w - base_w - dr)
    mx, my = statistics.mean(xs), statistics.mean(ys)
    sxx = sum((x - mx) ** 2 for x in xs) or 1
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    resid = [1000 * (y - my - slope * (x - mx)) for x, y in zip(xs, ys)]
    return {
        "drift_ms_per_s": 1000 * slope,
        "spread_ms": statistics.pstdev(resid),
        "max_ms": max(map(abs, resid)),
    }


def receiver_stats(st):
    """Chromium's receiver counters, as ms per frame."""
    n = st.get("jitterBufferEmittedCount") or 1
    dec = st.get("framesDecoded") or 1
    return {
        "jitter buffer": 1000 * st.get("jitterBufferDelay", 0) / n,
        "jitter buffer target": 1000 * st.get("jitterBufferTargetDelay", 0) / n,
        "arrival to decoded": 1000 * st.get("totalProcessingDelay", 0) / dec,
        "decode": 1000 * st.get("totalDecodeTime", 0) / dec,
        "key frames": st.get("keyFramesDecoded") or 0,
        "bytes per frame": st.get("bytesReceived", 0) / max(1, st.get("framesReceived", 1)),
    }


def pct(vals, q):
    vals = sorted(vals)
    return vals[min(len(vals) - 1, int(q * len(vals)))] if vals else float("nan")


def measure(kinds, sessions, seconds):
    """{kind: per-session analyses}, the kinds taking turns, in a browser
    and with a broker of their own."""
    from demo import webrtc_env
    from demo.local import LocalStations
    from playwright.sync_api import sync_playwright
    from TAVOK.pellutils.log import PellLog

    PellLog.echo = False
    webrtc_env.arrange()
    instrument()
    made = factories(kinds)
    kinds = [k for k in kinds if k in made]
    raw = {k: [] for k in kinds}
    broker = LocalStations().start()
    try:
        with sync_playwright() as pw:
            browser = pw.chromium.launch(
                executable_path=shutil.which("chromium"),
                headless=True,
                args=broker.chromium_flags() + (["--no-sandbox"] if os.geteuid() == 0 else []),
            )
            try:
                for _ in range(sessions):
                    for k in kinds:
                        raw[k].append(session(browser, broker, made[k], seconds))
            finally:
                browser.close()
    finally:
        broker.stop()
    out = {}
    for k in kinds:
        out[k] = []
        for r in raw[k]:
            frames = analyse(r) or []
            out[k].append(
                {
                    "frames": len(frames),
                    "spans": {f"{a}-{b}": v for (a, b), v in spans(frames).items()},
                    "rtp_vs_arrival": rtp_vs_arrival(frames),
                    "receiver": receiver_stats(r["stats"]),
                    "clock_offset_ms": 1000 * r["offset"],
                    "header_extensions": sorted({w[6] for w in r["wire"]} - {""})[:1],
                    "stats": r["stats"],
                }
            )
    return out


def summary(per):
    """One kind's stages over its sessions: {stage: (median, p95)}, the
    receiver counters' means and the sessions' glass-to-glass medians."""
    stages = {}
    for a, b, label in STAGES:
        vals = [v for p in per for v in p["spans"][f"{a}-{b}"]]
        if vals:
            stages[label] = (statistics.median(vals), pct(vals, 0.95))
    keys = per[0]["receiver"] if per else {}
    return {
        "stages": stages,
        "receiver": {key: statistics.mean(p["receiver"][key] for p in per) for key in keys},
        "session_medians": [statistics.median(v) for p in per if (v := p["spans"]["capture-shown"])],
        "clock_offsets_ms": [p["clock_offset_ms"] for p in per],
    }


def report(results):
    for k, per in results.items():
        print(f"\n== {k}")
        for i, p in enumerate(per):
            line = "  ".join(
                f"{label.split(' (')[0]}: {statistics.median(v):.1f}"
                for (a, b, label) in STAGES
                if (v := p["spans"][f"{a}-{b}"])
            )
            print(f" session {i + 1} ({p['frames']} frames): {line}")
            d = p["rtp_vs_arrival"]
            print(
                "   receiver: "
                + "  ".join(f"{key} {v:.1f}" for key, v in p["receiver"].items())
                + f"   browser clock {p['clock_offset_ms']:+.1f} ms"
                + (
                    f"   rtp vs arrival: drift {d['drift_ms_per_s']:.2f} ms/s, spread {d['spread_ms']:.2f} ms,"
                    f" max {d['max_ms']:.1f} ms"
                    if d
                    else ""
                )
                + (f"   RTP header extensions {p['header_extensions'][0]}" if p["header_extensions"] else "")
            )
        print(" all sessions, median / p95 ms:")
        for label, (med, p95) in summary(per)["stages"].items():
            print(f"   {label:42s} {med:7.1f} {p95:7.1f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kinds", default="default,live,live-plain,aiortc,gstreamer,gstreamer-connected")
    ap.add_argument("--sessions", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--json")
    ap.add_argument("--munge", action="append", default=[], help="leave answer lines matching this out")
    args = ap.parse_args()
    MUNGE[:] = args.munge
    results = measure(args.kinds.split(","), args.sessions, args.seconds)
    report(results)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f)


if __name__ == "__main__":
    main()
