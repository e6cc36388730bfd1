"""HttpLink.read and RoverPilot.get_status against a bare Requests session,
in one run against the same loopback robot.

    .venv/bin/python bench/bench_rest.py [--rounds R] [--calls N]

Rounds alternate the three variants, in a rotating order, so that drift of
the machine hits each alike; the figure of each is its median time per call
over the rounds. A second table shows the cost of the link's own code alone:
the same calls against a stand-in session that answers without a network.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

import requests  # noqa: E402

from robot_server import FakeRobot, Reply  # noqa: E402
from TAVOK.manager.roverPilot import RoverPilot  # noqa: E402
from TAVOK.pellutils.log import PellLog  # noqa: E402
from TAVOK.variable.httpLink import HttpLink  # noqa: E402

STATUS = {
    "code": 0,
    "data": {
        "battery": {"percent": 0.82, "voltage": 25.1, "charging": False},
        "pose": {"x": 12.25, "y": -3.5, "rz": 1.5708},
        "error": [],
        "state": "idle",
        "job": {"name": "serve", "progress": 0.0, "waypoints": [f"wp{i}" for i in range(20)]},
    },
}


def per_call(func, calls):
    start = time.perf_counter()
    for _ in range(calls):
        func()
    return (time.perf_counter() - start) / calls


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=120)
    ap.add_argument("--calls", type=int, default=25)
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    PellLog.echo = False
    robot = FakeRobot()
    robot.on("/api/v3/robot/status", Reply(json=STATUS))
    robot.on("/api/v3/robot/brief", Reply(json={"code": 0}))
    try:
        url = robot.url + "/api/v3/robot/status"
        session = requests.Session()
        link = HttpLink(None, "bench")
        link.connect(robot.url + "/api/v3")
        pilot = RoverPilot(None, "bench")
        pilot.connect("127.0.0.1", robot.port)

        variants = {
            "bare Session.get().json()": lambda: session.get(url, timeout=3.0).json(),
            "HttpLink.read": lambda: link.read("/robot/status"),
            "RoverPilot.get_status": pilot.get_status,
        }
        for f in variants.values():  # warm the connections
            assert f() == STATUS
            per_call(f, 20)

        times = {name: [] for name in variants}
        names = list(variants)
        for i in range(args.rounds):
            for name in names[i % 3 :] + names[: i % 3]:
                times[name].append(per_call(variants[name], args.calls))
            robot.clear()  # keep the server's record small
    finally:
        robot.close()

    base = statistics.median(times["bare Session.get().json()"])
    print(
        f"{args.rounds} rounds x {args.calls} calls, GET of a {len(str(STATUS))}-byte status "
        f"reply on loopback"
    )
    print(f"{'variant':28} {'median us/call':>15} {'ratio':>8}")
    for name, ts in times.items():
        med = statistics.median(ts)
        print(f"{name:28} {med * 1e6:15.1f} {med / base:8.3f}")
    overhead()
    if args.json:
        from benchlib import Report

        report = Report(
            "REST link and robot manager against a bare Requests session (GET on loopback, median)",
            "module",
            "bare session",
        )
        for name in ("HttpLink.read", "RoverPilot.get_status"):
            report.row(name, statistics.median(times[name]) * 1e6, base * 1e6, "us")
        report.save(["--json", args.json])


class _Reply:
    def raise_for_status(self):
        pass

    def json(self):
        return STATUS


class _Session:
    """Answers at once: what remains is the cost of the calling code."""

    reply = _Reply()

    def get(self, url, params=None, timeout=None, stream=False):
        return self.reply

    def close(self):
        pass


def overhead(number=100_000):
    import timeit

    session = _Session()
    link = HttpLink(None, "bench")
    link._session, link._baseUrl = session, "http://robot/api/v3"
    pilot = RoverPilot(None, "bench")
    pilot._restVar._session, pilot._restVar._baseUrl = session, "http://robot/api/v3"
    url = "http://robot/api/v3/robot/status"
    variants = {
        "bare Session.get().json()": lambda: session.get(url, timeout=3.0).json(),
        "HttpLink.read": lambda: link.read("/robot/status"),
        "RoverPilot.get_status": pilot.get_status,
    }
    print(f"\nwithout the network (stand-in session, {number} calls)")
    print(f"{'variant':28} {'us/call':>15}")
    for name, f in variants.items():
        t = min(timeit.repeat(f, number=number, repeat=3)) / number
        print(f"{name:28} {t * 1e6:15.2f}")


if __name__ == "__main__":
    main()
