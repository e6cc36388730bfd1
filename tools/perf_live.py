"""The live-path part of docs/performance.md: runs bench/run_live (root: it
makes a network namespace of its own) and renders its figures."""

import json
import os
import subprocess

AIMS = (
    "Aims of the live path: CPU per stream at most 0.6 x the default track's at 1 and 8 streams, "
    "and at most 0.85 x GStreamer's at equal delivered bitrate; at most 20 threads per stream; "
    "glass-to-glass in Chromium median at most 15 ms and 95th percentile at most 22 ms, session "
    "medians within 15 ms of each other, below GStreamer's median; at most 2 key frames in a "
    "session's first seconds on a clean link; 24 streams at 29.5 fps or more in one process."
)


# What the breakdown shows, run after run (the figures are in the table above).
FINDINGS = [
    "What this says:",
    "",
    "- The probe is the same for every streamer: one camera, one page, the stamp painted as the "
    "camera hands the frame over (drawing the pattern, 1-2 ms, comes before it) and read at "
    "Chromium's expected display time of that frame, which lies within a millisecond of its "
    "presentation.",
    "- Sender: the live track sends within a few ms of the push (recv returns within a "
    "millisecond, VP8 takes most of the rest, the packets leave at once), as fast as GStreamer's "
    "pipeline. The default track and plain aiortc wait for their own 30 Hz clock: 0 to 33 ms, "
    "fixed for a session by the phase between that clock and the camera. Until this run the live "
    "track's rate cap had the same fault (its slots kept the phase of the first frame); it is a "
    "credit now (src/core/livepace.*).",
    "- Receiver, without the playout-delay extension (camCast default, camCast live, plain, "
    "plain aiortc, GStreamer): from the last packet to the picture, Chromium holds a frame in its "
    "jitter buffer (about 7.5 ms: its jitter estimate does not go under about 10 ms, whatever the "
    "arrival spread, which is under a millisecond here), then holds the decoded frame until its "
    "render time (its 10 ms render delay and its decode-time estimate, from where its clock "
    "estimate settled at the start of the session) and shows it with the compositor's next frame "
    "(60 Hz, at a phase that differs per session). How long that takes differs from session to "
    "session by 20 ms and more, for every such streamer alike: it is the floor of a sender that "
    "does not ask for less.",
    "- GStreamer's figure, lower than those of the other streamers without the extension, "
    "comes from its first second: its pipeline queues the frames "
    "pushed while the connection is made and sends them in a burst of about ten, within 20 ms, "
    "when it is up (seen on the wire). Chromium maps RTP timestamps to expected arrival times "
    "with a recursive least-squares fit that does not forget; after such a start its estimate "
    "runs early for the rest of the session, every later frame looks late by about the buffering "
    "Chromium would add, and is decoded and shown at once (jitter buffer 1-5 ms against "
    "7.5). The same pipeline sending only the frames pushed once connected (GStreamer, frames "
    "once connected) loses that: its jitter buffer and arrival-to-decoded figures are the live "
    "track's, and its glass-to-glass varies between sessions as the live track's does. Stale "
    "frames sent to skew the browser's estimate are no way to send live video, and the live "
    "track does not copy it.",
    "- The playout-delay RTP header extension is what takes that floor away: camCast live "
    "answers it when Chromium's offer lists it and writes min 0, max 100 ms "
    "(`LIVE_PLAYOUT_MAX_MS`) into every packet; with min 0 and max above 0 Chromium takes its "
    "low-latency path and decodes and shows each frame as it comes (its jitter buffer about "
    "0.1 ms per frame, against about 7.5 for camCast live, plain in the same run, and arrival to "
    "decoded about 1 ms against 8.5). min = max = 0 does not: Chromium empties its jitter buffer "
    "then, but shows frames no sooner. aiortc 1.16 has no hook for it; camCast adds it on the live "
    "connection's own objects only (README, camCast's live video path). Leaving REMB, "
    "abs-send-time, RTX or NACK out of the answer (tried with `live_breakdown.py --munge`) moved "
    "none of the receiver's figures beyond the spread between sessions.",
    "- Key frames: aiortc's encoder is made anew at every REMB step over 10 %, each time with a "
    "key frame: 5-7 in a session's first seconds (camCast live, plain; camCast default; plain "
    "aiortc). camCast live's own encoder changes the rate in place: the first frame and those "
    "Chromium asks for (PLI) are its only key frames.",
]


def run(root, out_dir, failures, reuse=False):
    """The benchmark's figures, or None (the reason added to `failures`);
    with `reuse`, those of this machine's last run if they are there."""
    if not (root / "bench" / "run_live").exists():
        return None
    out = out_dir / "bench_live.json"
    if reuse and out.exists():
        return json.loads(out.read_text())
    if os.geteuid() != 0:
        failures.append("bench/run_live: needs root for its network namespace")
        return None
    out.unlink(missing_ok=True)
    log = out_dir / "bench_live.txt"
    with open(log, "w") as f:
        r = subprocess.run(
            ["bash", "bench/run_live", "--json", str(out)],
            cwd=root,
            stdout=f,
            stderr=subprocess.STDOUT,
            timeout=3600,
        )
    print(log.read_text())
    if r.returncode != 0 or not out.exists():
        failures.append(f"bench/run_live failed (exit {r.returncode}); see {log}")
        return None
    return json.loads(out.read_text())


def _f(v, digits=1):
    return "" if v is None else f"{v:.{digits}f}"


BREAKDOWN_LABELS = {"gstreamer-connected": "GStreamer, frames once connected"}


def _label(labels, k):
    return labels.get(k) or BREAKDOWN_LABELS.get(k, k)


def _x_default(row, base):
    # The median of the ratios of the same round where the run has rounds.
    if "x_default" in row:
        return row["x_default"]
    return row["cpu_percent_per_stream"] / base["cpu_percent_per_stream"]


def _x_default_per_frame(row, base):
    if "x_default_per_frame" in row:
        return row["x_default_per_frame"]
    return (row["cpu_percent_per_stream"] / row["fps_mean"]) / (
        base["cpu_percent_per_stream"] / base["fps_mean"]
    )


def _kbps(row):
    # Counted at the consoles; older runs have only the sender's own reports.
    return row.get("kbps_console")


def _calibration_text(rep):
    cal = rep.get("calibration") or {}
    if not cal:
        return ""
    return (
        " (vp8enc's target: "
        + ", ".join(
            f"{c['target'] / 1000:.0f} kbit/s at {n} stream{'s' if int(n) > 1 else ''}"
            f" (camCast live {c['live_kbps']:.0f}"
            + (f", the median of {len(c['live_runs'])} runs" if len(c.get("live_runs", [])) > 1 else "")
            + f"; GStreamer {c.get('kbps', c['tried'][-1][1]):.0f} kbit/s in its calibration)"
            for n, c in cal.items()
        )
        + ")"
    )


def _aims(rep):
    """What this run says of each aim, one line each."""
    out = []
    by = {(r["kind"], r["n"]): r for r in rep["streams"]}
    ns = sorted({r["n"] for r in rep["streams"]})
    ratios = [
        _x_default(by[("live", n)], by[("default", n)])
        for n in ns
        if ("live", n) in by and ("default", n) in by
    ]
    if ratios:
        at = [n for n in ns if ("live", n) in by and ("default", n) in by]
        ok = all(r <= 0.6 for n, r in zip(at, ratios) if n <= 8)
        # Where the kinds deliver different frame rates, per frame is the fair ratio.
        per_frame = [_x_default_per_frame(by[("live", n)], by[("default", n)]) for n in at]
        out.append(
            f"- CPU per stream, live / default: {', '.join(f'{r:.2f}' for r in ratios)} at "
            f"{', '.join(map(str, at))} streams; per delivered frame "
            f"{', '.join(f'{r:.2f}' for r in per_frame)} (aim 0.6 at 1 and 8): "
            f"{'met' if ok else 'not met'}"
            + (" (why: where one stream's CPU goes, below)." if not ok and rep.get("profiles") else ".")
        )
    for gk in ("gstreamer", "gstreamer-rate"):
        pairs = [(n, by[("live", n)], by[(gk, n)]) for n in ns if ("live", n) in by and (gk, n) in by]
        if pairs:
            line = f"- CPU per stream, live against {_label(rep['labels'], gk)}: " + ", ".join(
                f"{a['cpu_percent_per_stream']:.1f} vs {b['cpu_percent_per_stream']:.1f} % "
                f"({a['cpu_percent_per_stream'] / b['cpu_percent_per_stream']:.2f} x) at {n}"
                + (f", delivered {_kbps(a):.0f} vs {_kbps(b):.0f} kbit/s" if _kbps(a) and _kbps(b) else "")
                for n, a, b in pairs
            )
            if gk == "gstreamer-rate":
                aimed = [(n, a, b) for n, a, b in pairs if n <= 8] or pairs
                ok = all(
                    a["cpu_percent_per_stream"] <= 0.85 * b["cpu_percent_per_stream"] for _, a, b in aimed
                )
                line += f" (aim 0.85 x at equal bitrate): {'met' if ok else 'not met'}"
                if not ok and rep.get("profiles"):
                    line += " (why: where one stream's CPU goes, below)"
                same = [abs(_kbps(b) / _kbps(a) - 1) for _, a, b in pairs if _kbps(a) and _kbps(b)]
                if same:
                    line += f"; their delivered rates differ by up to {100 * max(same):.0f} %" + (
                        "" if max(same) <= 0.1 else " (not the 10 % a fair comparison wants)"
                    )
            out.append(line + ".")
    th = [by[("live", n)]["threads_per_stream"] for n in ns if ("live", n) in by]
    if th:
        out.append(
            f"- Threads per stream, live: {', '.join(f'{t:.1f}' for t in th)} (aim 20): "
            f"{'met' if max(th) <= 20 else 'not met'}."
        )
    top = max(ns) if ns else None
    if ("live", top) in by:
        f = by[("live", top)]["fps_min"]
        out.append(
            f"- {top} streams in one process: slowest console {f:.1f} fps (aim 29.5): "
            f"{'met' if f >= 29.5 else 'not met'}."
        )
    browser = rep.get("browser") or {}
    b = browser.get("live")
    if b:
        meds = b["session_medians"]
        gst = browser.get("gstreamer")
        missed = [
            what
            for what, fails in (
                ("median", b["median"] > 15),
                ("p95", b["p95"] > 22),
                ("session spread", not meds or max(meds) - min(meds) > 15),
                ("below GStreamer", bool(gst) and b["median"] >= gst["median"]),
            )
            if fails
        ]
        ok = not missed
        out.append(
            f"- Glass-to-glass, live: median {b['median']:.1f} ms, p95 {b['p95']:.1f} ms, session medians "
            f"{', '.join(f'{m:.0f}' for m in meds)}"
            + (f"; GStreamer webrtcbin's median {gst['median']:.1f} ms" if gst else "")
            + " (aim 15 / 22, medians within 15 ms, below GStreamer's): "
            + ("met." if ok else f"not met ({', '.join(missed)}).")
        )
        kf = (b.get("receiver") or {}).get("keyframes")
        if kf is not None:
            out.append(
                f"- Key frames decoded per Chromium session (connecting and its {rep.get('browser_seconds', 6):g} s),"
                f" live: {kf:.1f} on average (aim 2): {'met' if kf <= 2 else 'not met'}."
            )
    return out


def _cpu_findings(prof, labels):
    live, base = prof.get("live"), prof.get("default")
    if not live or not base:
        return []
    vp8 = "VP8 encoder (libvpx)"
    lv = live["shares"].get(vp8, 0.0) * live["cpu_percent"]
    rest = live["cpu_percent"] - lv
    aim = 0.6 * base["cpu_percent"]
    out = [
        f"Of the live stream's {live['cpu_percent']:.2f} % of a core, VP8 encoding is {lv:.2f} "
        f"({100 * lv / live['cpu_percent']:.0f} %): camCast's own encoder over libvpx "
        f"(src/camcast/vp8enc.cpp, the GIL released) at aiortc's settings, which the live "
        f"connection sets into aiortc's sender in place of aiortc's. The sender still hands it "
        f"the console's key frame requests (PLI) and bitrates (REMB); it changes the rate in place, "
        f"where aiortc's encoder is made anew (with a key frame) at every REMB step over 10 %. "
        f"Its RTP packets are made, protected and sent by camCast's own send loop in the same "
        f"GIL-released call (src/camcast/rtploop.cpp, rtpout.cpp); aiortc keeps ICE, DTLS and "
        f"RTCP. Everything else is {rest:.2f} (Python {live['shares'].get('Python (aiortc, asyncio, camera loop)', 0.0) * live['cpu_percent']:.2f}: "
        f"the camera loop, aiortc's RTCP and ICE, asyncio). 0.6 x the default's {base['cpu_percent']:.2f} is {aim:.2f}"
        + (
            ", below the VP8 encoding alone."
            if lv >= aim
            else f": beside VP8 that leaves {aim - lv:.2f} for everything else, which takes {rest:.2f} now."
            if rest > aim - lv
            else f", and this profiled run's live stream is within it "
            f"({live['cpu_percent'] / base['cpu_percent']:.2f} x). The ratio that counts is the "
            "streams runs' above: one run of each kind, as here, swings with the machine's load."
        )
    ]
    gs = prof.get("gstreamer-rate") or prof.get("gstreamer")
    if gs:
        gv = gs["shares"].get(vp8, 0.0) * gs["cpu_percent"]
        out[0] += (
            f" {_label(labels, 'gstreamer-rate' if 'gstreamer-rate' in prof else 'gstreamer')} spends "
            f"{gv:.2f} on VP8 and {gs['cpu_percent'] - gv:.2f} on the rest."
        )
    out.append("")
    out.append(
        "The benchmark's cameras push at phases of their own, as independent cameras do. Pushed in "
        "lock-step (one clock for all, or one picture for several streamers), every live stream "
        "encodes at the same instant and they queue for the GIL: 0.92 x the default's CPU at 8 "
        "streams in such a run, against 0.69 spread out. The default track's own clocks spread "
        "its streams by themselves."
    )
    return out + [""]


def section(rep):
    labels = rep["labels"]
    load = rep.get("load", [[0], [0]])
    md = [
        "## Live video path beside the default, plain aiortc and GStreamer",
        "",
        "`bash bench/run_live` (one command: installs GStreamer from Debian, then runs "
        "`bench/bench_live.py` in a network namespace of its own). Each stream is 640 x 480 BGR "
        "pushed at 30 frames/s by a camera thread of its own, a new array each time (a picture "
        "drawn in advance copied into fresh memory and stamped with the time, as a capture hands "
        "over a new buffer per frame); the streamer process holds only the streams and their "
        f"cameras, the consoles (aiortc, decoding every frame) run {rep.get('per_console_process', 4)} "
        "to a process in other processes. CPU is the streamer process's own (user + system) as % "
        "of one core per stream, the cameras' threads included (their share given apart)"
        + (
            f", the median of {rep['rounds']} rounds in which the kinds took turns (x default: the "
            "median of the ratios within a round, whose runs were next to each other); "
            if rep.get("rounds", 1) > 1
            else "; "
        )
        + "x default per frame is the same ratio of CPU per frame the consoles decoded (where "
        "the kinds deliver different frame rates, per stream flatters the slower); threads are "
        "its OS threads; kbit/s is the RTP payload the consoles received, the mean of the "
        "streams (the slowest). The GStreamer pipeline runs vp8enc at aiortc's encoder settings; "
        '"GStreamer, same kbit/s" is the same pipeline with its target calibrated in the run, at '
        "each count, so that its consoles receive what camCast live's do: the fair comparison "
        "of CPU" + _calibration_text(rep) + ".",
        "",
        f"Load average of the machine (shared with other work) during the run: "
        f"{load[0][0]:.1f} at the start, {load[1][0]:.1f} at the end, {rep.get('cores', '?')} cores.",
        "",
        AIMS,
        "",
        "This run against the aims:",
        "",
        *_aims(rep),
        "",
    ]
    if rep.get("missing"):
        md += ["Left out: " + "; ".join(f"{labels[k]}: {v}" for k, v in rep["missing"].items()), ""]
    base = {r["n"]: r for r in rep["streams"] if r["kind"] == "default"}
    md += [
        "| streams | streamer | CPU % per stream | of it, cameras | x default | x default per frame "
        "| OS threads | threads per stream | fps per stream (min) | kbit/s at the console (min) |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rep["streams"]:
        b = base.get(r["n"])
        kb = _kbps(r)
        kbps = "" if kb is None else f"{kb:.0f} ({_f(r.get('kbps_console_min'), 0)})"
        md.append(
            f"| {r['n']} | {labels[r['kind']]} | {_f(r['cpu_percent_per_stream'])} "
            f"| {_f(r.get('camera_cpu_percent_per_stream'))} "
            f"| {_f(_x_default(r, b) if b else None, 2)} | {_f(_x_default_per_frame(r, b) if b else None, 2)} "
            f"| {r['threads']} | {_f(r['threads_per_stream'])} | {_f(r['fps_mean'])} ({_f(r['fps_min'])}) "
            f"| {kbps} |"
        )
    md.append("")
    if rep.get("browser"):
        md += [
            "### Glass-to-glass in Chromium",
            "",
            "The camera paints its capture time into each frame; the console page reads it back "
            "from every frame it shows (its expected display time). Each session is a new "
            "connection (a new phase between camera and track); kinds take turns.",
            "",
            "The last columns are Chromium's own receiver counters: mean ms per frame in the "
            "jitter buffer, from the first packet's arrival to the decoded frame, and decoding; "
            "and key frames decoded per session.",
            "",
            "| streamer | median ms | 95th percentile ms | medians of the sessions, ms | fps | frames "
            "| jitter buffer | arrival to decoded | decode | key frames |",
            "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|",
        ]
        for k, b in rep["browser"].items():
            meds = ", ".join(f"{m:.0f}" for m in b["session_medians"])
            rx = b.get("receiver") or {}
            md.append(
                f"| {labels[k]} | {_f(b['median'])} | {_f(b['p95'])} | {meds} | {_f(b['fps'])} "
                f"| {b['frames']} | {_f(rx.get('jitter'))} | {_f(rx.get('processing'))} "
                f"| {_f(rx.get('decode'))} | {_f(rx.get('keyframes'))} |"
            )
        md.append("")
    bd = rep.get("breakdown") or {}
    if bd:
        names = list(bd)
        stages = list(dict.fromkeys(st for b in bd.values() for st in b["stages"]))
        md += [
            "### Where a frame's time goes",
            "",
            "Stage by stage, median ms (95th percentile), over the sessions of `bench/live_breakdown.py` "
            "in the same run (`bash bench/run_live --breakdown` runs it alone). Frames are matched "
            "across stages by their RTP timestamp: the sender's stages from wrapping the track and "
            "the encoder in the streamer's process (camCast and plain aiortc), the wire from a "
            "packet socket on the loopback interface with the kernel's timestamps (any streamer), "
            "the browser's from `requestVideoFrameCallback` (receiveTime, presentationTime, "
            "expectedDisplayTime), on one clock (the browser's offset measured each session: at most "
            f"{max((abs(o) for b in bd.values() for o in b.get('clock_offsets_ms', [])), default=0):.1f} ms "
            "here, and taken out). The last rows are Chromium's receiver counters, mean ms per frame.",
            "",
            "| stage | " + " | ".join(_label(labels, k) for k in names) + " |",
            "|---|" + "---:|" * len(names),
        ]
        for st in stages:
            cells = [bd[k]["stages"].get(st) for k in names]
            md.append(
                f"| {st} | " + " | ".join(f"{c[0]:.1f} ({c[1]:.1f})" if c else "" for c in cells) + " |"
            )
        for key in next(iter(bd.values()))["receiver"]:
            md.append(
                f"| Chromium: {key} | "
                + " | ".join(
                    _f(bd[k]["receiver"].get(key), 0 if key.startswith(("key", "bytes")) else 1)
                    for k in names
                )
                + " |"
            )
        md += ["", *FINDINGS, ""]
    if rep.get("profiles"):
        prof = rep["profiles"]
        names = list(dict.fromkeys(n for p in prof.values() for n in p["shares"]))
        md += [
            "### Where one stream's CPU goes",
            "",
            "perf samples of the streamer process with one stream, by the library they fall in, "
            "as % of one core (the same run).",
            "",
            "| | " + " | ".join(labels[k] for k in prof) + " |",
            "|---|" + "---:|" * len(prof),
        ]
        for n in names:
            md.append(
                f"| {n} | "
                + " | ".join(_f(p["shares"].get(n, 0.0) * p["cpu_percent"], 2) for p in prof.values())
                + " |"
            )
        md.append("| total | " + " | ".join(_f(p["cpu_percent"], 2) for p in prof.values()) + " |")
        md.append("")
        md += _cpu_findings(prof, labels)
    return md
