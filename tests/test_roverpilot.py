import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from TAVOK.const.event import Event
from TAVOK.manager import roverPilot
from TAVOK.manager.roverPilot import RoverPilot
from TAVOK.variable.httpLink import HttpLink

from robot_server import NULL, Reply

# Loopback servers and the module surface only: the Windows wheel's tests.
pytestmark = pytest.mark.portable

API = "/api/v3"
HOST = str(Path(__file__).resolve().parent.parent / "host")


@pytest.fixture
def pilot(robot, events, log):
    robot.on(API + "/robot/brief", json={"code": 0})
    p = RoverPilot(events, "rover")
    p.connect("127.0.0.1", robot.port)
    robot.clear()
    log.clear()
    return p


class LinkRecorder:
    """Stands in for the link where a test needs the very objects handed over."""

    def __init__(self, reply=None):
        self.calls = []
        self.reply = reply

    def connect(self, *args, **kwargs):
        self.calls.append(("connect", args, kwargs))

    def read(self, *args):
        self.calls.append(("read", args))
        return self.reply

    def write(self, *args):
        self.calls.append(("write", args))
        return self.reply


def one_request(robot):
    (req,) = robot.requests
    return req


# --- construction and connect --------------------------------------------


def test_module_and_construction(robot, events):
    assert roverPilot.HttpLink is HttpLink
    assert RoverPilot.__bases__ == (object,)
    p = RoverPilot(events, "rover")
    assert list(vars(p)) == ["_restVar"]
    link = p._restVar
    assert type(link) is HttpLink
    assert (link._eventCallback, link.name, link._session) == (events, "rover", None)
    assert RoverPilot(eventCallback=None)._restVar.name is None
    assert robot.requests == []


def test_link_constructor_is_looked_up_and_called_positionally(monkeypatch):
    made = []

    class Link:
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))

    monkeypatch.setattr(roverPilot, "HttpLink", Link)
    cb = print
    RoverPilot(cb, 5)
    assert made == [((cb, 5), {})]


def test_connect_forms_base_url_and_probes_brief(robot, log):
    robot.on(API + "/robot/brief", json={"code": 0})
    p = RoverPilot(None, "rover")
    assert p.connect("127.0.0.1", robot.port) is None
    assert p._restVar._baseUrl == f"http://127.0.0.1:{robot.port}/api/v3"
    assert [(r.method, r.target) for r in robot.requests] == [("GET", API + "/robot/brief")]
    assert log.lines() == ["HttpLink(rover) Connected!!!"]
    assert p._restVar._timeout == 3.0


def test_connect_hands_the_link_base_url_and_probe_path():
    p = RoverPilot(None)
    p._restVar = rec = LinkRecorder()
    p.connect("robot.local")
    p.connect(addr="10.0.0.5", port=8080)
    assert rec.calls == [
        ("connect", ("http://robot.local:80/api/v3",), {"probePath": "/robot/brief"}),
        ("connect", ("http://10.0.0.5:8080/api/v3",), {"probePath": "/robot/brief"}),
    ]


def test_connect_returns_none_when_the_robot_does_not_answer(events, log, run_flag):
    run_flag(True)
    from robot_server import unused_port

    p = RoverPilot(events, "rover")
    assert p.connect("127.0.0.1", unused_port()) is None
    assert events == [(Event.COMM_VAR_FAILED_TO_CONNECT, p._restVar)]
    assert log.lines()[0].startswith("HttpLink(rover) 연결 실패: ")
    assert p.get_status() is None and p.move() == -1


@pytest.mark.parametrize(
    "args, message",
    [
        (("127.0.0.1", "80"), "Argument 'port' has incorrect type (expected int, got str)"),
        (("127.0.0.1", True), "Argument 'port' has incorrect type (expected int, got bool)"),
        (("127.0.0.1", 80.0), "Argument 'port' has incorrect type (expected int, got float)"),
        (("127.0.0.1", None), "Argument 'port' has incorrect type (expected int, got NoneType)"),
        ((None,), "Argument 'addr' has incorrect type (expected str, got NoneType)"),
        ((b"127.0.0.1",), "Argument 'addr' has incorrect type (expected str, got bytes)"),
    ],
)
def test_connect_argument_types(args, message):
    p = RoverPilot(None)
    p._restVar = rec = LinkRecorder()
    with pytest.raises(TypeError) as info:
        p.connect(*args)
    assert str(info.value) == message
    assert rec.calls == []


# --- status queries -----------------------------------------------------


@pytest.mark.parametrize(
    "method, path",
    [
        ("get_status", "/robot/status"),
        ("get_pose", "/robot/pose"),
        ("get_brief", "/robot/brief"),
        ("get_map_list", "/map"),
        ("get_map_info", "/map/info"),
        ("get_map_size", "/map/size"),
    ],
)
def test_queries_pass_the_reply_on_unchanged(pilot, robot, method, path):
    reply = {"code": 7, "data": {"anything": [1, 2.5, None]}, "extra": "kept"}
    robot.on(API + path, json=reply)
    assert getattr(pilot, method)() == reply
    req = one_request(robot)
    assert (req.method, req.target, req.body) == ("GET", API + path, b"")


@pytest.mark.parametrize("method", ["get_status", "get_map_info", "get_pose"])
def test_queries_without_reply(pilot, robot, method):
    robot.default = Reply(status=500)
    assert getattr(pilot, method)() is None


def status(code=0, **data):
    reply = {"data": data}
    if code is not None:
        reply["code"] = code
    return reply


DERIVED = [
    # method, reply of /robot/status, result (an exception class to raise)
    ("get_battery_percent", status(battery={"percent": 0.5}), 50.0),
    ("get_battery_percent", status(battery={"percent": 1}), 100),
    ("get_battery_percent", status(battery={"percent": 0.07}), 0.07 * 100),
    ("get_battery_percent", status(2, battery={"percent": 0.5}), None),
    ("get_battery_percent", status(None, battery={"percent": 0.5}), None),
    ("get_battery_percent", status(0.0, battery={"percent": 0.5}), 50.0),
    ("get_battery_percent", status(False, battery={"percent": 0.5}), 50.0),
    ("get_battery_percent", status(True, battery={"percent": 0.5}), None),
    ("get_battery_percent", status("0", battery={"percent": 0.5}), None),
    ("get_battery_percent", {"code": None, "data": {}}, None),
    ("get_battery_percent", status(), KeyError),
    ("get_battery_percent", {"code": 0}, KeyError),
    ("get_battery_percent", status(battery={}), KeyError),
    ("get_battery_percent", {"code": 0, "data": None}, TypeError),
    ("get_battery_percent", status(battery={"percent": None}), TypeError),
    ("get_current_pose", status(pose={"x": 1.5, "y": -2, "rz": 0.1}), {"x": 1.5, "y": -2, "rz": 0.1}),
    ("get_current_pose", status(3, pose={}), None),
    ("get_current_pose", status(), KeyError),
    ("get_errors", status(error=[]), []),
    ("get_errors", status(error=[{"code": 12}]), [{"code": 12}]),
    ("get_errors", status(1, error=[]), None),
    ("get_errors", status(), KeyError),
]


@pytest.mark.parametrize("method, reply, result", DERIVED)
def test_derived_status_queries(pilot, robot, method, reply, result):
    robot.on(API + "/robot/status", json=reply)
    if isinstance(result, type) and issubclass(result, Exception):
        with pytest.raises(result):
            getattr(pilot, method)()
    else:
        value = getattr(pilot, method)()
        assert value == result and type(value) is type(result)
    assert one_request(robot).target == API + "/robot/status"


@pytest.mark.parametrize("method", ["get_battery_percent", "get_current_pose", "get_errors"])
@pytest.mark.parametrize("fault", [Reply(status=404), Reply(json=NULL), Reply(raw=b"<html>")])
def test_derived_queries_without_reply(pilot, robot, method, fault):
    robot.on(API + "/robot/status", fault)
    assert getattr(pilot, method)() is None


def test_missing_key_names_the_key(pilot, robot):
    robot.on(API + "/robot/status", json=status(battery={"level": 3}))
    with pytest.raises(KeyError, match="percent"):
        pilot.get_battery_percent()


def test_current_pose_is_the_very_object_of_the_reply():
    pose = {"x": 1}
    reply = {"code": 0, "data": {"pose": pose}}

    class Pilot(RoverPilot):
        def get_status(self):
            return reply

    assert Pilot(None).get_current_pose() is pose


def test_subclass_queries_are_honoured(robot):
    calls = []

    class Pilot(RoverPilot):
        def get_status(self):
            calls.append("status")
            return {"code": 0, "data": {"battery": {"percent": 0.25}, "pose": "P", "error": ["E"]}}

        def get_map_info(self):
            calls.append("info")
            return {"code": 0, "data": {"waypoint": ["W"], "task": ["T"]}}

    p = Pilot(None)
    assert (p.get_battery_percent(), p.get_current_pose(), p.get_errors()) == (25.0, "P", ["E"])
    assert (p.get_waypoints(), p.get_task_list()) == (["W"], ["T"])
    assert calls == ["status"] * 3 + ["info"] * 2
    assert robot.requests == []


# --- maps ---------------------------------------------------------------

MAP_DERIVED = [
    ("get_waypoints", {"code": 0, "data": {"waypoint": [], "task": [1]}}, []),
    ("get_waypoints", {"code": 0, "data": {"waypoint": [{"name": "dock"}]}}, [{"name": "dock"}]),
    ("get_waypoints", {"code": 3, "data": {"waypoint": []}}, None),
    ("get_waypoints", {"data": {"waypoint": []}}, None),
    ("get_waypoints", {"code": 0, "data": {}}, KeyError),
    ("get_waypoints", {"code": 0}, KeyError),
    ("get_task_list", {"code": 0, "data": {"task": [{"name": "serve"}]}}, [{"name": "serve"}]),
    ("get_task_list", {"code": 0, "data": {"task": []}}, []),
    ("get_task_list", {"code": 1, "data": {"task": []}}, None),
    ("get_task_list", {"code": 0, "data": {"waypoint": []}}, KeyError),
]


@pytest.mark.parametrize("method, reply, result", MAP_DERIVED)
def test_derived_map_queries(pilot, robot, method, reply, result):
    robot.on(API + "/map/info", json=reply)
    if result is KeyError:
        with pytest.raises(KeyError):
            getattr(pilot, method)()
    else:
        assert getattr(pilot, method)() == result
    assert one_request(robot).target == API + "/map/info"


@pytest.mark.parametrize("method", ["get_waypoints", "get_task_list"])
def test_derived_map_queries_without_reply(pilot, robot, method):
    robot.on(API + "/map/info", status=500)
    assert getattr(pilot, method)() is None


@pytest.mark.parametrize(
    "name, target",
    [
        ("main", "/map/content/name/main"),
        ("my map", "/map/content/name/my%20map"),
        ("층1", "/map/content/name/%EC%B8%B51"),
        ("...", "/map/content/name/..."),
        ("", "/map/content/name/"),
        # Text that would otherwise reach another endpoint, a query or a fragment.
        ("../../robot/go", "/map/content/name/..%2F..%2Frobot%2Fgo"),
        ("a/b", "/map/content/name/a%2Fb"),
        ("x?cmd=stop", "/map/content/name/x%3Fcmd=stop"),
        ("x#frag", "/map/content/name/x%23frag"),
        ("50%", "/map/content/name/50%25"),
        ("%2E%2E", "/map/content/name/%252E%252E"),
        ("%2F", "/map/content/name/%252F"),
    ],
)
def test_map_content_by_name(pilot, robot, name, target):
    robot.default = Reply(json={"code": 0, "data": {"name": name}})
    assert pilot.get_map_content_by_name(name) == {"code": 0, "data": {"name": name}}
    req = one_request(robot)
    assert (req.method, req.target) == ("GET", API + target)


@pytest.mark.parametrize("name", [".", ".."])
def test_map_content_dot_segment_sends_nothing(pilot, robot, log, name):
    assert pilot.get_map_content_by_name(name=name) is None
    assert robot.requests == [] and log.lines() == []


def test_map_content_hands_the_link_the_path():
    p = RoverPilot(None)
    p._restVar = rec = LinkRecorder({"code": 0})
    p.get_map_content_by_name("a b")
    assert rec.calls == [("read", ("/map/content/name/a b",))]


# --- commands ------------------------------------------------------------

COMMANDS = [
    # call, path, body as (key, value) pairs in order
    (lambda p: p.go_to_point(1, 2), "/robot/go", [("x", 1.0), ("y", 2.0), ("rz", 0.0), ("stopFlag", False)]),
    (
        lambda p: p.go_to_point(x=-1.5, y=True, rz=3, stop_flag=True),
        "/robot/go",
        [("x", -1.5), ("y", 1.0), ("rz", 3.0), ("stopFlag", True)],
    ),
    (
        lambda p: p.go_to_point(0.5, 0.25, 1.0, "as is"),
        "/robot/go",
        [("x", 0.5), ("y", 0.25), ("rz", 1.0), ("stopFlag", "as is")],
    ),
    (lambda p: p.run_task("serve"), "/robot/task", [("name", "serve"), ("index", [0])]),
    (lambda p: p.run_task("serve", [2]), "/robot/task", [("name", "serve"), ("index", [2])]),
    (lambda p: p.run_task(name="a/b", index=[]), "/robot/task", [("name", "a/b"), ("index", [])]),
    (lambda p: p.set_state("stop"), "/robot/state", [("state", "stop")]),
    (lambda p: p.set_state("start"), "/robot/state", [("state", "start")]),
    (lambda p: p.set_state(state="pause"), "/robot/state", [("state", "pause")]),
    (lambda p: p.set_cart_mode(True), "/robot/cart", [("cart", True)]),
    (lambda p: p.set_cart_mode(enable=False), "/robot/cart", [("cart", False)]),
    (lambda p: p.set_cart_mode(1), "/robot/cart", [("cart", 1)]),
    (lambda p: p.move(), "/robot/move", [("linear", 0.0), ("angular", 0.0)]),
    (lambda p: p.move(0.3, -1), "/robot/move", [("linear", 0.3), ("angular", -1.0)]),
    (lambda p: p.move(angular=0.5), "/robot/move", [("linear", 0.0), ("angular", 0.5)]),
]


@pytest.mark.parametrize("call, path, body", COMMANDS)
def test_command_requests(pilot, robot, call, path, body):
    robot.on(API + path, json={"code": 0})
    assert call(pilot) == 0
    req = one_request(robot)
    assert (req.method, req.target) == ("POST", API + path)
    assert req.json(object_pairs_hook=list) == body
    got = req.json(object_pairs_hook=list)
    assert [type(v) for _, v in got] == [type(v) for _, v in body]


@pytest.mark.parametrize(
    "reply, code",
    [
        (Reply(json={"code": 0}), 0),
        (Reply(json={"code": 5, "data": {}}), 5),
        (Reply(json={"code": -3}), -3),
        (Reply(json={}), -1),
        (Reply(json={"data": {"code": 1}}), -1),
        (Reply(json={"code": None}), None),
        (Reply(json=NULL), -1),
        (Reply(status=404), -1),
        (Reply(status=500, json={"code": 0}), -1),
        (Reply(raw=b"garbage"), -1),
    ],
)
@pytest.mark.parametrize("call, path, body", COMMANDS[::3])
def test_command_result_codes(pilot, robot, call, path, body, reply, code):
    robot.on(API + path, reply)
    assert call(pilot) == code


@pytest.mark.parametrize("value, name", [("0", "str"), (True, "bool"), (1.0, "float"), ({}, "dict")])
def test_command_with_a_code_of_another_type_raises(pilot, robot, value, name):
    robot.on(API + "/robot/move", json={"code": value})
    with pytest.raises(TypeError) as info:
        pilot.move()
    assert str(info.value) == f"Expected int, got {name}"


def test_command_before_connect_gives_minus_one(robot, log):
    p = RoverPilot(None)
    assert p.go_to_point(1, 2) == -1 and p.set_state("stop") == -1
    assert robot.requests == [] and log.lines() == []


def test_command_failure_is_logged_and_reported_by_the_link(pilot, robot, events, log, run_flag):
    run_flag(True)
    robot.on(API + "/robot/go", status=404)
    assert pilot.go_to_point(1, 2) == -1
    assert log.lines() == [
        f"REST write 실패 (/robot/go): 404 Client Error: Not Found for url: {robot.url}{API}/robot/go"
    ]
    assert events == [(Event.COMM_VAR_DISCONNECTED, pilot._restVar)]


def test_commands_hand_the_link_path_then_body():
    p = RoverPilot(None)
    p._restVar = rec = LinkRecorder({"code": 0})
    index = [4]
    assert p.run_task("t", index) == 0
    ((verb, (path, body)),) = rec.calls
    assert (verb, path) == ("write", "/robot/task")
    assert body["index"] is index  # the caller's list itself, not a copy


def test_commands_end_with_extract_code_of_the_object():
    class Pilot(RoverPilot):
        def _extract_code(self, result):
            return ("seen", result)

    p = Pilot(None)
    p._restVar = LinkRecorder({"code": 9})
    assert p.set_cart_mode(True) == ("seen", {"code": 9})


BAD_COMMANDS = [
    (lambda p: p.go_to_point("1", 2), TypeError, "must be real number, not str"),
    (lambda p: p.go_to_point(1, None), TypeError, "must be real number, not NoneType"),
    (lambda p: p.go_to_point(1, 2, rz="0"), TypeError, "must be real number, not str"),
    (lambda p: p.move(linear=[1]), TypeError, "must be real number, not list"),
    (lambda p: p.move(0, "fast"), TypeError, "must be real number, not str"),
    (
        lambda p: p.run_task(None),
        TypeError,
        "Argument 'name' has incorrect type (expected str, got NoneType)",
    ),
    (
        lambda p: p.run_task("t", (0,)),
        TypeError,
        "Argument 'index' has incorrect type (expected list, got tuple)",
    ),
    (lambda p: p.run_task(b"t"), TypeError, "Argument 'name' has incorrect type (expected str, got bytes)"),
    (
        lambda p: p.set_state(None),
        TypeError,
        "Argument 'state' has incorrect type (expected str, got NoneType)",
    ),
    (lambda p: p.set_state("Stop"), AssertionError, "state는 stop/start/pause 중 하나여야 함"),
    (lambda p: p.set_state("stop "), AssertionError, "state는 stop/start/pause 중 하나여야 함"),
    (lambda p: p.set_state(""), AssertionError, "state는 stop/start/pause 중 하나여야 함"),
    (
        lambda p: p.get_map_content_by_name(None),
        TypeError,
        "Argument 'name' has incorrect type (expected str, got NoneType)",
    ),
    (
        lambda p: p._extract_code([]),
        TypeError,
        "Argument 'result' has incorrect type (expected dict, got list)",
    ),
]


@pytest.mark.parametrize("call, error, message", BAD_COMMANDS)
def test_refused_arguments_send_nothing(pilot, robot, call, error, message):
    with pytest.raises(error) as info:
        call(pilot)
    assert str(info.value) == message
    assert robot.requests == []


class Text(str):
    pass


def test_string_subclass_is_refused(pilot, robot):
    with pytest.raises(TypeError, match=r"expected str, got Text"):
        pilot.set_state(Text("stop"))
    assert robot.requests == []


def test_assertion_is_skipped_when_assertions_are_off(robot):
    robot.on(API + "/robot/state", json={"code": 4})
    code = textwrap.dedent(f"""
        from TAVOK.pellutils.log import PellLog
        from TAVOK.manager.roverPilot import RoverPilot
        PellLog.echo = False
        p = RoverPilot(None)
        p.connect("127.0.0.1", {robot.port})
        print(p.set_state("Stop"))
    """)
    r = subprocess.run(
        [sys.executable, "-O", "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": HOST},
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == "4\n"
    assert robot.requests[-1].json() == {"state": "Stop"}


# --- _extract_code --------------------------------------------------------


@pytest.mark.parametrize(
    "result, code",
    [
        (None, -1),
        ({}, -1),
        ({"code": 0}, 0),
        ({"code": 12}, 12),
        ({"code": None}, None),
        ({"code": -7, "data": 1}, -7),
        ({"code": 2**70}, 2**70),
    ],
)
def test_extract_code(result, code):
    got = RoverPilot(None)._extract_code(result)
    assert got == code and type(got) is type(code)
    assert RoverPilot(None)._extract_code(result=result) == code


@pytest.mark.parametrize(
    "result, message",
    [
        ({"code": "0"}, "Expected int, got str"),
        ({"code": True}, "Expected int, got bool"),
        ({"code": 0.0}, "Expected int, got float"),
        ({"code": [0]}, "Expected int, got list"),
        ([], "Argument 'result' has incorrect type (expected dict, got list)"),
        ((), "Argument 'result' has incorrect type (expected dict, got tuple)"),
    ],
)
def test_extract_code_type_errors(result, message):
    with pytest.raises(TypeError) as info:
        RoverPilot(None)._extract_code(result)
    assert str(info.value) == message


# --- annotations and call errors ----------------------------------------


@pytest.mark.parametrize(
    "method, annotations",
    [
        ("__init__", {"eventCallback": "Callable[[int, Any], None]"}),
        ("connect", {"addr": "str", "port": "int"}),
        ("_extract_code", {"result": "dict", "return": "int"}),
        ("get_status", {}),
        ("get_battery_percent", {}),
        ("get_map_content_by_name", {"name": "str"}),
        ("go_to_point", {"x": "float", "y": "float", "rz": "float", "stop_flag": "bool"}),
        ("run_task", {"name": "str", "index": "list"}),
        ("set_state", {"state": "str"}),
        ("set_cart_mode", {"enable": "bool"}),
        ("move", {"linear": "float", "angular": "float"}),
    ],
)
def test_annotations(method, annotations):
    assert getattr(RoverPilot, method).__annotations__ == annotations


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.get_status(1),
        lambda p: p.go_to_point(1),
        lambda p: p.move(speed=1),
        lambda p: p.connect(),
        lambda p: p.set_cart_mode(),
    ],
)
def test_call_errors_send_nothing(pilot, robot, call):
    with pytest.raises(TypeError):
        call(pilot)
    assert robot.requests == []


def test_dropping_the_pilot_closes_its_link(robot, log):
    import gc

    p = RoverPilot(None, "rover")
    p.connect("127.0.0.1", robot.port)
    log.clear()
    del p
    gc.collect()
    assert log.lines() == ["HttpLink instance is deleted."]


def test_stub_declares_the_methods():
    stub = Path(roverPilot.__file__).with_name("roverPilot.pyi").read_text(encoding="utf-8")
    assert "class RoverPilot:" in stub
    assert "def go_to_point(self, x: float, y: float, rz: float = 0.0, stop_flag: bool = False)" in stub
    assert "def _extract_code(self, result: dict[str, Any] | None) -> int | None:" in stub
