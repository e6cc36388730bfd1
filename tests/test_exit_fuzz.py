"""The exit fuzzer (tests/exit_fuzz.py) for a bounded run: a few hundred
controllers that exit at a random moment while their daemon threads are in
every public entry point of the four modules, with host callables that give
the GIL up at random. Zero crashes. TAVOK_EXIT_FUZZ_RUNS sets the number of
runs (thousands by hand: `.venv/bin/python tests/exit_fuzz.py 5000`)."""

import json
import os
import subprocess
import sys
from pathlib import Path

from console_peer import Console
from robot_server import Reply

HERE = Path(__file__).resolve().parent
SANITIZED = bool(os.environ.get("TAVOK_SANITIZER_PRELOAD"))
RUNS = int(os.environ.get("TAVOK_EXIT_FUZZ_RUNS", 100 if SANITIZED else 300))


def test_exit_at_random_moments_never_crashes(robot, tmp_path):
    slow = Reply(json={"pad": "x" * 20000, "code": 0}, trickle=0.002)
    for path in ("/slow", "/api/v3/map/info", "/api/v3/robot/status", "/api/v3/robot/go"):
        robot.on(path, slow)
    console = Console()
    try:
        offer, _ = console.offer()
    finally:
        console.close()
    offer_file = tmp_path / "offer.json"
    offer_file.write_text(json.dumps(offer))
    jobs = max(1, min(4, (os.cpu_count() or 2) // 2))
    done = subprocess.run(
        [
            sys.executable,
            str(HERE / "exit_fuzz.py"),
            str(RUNS),
            "--seed",
            "1",
            "--jobs",
            str(jobs),
            "--url",
            robot.url,
            "--offer",
            str(offer_file),
        ],
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert done.stdout.endswith(f"{RUNS} runs, 0 failed\n"), done.stdout[-4000:]
