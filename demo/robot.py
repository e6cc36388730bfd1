"""Simulated mobile robot: serves the robot's REST API under /api/v3 on
loopback. It is stateful: a point it is sent to, a task, the run state, cart
mode and jogging all change what its status queries report next."""

import json
import math
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from .httpserver import QuietServer, body_length

# Result codes of this robot (0 is success).
OK, BAD_REQUEST, UNKNOWN_TASK, REFUSED_IN_CART_MODE, UNKNOWN_MAP = 0, 1, 2, 3, 4
# What each code means, in words for the console (-1 is the pilot's own).
CODE_MEANINGS = {
    -1: "no reply from the robot",
    OK: "done",
    BAD_REQUEST: "bad request",
    UNKNOWN_TASK: "no such task",
    REFUSED_IN_CART_MODE: "refused in cart mode",
    UNKNOWN_MAP: "no such map",
}

SPEED = 1.0  # m/s while driving to a point
TURN_RATE = 2.0  # rad/s
JOG_PULSE = 0.5  # a jog command drives for this long
DRAIN = 0.0005  # battery fraction per second

MAPS = {
    "station_floor": {"width": 24.0, "height": 14.0, "resolution": 0.05},
    "storage": {"width": 10.0, "height": 8.0, "resolution": 0.05},
}
WAYPOINTS = [
    {"name": "dock", "x": 0.0, "y": 0.0, "rz": 0.0},
    {"name": "coffee_counter", "x": 4.0, "y": 1.5, "rz": 1.5708},
    {"name": "table_1", "x": 7.5, "y": 4.0, "rz": 3.1416},
    {"name": "table_2", "x": 7.5, "y": -2.0, "rz": 0.0},
]
TASKS = [
    {"name": "serve_table_1", "index": 0, "route": ["coffee_counter", "table_1"]},
    {"name": "serve_table_2", "index": 1, "route": ["coffee_counter", "table_2"]},
    {"name": "return_to_dock", "index": 2, "route": ["dock"]},
]


def _is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _wrap(a):
    return math.atan2(math.sin(a), math.cos(a))


class SimRobot:
    """The robot's state, advanced lazily from the clock at every request."""

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._lock = threading.Lock()
        self._t = clock()
        self.x = self.y = self.rz = 0.0
        self.battery = 0.87
        self.run_state = "start"  # start / pause / stop
        self.cart = False
        self.route = []  # remaining points [(x, y, rz)]
        self.task = None
        self.stop_flag = False
        self.jog = (0.0, 0.0, 0.0)  # linear, angular, until
        self.errors = []
        self.requests = []  # (method, path, body) for tests

    # --- motion ---------------------------------------------------------
    def _advance(self):
        now = self._clock()
        dt, self._t = now - self._t, now
        self.battery = max(0.05, self.battery - DRAIN * dt)
        if self.cart or self.run_state != "start":
            return
        lin, ang, until = self.jog
        if until > now - dt:
            step = min(dt, until - (now - dt))
            self.rz = _wrap(self.rz + ang * step)
            self.x += lin * step * math.cos(self.rz)
            self.y += lin * step * math.sin(self.rz)
            return
        while self.route and dt > 0:
            tx, ty, trz = self.route[0]
            dist = math.hypot(tx - self.x, ty - self.y)
            if dist > 1e-6:
                move = min(dist, SPEED * dt)
                self.x += (tx - self.x) * move / dist
                self.y += (ty - self.y) * move / dist
                self.rz = math.atan2(ty - self.y, tx - self.x) if move < dist else self.rz
                dt -= move / SPEED
                if move < dist:
                    return
            turn = _wrap(trz - self.rz)
            if abs(turn) > 1e-6:
                step = min(abs(turn), TURN_RATE * dt)
                self.rz = _wrap(self.rz + math.copysign(step, turn))
                dt -= step / TURN_RATE
                if step < abs(turn):
                    return
            self.x, self.y, self.rz = tx, ty, trz
            self.route.pop(0)
        if not self.route and self.task is not None:
            self.task = None

    def _activity(self):
        if self.cart:
            return "cart"
        if self.run_state == "stop":
            return "stopped"
        if self.run_state == "pause":
            return "paused"
        if self.route or self.jog[2] > self._clock():
            return "moving"
        return "idle"

    def _pose(self):
        return {"x": round(self.x, 4), "y": round(self.y, 4), "rz": round(self.rz, 4)}

    # --- the API --------------------------------------------------------
    def handle(self, method, path, body):
        with self._lock:
            self.requests.append((method, path, body))
            self._advance()
            try:
                return self._dispatch(method, path, body)
            finally:
                self._advance()

    def _dispatch(self, method, path, body):
        if method == "GET":
            if path == "/robot/status":
                return 200, self._reply(
                    {
                        "state": self._activity(),
                        "runState": self.run_state,
                        "cart": self.cart,
                        "battery": {"percent": round(self.battery, 4), "charging": False},
                        "pose": self._pose(),
                        "error": list(self.errors),
                        "task": None
                        if self.task is None
                        else {"name": self.task, "remaining": len(self.route)},
                        "target": None if not self.route else dict(zip(("x", "y", "rz"), self.route[-1])),
                    }
                )
            if path == "/robot/brief":
                return 200, self._reply(
                    {
                        "name": "sim-rover",
                        "state": self._activity(),
                        "battery": round(self.battery * 100),
                        "cart": self.cart,
                    }
                )
            if path == "/robot/pose":
                # The real robot sends its lidar scan with the pose: a big reply.
                ranges = [round(4.0 + math.sin(i / 10.0 + self.x), 3) for i in range(720)]
                return 200, self._reply({"pose": self._pose(), "lidar": {"angleStep": 0.5, "ranges": ranges}})
            if path == "/map":
                return 200, self._reply({"maps": [{"name": n, "file": n + ".map"} for n in MAPS]})
            if path == "/map/info":
                return 200, self._reply(
                    {
                        "name": "station_floor",
                        "size": MAPS["station_floor"],
                        "image": "",
                        "waypoint": [dict(w) for w in WAYPOINTS],
                        "task": [{"name": t["name"], "index": t["index"]} for t in TASKS],
                    }
                )
            if path == "/map/size":
                return 200, self._reply({"name": "station_floor", **MAPS["station_floor"]})
            prefix = "/map/content/name/"
            if path.startswith(prefix):
                name = urllib.parse.unquote(path[len(prefix) :])
                if name not in MAPS:
                    return 200, {"code": UNKNOWN_MAP, "msg": f"no map named {name!r}"}
                return 200, self._reply({"name": name, **MAPS[name], "cells": "run-length:0"})
            return 404, {"code": 404, "msg": "not found"}

        if method != "POST":
            return 405, {"code": 405, "msg": "method not allowed"}
        if not isinstance(body, dict):
            return 400, {"code": BAD_REQUEST, "msg": "body must be a JSON object"}
        if path == "/robot/go":
            if not all(_is_num(body.get(k)) for k in ("x", "y", "rz")) or not isinstance(
                body.get("stopFlag"), bool
            ):
                return 200, {"code": BAD_REQUEST, "msg": "x, y, rz numbers and stopFlag boolean expected"}
            if self.cart:
                return 200, {"code": REFUSED_IN_CART_MODE, "msg": "cart mode"}
            self.route = [(float(body["x"]), float(body["y"]), float(body["rz"]))]
            self.task, self.stop_flag = None, body["stopFlag"]
            self.jog = (0.0, 0.0, 0.0)
            if self.run_state == "stop":
                self.run_state = "start"
            return 200, {"code": OK, "msg": "ok"}
        if path == "/robot/task":
            name, index = body.get("name"), body.get("index")
            if not isinstance(name, str) or not isinstance(index, list):
                return 200, {"code": BAD_REQUEST, "msg": "name string and index array expected"}
            task = next((t for t in TASKS if t["name"] == name), None)
            if task is None:
                return 200, {"code": UNKNOWN_TASK, "msg": f"no task named {name!r}"}
            if self.cart:
                return 200, {"code": REFUSED_IN_CART_MODE, "msg": "cart mode"}
            points = {w["name"]: (w["x"], w["y"], w["rz"]) for w in WAYPOINTS}
            self.route = [points[p] for p in task["route"]]
            self.task = name
            if self.run_state == "stop":
                self.run_state = "start"
            return 200, {"code": OK, "msg": "ok"}
        if path == "/robot/state":
            state = body.get("state")
            if state not in ("stop", "start", "pause"):
                return 200, {"code": BAD_REQUEST, "msg": "state must be stop, start or pause"}
            self.run_state = state
            if state == "stop":
                self.route, self.task, self.jog = [], None, (0.0, 0.0, 0.0)
            return 200, {"code": OK, "msg": "ok"}
        if path == "/robot/cart":
            enable = body.get("cart")
            if not isinstance(enable, bool):
                return 200, {"code": BAD_REQUEST, "msg": "cart must be a boolean"}
            self.cart = enable
            if enable:
                self.route, self.task, self.jog = [], None, (0.0, 0.0, 0.0)
            return 200, {"code": OK, "msg": "ok"}
        if path == "/robot/move":
            if not (_is_num(body.get("linear")) and _is_num(body.get("angular"))):
                return 200, {"code": BAD_REQUEST, "msg": "linear and angular numbers expected"}
            if self.cart:
                return 200, {"code": REFUSED_IN_CART_MODE, "msg": "jogging refused in cart mode"}
            self.route, self.task = [], None
            self.jog = (float(body["linear"]), float(body["angular"]), self._clock() + JOG_PULSE)
            return 200, {"code": OK, "msg": "ok"}
        return 404, {"code": 404, "msg": "not found"}

    @staticmethod
    def _reply(data):
        return {"code": OK, "msg": "ok", "data": data}


MAX_BODY = 65536


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    robot = None  # set per server class

    def log_message(self, fmt, *args):
        pass

    def _serve(self, method):
        try:
            path = urllib.parse.urlsplit(self.path).path
        except ValueError:  # as "http://[::1/"
            path = None
        body = None
        length, refusal = body_length(self.headers, MAX_BODY) if method == "POST" else (0, None)
        if refusal:
            # Its body is not read: what follows cannot be taken for a request.
            self.close_connection = True
            status, reply = refusal[0], {"code": refusal[0], "msg": refusal[1]}
        else:
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw) if raw else None
            except (ValueError, RecursionError):
                body = None
            if path is None or not path.startswith("/api/v3/"):
                status, reply = 404, {"code": 404, "msg": "not found"}
            else:
                status, reply = self.server.robot.handle(method, path[len("/api/v3") :], body)
        data = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")


class RobotServer:
    """The simulated robot behind an HTTP server on 127.0.0.1."""

    def __init__(self, port=0, robot=None):
        self.robot = robot or SimRobot()
        self._httpd = QuietServer(("127.0.0.1", port), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.robot = self.robot
        self._thread = None

    @property
    def port(self):
        return self._httpd.server_address[1]

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="sim-robot", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
