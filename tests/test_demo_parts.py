"""The demo station's simulators and camera on their own: the coffee machine's
frame checks, the robot's REST behaviour over real HTTP, the painted clock, the HTTP
server's stop."""

import json
import socket
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler

import numpy as np
import pytest

import TAVOK.data.brewFrames as bf
from demo import camera
from demo.coffee import CoffeeMachineLink, FrameError, parse_frame
from demo.httpserver import QuietServer
from demo.robot import RobotServer, SimRobot


# --- coffee machine -----------------------------------------------------------


@pytest.fixture
def link():
    return CoffeeMachineLink(log=False)


@pytest.mark.parametrize("menu", list(bf.BEV_DEFAULTS))
def test_every_catalogue_beverage_is_accepted_as_ordered(link, menu):
    bev_id, def_c, _, _, def_m, _, _, def_t, has_milk = bf.BEV_DEFAULTS[menu]
    assert bf.start_brewing_process(link, menu, def_c, def_t) is True
    assert link.rejected == []
    (order,) = link.orders
    assert (order["bev_id"], order["coffee_ml"], order["taste"]) == (bev_id, def_c, def_t)
    assert order["milk_ml"] == (def_m if has_milk else 0)
    assert order["inversion"] == (1 if menu == "cappuccino_mix" else 0)


@pytest.mark.parametrize("frame", [bf.CMD_POWER_ON, bf.CMD_STATUS], ids=["power_on", "status"])
def test_fixed_frames_are_accepted(link, frame):
    assert link.write(frame) is True and link.rejected == [] and link.orders == []


def _espresso():
    return bytearray(bf.build_black_coffee(1, 40, 3))


def _flip(i):
    def mutate():
        f = _espresso()
        f[i] ^= 0x01
        return bytes(f)

    return mutate


@pytest.mark.parametrize(
    "make, reason",
    [
        (_flip(-1), "checksum"),
        (_flip(0), "start byte"),
        (_flip(1), "length byte"),
        (lambda: bytes(_espresso()[:-1]), "length byte"),
        (_espresso, "frame must be bytes"),
        (lambda: bf.append_crc(bytes(_espresso()[:11]) + b"\x1b\x05\x1c\x00\x06"), "body byte 10"),
        (lambda: bf.append_crc(b"\x0d\x05\x99\x0f"), "unknown command"),
    ],
    ids=["crc", "start", "length", "truncated", "bytearray", "fixed-byte", "command"],
)
def test_a_damaged_frame_is_refused_with_its_reason(link, make, reason):
    frame = make()
    with pytest.raises(FrameError, match=reason):
        parse_frame(frame)
    assert link.write(frame) is False
    assert link.orders == [] and len(link.rejected) == 1 and reason in link.rejected[0][1]


# --- robot ----------------------------------------------------------------------


class Clock:
    def __init__(self):
        self.t = 1000.0

    def __call__(self):
        return self.t


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def robot(clock):
    server = RobotServer(robot=SimRobot(clock)).start()
    yield server
    server.stop()


def call(server, path, body=None):
    url = f"http://127.0.0.1:{server.port}/api/v3{path}"
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.load(r)


def pose(server):
    return call(server, "/robot/status")["data"]["pose"]


@pytest.mark.parametrize(
    "headers, status",
    [
        (b"Content-Length: abc\r\n", 400),
        (b"Content-Length: -1\r\n", 400),
        (b"Content-Length: 2\r\nContent-Length: 3\r\n", 400),
        (b"Content-Length: 99999999999\r\n", 413),
        (b"Transfer-Encoding: chunked\r\n", 411),
    ],
    ids=["abc", "minus-one", "two", "huge", "chunked"],
)
def test_a_malformed_request_to_the_robot_is_refused_at_once(robot, capsys, headers, status):
    with socket.create_connection(("127.0.0.1", robot.port), timeout=5) as s:
        s.sendall(b"POST /api/v3/robot/go HTTP/1.1\r\nHost: x\r\n" + headers + b"\r\n{}")
        began = time.monotonic()
        reply = s.recv(4096)
        assert time.monotonic() - began < 2
    assert reply.split()[1] == str(status).encode()
    assert call(robot, "/robot/status")["code"] == 0
    assert "Traceback" not in capsys.readouterr().err


def test_go_moves_the_robot_at_its_speed_and_ends_on_the_point(robot, clock):
    assert call(robot, "/robot/go", {"x": 3.0, "y": 4.0, "rz": 1.0, "stopFlag": False})["code"] == 0
    clock.t += 2.5  # 1 m/s: halfway along the 5 m line
    p = pose(robot)
    assert (p["x"], p["y"]) == pytest.approx((1.5, 2.0), abs=1e-3)
    assert call(robot, "/robot/status")["data"]["state"] == "moving"
    clock.t += 10
    assert pose(robot) == {"x": 3.0, "y": 4.0, "rz": 1.0}
    assert call(robot, "/robot/status")["data"]["state"] == "idle"


def test_pause_holds_the_robot_and_start_resumes(robot, clock):
    call(robot, "/robot/go", {"x": 10.0, "y": 0.0, "rz": 0.0, "stopFlag": False})
    clock.t += 1
    assert call(robot, "/robot/state", {"state": "pause"})["code"] == 0
    held = pose(robot)
    clock.t += 5
    assert pose(robot) == held
    call(robot, "/robot/state", {"state": "start"})
    clock.t += 1
    assert pose(robot)["x"] == pytest.approx(held["x"] + 1, abs=1e-3)


@pytest.mark.parametrize(
    "path, body",
    [
        ("/robot/move", {"linear": 0.3, "angular": 0.0}),
        ("/robot/go", {"x": 1.0, "y": 1.0, "rz": 0.0, "stopFlag": False}),
        ("/robot/task", {"name": "serve_table_1", "index": [0]}),
    ],
)
def test_cart_mode_refuses_driving_until_it_is_switched_off(robot, clock, path, body):
    assert call(robot, "/robot/cart", {"cart": True})["code"] == 0
    assert call(robot, path, body)["code"] == 3
    clock.t += 2
    assert pose(robot) == {"x": 0.0, "y": 0.0, "rz": 0.0}
    call(robot, "/robot/cart", {"cart": False})
    assert call(robot, path, body)["code"] == 0
    clock.t += 0.4
    assert pose(robot) != {"x": 0.0, "y": 0.0, "rz": 0.0}


@pytest.mark.parametrize(
    "path, body, code",
    [
        ("/robot/go", {"x": "1", "y": 0, "rz": 0, "stopFlag": False}, 1),
        ("/robot/go", {"x": 1, "y": 0, "rz": 0, "stopFlag": 0}, 1),
        ("/robot/task", {"name": "nope", "index": [0]}, 2),
        ("/robot/task", {"name": "serve_table_1"}, 1),
        ("/robot/state", {"state": "Stop"}, 1),
        ("/robot/cart", {"cart": 1}, 1),
    ],
)
def test_bad_commands_get_the_robot_s_own_codes(robot, path, body, code):
    assert call(robot, path, body)["code"] == code


def test_a_task_runs_its_route_and_ends(robot, clock):
    assert call(robot, "/robot/task", {"name": "serve_table_1", "index": [0]})["code"] == 0
    assert call(robot, "/robot/status")["data"]["task"]["name"] == "serve_table_1"
    clock.t += 60
    status = call(robot, "/robot/status")["data"]
    assert status["task"] is None and (status["pose"]["x"], status["pose"]["y"]) == (7.5, 4.0)


def test_maps_and_unknown_paths(robot):
    assert [m["name"] for m in call(robot, "/map")["data"]["maps"]] == ["station_floor", "storage"]
    assert call(robot, "/map/content/name/storage")["data"]["name"] == "storage"
    assert call(robot, "/map/content/name/no%20such")["code"] == 4
    with pytest.raises(urllib.error.HTTPError) as e:
        call(robot, "/robot/nothing")
    assert e.value.code == 404


def test_rover_pilot_drives_the_simulated_robot(robot, clock):
    rp = pytest.importorskip("TAVOK.manager.roverPilot", reason="roverPilot is not built on this branch yet")
    pilot = rp.RoverPilot(None, "sim")
    pilot.connect("127.0.0.1", robot.port)
    assert pilot.get_battery_percent() == pytest.approx(87.0, abs=0.1)
    assert pilot.go_to_point(2, 0) == 0
    clock.t += 5
    assert pilot.get_current_pose() == {"x": 2.0, "y": 0.0, "rz": 0.0}
    assert pilot.set_cart_mode(True) == 0 and pilot.move(0.2, 0.0) == 3
    assert [t["name"] for t in pilot.get_task_list()] == ["serve_table_1", "serve_table_2", "return_to_dock"]


# --- camera ---------------------------------------------------------------------


@pytest.mark.parametrize("ms", [0, 1, 0xFFFFFFFF, 1797968596435, 0x80000001])
def test_the_painted_time_reads_back(ms):
    frame = camera.test_pattern(12.5)
    camera.encode_stamp(frame, ms)
    assert camera.decode_stamp(frame) == ms & 0xFFFFFFFF


def test_the_running_camera_stamps_a_frame_as_it_hands_it_over(monkeypatch):
    # The latency probe starts where the streamer gets the frame: the time
    # spent drawing the picture is left out.
    drawn = camera.test_pattern

    def slow_pattern(now, style=0):
        time.sleep(0.05)
        return drawn(now, style)

    monkeypatch.setattr(camera, "test_pattern", slow_pattern)
    got = []
    done = threading.Event()

    def sink(frame):
        got.append((time.time() * 1000, camera.decode_stamp(frame)))
        if len(got) == 3:
            done.set()

    cam = camera.SyntheticCamera(sink, fps=10).start()
    try:
        assert done.wait(5)
    finally:
        cam.stop()
    for received, stamp in got[:3]:
        age = (int(received) - stamp) % (1 << 32)
        assert age < 25, got


def test_each_camera_frame_is_a_new_bgr_array():
    frames = []
    cam = camera.SyntheticCamera(frames.append)
    a, b = cam.frame(100.0), cam.frame(100.5)
    assert a.shape == (480, 640, 3) and a.dtype == np.uint8 and a is not b
    assert not np.array_equal(a[:300], b[:300])  # the pattern moves
    cam.set_solid((1, 2, 3))
    assert (cam.frame() == np.array([1, 2, 3], np.uint8)).all()


# --- the demo's HTTP server at stop ------------------------------------------


def test_server_close_waits_for_work_under_way():
    entered, go = threading.Event(), threading.Event()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            with self.server.at_work() as admitted:
                if admitted:
                    entered.set()
                    go.wait(10)
                self.send_response(200 if admitted else 503)
                self.send_header("Content-Length", "0")
                self.end_headers()

    server = QuietServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    answers = []
    client = threading.Thread(target=lambda: answers.append(urllib.request.urlopen(url, timeout=10).status))
    client.start()
    assert entered.wait(10)
    server.shutdown()
    closing = threading.Thread(target=server.server_close)
    closing.start()
    closing.join(0.3)
    assert closing.is_alive()  # still waiting for the request at work
    go.set()
    closing.join(10)
    client.join(10)
    assert not closing.is_alive()
    assert answers == [200]


def test_server_close_admits_no_work_after_and_gives_up_on_work_that_never_ends():
    server = QuietServer(("127.0.0.1", 0), BaseHTTPRequestHandler)
    stuck = server.at_work()
    assert stuck.__enter__() is True
    began = time.monotonic()
    server.server_close(timeout=0.3)
    assert 0.25 <= time.monotonic() - began < 5
    with server.at_work() as admitted:
        assert admitted is False
    stuck.__exit__(None, None, None)
