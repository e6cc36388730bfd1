"""The fleet console page (`python -m demo.fleet FLEET --console DIR`) on two
bridged mosquitto nodes written by the fleet command: stations on node A
(Controllers with real camCast streamers), the page's broker link on node B
first, in headless Chromium; and the server's refusals and its end, as a
newcomer meets them, in subprocesses."""

import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

import paho.mqtt.client as mqtt
import pytest

from conftest import chromium_args, free_port, without_sanitizer_preload
from demo import fleet
from demo.access import Credentials
from demo.controller import Controller
from demo.fleetweb import FleetConsoleServer
from demo.pki import Certificates, write_private
from e2e_util import wait_until
from fleet_nodes import Node

pytestmark = pytest.mark.e2e
ROOT = pathlib.Path(__file__).resolve().parents[2]


def fleet_data():
    data = fleet.example()
    for n in data["nodes"]:
        n.update(mqtt_port=free_port(), ws_port=free_port())
    # A third station, started and stopped by the alarm test.
    data["stations"].append(
        {
            "id": "site-3",
            "user": "station-site-3",
            "password": "st3-" + os.urandom(8).hex(),
            "devices": ["s3-cam1"],
        }
    )
    return data


@pytest.fixture(scope="module")
def fleet_up(tmp_path_factory):
    """Both nodes, site-1 and site-2 on node A, the fleet console's server."""
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    work = tmp_path_factory.mktemp("fleet-console")
    path = write_private(work / "fleet.json", json.dumps(fleet_data()))
    fl = fleet.load(path)
    fleet.write_brokers(fl, work / "brokers")
    a_cfg, b_cfg = fl.nodes
    b = Node(work / "brokers" / "b" / "mosquitto.conf", b_cfg, work)
    a = Node(work / "brokers" / "a" / "mosquitto.conf", a_cfg, work)
    wait_until(lambda: "bridge-a-to-b" in b.log_text(), 15, "the bridge to log in to node B")
    certs = Certificates(work / "brokers" / "tls")
    stations = {sid: start_station(fl, work, sid) for sid in ("site-1", "site-2")}
    server = FleetConsoleServer(fl, certs, 0).start()
    up = {"fleet": fl, "work": work, "certs": certs, "stations": stations, "server": server, "path": path}
    up["nodes"] = {"a": a, "b": b}
    yield up
    server.stop()
    for ctl in stations.values():
        ctl.stop()
    for node in (a, b):
        node.stop()
        node.log.close()


def start_station(fl, work, sid):
    s = fl.station(sid)
    login = Credentials.load(work / "brokers" / "stations" / f"{sid}.json").station
    ca = work / "brokers" / "tls" / "ca.pem"
    return Controller(fl.hub.tcp_url, s.devices, fps=30.0, login=login, ca_file=ca, station_id=sid).start()


@pytest.fixture(scope="module")
def fleet_browser(fleet_up):
    from playwright.sync_api import sync_playwright

    with without_sanitizer_preload():
        pw = sync_playwright().start()
        b = pw.chromium.launch(
            executable_path=shutil.which("chromium"), headless=True, args=chromium_args(fleet_up["certs"])
        )
    yield b
    b.close()
    pw.stop()


class FleetPage:
    def __init__(self, browser, up, user="operator"):
        self.page = browser.new_page(viewport={"width": 1400, "height": 900})
        self.errors = []
        self.page.on("pageerror", lambda e: self.errors.append(str(e)))
        self.page.on("console", lambda m: m.type == "error" and self.errors.append(m.text))
        self.page.goto(up["server"].url)
        self.wait("window.fleetConsole !== undefined")
        pw = next(c.login.password for c in up["fleet"].consoles if c.login.user == user)
        self.page.fill("#login-user", user)
        self.page.fill("#login-password", pw)
        self.page.click("#login-submit")
        self.wait(f"window.fleetConsole.user === {user!r}")

    def wait(self, expr, timeout=15.0):
        # A function, not a string: the page's policy allows no eval.
        self.page.wait_for_function(f"() => ({expr})", timeout=timeout * 1000)

    def rows(self):
        """{station id: (state text, alarm?, {device: (access, openable, note)})} as shown."""
        return self.page.evaluate(
            """() => Object.fromEntries([...document.querySelectorAll('#stations tbody tr')].map(tr => [
                tr.dataset.station,
                [tr.querySelector('.state').textContent, tr.classList.contains('alarm'),
                 Object.fromEntries([...tr.querySelectorAll('.cam')].map(c => [c.dataset.device,
                   [c.dataset.access, !c.querySelector('button').disabled,
                    (c.querySelector('.why') || {}).textContent || '']]))]]))"""
        )

    def close(self):
        self.page.close()
        assert not self.errors, self.errors


@pytest.fixture
def operator_page(fleet_browser, fleet_up):
    p = FleetPage(fleet_browser, fleet_up)
    yield p
    p.close()


ONLINE_12 = "['site-1', 'site-2'].every(s => window.fleetConsole.list.stations.get(s)?.online)"


def test_the_page_lists_both_stations_with_their_cameras_from_node_b(operator_page, fleet_up):
    p = operator_page
    p.wait(ONLINE_12)
    p.wait("window.fleetConsole.rights !== null")
    rows = p.rows()
    assert {"site-1", "site-2"} <= set(rows)
    for sid in ("site-1", "site-2"):
        state, alarm, cams = rows[sid]
        assert state.startswith("online since ") and not alarm, rows[sid]
        assert {d: c[:2] for d, c in cams.items()} == {
            d: ["allowed", True] for d in fleet_up["fleet"].station(sid).devices
        }
    # Its broker link is on the first URL of its list: node B's.
    assert p.page.evaluate("window.fleetConsole.state.broker") == fleet_up["fleet"].nodes[1].ws_url


def frames(p, i):
    return p.page.evaluate(f"window.fleetConsole.views[{i}].view.state.framesDecoded")


def test_a_camera_of_each_station_plays_at_once_and_presence_names_this_page(operator_page, fleet_up):
    p = operator_page
    p.wait(ONLINE_12 + " && window.fleetConsole.rights !== null")
    for sid, device in (("site-1", "s1-cam1"), ("site-2", "s2-cam1")):
        p.page.click(f"#stations tr[data-station='{sid}'] .cam[data-device='{device}'] button")
    p.wait(
        "window.fleetConsole.views.length === 2 && window.fleetConsole.views.every("
        "v => v.view && v.view.state.status === 'live' && v.view.state.framesDecoded >= 15)",
        timeout=30,
    )
    before = [frames(p, 0), frames(p, 1)]
    p.wait(
        f"window.fleetConsole.views[0].view.state.framesDecoded >= {before[0] + 20}"
        f" && window.fleetConsole.views[1].view.state.framesDecoded >= {before[1] + 20}"
    )
    for sid, device in (("site-1", "s1-cam1"), ("site-2", "s2-cam1")):
        assert fleet_up["stations"][sid].feed(device).is_streaming()
    # The stations' presence names the holder; the page knows itself by its tag.
    p.wait(
        "document.querySelector(\"tr[data-station='site-2'] .cam[data-device='s2-cam1'] .watch\")"
        ".textContent.endsWith('(this page)')"
    )
    cams = p.rows()["site-1"][2]
    assert cams["s1-cam1"][1:] == [False, "open below"] and cams["s1-cam2"][1] is True
    text = p.page.text_content("tr[data-station='site-1'] .cam[data-device='s1-cam1'] .watch")
    assert text.startswith("watched by operator since ") and text.endswith(" (this page)"), text
    # Closed, its bye ends the station's side; the other plays on.
    feed = fleet_up["stations"]["site-1"].feed("s1-cam1")
    ended = feed.disconnected_calls
    p.page.click(".fleet-view[data-device='s1-cam1'] .view-close")
    wait_until(lambda: feed.disconnected_calls > ended, 10, "the bye to end s1-cam1's connection")
    p.wait("window.fleetConsole.views.length === 1")
    n = frames(p, 0)
    p.wait(f"window.fleetConsole.views[0].view.state.framesDecoded >= {n + 15}")
    p.wait("window.fleetConsole.views[0].deviceId === 's2-cam1'")


def test_the_filter_narrows_the_list_by_station_or_device_id(operator_page):
    p = operator_page
    p.wait(ONLINE_12)
    cases = [("", {"site-1", "site-2"}), ("site-2", {"site-2"}), ("S1-CAM2", {"site-1"}), ("nowhere", set())]
    for text, want in cases:
        p.page.fill("#filter", text)
        got = set(p.rows()) - {"site-3"}
        assert got == want, (text, got)
    total = p.page.evaluate("window.fleetConsole.list.stations.size")
    assert p.page.text_content("#filter-count") == f"0 of {total} shown"
    p.page.fill("#filter", "")
    assert p.page.text_content("#filter-count") == ""


def test_a_wrong_password_is_refused_by_the_broker_in_words(fleet_browser, fleet_up):
    page = fleet_browser.new_page()
    try:
        page.goto(fleet_up["server"].url)
        page.wait_for_function("() => window.fleetConsole !== undefined")
        page.fill("#login-user", "operator")
        page.fill("#login-password", "not-the-password")
        page.click("#login-submit")
        page.wait_for_function(
            "() => document.getElementById('login-message').textContent.includes('refused')"
        )
        assert page.text_content("#login-message") == (
            "login refused by the broker: bad user name or password, or not authorised"
            " (Connection refused: Not authorized)"
        )
        assert page.evaluate("window.fleetConsole.user") is None and page.is_hidden("#fleet")
        assert page.input_value("#login-password") == ""
    finally:
        page.close()


def test_a_viewer_sees_only_its_own_camera_as_openable(fleet_browser, fleet_up):
    """The example's viewer may watch s1-cam1 alone: the broker refuses it
    the answers of every other camera, and the page tells so."""
    p = FleetPage(fleet_browser, fleet_up, "viewer")
    try:
        p.wait(ONLINE_12)
        p.wait("window.fleetConsole.rights !== null")
        rows = p.rows()
        cams = {**rows["site-1"][2], **rows["site-2"][2]}
        assert cams["s1-cam1"][:2] == ["allowed", True], cams
        for d in ("s1-cam2", "s2-cam1", "s2-cam2"):
            assert cams[d] == ["not-allowed", False, "not allowed"], (d, cams)
    finally:
        p.close()


def test_a_station_that_stops_is_an_alarm_until_it_is_back(operator_page, fleet_browser, fleet_up):
    p = operator_page
    p.wait(ONLINE_12)
    ctl = start_station(fleet_up["fleet"], fleet_up["work"], "site-3")
    try:
        p.wait("window.fleetConsole.list.stations.get('site-3')?.online === true")
        assert p.page.text_content("#alarm-count") == "no alarm"
        ctl.stop()
        p.wait("window.fleetConsole.list.stations.get('site-3')?.online === false")
        state, alarm, cams = p.rows()["site-3"]
        assert alarm and state.startswith("site-3 gone since ") and state[-8:].count(":") == 2, state
        assert cams["s3-cam1"][1:] == [False, "station gone"]
        assert p.page.text_content("#alarm-count") == "1 station gone"
        assert "bad" in p.page.get_attribute("#alarm-count", "class")
        # A page that comes later has only the kept word that it is gone, not when.
        late = FleetPage(fleet_browser, fleet_up)
        try:
            late.wait("window.fleetConsole.list.stations.get('site-3')?.online === false")
            assert late.rows()["site-3"][0].startswith("site-3 gone since before ")
            assert late.page.text_content("#alarm-count") == "1 station gone"
        finally:
            late.close()
        ctl = start_station(fleet_up["fleet"], fleet_up["work"], "site-3")
        p.wait("window.fleetConsole.list.stations.get('site-3')?.online === true")
        assert not p.rows()["site-3"][1] and p.page.text_content("#alarm-count") == "no alarm"
    finally:
        ctl.stop()


def test_a_device_id_announced_by_two_online_stations_is_a_conflict(operator_page, fleet_up):
    """site-3's login may write its own presence, whatever it lists in it."""
    p = operator_page
    p.wait(ONLINE_12)
    fl = fleet_up["fleet"]
    s3 = fl.station("site-3")
    c = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id="site-3-" + os.urandom(3).hex())
    c.tls_set(ca_certs=str(fleet_up["certs"].ca))
    c.username_pw_set(s3.login.user, s3.login.password)
    c.connect("127.0.0.1", fl.hub.mqtt_port)
    c.loop_start()
    topic = "tavok/stations/site-3/presence"
    try:
        claim = {"online": True, "devices": ["s1-cam1", "s3-cam1"], "up": int(time.time())}
        c.publish(topic, json.dumps(claim), qos=1, retain=True).wait_for_publish(5)
        p.wait("window.fleetConsole.list.conflicts().has('s1-cam1')")
        rows = p.rows()
        for sid in ("site-1", "site-3"):
            assert rows[sid][2]["s1-cam1"][1] is False, rows[sid]
        assert rows["site-1"][2]["s1-cam1"][2] == "conflict: also announced by site-3"
        assert rows["site-1"][2]["s1-cam2"][1] is True
        assert p.page.text_content("#conflict-count") == "1 device conflict"
    finally:
        c.publish(
            topic, json.dumps({"online": False, "devices": ["s3-cam1"]}), qos=1, retain=True
        ).wait_for_publish(5)
        c.loop_stop()
        c.disconnect()
    p.wait("!window.fleetConsole.list.conflicts().has('s1-cam1')")
    assert p.page.is_hidden("#conflict-count")


def test_what_the_server_serves_has_no_secret_and_the_stations_headers(fleet_up):
    server, fl = fleet_up["server"], fleet_up["fleet"]
    ctx = ssl.create_default_context(cafile=str(fleet_up["certs"].ca))
    secrets = [x.login.password for x in fl.stations + fl.consoles] + [fl.bridge.password]
    for path in sorted(server.files) + ["/config.json"]:
        with urllib.request.urlopen(server.url.rstrip("/") + path, context=ctx, timeout=10) as r:
            body = r.read().decode(errors="replace")
            assert r.headers["X-Content-Type-Options"] == "nosniff", path
            assert "frame-ancestors 'none'" in r.headers["Content-Security-Policy"], path
        assert not any(s in body for s in secrets), path
    with urllib.request.urlopen(server.url + "config.json", context=ctx, timeout=10) as r:
        config = json.load(r)
    assert config == {
        "brokers": [fl.nodes[1].ws_url, fl.nodes[0].ws_url],
        "presenceTopic": "tavok/stations/+/presence",
    }
    viewer = next(c.login for c in fl.consoles if c.login.user == "viewer")
    cases = [
        (
            {"user": "viewer", "password": viewer.password},
            {},
            200,
            {"user": "viewer", "stations": {"site-1": ["s1-cam1"]}},
        ),
        (
            {"user": "viewer", "password": "wrong"},
            {},
            401,
            {"error": "login refused: bad user name or password"},
        ),
        (
            {"user": "nobody", "password": "wrong"},
            {},
            401,
            {"error": "login refused: bad user name or password"},
        ),
        ({"user": "viewer"}, {}, 400, {"error": "user and password expected, both text"}),
        (
            {"user": "viewer", "password": viewer.password},
            {"Origin": "https://evil.example"},
            403,
            {"error": "forbidden"},
        ),
    ]
    for body, extra, status, answer in cases:
        req = urllib.request.Request(
            server.url + "api/login",
            data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json", **extra},
        )
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                got = (r.status, json.load(r), r.headers["Set-Cookie"])
        except urllib.error.HTTPError as exc:
            got = (exc.code, json.load(exc), exc.headers["Set-Cookie"])
        assert got == (status, answer, None), (body, extra, got)
    req = urllib.request.Request(server.url, headers={"Host": "evil.example:1"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(req, context=ctx, timeout=10)
    assert refused.value.code == 403


# --- the command, as a newcomer runs it ----------------------------------------------


def fleet_command(*args):
    return [sys.executable, "-m", "demo.fleet", *map(str, args)]


@pytest.fixture
def taken_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def test_the_consoles_refusals_are_one_line_each(fleet_up, tmp_path, taken_port):
    path, brokers = fleet_up["path"], fleet_up["work"] / "brokers"
    bad = write_private(tmp_path / "bad.json", "{")
    cases = [
        (
            [tmp_path / "none.json", "--console", brokers],
            f"fleet file {tmp_path / 'none.json'}: No such file",
        ),
        ([bad, "--console", brokers], f"fleet file {bad} is not usable (JSONDecodeError"),
        (
            [path, "--console", tmp_path],
            f"no certificate in {tmp_path / 'tls'}: write the brokers there first",
        ),
        (
            [path, "--console", brokers, "--port", taken_port],
            f"the fleet console could not start: port {taken_port} on 127.0.0.1 (--port) is not free",
        ),
    ]
    procs = [
        subprocess.Popen(
            fleet_command(*a), cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        for a, _ in cases
    ]
    for (args, line), proc in zip(cases, procs):
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 1 and err.count("\n") == 1 and not out, (args, out, err)
        assert err.startswith("python -m demo.fleet: " + line), (args, err)
    out = subprocess.run(
        fleet_command(path, "--console", brokers, "--port", "70000"),
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (
        out.returncode == 2 and out.stderr.count("\n") == 1 and "'70000' is not a port number" in out.stderr
    )


def test_ctrl_c_ends_the_console_cleanly(fleet_up):
    proc = subprocess.Popen(
        fleet_command(fleet_up["path"], "--console", fleet_up["work"] / "brokers", "--port", "0"),
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        assert line.startswith("Fleet console: https://127.0.0.1:"), (line, proc.stderr.read())
        url = line.split()[2]
        ctx = ssl.create_default_context(cafile=str(fleet_up["certs"].ca))
        with urllib.request.urlopen(url, context=ctx, timeout=10) as r:
            assert b"Fleet console" in r.read()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=15)
        assert proc.returncode == 0 and out == "fleet console stopped\n" and err == "", (out, err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_node_b_stops_and_the_page_moves_to_node_a_with_every_station_still_there(operator_page, fleet_up):
    """Last in this file: node B stays down."""
    p = operator_page
    p.wait(ONLINE_12)
    a_url, b_url = fleet_up["fleet"].nodes[0].ws_url, fleet_up["fleet"].nodes[1].ws_url
    assert p.page.evaluate("window.fleetConsole.state.broker") == b_url
    fleet_up["nodes"]["b"].stop()
    p.wait(
        f"window.fleetConsole.state.mqtt === 'connected' && window.fleetConsole.state.broker === {a_url!r}"
    )
    p.wait(ONLINE_12)
    assert not p.rows()["site-1"][1] and p.page.text_content("#broker-state") == f"MQTT: connected ({a_url})"
