"""Real parts for the end-to-end runs: mosquitto with a WebSocket listener on
loopback, Debian's Chromium driven by Playwright, and the demo's stand-in
controller with its simulators."""

import asyncio
import contextlib
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import uuid

import pytest

from e2e_util import wait_until
from demo import webrtc_env
from demo.coffee import CoffeeMachineLink
from demo.controller import Controller
from demo.robot import RobotServer
from demo.web import ConsoleServer, missing_bundles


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


CHROMIUM_FLAGS = webrtc_env.CHROMIUM_FLAGS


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
    def __init__(self, workdir):
        exe = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        if not os.path.exists(exe):
            pytest.fail("mosquitto is not installed (bash tools/setup installs it)")
        self.tcp_port, self.ws_port = free_port(), free_port()
        conf = workdir / "mosquitto.conf"
        conf.write_text(
            "per_listener_settings false\nallow_anonymous true\npersistence false\n"
            f"listener {self.tcp_port} 127.0.0.1\n"
            f"listener {self.ws_port} 127.0.0.1\nprotocol websockets\n"
        )
        self.log = open(workdir / "mosquitto.log", "wb")
        self._cmd, self._workdir = [exe, "-c", str(conf)], workdir
        self._run()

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
        return f"mqtt://127.0.0.1:{self.tcp_port}"

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.ws_port}/"

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


@pytest.fixture(scope="session", autouse=True)
def _webrtc_on_loopback():
    webrtc_env.arrange()
    yield
    webrtc_env.restore()


@pytest.fixture(scope="session")
def mosquitto(tmp_path_factory):
    m = Mosquitto(tmp_path_factory.mktemp("mosquitto"))
    yield m
    m.stop()


def chromium_args():
    args = list(CHROMIUM_FLAGS)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return args


@pytest.fixture(scope="module")
def browser():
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
        b = pw.chromium.launch(executable_path=exe, headless=True, args=chromium_args())
    yield b
    b.close()
    pw.stop()
    with pytest.raises(RuntimeError):
        asyncio.get_running_loop()


@contextlib.contextmanager
def running_station(tcp_url, ws_url, devices=None):
    """The stand-in controller on a broker, with robot and coffee simulators
    and the console's server; device ids of its own unless given."""
    robot = RobotServer().start()
    link = CoffeeMachineLink()
    ctl = Controller(tcp_url, devices or f"cam-{uuid.uuid4().hex[:6]}", 30.0, "127.0.0.1", robot.port, link)
    ctl.start()
    web = ConsoleServer(ctl, ws_url, 0).start()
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
    with running_station(mosquitto.tcp_url, mosquitto.ws_url) as ctl:
        yield ctl


@pytest.fixture(scope="module")
def embedded_broker():
    """The demo's own broker (amqtt), as `bash tools/demo` runs it."""
    from demo.broker import EmbeddedBroker

    b = EmbeddedBroker(0, 0).start()
    yield b
    b.stop()


class ConsolePage:
    """The console page in the browser, read through window.stationConsole."""

    def __init__(self, page, url):
        self.page = page
        self.url = url
        self.console_errors = []
        page.on("pageerror", lambda e: self.console_errors.append(str(e)))

    def open(self, query=""):
        self.page.goto(self.url + query)
        self.page.wait_for_function("window.stationConsole !== undefined", timeout=10000)
        return self

    def state(self, key=None):
        s = self.page.evaluate("({...window.stationConsole.state, latencies: undefined})")
        return s if key is None else s[key]

    def wait(self, expr, timeout=10.0):
        self.page.wait_for_function(expr, timeout=timeout * 1000)

    def call(self, expr, *arg):
        return self.page.evaluate(expr, *arg)


@pytest.fixture
def console(browser, station):
    page = browser.new_page(viewport={"width": 1600, "height": 1000})
    cp = ConsolePage(page, station.web.url)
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

    def __init__(self, browser_type):
        before = _descendants(os.getpid())
        with without_sanitizer_preload():
            self.browser = browser_type.launch(
                executable_path=shutil.which("chromium"), headless=True, args=chromium_args()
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
def own_browser(browser):
    made = []

    def launch():
        made.append(OwnBrowser(browser.browser_type))
        return made[-1]

    yield launch
    for b in made:
        b.close()
