"""The README's main command: the demo station with its embedded broker,
run as a person runs it (logged in on its HTTPS page), and stopped with
Ctrl-C."""

import json
import os
import pathlib
import queue
import re
import signal
import subprocess
import sys
import threading
import urllib.request

import pytest

from conftest import log_in
from e2e_util import wait_until

pytestmark = pytest.mark.e2e
ROOT = pathlib.Path(__file__).resolve().parents[2]


def demo_devices(extra):
    """The device ids that `python -m demo` with these arguments serves."""
    given = [extra[i + 1] for i, a in enumerate(extra) if a == "--device"]
    return given or ["cam1", "cam2"]


class DemoProcess:
    """`python -m demo` on free ports, with the session's state folder (its
    certificates, which the test browser trusts, and its logins); a demo on
    a broker of the session gets its station's rules there first."""

    def __init__(self, logdir, station_access, extra=(), broker=None, state_dir=None):
        self.access = station_access
        if broker is not None:
            devices = demo_devices(extra)
            broker.allow("demo-" + devices[0], devices)
            extra = ("--broker", broker.ws_url, *extra)
        else:
            devices = demo_devices(extra)
            station_access.allow("demo-" + devices[0], devices)  # the viewer's first camera
        self.err_path = logdir / "demo.stderr"
        self._err = open(self.err_path, "wb")
        state = str(state_dir or station_access.folder)
        self.proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "demo",
                "--port",
                "0",
                "--mqtt-port",
                "0",
                "--ws-port",
                "0",
                "--state-dir",
                state,
                *extra,
            ],
            cwd=ROOT,
            stdout=subprocess.PIPE,
            stderr=self._err,
            text=True,
            env=dict(os.environ),
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        self.url = None
        self.printed = []
        got = self.printed

        def printed_address():
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.proc.poll() is not None
            got.append(line)
            m = re.search(r"Console: (https://127\.0\.0\.1:\d+/)", line)
            if m:
                self.url = m.group(1)
            return self.url is not None

        wait_until(printed_address, 30, "the demo to print the console's address")
        if self.url is None:
            pytest.fail(f"demo exited early: {self.stderr()}")

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def stderr(self):
        if not self._err.closed:
            self._err.flush()
        return self.err_path.read_text(errors="replace")

    def interrupt(self, timeout=15):
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        finally:
            self._err.close()

    def login(self, page, user="operator"):
        log_in(page, user, self.access.login(user).password)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def https_get(demo, path="", **kw):
    """A GET of the demo's console server, its certificate checked against the station's CA."""
    import ssl

    ctx = ssl.create_default_context(cafile=str(demo.access.certs.ca))
    return urllib.request.urlopen(demo.url + path, timeout=5, context=ctx, **kw)


@pytest.fixture
def demo(tmp_path, station_access):
    d = DemoProcess(tmp_path, station_access)
    yield d
    d.kill()


@pytest.fixture(params=["embedded", "mosquitto"])
def any_broker_demo(request, tmp_path, station_access):
    """The demo on its own broker, and with --broker on an existing mosquitto."""
    broker = request.getfixturevalue("mosquitto") if request.param == "mosquitto" else None
    d = DemoProcess(tmp_path, station_access, broker=broker)
    d.broker = request.param
    yield d
    d.kill()


def test_demo_station_streams_to_the_console(any_broker_demo, browser):
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    demo = any_broker_demo
    config = json.load(https_get(demo, "config.json"))
    assert config["broker"].startswith("wss://127.0.0.1:")
    assert config["brokers"] == [config["broker"]]
    if demo.broker == "mosquitto":
        assert config["broker"] == demo.proc.args[demo.proc.args.index("--broker") + 1]
    page = browser.new_page()
    try:
        page.goto(demo.url)
        demo.login(page)
        page.wait_for_function(
            "window.stationConsole && window.stationConsole.state.pc === 'connected'", timeout=20000
        )
        page.wait_for_function("window.stationConsole.state.framesDecoded >= 60", timeout=8000)
        s = page.evaluate("window.stationConsole.state")
        assert (s["width"], s["height"]) == (640, 480)
        assert s["latencyMs"] is not None and 0 <= s["latencyMs"] < 2000
    finally:
        page.close()
    assert demo.interrupt() == 0
    log = demo.stderr()
    assert "[Station] console connected" in log
    assert ("[Station] embedded MQTT broker" in log) == (demo.broker == "embedded")
    assert "[Station] stopped" in log


def test_demo_station_serves_its_panels_and_stops_on_ctrl_c(demo):
    page = https_get(demo).read().decode()
    assert "<title>Station console</title>" in page
    import ssl

    ctx = ssl.create_default_context(cafile=str(demo.access.certs.ca))
    # The panels answer a logged-in page: the login's session cookie.
    login = {"user": "operator", "password": demo.access.login("operator").password}
    req = urllib.request.Request(
        demo.url + "api/login", data=json.dumps(login).encode(), headers={"Content-Type": "application/json"}
    )
    with urllib.request.urlopen(req, timeout=5, context=ctx) as r:
        cookie = r.headers["Set-Cookie"].split(";")[0]
    req = urllib.request.Request(demo.url + "api/coffee", headers={"Cookie": cookie})
    coffee = json.load(urllib.request.urlopen(req, timeout=5, context=ctx))
    assert coffee["available"] and len(coffee["menu"]) == 13
    # Only same-origin JSON may change anything: a form post from elsewhere is refused.
    req = urllib.request.Request(
        demo.url + "api/robot/go",
        data=b"x=1",
        method="POST",
        headers={"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie},
    )
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(req, timeout=5, context=ctx)
    assert refused.value.code == 415
    assert demo.interrupt() == 0
    log = demo.stderr()
    assert "[Station] embedded MQTT broker on mqtts://127.0.0.1:" in log
    assert "[Station] stopped" in log


def test_the_embedded_broker_closes_its_loop_when_it_stops(station_access):
    # A stopped loop left to the collector can lose its wake-up socket before
    # its own finaliser runs, which prints a traceback as the demo exits.
    from demo.broker import EmbeddedBroker

    a = station_access
    broker = EmbeddedBroker(0, 0, a.certs, a.credentials, a.rules()).start()
    loop, thread = broker._loop, broker._thread
    broker.stop()
    assert not thread.is_alive()
    assert loop.is_closed()


def test_the_demo_makes_its_logins_on_first_run_and_names_their_file(tmp_path, station_access, browser):
    """`bash tools/demo` on a fresh state folder: it says where the console is
    and which file holds the logins; that file and the keys are its owner's
    alone, and the logins it made work (the viewer on the first camera only)."""
    import shutil
    import stat

    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    for name in ("ca.pem", "server.pem", "server.key"):  # the certificate the test browser trusts
        shutil.copy2(station_access.folder / name, state / name)
    err = open(tmp_path / "demo.stderr", "wb")
    # Under the sanitizer run the interpreter is the sanitizer build's: the
    # module command there, the README's one command otherwise.
    cmd = (
        ["bash", "tools/demo"]
        if not os.environ.get("TAVOK_SANITIZER_PRELOAD")
        else [sys.executable, "-m", "demo"]
    )
    proc = subprocess.Popen(
        [*cmd, "--port", "0", "--mqtt-port", "0", "--ws-port", "0", "--state-dir", str(state)],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=err,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        creds = state / "credentials.json"
        m = re.fullmatch(
            r"Console: (https://127\.0\.0\.1:\d+/)  \(log in with a user of (.+); Ctrl-C stops the station\)\n",
            line,
        )
        assert m and m.group(2) == str(creds), line
        assert stat.S_IMODE(creds.stat().st_mode) == 0o600
        assert stat.S_IMODE((state / "server.key").stat().st_mode) == 0o600
        assert stat.S_IMODE(state.stat().st_mode) == 0o700
        data = json.loads(creds.read_text())
        users = {c["user"]: c for c in data["consoles"]}
        assert users["operator"]["devices"] == "*" and users["viewer"]["devices"] == ["cam1"]
        passwords = [data["station"]["password"]] + [c["password"] for c in data["consoles"]]
        assert len(set(passwords)) == 3 and all(len(p) >= 20 for p in passwords)
        page = browser.new_page()
        page_log = []
        page.on("console", lambda msg: page_log.append(msg.text))
        try:
            page.goto(m.group(1) + "?panels=0")
            log_in(page, "viewer", users["viewer"]["password"])
            page.wait_for_function(
                "window.stationConsole.view('cam1').state.status === 'live' && "
                "window.stationConsole.view('cam2').state.status === 'not-allowed'",
                timeout=20000,
            )
        finally:
            page.close()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(15) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        err.close()
    log = (tmp_path / "demo.stderr").read_text() + line + proc.stdout.read()
    assert (
        f"[Station] first-run logins in {creds} (readable by you only): operator (every device), viewer (cam1)"
        in log
    )
    for secret in passwords:
        assert secret not in log and not [x for x in page_log if secret in x]


def _free_ports(n):
    from conftest import free_port

    ports = set()
    while len(ports) < n:
        ports.add(free_port())
    return [str(p) for p in ports]


def test_the_demo_starts_again_at_once_on_its_ports_after_ctrl_c_with_a_page_open(
    tmp_path, station_access, browser
):
    # The console's connections leave the station's side in TIME_WAIT for a
    # minute after it stops; a restart on the same ports must not be refused.
    port, mqtt_port, ws_port = _free_ports(3)
    fixed = ("--port", port, "--mqtt-port", mqtt_port, "--ws-port", ws_port)
    (tmp_path / "first").mkdir()
    (tmp_path / "again").mkdir()
    demo = DemoProcess(tmp_path / "first", station_access, extra=fixed)
    page = browser.new_page()
    again = None
    try:
        page.goto(demo.url)
        demo.login(page)
        page.wait_for_function(
            "window.stationConsole.views.every(v => v.state.status === 'live')", timeout=20000
        )
        assert demo.interrupt() == 0
        again = DemoProcess(tmp_path / "again", station_access, extra=fixed)
        assert again.url == f"https://127.0.0.1:{port}/"
        # The page that stayed open finds the new station by itself.
        page.wait_for_function(
            "window.stationConsole.views.every(v => v.state.status === 'live')", timeout=30000
        )
        assert again.interrupt() == 0
    finally:
        page.close()
        demo.kill()
        if again is not None:
            again.kill()
    for d in (demo, again):
        assert "Traceback" not in d.stderr() and "[Station] stopped" in d.stderr()


NOISE = ("Traceback", "Exception ignored", "Task was destroyed")


def test_a_first_run_stopped_with_ctrl_c_prints_no_traceback(tmp_path):
    """A fresh state folder each time: certificates and logins made, then Ctrl-C."""
    runs = []
    for i in range(4):  # at once; the fault showed in about a third of the runs
        state = tmp_path / f"state-{i}"
        err = open(tmp_path / f"demo-{i}.stderr", "wb")
        proc = subprocess.Popen(
            [sys.executable, "-m", "demo", "--port", "0", "--mqtt-port", "0", "--ws-port", "0"]
            + ["--state-dir", str(state)],
            cwd=ROOT,
            stdout=subprocess.PIPE,
            stderr=err,
            text=True,
        )
        runs.append((proc, err))
    try:
        for proc, _ in runs:
            line = proc.stdout.readline()
            assert line.startswith("Console: https://127.0.0.1:"), line
        for proc, _ in runs:
            proc.send_signal(signal.SIGINT)
        for proc, _ in runs:
            assert proc.wait(20) == 0
    finally:
        for proc, err in runs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            err.close()
    for i in range(len(runs)):
        text = (tmp_path / f"demo-{i}.stderr").read_text(errors="replace")
        assert "[Station] first-run logins in" in text and "[Station] stopped" in text, text
        assert not [n for n in NOISE if n in text], text


def test_the_station_closes_its_streamers_loops_when_it_stops(mosquitto):
    from conftest import running_station

    with running_station(mosquitto, ["loops-a", "loops-b"]) as ctl:
        wait_until(lambda: all(f.cam._loop is not None for f in ctl.feeds), 5, "the streamers' loops")
        loops = [f.cam._loop for f in ctl.feeds]
    assert [loop.is_closed() for loop in loops] == [True, True]
