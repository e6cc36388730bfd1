"""Real parts for the end-to-end runs: mosquitto with a WebSocket listener on
loopback, Debian's Chromium driven by Playwright, and the demo's stand-in
controller with its simulators; all of it as the station is deployed: the
brokers speak TLS only, with logins and the station's topic rules, the
console page is HTTPS, and the browser trusts the station's key alone."""

import asyncio
import contextlib
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest

from e2e_util import wait_until
from demo import access, webrtc_env
from demo.access import ALL_DEVICES, RIGHTS, Credentials, Login
from demo.coffee import CoffeeMachineLink
from demo.controller import Controller
from demo.pki import Certificates
from demo.procs import end_process
from demo.robot import RobotServer
from demo.web import ConsoleServer, missing_bundles

# A run started in the background (`cmd &` in a script) inherits SIGINT
# ignored, and every demo these tests stop with Ctrl-C would inherit it too
# and never stop; the runner takes it back, so its children start with the
# default.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@contextlib.contextmanager
def without_sanitizer_preload():
    """The sanitizer run starts the interpreter with the ASan runtime
    preloaded; the broker and the browser (with Playwright's driver) are no
    programs of ours and must not inherit it while they are started."""
    saved = os.environ.pop("LD_PRELOAD", None) if os.environ.get("TAVOK_SANITIZER_PRELOAD") else None
    try:
        yield
    finally:
        if saved is not None:
            os.environ["LD_PRELOAD"] = saved


class StationAccess:
    """The test session's certificates and logins (a state folder as the demo
    makes it), and the rules of every station started so far: the brokers are
    told of each new one, as a fleet's broker is. The viewer may watch the
    first camera of each station, the operator every camera."""

    def __init__(self, folder):
        self.folder = folder
        self.certs = Certificates(folder)
        self.certs.ensure()
        self.credentials = Credentials(
            Login("station", "st-" + uuid.uuid4().hex),
            [
                Login("operator", "op-" + uuid.uuid4().hex, ALL_DEVICES, list(RIGHTS)),
                Login("viewer", "vw-" + uuid.uuid4().hex, [], ["watch"]),
                # The tests' own wiretap: reads every topic (below), no station has it.
                Login("monitor", "mn-" + uuid.uuid4().hex, [], []),
                # A console user with no device of any station.
                Login("outsider", "ou-" + uuid.uuid4().hex, [], []),
            ],
        )
        self.path = folder / "credentials.json"
        self.credentials.save(self.path)
        self.stations = {}
        self.brokers = []
        self._lock = threading.Lock()

    def login(self, user):
        return self.credentials.station if user == "station" else self.credentials.console(user)

    def rules(self):
        return access.merge_rules(
            *(access.topic_rules(self.credentials, sid, devs) for sid, devs in self.stations.items()),
            {"monitor": {"read": ["tavok/#"], "write": []}},
        )

    def allow(self, station_id, devices):
        """Rules for one more station, on every broker of the session."""
        with self._lock:
            if self.stations.get(station_id) == list(devices):
                return
            self.stations[station_id] = list(devices)
            viewer = self.credentials.console("viewer")
            if devices[0] not in viewer.devices:
                viewer.devices.append(devices[0])
            self.credentials.save(self.path)
            for b in self.brokers:
                b.reload()


@pytest.fixture(scope="session")
def station_access(tmp_path_factory):
    return StationAccess(tmp_path_factory.mktemp("station-state"))


def chromium_flags(certs):
    return webrtc_env.chromium_flags(certs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Mosquitto:
    """mosquitto with the configuration the demo writes (--mosquitto-conf):
    TLS listeners, password file, topic rules, no anonymous clients; its log
    (everything, connections included) in mosquitto.log."""

    def __init__(self, workdir, station_access):
        exe = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        if not os.path.exists(exe):
            pytest.fail("mosquitto is not installed (bash tools/setup installs it)")
        self.access = station_access
        self.tcp_port, self.ws_port = free_port(), free_port()
        self._conf_dir = workdir / "conf"
        conf = access.write_mosquitto_config(
            self._conf_dir,
            station_access.credentials,
            station_access.rules(),
            station_access.certs,
            self.tcp_port,
            self.ws_port,
        )
        with open(conf, "a") as f:
            f.write("log_type all\nconnection_messages true\n")
        self.log_path = workdir / "mosquitto.log"
        self.log = open(self.log_path, "wb")
        self._cmd, self._workdir = [exe, "-c", str(conf)], workdir
        self._run()
        station_access.brokers.append(self)

    def allow(self, station_id, devices):
        self.access.allow(station_id, devices)

    def reload(self):
        """The logins and rules again (mosquitto reads them anew on SIGHUP)."""
        access.write_mosquitto_logins(self._conf_dir, self.access.credentials, self.access.rules())
        if self.proc.poll() is not None:
            return
        before = self.log_text().count("Reloading config")
        self.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: self.log_text().count("Reloading config") > before, 10, "mosquitto to reload")
        time.sleep(0.1)

    def log_text(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def _run(self):
        with without_sanitizer_preload():
            self.proc = subprocess.Popen(self._cmd, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(
            lambda: self.proc.poll() is not None or (_port_open(self.tcp_port) and _port_open(self.ws_port)),
            10,
            "mosquitto to listen",
        )
        if self.proc.poll() is not None:
            pytest.fail("mosquitto exited: " + (self._workdir / "mosquitto.log").read_text())

    def go_down(self):
        """Stop listening, as a broker that restarts does."""
        self.proc.terminate()
        self.proc.wait(5)

    def come_back(self):
        """Listen again on the same ports (nothing retained survives)."""
        self._run()

    @property
    def tcp_url(self):
        return f"mqtts://127.0.0.1:{self.tcp_port}"

    @property
    def ws_url(self):
        return f"wss://127.0.0.1:{self.ws_port}/"

    def stop(self):
        if self in self.access.brokers:
            self.access.brokers.remove(self)
        end_process(self.proc)
        self.log.close()


@pytest.fixture(scope="session", autouse=True)
def _webrtc_on_loopback():
    webrtc_env.arrange()
    yield
    webrtc_env.restore()


@pytest.fixture(scope="session")
def mosquitto(tmp_path_factory, station_access):
    m = Mosquitto(tmp_path_factory.mktemp("mosquitto"), station_access)
    yield m
    m.stop()


def chromium_args(certs):
    args = chromium_flags(certs)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return args


@pytest.fixture(scope="module")
def browser(station_access):
    # Module scope: Playwright's sync API keeps an event loop running on the
    # main thread while it is started, which would break asyncio.run() in
    # the tests that come after these.
    from playwright.sync_api import sync_playwright

    exe = shutil.which("chromium")
    if exe is None:
        pytest.fail("chromium is not installed (bash tools/setup installs it)")
    if missing_bundles():
        pytest.fail(f"console/{missing_bundles()} missing (bash tools/setup bundles them)")
    with without_sanitizer_preload():
        pw = sync_playwright().start()
        # launch() runs the browser on a fresh profile directory of its own.
        b = pw.chromium.launch(executable_path=exe, headless=True, args=chromium_args(station_access.certs))
    yield b
    b.close()
    pw.stop()
    with pytest.raises(RuntimeError):
        asyncio.get_running_loop()


def station_on(broker, devices, **kwargs):
    """A Controller on `broker`, logged in as the station, its rules on the broker."""
    devices = [devices] if isinstance(devices, str) else list(devices)
    broker.allow("demo-" + devices[0], devices)
    a = broker.access
    return Controller(broker.tcp_url, devices, login=a.credentials.station, ca_file=a.certs.ca, **kwargs)


def console_server(ctl, broker, *args, **kwargs):
    kwargs.setdefault("logins", broker.access.credentials)
    return ConsoleServer(ctl, broker.ws_url, 0, *args, certs=broker.access.certs, **kwargs)


@contextlib.contextmanager
def running_station(broker, devices=None):
    """The stand-in controller on a broker, with robot and coffee simulators
    and the console's server; device ids of its own unless given."""
    robot = RobotServer().start()
    link = CoffeeMachineLink()
    ctl = station_on(
        broker,
        devices or f"cam-{uuid.uuid4().hex[:6]}",
        fps=30.0,
        robot_addr="127.0.0.1",
        robot_port=robot.port,
        coffee_link=link,
    )
    ctl.start()
    web = console_server(ctl, broker).start()
    ctl.robot_server, ctl.web = robot, web
    try:
        yield ctl
    finally:
        web.stop()
        ctl.stop()
        robot.stop()


@pytest.fixture
def station(mosquitto):
    """The station on mosquitto, one camera with a device id of its own per test."""
    with running_station(mosquitto) as ctl:
        yield ctl


class Embedded:
    """The demo's own broker (amqtt), as `bash tools/demo` runs it, told of
    each station of the session."""

    def __init__(self, station_access):
        from demo.broker import EmbeddedBroker

        self.access = station_access
        a = station_access
        self.broker = EmbeddedBroker(0, 0, a.certs, a.credentials, a.rules()).start()
        a.brokers.append(self)

    def allow(self, station_id, devices):
        self.access.allow(station_id, devices)

    def reload(self):
        self.broker.set_rules(self.access.credentials, self.access.rules())

    def __getattr__(self, name):  # tcp_port, tcp_url, ws_url, ...
        return getattr(self.broker, name)

    def stop(self):
        self.access.brokers.remove(self)
        self.broker.stop()


@pytest.fixture(scope="module")
def nodes(tmp_path_factory):
    """Two bridged mosquitto nodes of the example fleet, for one module (fleet_nodes)."""
    from fleet_nodes import start_nodes

    yield from start_nodes(tmp_path_factory.mktemp("fleet"))


@pytest.fixture(scope="module")
def embedded_broker(station_access):
    b = Embedded(station_access)
    yield b
    b.stop()


def log_in(page, user, password, wait=True):
    """Types the login into the console page, as an operator does."""
    page.wait_for_function("window.stationConsole !== undefined", timeout=10000)
    page.fill("#login-user", user)
    page.fill("#login-password", password)
    page.click("#login-submit")
    if wait:
        page.wait_for_function(f"window.stationConsole.user === {user!r}", timeout=10000)


class ConsolePage:
    """The console page in the browser, read through window.stationConsole;
    open() logs in (as the operator unless told otherwise)."""

    def __init__(self, page, url, station_access):
        self.page = page
        self.url = url
        self.access = station_access
        self.console_errors = []
        self.log = []
        page.on("pageerror", lambda e: self.console_errors.append(str(e)))
        page.on("console", lambda m: self.log.append(m.text))

    def open(self, query="", user="operator"):
        self.page.goto(self.url + query)
        self.page.wait_for_function("window.stationConsole !== undefined", timeout=10000)
        if user is not None:
            log_in(self.page, user, self.access.login(user).password)
        return self

    def state(self, key=None):
        s = self.page.evaluate("({...window.stationConsole.state, latencies: undefined})")
        return s if key is None else s[key]

    def wait(self, expr, timeout=10.0):
        self.page.wait_for_function(expr, timeout=timeout * 1000)

    def call(self, expr, *arg):
        return self.page.evaluate(expr, *arg)


@pytest.fixture
def console(browser, station, station_access):
    page = browser.new_page(viewport={"width": 1600, "height": 1000})
    cp = ConsolePage(page, station.web.url, station_access)
    yield cp
    page.close()
    assert not cp.console_errors, cp.console_errors


def _descendants(pid):
    """Every process below `pid` (Linux /proc)."""
    out, todo = set(), [pid]
    while todo:
        p = todo.pop()
        for task in pathlib.Path(f"/proc/{p}/task").glob("*"):
            try:
                kids = [int(k) for k in (task / "children").read_text().split()]
            except OSError:
                continue
            for k in kids:
                if k not in out:
                    out.add(k)
                    todo.append(k)
    return out


def _parent(pid):
    try:
        return int(pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class OwnBrowser:
    """A browser of a test's own, whose processes the test may freeze or kill
    (a console that vanishes without a word)."""

    def __init__(self, browser_type, certs):
        before = _descendants(os.getpid())
        with without_sanitizer_preload():
            self.browser = browser_type.launch(
                executable_path=shutil.which("chromium"), headless=True, args=chromium_args(certs)
            )
        new = _descendants(os.getpid()) - before
        # The browser's main process: the one new process whose parent is not new.
        self.main = [p for p in new if _parent(p) not in new]

    def _signal(self, sig):
        # Its renderers start with its pages: look them up at every signal.
        pids = set(self.main)
        for m in self.main:
            pids |= _descendants(m)
        for pid in sorted(pids):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)

    def freeze(self):
        self._signal(signal.SIGSTOP)

    def kill(self):
        self._signal(signal.SIGKILL)

    def close(self):
        self._signal(signal.SIGCONT)
        with contextlib.suppress(Exception):
            self.browser.close()
        self.kill()


@pytest.fixture
def own_browser(browser, station_access):
    made = []

    def launch():
        made.append(OwnBrowser(browser.browser_type, station_access.certs))
        return made[-1]

    yield launch
    for b in made:
        b.close()
