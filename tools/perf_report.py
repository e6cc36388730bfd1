"""Runs every benchmark and soak afresh and writes docs/performance.md with
its plots. Called by tools/perf_report (which installs what it needs).

--reuse: figures of this machine's last run that are still in build/perf and
build/soak are taken as they are; only the missing ones are run (delete one
JSON there to rerun that benchmark alone)."""

import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import perf_live  # beside this file

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "perf"
DOCS = ROOT / "docs"
PY = sys.executable

# (script, extra arguments, what it needs)
BENCHES = [
    ("bench_brewframes.py", [], None),
    ("bench_rest.py", [], None),
    ("bench_camcast.py", [], None),
    ("bench_libyuv.py", [], None),
    ("bench_rtpout.py", [], None),
    ("bench_streams.py", [], None),
    ("bench_browser.py", [], "chromium"),
    ("bench_network.py", [], "chromium"),
]


def run(cmd, **kw):
    print("+", " ".join(str(c) for c in cmd), flush=True)
    return subprocess.run(cmd, cwd=ROOT, **kw)


def run_benches(failures, reuse=False):
    results = {}
    for script, args, needs in BENCHES:
        path = ROOT / "bench" / script
        if not path.exists():
            continue
        if reuse and (OUT / (path.stem + ".json")).exists():
            results[path.stem] = json.loads((OUT / (path.stem + ".json")).read_text())
            continue
        if needs and not shutil.which(needs):
            failures.append(f"{script}: {needs} not found")
            continue
        out = OUT / (path.stem + ".json")
        out.unlink(missing_ok=True)
        log = OUT / (path.stem + ".txt")
        try:
            with open(log, "w") as f:
                r = run(
                    [PY, str(path), *args, "--json", str(out)],
                    stdout=f,
                    stderr=subprocess.STDOUT,
                    timeout=1800,
                )
            rc = r.returncode
        except subprocess.TimeoutExpired:
            rc = "time-out"
        print(log.read_text())
        if rc == 0 and out.exists():
            results[path.stem] = json.loads(out.read_text())
        else:
            failures.append(f"{script} failed (exit {rc}); see {log}")
    return results


# The fleet on two broker nodes, and its experiment beside it (bench/bench_fleet.py).
FLEET_RUNS = {
    "bench_fleet": ["--stations", "10,50,100", "--rate", "5,20", "--seconds", "30"],
    "bench_fleet_qos0": ["--stations", "10,100", "--rate", "5,20", "--seconds", "20", "--bridge-qos0"]
    + ["--restarts", "2", "--wills", "1", "--hold", "0"],
}


def run_fleet(failures, reuse=False):
    if not (ROOT / "bench" / "bench_fleet.py").exists():
        return False
    if not shutil.which("mosquitto") and not Path("/usr/sbin/mosquitto").exists():
        failures.append("bench_fleet.py: mosquitto not found")
        return False
    for name, args in FLEET_RUNS.items():
        out, log = OUT / f"{name}.json", OUT / f"{name}.txt"
        if reuse and out.exists():
            continue
        out.unlink(missing_ok=True)
        try:
            with open(log, "w") as f:
                cmd = [PY, "bench/bench_fleet.py", *args, "--json", str(out)]
                rc = run(cmd, stdout=f, stderr=subprocess.STDOUT, timeout=1800).returncode
        except subprocess.TimeoutExpired:
            rc = "time-out"
        print(log.read_text())
        if rc != 0 or not out.exists():
            failures.append(f"bench_fleet.py {' '.join(args)} failed (exit {rc}); see {log}")
            return False
    return True


def fleet_section():
    """Its section, tables and plot, from the two saved runs."""
    cmd = [PY, "bench/bench_fleet.py", "--from", str(OUT / "bench_fleet.json"), "--markdown"]
    cmd += ["--experiment", str(OUT / "bench_fleet_qos0.json"), "--plot", str(DOCS / "perf_fleet.png")]
    return run(cmd, capture_output=True, text=True, check=True).stdout.splitlines() + [""]


def run_soaks(failures, reuse=False):
    soak_dir = ROOT / "build" / "soak"
    if reuse and any(soak_dir.glob("*.json")):
        return {f.stem: json.loads(f.read_text()) for f in sorted(soak_dir.glob("*.json"))}
    for f in soak_dir.glob("*.json"):
        f.unlink()
    try:
        rc = run([PY, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/soak"], timeout=1800).returncode
    except subprocess.TimeoutExpired:
        rc = "time-out"
    if rc != 0:
        failures.append(f"the soaks (tests/soak) failed (exit {rc})")
    return {f.stem: json.loads(f.read_text()) for f in sorted(soak_dir.glob("*.json"))}


def fmt(v):
    if isinstance(v, float):
        return f"{v:.3g}" if abs(v) < 1000 else f"{v:,.0f}"
    return str(v)


def table(report):
    m, b = report["labels"]
    lines = [f"| operation | {m} | {b} | ratio {m} / {b} |", "|---|---:|---:|---:|"]
    for r in report["rows"]:
        lines.append(
            f"| {r['name']} | {fmt(r['module'])} {r['unit']} | {fmt(r['baseline'])} {r['unit']} "
            f"| {r['ratio']:.3f} |"
        )
    return "\n".join(lines)


def plot_ratios(results, plt):
    rows = [
        (f"{k.replace('bench_', '')}: {r['name']}", r["ratio"], r.get("lower_is_better", True))
        for k, rep in results.items()
        if "rows" in rep
        for r in rep["rows"]
    ]
    if not rows:
        return None
    fig, ax = plt.subplots(figsize=(9, 0.32 * len(rows) + 1.2))
    names, ratios, lower = zip(*rows)
    good = [(x <= 1.05) if lo else (x >= 0.95) for x, lo in zip(ratios, lower)]
    ax.barh(range(len(rows)), ratios, color=["tab:green" if g else "tab:red" for g in good])
    ax.axvline(1.0, color="black", lw=1)
    ax.set_yticks(range(len(rows)), names, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("module / baseline (log scale; green: module as good or better)")
    fig.tight_layout()
    path = DOCS / "perf_ratios.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path.name


def plot_streams(streams, plt, baseline=None):
    if not streams:
        return None
    ns = [s["n"] for s in streams]
    fig, ax1 = plt.subplots(figsize=(7, 4))
    ax1.plot(ns, [s["fps_per_stream"] for s in streams], "o-", color="tab:blue", label="camCast frames/s")
    if baseline:
        ax1.plot(
            [b["n"] for b in baseline],
            [b["fps_per_stream"] for b in baseline],
            "o:",
            color="tab:cyan",
            label="plain-Python frames/s",
        )
    ax1.set_xlabel("streams at once (640 x 480, 30 frames/s pushed)")
    ax1.set_ylabel("frames per second per stream", color="tab:blue")
    ax1.set_ylim(0, 35)
    ax1.set_xticks(ns)
    ax2 = ax1.twinx()
    ax2.plot(ns, [s["cpu_percent_per_stream"] for s in streams], "s--", color="tab:red", label="camCast CPU")
    if baseline:
        ax2.plot(
            [b["n"] for b in baseline],
            [b["cpu_percent_per_stream"] for b in baseline],
            "s:",
            color="tab:orange",
            label="plain-Python CPU",
        )
    lines = ax1.get_legend_handles_labels()[0] + ax2.get_legend_handles_labels()[0]
    ax1.legend(lines, [ln.get_label() for ln in lines], loc="lower left", fontsize=8)
    ax2.set_ylabel("CPU % of one core per stream", color="tab:red")
    ax2.set_ylim(bottom=0)
    fig.tight_layout()
    path = DOCS / "perf_streams.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path.name


def plot_latency(browser, plt):
    lat = (browser or {}).get("extra", {}).get("latencies")
    if not lat:
        return None
    fig, ax = plt.subplots(figsize=(7, 4))
    for name, values in lat.items():
        if values:
            ax.hist(values, bins=40, alpha=0.6, label=f"{name} (n={len(values)})")
    ax.set_xlabel("glass-to-glass latency, ms (camera paint to browser display)")
    ax.set_ylabel("frames")
    ax.legend()
    fig.tight_layout()
    path = DOCS / "perf_latency.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path.name


def network_table(net):
    names = list(net["results"])
    head = (
        "| case | streamer | frames/s | freezes | frozen s | latency median ms | latency p95 ms "
        "| NACK | PLI | packets lost | back after outage s | new offers |"
    )
    lines = [head, "|---|---|" + "---:|" * 10]
    for case in net["cases"]:
        for name in names:
            r = net["results"][name].get(case)
            if r is None:
                continue
            cells = [
                r.get(k)
                for k in (
                    "fps",
                    "freezes",
                    "freeze_s",
                    "lat_median",
                    "lat_p95",
                    "nack",
                    "pli",
                    "packets_lost",
                    "recovery_s",
                    "recoveries",
                )
            ]
            lines.append(
                f"| {case} | {name} | " + " | ".join("" if c is None else fmt(c) for c in cells) + " |"
            )
    return "\n".join(lines)


def network_notes(net):
    """What the impairment relay counted: the stream's own rate, and what the cap dropped."""
    notes = []
    for name, per in net.get("per_round", {}).items():
        clean = [r for r in per.get("clean", []) if r.get("relay")]
        cap = [r for r in per.get("cap 1 Mbit/s", []) if r.get("relay")]
        window = net["seconds"] + 2.0
        if clean:
            kbit = sum(r["relay"]["bytes_forwarded"] for r in clean) * 8 / 1000 / (window * len(clean))
            notes.append(f"{name}: about {kbit:.0f} kbit/s through the relay on the clean link")
        if cap:
            notes.append(
                f"{name}: {sum(r['relay']['overflow_dropped'] for r in cap)} datagrams dropped by "
                "the 1 Mbit/s cap's queue"
            )
    return (
        (
            "Counted by the impairment relay (both directions, from the connection to the end of the "
            "window): " + "; ".join(notes) + "."
        )
        if notes
        else ""
    )


def plot_network(net, plt):
    if not net:
        return None
    cases, results = net["cases"], net["results"]
    loss = [c for c in cases if c.startswith("loss")]
    loss_x = [0] + [cases[c] for c in loss]
    loss_cases = ["clean"] + loss
    fig, axes = plt.subplots(1, 3, figsize=(13, 4))
    styles = ["o-", "s--"]
    for (name, per_case), style in zip(results.items(), styles):

        def series(key, cs=loss_cases, per_case=per_case):
            return [per_case.get(c, {}).get(key) for c in cs]

        xs = [x for x, c in zip(loss_x, loss_cases) if c in per_case]
        for ax, key, label in (
            (axes[0], "fps", "frames per second"),
            (axes[1], "freeze_s", "frozen seconds in the window"),
            (axes[2], "lat_median", "latency median, ms"),
        ):
            ys = [y for y, c in zip(series(key), loss_cases) if c in per_case]
            ax.plot(xs, [float("nan") if y is None else y for y in ys], style, label=name)
            ax.set_xlabel("packet loss each way, %")
            ax.set_ylabel(label)
        d = per_case.get("delay 100+-20 ms")
        if d and d.get("lat_median") is not None:
            axes[2].axhline(
                d["lat_median"],
                ls=":",
                color=axes[2].lines[-1].get_color(),
                label=f"{name}: 100+-20 ms delay",
            )
    axes[0].set_ylim(0, 35)
    axes[1].set_ylim(bottom=0)
    axes[2].set_ylim(bottom=0)
    for ax in axes:
        ax.legend(fontsize=7)
    fig.tight_layout()
    path = DOCS / "perf_network.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path.name


def libyuv_note(rep):
    """What the Windows wheel's libyuv (C rows only) costs, from the run's figures."""
    rows = {r["name"]: r for r in rep["rows"]}
    hd = rows.get("1280x720")
    if not hd:
        return []
    pyav = rep.get("extra", {}).get("PyAV reformat 1280x720 (ms)")
    text = (
        "What the Windows wheel costs: vcpkg builds libyuv with the compiler of its triplet, "
        "MSVC for `x64-windows-static-md`, and MSVC compiles none of libyuv's x64 vector rows, so "
        "the wheel converts with the C rows: "
        f"{fmt(hd['baseline'])} ms per 1280 x 720 frame instead of {fmt(hd['module'])} ms, "
        f"{1 / hd['ratio']:.1f} times as long "
        f"({fmt(hd['baseline'] * 30 / 10)} % of one core at 30 frames per second, "
        f"against {fmt(hd['module'] * 30 / 10)} %)."
    )
    if pyav:
        text += (
            f" That is more than PyAV's own reformat of the same frame ({fmt(pyav)} ms), which the "
            "default track leaves to the encoder: on that wheel the live path saves PyAV's scaler "
            "threads, not conversion time. A libyuv built with clang-cl (vcpkg's community triplet "
            "`x64-clangcl-static`) has the vector rows; it has not been tried for the wheel."
        )
    return [text, ""]


def soak_table(soaks):
    lines = ["| soak | measure | start | end |", "|---|---|---:|---:|"]
    for name, data in soaks.items():
        start, end = data["start"], data["end"]
        for key in start:
            if isinstance(start[key], dict):  # thread names: for diagnosis, not the table
                continue
            lines.append(f"| {name} | {key} | {fmt(start[key])} | {fmt(end.get(key, ''))} |")
        for key in end:
            if key not in start:
                lines.append(f"| {name} | {key} | | {fmt(end[key])} |")
    return "\n".join(lines)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    DOCS.mkdir(exist_ok=True)
    failures = []
    reuse = "--reuse" in sys.argv[1:]
    results = run_benches(failures, reuse=True) if reuse else run_benches(failures)
    live = perf_live.run(ROOT, OUT, failures, reuse=reuse)
    soaks = run_soaks(failures, reuse=True) if reuse else run_soaks(failures)
    fleet = run_fleet(failures, reuse=reuse)
    if failures:
        # A report from a partial run would read as complete: keep the old one.
        for line in failures:
            print(f"perf_report: {line}", file=sys.stderr)
        print(
            f"perf_report: {len(failures)} run(s) failed; {DOCS / 'performance.md'} "
            "and its plots are left as they were",
            file=sys.stderr,
        )
        sys.exit(1)
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    streams = results.get("bench_streams", {}).get("streams")
    streams_base = results.get("bench_streams", {}).get("baseline")
    browser = results.get("bench_browser")
    ratios_png = plot_ratios(results, plt)
    streams_png = plot_streams(streams, plt, streams_base)
    latency_png = plot_latency(browser, plt)
    network = results.get("bench_network")
    network_png = plot_network(network, plt)

    md = [
        "# Performance",
        "",
        f"Generated by `bash tools/perf_report` on {datetime.date.today()} "
        f"({platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}).",
        "Every figure comes from a fresh run; each module is measured beside its baseline "
        "(a plain-Python version of the same steps, or the bare library call) in the same "
        "process and the same run, so the ratios hold even when the machine's speed drifts. "
        "Absolute times vary with the machine; the ratios are the result.",
        "",
    ]
    if ratios_png:
        md += ["## All comparisons", "", f"![ratios]({ratios_png})", ""]
    for key, rep in results.items():
        if "rows" not in rep or key == "bench_network":
            continue
        md += [f"## {rep['title']}", "", f"`.venv/bin/python bench/{key}.py`", "", table(rep), ""]
        extra = {k: v for k, v in rep.get("extra", {}).items() if k not in ("latencies", "session_medians")}
        if extra:
            md += ["", ", ".join(f"{k}: {fmt(v)}" for k, v in extra.items()), ""]
        sessions = rep.get("extra", {}).get("session_medians")
        if sessions:
            md += [
                "Glass-to-glass medians of the sessions (each a new connection, the streamers taking turns), ms: "
                + "; ".join(f"{n}: {', '.join(f'{m:.0f}' for m in ms)}" for n, ms in sessions.items())
                + ".",
                "",
            ]
        if key == "bench_libyuv":
            md += libyuv_note(rep)
    if streams:
        base = {b["n"]: b for b in streams_base or []}
        md += [
            "## Several streams at once",
            "",
            "640 x 480 frames pushed at 30 per second into each streamer, one real console per "
            "stream receiving and decoding; CPU is the whole process's (consoles and decoders "
            "included) divided by the number of streams. `.venv/bin/python bench/bench_streams.py`",
            "",
            "| streams | camCast frames/s per stream | camCast CPU % per stream "
            "| plain-Python frames/s | plain-Python CPU % |",
            "|---:|---:|---:|---:|---:|",
        ]
        for s_ in streams:
            b = base.get(s_["n"], {})
            md.append(
                f"| {s_['n']} | {s_['fps_per_stream']:.1f} | {s_['cpu_percent_per_stream']:.1f} "
                f"| {fmt(b.get('fps_per_stream', ''))} | {fmt(b.get('cpu_percent_per_stream', ''))} |"
            )
        md += ["", f"![streams]({streams_png})", ""]
    if live:
        md += perf_live.section(live)
    if latency_png:
        md += ["## Glass-to-glass latency in the browser", "", f"![latency]({latency_png})", ""]
    if network:
        md += [
            "## Network: video over an impaired link",
            "",
            "The console in Chromium reaches the station through coturn on loopback, relay only; "
            "its side of the TURN path runs through the impairment relay (tests/impair.py), so every "
            "media packet of both directions meets the impairment. Loss and delay apply to each "
            "direction. Steady cases: the impairment is set on a live connection, 2 s to settle, then "
            f"a {fmt(network['seconds'])} s window; {network.get('rounds', 1)} round(s), the two "
            "streamers taking turns and swapping who goes first, means shown. Outages: the time from the end of the blackout to "
            "frames being painted again; past ICE consent (40 s) the station drops the connection and "
            "the page offers again by itself. "
            "`.venv/bin/python bench/bench_network.py`",
            "",
            network_table(network),
            "",
        ]
        md += [network_notes(network), ""]
        if network_png:
            md += [f"![network]({network_png})", ""]
    if fleet:
        md += fleet_section()
    if soaks:
        md += [
            "## Soak: start and end",
            "",
            "Resources of the test process after a warm-up and at the end of each soak "
            "(`.venv/bin/python -m pytest tests/soak -s`); they must stay flat.",
            "",
            soak_table(soaks),
            "",
        ]
    (DOCS / "performance.md").write_text("\n".join(md) + "\n", encoding="utf-8")
    print(f"wrote {DOCS / 'performance.md'}")


if __name__ == "__main__":
    main()
