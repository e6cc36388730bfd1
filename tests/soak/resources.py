"""What a long-running controller must not accumulate: memory, threads, open
file descriptors, live objects. Snapshots are written to build/soak/ for the
performance report."""

import gc
import json
import os
import pathlib
import threading

OUT = pathlib.Path(__file__).resolve().parents[2] / "build" / "soak"


# Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB,
# so resident memory says nothing about leaks there; objects, threads and
# descriptors still do.
SANITIZED = bool(os.environ.get("TAVOK_SANITIZER_PRELOAD"))


def rss_grew_less_than(start, end, kib):
    return SANITIZED or end["rss_kib"] - start["rss_kib"] < kib


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def os_thread_names():
    """Thread names by count, so a failed check says whose threads stayed."""
    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:  # ended meanwhile
            continue
        names[name] = names.get(name, 0) + 1
    return dict(sorted(names.items()))


def snapshot(**extra):
    gc.collect()
    snap = {
        "rss_kib": rss_kib(),
        "threads": threading.active_count(),
        "os_threads": len(os.listdir("/proc/self/task")),
        "fds": len(os.listdir("/proc/self/fd")),
        "gc_objects": len(gc.get_objects()),
        "os_thread_names": os_thread_names(),
    }
    snap.update(extra)
    return snap


def record(name, data):
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / f"{name}.json").write_text(json.dumps(data, indent=1))
    print(f"\n{name}: " + json.dumps(data))
