"""Exit fuzzer: a controller that exits while its daemon threads are inside
the modules' calls, at a random moment, with host callables that give the GIL
up at random (callbacks, log sink, publish, comm.write, mapping entries, a
failing device, a packet relay). Every run must exit 0 with nothing on
standard error that tells of a crash.

    python tests/exit_fuzz.py RUNS [--seed S] [--jobs J] [--url URL] [--offer FILE]

Each run is a child forked from this process once everything is imported (so
a run costs milliseconds, not an interpreter start); the child starts its
threads, sleeps a random while and then leaves the interpreter the normal way.
Prints one line per failing run (seed and what it saw) and a summary; exits 1
when any run failed. tests/test_exit_fuzz.py runs it briefly; long runs by hand:

    .venv/bin/python tests/exit_fuzz.py 5000
"""

import argparse
import collections.abc
import json
import os
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "host")]

import conftest  # noqa: E402,F401  (the tests' loopback set-up)
from TAVOK.const.event import Event  # noqa: E402,F401
from TAVOK.data import brewFrames  # noqa: E402
from TAVOK.data.mainData import MainData  # noqa: E402
from TAVOK.manager.roverPilot import RoverPilot  # noqa: E402
from TAVOK.pellutils.log import PellLog  # noqa: E402
from TAVOK.variable.camCast import CamCast  # noqa: E402
from TAVOK.variable.httpLink import HttpLink  # noqa: E402

CRASHES = (
    "terminate called",
    "Fatal Python error",
    "AddressSanitizer",
    "runtime error:",
    "Segmentation fault",
    "FATAL",
)
DEAD = "http://127.0.0.1:9"
PellLog.echo = False


def scenario(rng, url, offer):
    """Starts the run's daemon threads."""

    def nap():
        # Gives the GIL up, now and then for a while.
        time.sleep(rng.choice((0, 0, 0.0005, 0.002, 0.01)))

    def host(result=None):
        def callable_(*args, **kwargs):
            nap()
            return result

        return callable_

    class Comm:
        write = staticmethod(host())

    class Entry(collections.abc.Mapping):
        def __getitem__(self, key):
            nap()
            return {"urls": "stun:127.0.0.1:3478", "credential": "pw"}[key]

        def __iter__(self):
            nap()
            return iter(["urls", "credential"])

        def __len__(self):
            return 2

    class HostLink:
        read = staticmethod(
            host({"code": 0, "data": {"waypoint": [], "task": [], "battery": {"percent": 0.5}}})
        )
        write = staticmethod(host({"code": 0}))

    if rng.random() < 0.5:
        PellLog.print = staticmethod(host())
    MainData.isRunningTPMProgram = rng.random() < 0.7
    import builtins

    if rng.random() < 0.5:
        builtins.print = host()

    def brew():
        menu = rng.choice(list(brewFrames.BEV_DEFAULTS) + ["nothing"])
        brewFrames.start_brewing_process(Comm(), menu, rng.choice((20, 40, 300)), 3, rng.choice((None, 100)))

    def rest():
        link = HttpLink(host(), "fuzz")
        link.connect(
            rng.choice((DEAD, url)), rng.choice((0.05, 0.5)), rng.choice((None, "/robot/brief", "/slow"))
        )
        for _ in range(3):
            rng.choice(
                (
                    lambda: link.read(rng.choice(("/slow", "/status"))),
                    lambda: link.write("/slow", {"x": 1}),
                    link._disconnect,
                )
            )()

    def rover():
        pilot = RoverPilot(host(), "fuzz")
        if rng.random() < 0.5:
            pilot._restVar = HostLink()
        else:
            pilot.connect("127.0.0.1", int(url.rsplit(":", 1)[1]))
        for _ in range(3):
            rng.choice(
                (
                    pilot.get_waypoints,
                    pilot.get_battery_percent,
                    lambda: pilot.move(0.1, 0.0),
                    lambda: pilot.run_task("t"),
                )
            )()

    def cam():
        servers = rng.choice(([], [Entry()], [{"urls": "stun:127.0.0.1:3478"}, Entry()]))
        c = CamCast(host(), host(True), "cam1", iceServers=servers, onConnected=host(), onDisconnected=host())
        c.start()
        for _ in range(20):
            rng.choice(
                (
                    lambda: c.handleIcePacket(
                        {
                            "candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                            "sdpMid": "0",
                            "sdpMLineIndex": 0,
                        }
                    ),
                    lambda: c.handleOfferPacket(
                        offer if offer and rng.random() < 0.5 else {"sdp": "v=0", "type": "offer"}
                    ),
                    lambda: c.handleByePacket({}),
                    lambda: c.setIceServers(servers),
                    lambda: c.pushFrame(None),
                    c.isStreaming,
                )
            )()
            nap()
        if rng.random() < 0.3:
            c.stop()

    def forever(work):
        def run():
            while True:
                work()

        return run

    works = [brew, rest, rover, cam]
    for _ in range(rng.randint(1, 6)):
        threading.Thread(target=forever(rng.choice(works)), daemon=True).start()
    time.sleep(rng.random() * 0.3)


def run_child(seed, url, offer, err_path):
    """In the forked child: the run, then a normal interpreter exit."""
    fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(fd, 2)
    os.close(fd)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)  # the refusals the brew requests print
    os.close(null)
    try:
        scenario(random.Random(seed), url, offer)
    except BaseException as e:  # noqa: BLE001 - a fault of the run itself, not of the exit
        sys.stderr.write(f"run failed before exit: {e!r}\n")
        sys.stderr.flush()
        os._exit(3)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("runs", type=int)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    p.add_argument("--url", default=DEAD)
    p.add_argument("--offer", default=None, help="a JSON file with a console's offer")
    a = p.parse_args()
    offer = json.loads(Path(a.offer).read_text()) if a.offer else None
    tmp = tempfile.mkdtemp(prefix="exit-fuzz-")
    running = {}
    failures = 0
    seeds = iter(range(a.seed, a.seed + a.runs))
    sys.stdout.flush()
    while True:
        while len(running) < a.jobs:
            seed = next(seeds, None)
            if seed is None:
                break
            err = os.path.join(tmp, f"{seed}.err")
            pid = os.fork()
            if pid == 0:
                run_child(seed, a.url, offer, err)
                return "child"
            running[pid] = (seed, err, time.monotonic())
        if not running:
            break
        pid, status = os.wait()
        seed, err, _ = running.pop(pid)
        text = Path(err).read_text(errors="replace")
        os.unlink(err)
        code = os.waitstatus_to_exitcode(status)
        crash = [c for c in CRASHES if c in text]
        if code != 0 or crash:
            failures += 1
            print(f"seed {seed}: exit {code}, {crash or 'no crash text'}: {text[-800:]!r}", flush=True)
    print(f"{a.runs} runs, {failures} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    result = main()
    if result == "child":
        sys.exit(0)  # leaves the interpreter the normal way, daemon threads still in calls
    sys.exit(result)
