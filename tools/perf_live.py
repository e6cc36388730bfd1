"""The live-path part of docs/performance.md: runs bench/run_live (root: it
makes a network namespace of its own) and renders its figures."""

import json
import os
import subprocess

AIMS = (
    "Aims of the live path: CPU per stream at most 0.55 x the default track's and at most "
    "GStreamer's; at most 20 threads per stream; glass-to-glass median at most 28 ms and 95th "
    "percentile at most 35 ms, stable across sessions; 24 streams at 29.5 fps or more in one process."
)


def run(root, out_dir, failures):
    """The benchmark's figures, or None (the reason added to `failures`)."""
    if not (root / "bench" / "run_live").exists():
        return None
    if os.geteuid() != 0:
        failures.append("bench/run_live: needs root for its network namespace")
        return None
    out = out_dir / "bench_live.json"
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


def section(rep):
    labels = rep["labels"]
    load = rep.get("load", [[0], [0]])
    md = [
        "## Live video path beside the default, plain aiortc and GStreamer",
        "",
        "`bash bench/run_live` (one command: installs GStreamer from Debian, then runs "
        "`bench/bench_live.py` in a network namespace of its own). Each stream is 640 x 480 BGR "
        "pushed at 30 frames/s by a camera thread of its own; the streamer process holds only "
        "the streams and their cameras, the consoles (aiortc, decoding every frame) run in other "
        "processes. CPU is the streamer process's own (user + system) as % of one core per stream; "
        "threads are its OS threads. The GStreamer pipeline runs vp8enc at aiortc's encoder "
        "settings.",
        "",
        f"Load average of the machine (shared with other work) during the run: "
        f"{load[0][0]:.1f} at the start, {load[1][0]:.1f} at the end, {rep.get('cores', '?')} cores.",
        "",
        AIMS,
        "",
    ]
    if rep.get("missing"):
        md += ["Left out: " + "; ".join(f"{labels[k]}: {v}" for k, v in rep["missing"].items()), ""]
    base = {r["n"]: r for r in rep["streams"] if r["kind"] == "default"}
    md += [
        "| streams | streamer | CPU % per stream | x default | OS threads | threads per stream "
        "| fps per stream (min) |",
        "|---:|---|---:|---:|---:|---:|---:|",
    ]
    for r in rep["streams"]:
        ratio = (
            r["cpu_percent_per_stream"] / base[r["n"]]["cpu_percent_per_stream"] if r["n"] in base else None
        )
        md.append(
            f"| {r['n']} | {labels[r['kind']]} | {_f(r['cpu_percent_per_stream'])} | {_f(ratio, 2)} "
            f"| {r['threads']} | {_f(r['threads_per_stream'])} | {_f(r['fps_mean'])} ({_f(r['fps_min'])}) |"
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
            "The last three columns are Chromium's own receiver counters (mean ms per frame): "
            "time in the jitter buffer, from the first packet's arrival to the decoded frame, and "
            "decoding.",
            "",
            "| streamer | median ms | 95th percentile ms | medians of the sessions, ms | fps | frames "
            "| jitter buffer | arrival to decoded | decode |",
            "|---|---:|---:|---|---:|---:|---:|---:|---:|",
        ]
        for k, b in rep["browser"].items():
            meds = ", ".join(f"{m:.0f}" for m in b["session_medians"])
            rx = b.get("receiver") or {}
            md.append(
                f"| {labels[k]} | {_f(b['median'])} | {_f(b['p95'])} | {meds} | {_f(b['fps'])} "
                f"| {b['frames']} | {_f(rx.get('jitter'))} | {_f(rx.get('processing'))} "
                f"| {_f(rx.get('decode'))} |"
            )
        md.append("")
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
    return md
