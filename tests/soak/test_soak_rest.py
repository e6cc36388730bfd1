"""10,000 REST requests against a loopback robot that also faults: the link
keeps its memory, threads and descriptors flat."""

import random
import time

import pytest

from resources import record, rss_grew_less_than, snapshot
from robot_server import FakeRobot, Reply, deep_json, wait_until
from TAVOK.manager.roverPilot import RoverPilot
from TAVOK.pellutils.log import PellLog
from TAVOK.variable import httpLink
from TAVOK.variable.httpLink import HttpLink

REQUESTS = 10_000
TIME_BOUND = 240.0  # seconds; the loop stops there whatever the count


@pytest.fixture
def faulty_robot():
    r = FakeRobot()
    r.on(
        "/api/v3/robot/status",
        json={
            "code": 0,
            "data": {"battery": {"percent": 0.5}, "pose": {"x": 1, "y": 2, "rz": 0}, "error": []},
        },
    )
    r.on("/api/v3/robot/brief", json={"code": 0})
    r.on("/api/v3/slow", Reply(delay=0.08))
    r.on("/api/v3/reset", Reply(drop=True))
    r.on("/api/v3/garbage", Reply(raw=b"\x00{not json"))
    r.on("/api/v3/fail", Reply(status=500))
    r.on("/api/v3/robot/go", method="POST", json={"code": 0})
    # Hostile devices: one that trickles its reply, replies above the limit
    # (declared, and chunked without a length), JSON nested too deep.
    r.on("/api/v3/trickle", Reply(json={"code": 0, "pad": "x" * 60}, trickle=0.01))
    r.on("/api/v3/head", Reply(trickle_head=0.01))  # its status line and headers so
    r.on("/api/v3/huge", Reply(size=1 << 20))
    r.on("/api/v3/endless", Reply(size=1 << 20, chunked=True))
    r.on("/api/v3/deep", Reply(raw=deep_json(100_000)))
    yield r
    r.close()


def test_rest_soak_with_faults(faulty_robot, monkeypatch):
    monkeypatch.setattr(httpLink, "MAX_REPLY_BYTES", 64 * 1024)
    echo, PellLog.echo = PellLog.echo, False
    events = []
    pilot = RoverPilot(lambda code, detail: events.append(code), "soak")
    pilot.connect("127.0.0.1", faulty_robot.port)
    link = HttpLink(lambda code, detail: events.append(code), "raw")
    link.connect(faulty_robot.url + "/api/v3", timeout=0.03)
    rng = random.Random(7)

    def one(i):
        k = rng.random()
        if k < 0.01:
            assert link.read("/slow") is None  # past the time-out
        elif k < 0.03:
            assert link.read("/reset") is None  # connection closed, no answer
        elif k < 0.05:
            assert link.read("/garbage") is None  # undecodable body
        elif k < 0.07:
            assert link.write("/fail", {"i": i}) is None
        elif k < 0.08:
            assert link.read("/trickle") is None  # past the time-out, byte by byte
        elif k < 0.085:
            assert link.read("/huge") is None  # declared above the limit
        elif k < 0.09:
            assert link.read("/endless") is None  # above the limit as it arrives
        elif k < 0.10:
            assert link.write("/deep", {"i": i}) is None  # hostile JSON
        elif k < 0.105:
            assert link.read("/head") is None  # past the time-out, header byte by byte
        elif k < 0.5:
            assert pilot.get_battery_percent() == 50.0
        else:
            assert pilot.go_to_point(i, 2.0) == 0

    for i in range(300):  # warm-up: connection pools, caches, lazy imports
        one(i)
    faulty_robot.clear()
    PellLog.clear()
    start = snapshot()
    began = time.monotonic()
    done = 0
    while done < REQUESTS and time.monotonic() - began < TIME_BOUND:
        one(done)
        done += 1
        if done % 1000 == 0:
            # The stand-in sink and the fake robot keep records for tests: not ours to count.
            PellLog.clear()
            faulty_robot.clear()
    # Server threads of dropped connections end on their own.
    wait_until(lambda: faulty_robot.in_flight == 0, 10)
    PellLog.clear()
    faulty_robot.clear()
    end = snapshot(requests=done, seconds=round(time.monotonic() - began, 1))
    record("rest", {"start": start, "end": end})
    PellLog.echo = echo

    assert done == REQUESTS
    assert end["fds"] <= start["fds"] + 2
    assert rss_grew_less_than(start, end, 16 * 1024)
    assert end["gc_objects"] - start["gc_objects"] < 2000
    wait_until(lambda: snapshot()["threads"] <= start["threads"] + 1, 10)
    assert snapshot()["threads"] <= start["threads"] + 1
