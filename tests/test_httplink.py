import collections
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import types
from pathlib import Path

import pytest
import requests

from TAVOK.const.event import Event
from TAVOK.variable import httpLink
from TAVOK.variable.httpLink import HttpLink

from robot_server import NULL, FakeRobot, Reply, deep_json, unused_port, wait_until

# Loopback servers and the module surface only: the Windows wheel's tests.
pytestmark = pytest.mark.portable

FAILED = Event.COMM_VAR_FAILED_TO_CONNECT
DISCONNECTED = Event.COMM_VAR_DISCONNECTED
HOST = str(Path(__file__).resolve().parent.parent / "host")


@pytest.fixture
def link(robot, events, log):
    lk = HttpLink(events, "arm")
    lk.connect(robot.url)
    log.clear()
    return lk


class RecordingSession(requests.Session):
    """A real session that notes when it is created, used and closed."""

    trail = []

    def __init__(self):
        super().__init__()
        self.no = sum(1 for t in self.trail if t[0] == "new") + 1
        self.trail.append(("new", self.no))

    def get(self, *a, **kw):
        self.trail.append(("get", self.no))
        try:
            return super().get(*a, **kw)
        finally:
            self.trail.append(("got", self.no))

    def close(self):
        self.trail.append(("close", self.no))
        super().close()


@pytest.fixture
def recording(monkeypatch):
    RecordingSession.trail = []
    fake = types.SimpleNamespace(Session=RecordingSession, exceptions=requests.exceptions)
    monkeypatch.setattr(httpLink, "requests", fake)
    return RecordingSession.trail


# --- module and object ---------------------------------------------------


def test_module_imports_and_lock():
    assert httpLink.requests is requests
    assert httpLink.threading is threading
    # typing's names are only the annotations' texts: not in the namespace.
    assert not hasattr(httpLink, "Callable") and not hasattr(httpLink, "Any")
    from TAVOK.data.mainData import MainData
    from TAVOK.pellutils.log import PellLog

    assert (httpLink.Event, httpLink.PellLog, httpLink.MainData) == (Event, PellLog, MainData)
    assert type(httpLink.rest_lock) is type(threading.Lock())
    assert not httpLink.rest_lock.locked()


def test_import_fails_without_requests():
    code = "import sys; sys.modules['requests'] = None; import TAVOK.variable.httpLink"
    r = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": HOST},
        timeout=60,
    )
    assert r.returncode != 0 and "ImportError" in r.stderr


def test_construction_sets_fields_in_order_and_sends_nothing(robot):
    cb = lambda code, detail: None  # noqa: E731
    lk = HttpLink(cb)
    assert list(vars(lk).items()) == [
        ("_eventCallback", cb),
        ("_session", None),
        ("_baseUrl", None),
        ("_timeout", 3.0),
        ("name", None),
    ]
    assert type(lk._timeout) is float
    assert HttpLink(eventCallback=None, name=7).name == 7
    assert robot.requests == []


def test_fields_are_plain_attributes(link):
    link.name = "renamed"
    link._timeout = 1.5
    link._eventCallback = None
    assert (link.name, link._timeout, link._eventCallback) == ("renamed", 1.5, None)
    assert HttpLink.__bases__ == (object,)


@pytest.mark.parametrize(
    "method, annotations",
    [
        ("__init__", {"eventCallback": "Callable[[int, Any], None]"}),
        ("connect", {"baseUrl": "str", "timeout": "float", "probePath": "str"}),
        ("read", {"path": "str", "params": "dict", "return": "dict"}),
        ("write", {"path": "str", "body": "dict", "return": "dict"}),
        ("_disconnect", {}),
    ],
)
def test_annotations(method, annotations):
    assert getattr(HttpLink, method).__annotations__ == annotations


# --- URL forming, GET, POST ---------------------------------------------


@pytest.mark.parametrize(
    "base, path, seen",
    [
        ("/api//", "/status", "/api/status"),
        ("/api/", "/status", "/api/status"),
        ("/api", "status", "/apistatus"),
        ("", "/a/b?x=1", "/a/b?x=1"),
    ],
)
def test_url_is_base_without_trailing_slashes_then_path(robot, log, base, path, seen):
    lk = HttpLink(None)
    lk.connect(robot.url + base)
    assert lk._baseUrl == (robot.url + base).rstrip("/")
    assert lk.read(path) == {"code": 0}
    assert [r.target for r in robot.requests] == [seen]


def test_read_sends_params_as_query(link, robot):
    robot.on("/q", json={"code": 0, "data": [1, 2]})
    assert link.read("/q", {"a": 1, "b": "x y"}) == {"code": 0, "data": [1, 2]}
    assert link.read(path="/q", params=None) == {"code": 0, "data": [1, 2]}
    assert [(r.method, r.query, r.body) for r in robot.requests] == [
        ("GET", {"a": ["1"], "b": ["x y"]}, b""),
        ("GET", {}, b""),
    ]


def test_write_posts_json_body(link, robot):
    robot.on("/cmd", json={"code": 3})
    body = {"z": 1, "a": [True, None], "m": "é"}
    assert link.write("/cmd", body) == {"code": 3}
    assert link.write(body={}, path="/cmd") == {"code": 3}
    (first, second) = robot.requests
    assert first.method == "POST" and first.path == "/cmd"
    assert first.json(object_pairs_hook=list) == [("z", 1), ("a", [True, None]), ("m", "é")]
    assert second.json() == {}


def test_timeout_is_stored_as_float(robot, log):
    lk = HttpLink(None)
    lk.connect(robot.url, 2)
    assert lk._timeout == 2.0 and type(lk._timeout) is float
    lk.connect(robot.url, timeout=True)
    assert lk._timeout == 1.0 and type(lk._timeout) is float


# --- connect and the probe ----------------------------------------------


def test_connect_without_probe_sends_nothing_even_if_unreachable(events, log, run_flag):
    run_flag(True)
    lk = HttpLink(events, None)
    lk.connect(f"http://127.0.0.1:{unused_port()}")
    assert log.lines() == ["HttpLink(None) 세션 준비 완료 (연결 확인 생략)"]
    assert isinstance(lk._session, requests.Session) and events == []
    assert lk.read("/x") is None
    assert len(log.lines()) == 2 and log.lines()[1].startswith("REST read 실패 (/x): ")
    assert events == [(DISCONNECTED, lk)]
    assert lk._session is not None


@pytest.mark.parametrize("probe, seen", [("/robot/brief", "/api/robot/brief"), ("", "/api")])
def test_probe_success(robot, events, log, probe, seen):
    robot.on(seen, raw=b"not json")  # the probe's body is not read
    lk = HttpLink(events, "rover")
    lk.connect(robot.url + "/api/", probePath=probe)
    assert log.lines() == ["HttpLink(rover) Connected!!!"]
    assert [(r.method, r.target) for r in robot.requests] == [("GET", seen)]
    assert lk._session is not None and events == []


@pytest.mark.parametrize("flag, reported", [(True, True), (1, True), (False, False), (None, False)])
@pytest.mark.parametrize("fault", ["404", "500", "unreachable", "timeout"])
def test_probe_failure(robot, events, log, run_flag, flag, reported, fault):
    run_flag(flag)
    base = robot.url
    if fault == "unreachable":
        base = f"http://127.0.0.1:{unused_port()}"
    elif fault == "timeout":
        robot.on("/p", hold=True)
    else:
        robot.on("/p", status=int(fault))
    lk = HttpLink(events, "rover")
    lk.connect(base + "/", 0.2, "/p")
    (line,) = log.lines()
    assert line.startswith("HttpLink(rover) 연결 실패: ") and len(line) > len("HttpLink(rover) 연결 실패: ")
    assert events == ([(FAILED, lk)] if reported else [])
    assert lk._session is None
    assert (lk._baseUrl, lk._timeout) == (base, 0.2)
    assert not httpLink.rest_lock.locked()


def test_probe_failure_line_carries_the_library_error(robot, log):
    robot.on("/p", status=404)
    lk = HttpLink(None)
    lk.connect(robot.url, probePath="/p")
    assert log.lines() == [f"HttpLink(None) 연결 실패: 404 Client Error: Not Found for url: {robot.url}/p"]


def test_second_connect_closes_first_session_before_creating_the_next(robot, log, recording):
    lk = HttpLink(None)
    lk.connect(robot.url)
    lk.connect(robot.url, probePath="/")
    assert recording == [("new", 1), ("close", 1), ("new", 2), ("get", 2), ("got", 2)]
    assert lk._session.no == 2


def test_failed_probe_closes_its_session(robot, log, recording):
    robot.on("/p", status=500)
    lk = HttpLink(None)
    lk.connect(robot.url, probePath="/p")
    assert recording == [("new", 1), ("get", 1), ("got", 1), ("close", 1)]
    assert lk._session is None


def test_failed_probe_closes_its_session_even_if_the_callback_raises(robot, log, run_flag, recording):
    run_flag(True)
    robot.on("/p", status=500)

    def callback(code, detail):
        raise RuntimeError("host callback failed")

    lk = HttpLink(callback)
    with pytest.raises(RuntimeError, match="host callback failed"):
        lk.connect(robot.url, probePath="/p")
    assert lk._session is None and recording[-1] == ("close", 1)
    assert not httpLink.rest_lock.locked()


def test_non_request_error_of_the_probe_propagates(robot, log):
    # A negative time-out is refused by the HTTP library with a ValueError,
    # which is no communication failure.
    lk = HttpLink(None)
    with pytest.raises(ValueError):
        lk.connect(robot.url, timeout=-1.0, probePath="/p")
    assert log.lines() == [] and lk._session is not None
    assert not httpLink.rest_lock.locked()


# --- read and write ------------------------------------------------------


@pytest.mark.parametrize("flag, reported", [(True, True), (1, True), (False, False), (None, False)])
def test_read_before_connect(robot, events, log, run_flag, flag, reported):
    run_flag(flag)
    lk = HttpLink(events)
    assert lk.read("/x") is None
    assert lk.write("/x", {}) is None
    assert log.lines() == [] and robot.requests == []
    assert events == ([(DISCONNECTED, lk)] * 2 if reported else [])


def test_not_connected_without_callback_is_silent(run_flag, log):
    run_flag(True)
    assert HttpLink(None).read("/x") is None and log.lines() == []


FAULTS = {
    "404": Reply(status=404),
    "500": Reply(status=500, json={"code": 0}),
    "undecodable": Reply(raw=b"{not json"),
    "empty body": Reply(raw=b""),
    "timeout": Reply(hold=True),
    "closed": Reply(drop=True),
}


@pytest.mark.parametrize("verb", ["read", "write"])
@pytest.mark.parametrize("fault", list(FAULTS))
def test_request_faults(link, robot, events, log, run_flag, verb, fault):
    run_flag(True)
    robot.on("/x", FAULTS[fault])
    link._timeout = 0.2
    call = (lambda: link.read("/x")) if verb == "read" else (lambda: link.write("/x", {"a": 1}))
    assert call() is None
    (line,) = log.lines()
    prefix = f"REST {verb} 실패 (/x): "
    assert line.startswith(prefix) and len(line) > len(prefix)
    assert events == [(DISCONNECTED, link)]
    assert not httpLink.rest_lock.locked()
    # The session stays, and the next request tries again.
    robot.release.set()
    robot.on("/x", json={"code": 0})
    link._timeout = 3.0
    assert call() == {"code": 0}


def test_unreachable_device(events, log, run_flag):
    run_flag(True)
    lk = HttpLink(events)
    lk.connect(f"http://127.0.0.1:{unused_port()}")
    assert lk.write("/go", {}) is None
    assert log.lines()[-1].startswith("REST write 실패 (/go): ")
    assert events == [(DISCONNECTED, lk)]


SURROGATE = "'utf-8' codec can't encode character '\\ud800' in position {at}: surrogates not allowed"


@pytest.mark.parametrize(
    "params, at",
    [({"k": "\ud800"}, 0), ({"\ud800": "v"}, 0), ({"k": ["ok", "a\ud800"]}, 1)],
    ids=["value", "key", "in-a-list"],
)
def test_params_that_cannot_be_encoded_are_a_failure(link, robot, events, log, run_flag, params, at):
    # Text that cannot go on the wire: a communication failure like any other.
    run_flag(True)
    assert link.read("/q", params) is None
    assert log.lines() == ["REST read 실패 (/q): " + SURROGATE.format(at=at)]
    assert events == [(DISCONNECTED, link)] and robot.requests == []
    assert not httpLink.rest_lock.locked()
    assert link.read("/q", {"k": "v"}) == {"code": 0}


def test_404_line_carries_the_library_error(link, robot, log):
    robot.on("/missing", status=404)
    assert link.read("/missing") is None
    assert log.lines() == [
        f"REST read 실패 (/missing): 404 Client Error: Not Found for url: {robot.url}/missing"
    ]


@pytest.mark.parametrize("flag", [False, None, 0, "True"])
def test_failures_are_logged_but_not_reported_without_the_flag(link, robot, events, log, run_flag, flag):
    run_flag(flag)
    robot.on("/x", status=404)
    assert link.read("/x") is None
    assert len(log.lines()) == 1 and events == []


def test_json_null_is_none_without_log_or_event(link, robot, events, log, run_flag):
    run_flag(True)
    robot.on("/x", json=NULL)
    assert link.read("/x") is None and link.write("/x", {}) is None
    assert log.lines() == [] and events == []


@pytest.mark.parametrize(
    "value, name", [([], "list"), ("text", "str"), (3, "int"), (1.5, "float"), (True, "bool")]
)
@pytest.mark.parametrize("verb", ["read", "write"])
def test_json_other_than_object_raises(link, robot, events, log, run_flag, value, name, verb):
    run_flag(True)
    robot.on("/x", json=value)
    with pytest.raises(TypeError, match=f"^Expected dict, got {name}$"):
        link.read("/x") if verb == "read" else link.write("/x", {})
    assert log.lines() == [] and events == []
    assert not httpLink.rest_lock.locked()
    assert link._session is not None


def test_callback_error_propagates_and_releases_the_lock(link, robot, run_flag):
    run_flag(True)
    robot.on("/x", status=500)

    def callback(code, detail):
        raise ValueError("boom")

    link._eventCallback = callback
    with pytest.raises(ValueError, match="boom"):
        link.read("/x")
    assert not httpLink.rest_lock.locked()


def test_log_sink_error_propagates_and_releases_the_lock(link, robot, monkeypatch):
    class BrokenLog:
        @staticmethod
        def print(text):
            raise OSError("disk full")

    monkeypatch.setattr(httpLink, "PellLog", BrokenLog)
    robot.on("/x", status=500)
    with pytest.raises(OSError, match="disk full"):
        link.read("/x")
    assert not httpLink.rest_lock.locked()


def test_replaced_names_are_looked_up_when_used(link, robot, events, monkeypatch, run_flag):
    class Flag:
        isRunningTPMProgram = True

    class Codes:
        COMM_VAR_DISCONNECTED = "gone"
        COMM_VAR_FAILED_TO_CONNECT = "never"

    monkeypatch.setattr(httpLink, "MainData", Flag)
    monkeypatch.setattr(httpLink, "Event", Codes)
    robot.on("/x", status=404)
    link.read("/x")
    assert events == [("gone", link)]


# --- rest_lock -----------------------------------------------------------


def hammer(robot, links, per_thread=8):
    errors = []

    def worker(lk):
        try:
            for i in range(per_thread):
                assert (lk.read("/slow") if i % 2 else lk.write("/slow", {"i": i})) == {"code": 0}
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(lk,)) for lk in links for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and not any(t.is_alive() for t in threads)
    assert len(robot.requests) == len(threads) * per_thread


def test_rest_lock_serialises_every_link_on_every_thread(robot, log):
    robot.on("/slow", delay=0.005)
    links = []
    for i in range(4):
        lk = HttpLink(None, i)
        lk.connect(robot.url)
        links.append(lk)
    hammer(robot, links)
    assert robot.max_in_flight == 1


def test_without_rest_lock_requests_overlap(robot, log, monkeypatch):
    # The serialisation test above can fail: without the lock the server does
    # see concurrent requests.
    class NoLock:
        def acquire(self):
            return True

        def release(self):
            pass

    monkeypatch.setattr(httpLink, "rest_lock", NoLock())
    robot.on("/slow", delay=0.005)
    links = []
    for i in range(4):
        lk = HttpLink(None, i)
        lk.connect(robot.url)
        links.append(lk)
    hammer(robot, links)
    assert robot.max_in_flight > 1


def test_connect_waits_for_a_request_in_flight(robot, log, recording):
    robot.on("/slow", hold=True)
    lk = HttpLink(None)
    lk.connect(robot.url)
    reader = threading.Thread(target=lk.read, args=("/slow",))
    reader.start()
    assert robot.wait_for(lambda r: r.in_flight == 1)
    connector = threading.Thread(target=lk.connect, args=(robot.url,))
    connector.start()
    # A connect that ignored the lock would close session 1 now, under the read.
    wait_until(lambda: ("close", 1) in recording, timeout=0.3)
    robot.release.set()
    reader.join(30)
    connector.join(30)
    assert recording == [("new", 1), ("get", 1), ("got", 1), ("close", 1), ("new", 2)]


def test_disconnect_waits_for_a_request_in_flight(robot, log, recording):
    robot.on("/slow", hold=True)
    lk = HttpLink(None)
    lk.connect(robot.url)
    reader = threading.Thread(target=lk.read, args=("/slow",))
    reader.start()
    assert robot.wait_for(lambda r: r.in_flight == 1)
    closer = threading.Thread(target=lk._disconnect)
    closer.start()
    wait_until(lambda: ("close", 1) in recording, timeout=0.3)
    robot.release.set()
    reader.join(30)
    closer.join(30)
    assert recording == [("new", 1), ("get", 1), ("got", 1), ("close", 1)]
    assert lk._session is None


def run_with_deadline(func, timeout=20):
    """Runs func on a thread; fails (rather than hangs) on a deadlock."""
    out = {}

    def target():
        try:
            out["result"] = func()
        except BaseException as e:  # noqa: BLE001
            out["error"] = e

    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "deadlocked"
    if "error" in out:
        raise out["error"]
    return out.get("result")


def test_callback_may_reconnect_the_link(robot, log, run_flag):
    # The callback runs under rest_lock; a connect from it must not wait for itself.
    run_flag(True)
    robot.on("/x", status=503)
    robot.on("/ok", json={"code": 0})
    seen = []

    def callback(code, lk):
        seen.append(code)
        lk.connect(robot.url)
        lk._disconnect()
        lk.connect(robot.url)

    lk = HttpLink(callback)
    lk.connect(robot.url)
    assert run_with_deadline(lambda: lk.read("/x")) is None
    assert seen == [DISCONNECTED] and lk._session is not None
    assert lk.read("/ok") == {"code": 0}


def test_failed_probe_callback_may_make_requests(robot, log, run_flag):
    run_flag(True)
    robot.on("/p", status=500)
    other = HttpLink(None)
    other.connect(robot.url)
    replies = []
    lk = HttpLink(lambda code, d: replies.append(other.read("/fine")))
    run_with_deadline(lambda: lk.connect(robot.url, probePath="/p"))
    assert replies == [{"code": 0}]


def test_a_newer_connect_from_the_failed_probe_callback_is_kept(robot, log, run_flag):
    run_flag(True)
    robot.on("/p", status=500)
    lk = HttpLink(lambda code, d: d.connect(robot.url))
    run_with_deadline(lambda: lk.connect(robot.url, probePath="/p"))
    assert lk._session is not None
    assert lk.read("/fine") == {"code": 0}


REENTRY_CHILD = """
import json, sys, threading
from robot_server import FakeRobot
from TAVOK.data.mainData import MainData
from TAVOK.pellutils.log import PellLog
from TAVOK.variable import httpLink
from TAVOK.variable.httpLink import HttpLink

PellLog.echo = False
MainData.isRunningTPMProgram = True
robot = FakeRobot()
robot.on("/x", status=503)
if sys.argv[2] != "rest_lock":
    httpLink.rest_lock = getattr(threading, sys.argv[2])()  # replaced by the host
events, inner = [], []
lk = HttpLink(lambda code, d: events.append(code), "arm")
lk.connect(robot.url)
PellLog.clear()
if sys.argv[1] == "event-read":
    lk._eventCallback = lambda code, d: (events.append(code), inner.append(lk.read("/ok")))
elif sys.argv[1] == "event-write":
    lk._eventCallback = lambda code, d: (events.append(code), inner.append(lk.write("/ok", {})))
else:  # a log sink that makes a request of every line
    def sink(text):
        PellLog._lines.append(text)
        inner.append(lk.read("/ok"))
    PellLog.print = staticmethod(sink)
outer = lk.read("/x")
free = []  # whether another thread can take the lock now
lock = httpLink.rest_lock
t = threading.Thread(target=lambda: free.append(lock.acquire(timeout=10) and (lock.release() or True)))
t.start()
t.join()
print(json.dumps({
    "outer": outer, "inner": inner, "events": len(events), "lines": PellLog.lines(),
    "after": lk.read("/ok"), "free": free,
    "sent": [r.target for r in robot.requests],
}))
"""


@pytest.mark.parametrize("lock", ["rest_lock", "Lock", "RLock"], ids=["own-lock", "host-lock", "host-rlock"])
@pytest.mark.parametrize("caller", ["event-read", "event-write", "log-sink"])
def test_a_request_under_rest_lock_on_its_thread_fails_at_once(caller, lock):
    # An event callback or a log sink runs under rest_lock; a request made
    # from it would wait for that thread itself. In a child process: a
    # regression hangs only the child.
    r = subprocess.run(
        [sys.executable, "-c", REENTRY_CHILD, caller, lock],
        capture_output=True,
        text=True,
        encoding="utf-8",
        env={**os.environ, "PYTHONPATH": os.pathsep.join([HOST, str(Path(__file__).parent)])},
        timeout=30,
    )
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    verb = "write" if caller == "event-write" else "read"
    refusal = (
        f"HttpLink(arm) REST {verb} 실패 (/ok): rest_lock을 잡고 있는 스레드에서 다시 요청함 "
        "(이벤트 콜백이나 로그 안에서는 요청할 수 없음)"
    )
    assert out["lines"][0].startswith("REST read 실패 (/x): 503 Server Error")
    assert out["lines"][1:] == [refusal]  # one line, also through a sink that requests again
    assert out["outer"] is None and set(out["inner"]) == {None}
    assert out["events"] == 1  # the refusal reports no event: the device did not fail
    assert out["after"] == {"code": 0} and out["free"] == [True]
    assert out["sent"] == ["/x", "/ok"]


# --- credentials in log lines --------------------------------------------


@pytest.mark.parametrize(
    "userinfo, secrets",
    [
        ("user:s3cret", ["s3cret"]),
        ("user:s3%40cr%2Fet", ["s3%40cr%2Fet", "s3@cr/et"]),
        ("admin:pa:ss", ["pa:ss"]),
    ],
)
@pytest.mark.parametrize("fault", ["404", "unreachable"])
def test_password_never_logged(robot, log, userinfo, secrets, fault):
    port = robot.port if fault == "404" else unused_port()
    robot.on("/p", status=404)
    robot.on("/x", status=404)
    lk = HttpLink(None, "rover")
    base = f"http://{userinfo}@127.0.0.1:{port}"
    lk.connect(base, probePath="/p")
    lk.connect(base)
    assert lk.read("/x") is None and lk.write("/x", {}) is None
    lines = log.lines()
    assert len(lines) == 4
    assert lines[0].startswith("HttpLink(rover) 연결 실패: ")
    for line in lines:
        for secret in secrets:
            assert secret not in line
    if fault == "404":
        user = userinfo.split(":")[0]
        assert lines[0] == (
            f"HttpLink(rover) 연결 실패: 404 Client Error: Not Found for url: "
            f"http://{user}:***@127.0.0.1:{port}/p"
        )
    assert lk._baseUrl == base  # the link itself keeps working credentials


def test_password_of_a_url_without_scheme_is_masked(log):
    lk = HttpLink(None)
    lk.connect("robot:hunter2@127.0.0.1/api", probePath="/p")
    (line,) = log.lines()
    assert "hunter2" not in line and "robot:***@127.0.0.1/api" in line


def test_password_in_a_name_is_masked(log):
    lk = HttpLink(None, "http://ops:topsecret@10.0.0.9/")
    lk.connect("http://127.0.0.1:1")
    assert log.lines() == ["HttpLink(http://ops:***@10.0.0.9/) 세션 준비 완료 (연결 확인 생략)"]


def test_lines_without_credentials_are_unchanged(robot, log):
    robot.on("/a@b", status=404)
    lk = HttpLink(None, "me@site")
    lk.connect(robot.url)
    lk.read("/a@b")
    assert log.lines() == [
        "HttpLink(me@site) 세션 준비 완료 (연결 확인 생략)",
        f"REST read 실패 (/a@b): 404 Client Error: Not Found for url: {robot.url}/a@b",
    ]


# --- argument checks -----------------------------------------------------


class Str(str):
    pass


BAD_ARGS = [
    ("connect", (None,), {}, "Argument 'baseUrl' has incorrect type (expected str, got NoneType)"),
    ("connect", (b"http://x",), {}, "Argument 'baseUrl' has incorrect type (expected str, got bytes)"),
    ("connect", (Str("http://x"),), {}, "Argument 'baseUrl' has incorrect type (expected str, got Str)"),
    (
        "connect",
        ("http://x",),
        {"probePath": 1},
        "Argument 'probePath' has incorrect type (expected str, got int)",
    ),
    ("connect", ("http://x", "3"), {}, "must be real number, not str"),
    ("connect", ("http://x", None), {}, "must be real number, not NoneType"),
    ("read", (None,), {}, "Argument 'path' has incorrect type (expected str, got NoneType)"),
    ("read", ("/x", []), {}, "Argument 'params' has incorrect type (expected dict, got list)"),
    (
        "read",
        ("/x",),
        {"params": collections.OrderedDict()},
        "Argument 'params' has incorrect type (expected dict, got collections.OrderedDict)",
    ),
    ("write", ("/x", None), {}, "Argument 'body' has incorrect type (expected dict, got NoneType)"),
    ("write", (1, {}), {}, "Argument 'path' has incorrect type (expected str, got int)"),
]


@pytest.mark.parametrize("method, args, kwargs, message", BAD_ARGS)
def test_argument_types(link, robot, method, args, kwargs, message):
    session, base = link._session, link._baseUrl
    with pytest.raises(TypeError) as info:
        getattr(link, method)(*args, **kwargs)
    assert str(info.value) == message
    assert (link._session, link._baseUrl) == (session, base)
    assert robot.requests == []


def test_call_errors():
    lk = HttpLink(None)
    with pytest.raises(TypeError):
        lk.read()
    with pytest.raises(TypeError):
        lk.read("/x", nope=1)
    with pytest.raises(TypeError):
        HttpLink()


# --- destruction ---------------------------------------------------------


def test_destruction_closes_the_session_and_logs(robot, log, recording):
    lk = HttpLink(None)
    lk.connect(robot.url)
    del lk
    gc.collect()
    assert recording == [("new", 1), ("close", 1)]
    assert log.lines()[-1] == "HttpLink instance is deleted."


def test_destruction_while_the_lock_is_held_on_the_same_thread(robot, log):
    def drop():
        lk = HttpLink(None)
        lk.connect(robot.url)
        with httpLink.rest_lock:
            del lk
        return True

    assert run_with_deadline(drop)
    assert log.lines()[-1] == "HttpLink instance is deleted."


def test_destruction_never_raises(monkeypatch):
    class BrokenLog:
        @staticmethod
        def print(text):
            raise OSError("gone")

    monkeypatch.setattr(httpLink, "PellLog", BrokenLog)
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    lk = HttpLink(None)
    lk._session = "not a session"  # close() fails too
    del lk
    half = HttpLink.__new__(HttpLink)  # never initialised
    del half
    gc.collect()
    assert seen == []


def test_destruction_at_interpreter_shutdown(robot):
    code = textwrap.dedent(f"""
        import threading
        from TAVOK.pellutils.log import PellLog
        from TAVOK.variable.httpLink import HttpLink
        from TAVOK.manager.roverPilot import RoverPilot
        PellLog.echo = False
        keep = HttpLink(None, "global")
        keep.connect("{robot.url}")
        cycle = HttpLink(None, "cycle")
        cycle.connect("{robot.url}")
        cycle.me = cycle
        pilot = RoverPilot(None, "rover")
        pilot.connect("127.0.0.1", {robot.port})
        cycle.pilot = pilot
        held = HttpLink(None, "held")
        held.lock = threading.Lock()
        print("ok")
    """)
    r = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": HOST},
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == "ok\n"
    assert "Exception ignored" not in r.stderr and "leaked" not in r.stderr, r.stderr


def test_stub_declares_the_methods():
    stub = Path(httpLink.__file__).with_name("httpLink.pyi").read_text(encoding="utf-8")
    assert "class HttpLink:" in stub and "rest_lock:" in stub
    assert "rest_lock: threading.Lock" in stub
    assert (
        "def __init__(self, eventCallback: Callable[[int, Any], object] | None, name: Any = None) -> None:"
    ) in stub
    assert (
        "def read(self, path: str, params: dict[str, Any] | None = None) -> dict[str, Any] | None:"
    ) in stub
    assert (
        "def connect(self, baseUrl: str, timeout: float = 3.0, probePath: str | None = None) -> None:"
    ) in stub


# --- faulty and hostile devices ------------------------------------------


def timed(func):
    began = time.monotonic()
    result = func()
    return result, time.monotonic() - began


# A reply of some 80 bytes, one byte every 50 ms: about 4 s in all.
TRICKLE = Reply(json={"code": 0, "pad": "x" * 60}, trickle=0.05)


@pytest.mark.parametrize("verb", ["read", "write"])
def test_the_time_out_bounds_the_whole_request(link, robot, events, log, run_flag, verb):
    run_flag(True)
    robot.on("/slow", TRICKLE)
    link._timeout = 0.3
    call = (lambda: link.read("/slow")) if verb == "read" else (lambda: link.write("/slow", {}))
    result, took = timed(call)
    assert result is None and took < 2.0  # each byte comes well within 0.3 s
    (line,) = log.lines()
    assert line.startswith(f"REST {verb} 실패 (/slow): ") and "timed out" in line
    assert events == [(DISCONNECTED, link)]
    assert not httpLink.rest_lock.locked()
    # The trickling connection was dropped; the session goes on with a new one.
    robot.release.set()
    connections = robot.connections
    link._timeout = 3.0
    assert link.read("/fine") == {"code": 0}
    assert robot.connections == connections + 1


def test_a_connect_read_pair_set_by_the_host_bounds_the_request_by_its_sum(link, robot, log):
    robot.on("/slow", TRICKLE)
    link._timeout = (0.15, 0.15)  # the library's own form of a time-out
    result, took = timed(lambda: link.read("/slow"))
    assert result is None and took < 2.0 and "timed out" in log.lines()[0]
    link._timeout = (3.0, 3.0)
    assert link.read("/fine") == {"code": 0}


def test_a_trickling_device_holds_other_links_up_for_its_time_out_only(robot, log):
    robot.on("/slow", TRICKLE)
    slow, other = HttpLink(None, "slow"), HttpLink(None, "other")
    slow.connect(robot.url, timeout=0.3)
    other.connect(robot.url)
    reader = threading.Thread(target=slow.read, args=("/slow",))
    reader.start()
    assert robot.wait_for(lambda r: len(r.requests) == 1)
    result, took = timed(lambda: other.read("/fine"))
    assert result == {"code": 0} and took < 2.0
    reader.join(10)
    assert not reader.is_alive()


def test_a_trickling_probe_fails_connect_within_its_time_out(robot, events, log, run_flag):
    run_flag(True)
    robot.on("/p", TRICKLE)
    lk = HttpLink(events, "rover")
    _, took = timed(lambda: lk.connect(robot.url, 0.3, "/p"))
    assert took < 2.0
    (line,) = log.lines()
    assert line.startswith("HttpLink(rover) 연결 실패: ") and "timed out" in line
    assert events == [(FAILED, lk)] and lk._session is None


# Status line and headers of some 70 bytes, one byte every 0.3 s: about 20 s.
TRICKLED_HEAD = Reply(trickle_head=0.3)


@pytest.mark.parametrize("verb", ["read", "write"])
def test_the_time_out_bounds_the_wait_for_the_headers(link, robot, events, log, run_flag, verb):
    run_flag(True)
    robot.on("/head", TRICKLED_HEAD)
    link._timeout = 1.0
    call = (lambda: link.read("/head")) if verb == "read" else (lambda: link.write("/head", {}))
    result, took = timed(call)
    assert result is None and took < 3.0  # each byte comes well within 1.0 s
    (line,) = log.lines()
    # The library's own time-out, as for a device that says nothing.
    assert line.startswith(f"REST {verb} 실패 (/head): HTTPConnectionPool(host='127.0.0.1'")
    assert line.endswith("Read timed out. (read timeout=1.0)")
    assert events == [(DISCONNECTED, link)]
    assert not httpLink.rest_lock.locked()
    robot.release.set()
    connections = robot.connections
    assert link.read("/fine") == {"code": 0}
    assert robot.connections == connections + 1  # the trickling one was dropped


def test_a_device_trickling_its_headers_holds_other_links_up_for_its_time_out_only(robot, log):
    robot.on("/head", TRICKLED_HEAD)
    slow, other = HttpLink(None, "slow"), HttpLink(None, "other")
    slow.connect(robot.url, timeout=1.0)
    other.connect(robot.url)
    reader = threading.Thread(target=slow.read, args=("/head",))
    reader.start()
    assert robot.wait_for(lambda r: len(r.requests) == 1)
    result, took = timed(lambda: other.read("/fine"))
    assert result == {"code": 0} and took < 3.0
    reader.join(10)
    assert not reader.is_alive()
    assert any("REST read 실패 (/head): " in line and "Read timed out" in line for line in log.lines())


@pytest.fixture
def tls_robot(tmp_path, monkeypatch):
    """The fake robot over TLS, with a self-signed certificate; (robot, its CA file)."""
    import datetime
    import ipaddress
    import ssl

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cafile, keyfile = tmp_path / "cert.pem", tmp_path / "key.pem"
    cafile.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    keyfile.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cafile, keyfile)
    # The session's own verify setting, not a bundle of the environment, decides.
    for var in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(var, raising=False)
    r = FakeRobot()
    r.server.socket = context.wrap_socket(r.server.socket, server_side=True)
    r.url = r.url.replace("http:", "https:")
    yield r, str(cafile)
    r.close()


def test_the_time_out_bounds_the_wait_for_the_headers_over_tls(tls_robot, log):
    robot, cafile = tls_robot
    robot.on("/head", TRICKLED_HEAD)
    lk = HttpLink(None, "tls")
    lk.connect(robot.url, timeout=1.0)
    lk._session.verify = cafile
    for _ in range(3):
        assert lk.read("/fine") == {"code": 0}
    assert robot.connections == 1
    result, took = timed(lambda: lk.read("/head"))
    assert result is None and took < 3.0
    line = log.lines()[-1]
    assert line.startswith("REST read 실패 (/head): HTTPSConnectionPool(host='127.0.0.1'")
    assert line.endswith("Read timed out. (read timeout=1.0)")
    robot.release.set()
    assert lk.read("/fine") == {"code": 0}
    assert robot.connections == 2


def test_replies_in_time_keep_their_connection(link, robot):
    # Streaming the reply changes nothing for a device that answers in time:
    # one kept-alive connection, and a slow answer later on it still waits
    # the whole time-out.
    robot.on("/slow", delay=0.25)
    link._timeout = 0.6
    for _ in range(5):
        assert link.read("/fine") == {"code": 0}
    assert link.read("/slow") == {"code": 0}
    assert link.write("/fine", {"a": 1}) == {"code": 0}
    assert robot.connections == 1


@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
def test_a_reply_above_the_limit_is_a_failure(link, robot, events, log, run_flag, monkeypatch, chunked):
    run_flag(True)
    monkeypatch.setattr(httpLink, "MAX_REPLY_BYTES", 4096)
    robot.on("/limit", size=4096, chunked=chunked)
    robot.on("/over", size=4097, chunked=chunked)
    assert link.read("/limit") == {"pad": "a" * (4096 - 11)}
    assert log.lines() == [] and events == []
    connections = robot.connections
    assert link.read("/over") is None
    (line,) = log.lines()
    assert line.startswith("REST read 실패 (/over): ") and "MAX_REPLY_BYTES (4096 bytes)" in line
    assert events == [(DISCONNECTED, link)]
    assert link.write("/over", {}) is None
    assert log.lines()[-1].startswith("REST write 실패 (/over): ")
    assert not httpLink.rest_lock.locked()
    assert link.read("/fine") == {"code": 0}
    assert robot.connections > connections  # the oversized replies' connections were dropped


def test_the_default_reply_limit_is_16_mib(link, robot, log):
    assert httpLink.MAX_REPLY_BYTES == 16 * 1024 * 1024
    robot.on("/huge", size=17 * 1024 * 1024, chunked=True)
    assert link.read("/huge") is None
    assert log.lines()[0].startswith("REST read 실패 (/huge): ")


HOSTILE_JSON = {
    "nested 100,000 deep": deep_json(100_000),
    "a number of 5,000 digits": b'{"a": ' + b"7" * 5000 + b"}",
}


@pytest.mark.parametrize("verb", ["read", "write"])
@pytest.mark.parametrize("body", list(HOSTILE_JSON))
def test_hostile_json_is_an_undecodable_body(link, robot, events, log, run_flag, verb, body):
    run_flag(True)
    robot.on("/x", raw=HOSTILE_JSON[body])
    assert (link.read("/x") if verb == "read" else link.write("/x", {})) is None
    (line,) = log.lines()
    prefix = f"REST {verb} 실패 (/x): "
    assert line.startswith(prefix) and len(line) > len(prefix)
    assert events == [(DISCONNECTED, link)]
    assert not httpLink.rest_lock.locked()
    assert link.read("/fine") == {"code": 0}


BAD_BASES = {
    "password not latin-1": ("http://robot:비밀번호@127.0.0.1:{port}", ["비밀번호"]),
    "host label of 300 characters": ("http://" + "a" * 300 + ".invalid/api", []),
    "slash in password, no scheme": ("robot:pa/ss@127.0.0.1:{port}/api", ["pa/ss", "'robot:pa'"]),
    "hash in password": ("http://robot:pa#ss@127.0.0.1:{port}/api", ["pa#ss", "'robot:pa'"]),
    "question mark, unknown scheme": ("ftp://robot:pa?ss@127.0.0.1:{port}/api", ["pa?ss"]),
}


@pytest.mark.parametrize("case", list(BAD_BASES))
def test_base_urls_the_library_cannot_use_are_failures(robot, events, log, run_flag, case):
    run_flag(True)
    base, secrets = BAD_BASES[case]
    base = base.format(port=robot.port)
    lk = HttpLink(events, "rover")
    lk.connect(base, 0.5, "/p")
    assert lk._session is None and events == [(FAILED, lk)]
    lk.connect(base, 0.5)
    assert lk.read("/x") is None and lk.write("/x", {}) is None
    assert events[1:] == [(DISCONNECTED, lk)] * 2
    lines = log.lines()
    assert [line.split(":")[0] for line in lines] == [
        "HttpLink(rover) 연결 실패",
        "HttpLink(rover) 세션 준비 완료 (연결 확인 생략)",
        "REST read 실패 (/x)",
        "REST write 실패 (/x)",
    ]
    for line in lines:
        for secret in secrets:
            assert secret not in line
    assert robot.requests == [] and not httpLink.rest_lock.locked()
