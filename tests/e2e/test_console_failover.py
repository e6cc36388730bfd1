"""The console page on two bridged broker nodes with both URLs in its
configuration (node B first), the station on node A: a refused login is
refused once, not on every node; a live page whose video the station ended
offers again; node B stops and the page moves to A, its video going on; with
B down, a new page logs in on A."""

import re
import shutil
import time

import pytest

from conftest import chromium_args, log_in, without_sanitizer_preload
from demo.access import ALL_DEVICES, RIGHTS, Login
from demo.pki import Certificates
from demo.web import ConsoleServer
from e2e_util import wait_until
from fleet_nodes import console, start_station, topics
from TAVOK.pellutils.log import PellLog

pytestmark = pytest.mark.e2e
DEVICE = "s1-cam1"
BACK = f"[Station] will of the console watching {DEVICE} ignored: the console is back"


@pytest.fixture(scope="module")
def fleet_browser(browser, nodes):
    """Chromium that trusts the fleet's server key (its nodes and the page)."""
    with without_sanitizer_preload():
        b = browser.browser_type.launch(
            executable_path=shutil.which("chromium"),
            headless=True,
            args=chromium_args(Certificates(nodes["dir"] / "tls")),
        )
    yield b
    b.close()


@pytest.fixture(scope="module")
def station(nodes):
    yield from start_station(nodes)


@pytest.fixture(scope="module")
def page_server(nodes, station):
    """The station's page, with both nodes' URLs, B first."""
    fl = nodes["fleet"]
    urls = [nodes["b"].cfg.ws_url, nodes["a"].cfg.ws_url]
    logins = [Login(c.login.user, c.login.password, ALL_DEVICES, list(RIGHTS)) for c in fl.consoles]
    web = ConsoleServer(station, urls, 0, certs=Certificates(nodes["dir"] / "tls"), logins=logins)
    web.start()
    yield web
    web.stop()


def password(nodes, user):
    return next(c.login.password for c in nodes["fleet"].consoles if c.login.user == user)


def open_page(fleet_browser, web, nodes, user="operator", pw=None):
    page = fleet_browser.new_page()
    errors = []
    page.on("pageerror", lambda e: errors.append(str(e)))
    page.goto(web.url + f"?device={DEVICE}&panels=0")
    log_in(page, user, pw or password(nodes, user), wait=pw is None)
    return page, errors


def view(page, expr):
    return page.evaluate(f"(v => {expr})(window.stationConsole.view({DEVICE!r}))")


def wait_frames(page, more, timeout):
    """Until `more` frames beyond those decoded now."""
    f0 = view(page, "v.state.framesDecoded")
    page.wait_for_function(
        f"window.stationConsole.view({DEVICE!r}).state.framesDecoded > {f0 + more}", timeout=timeout * 1000
    )


def refusals(node):
    """How many logins `node` refused (mosquitto names no client id then)."""
    return len(re.findall(r"Sending CONNACK to \S+ \(0, 5\)", node.log_text()))


def test_a_refused_login_is_refused_once_not_on_every_node(fleet_browser, page_server, nodes):
    a, b = nodes["a"], nodes["b"]
    before = refusals(a), refusals(b)
    page, errors = open_page(fleet_browser, page_server, nodes, pw="not-the-password")
    try:
        page.wait_for_function("document.getElementById('login-message').textContent.includes('refused')")
        assert page.locator("#login-message").inner_text() == (
            "login refused by the broker: bad user name or password, or not authorised "
            "(Connection refused: Not authorized)"
        )
        time.sleep(0.5)  # a probe of the next node would have started by now
        assert (refusals(a), refusals(b)) == (before[0], before[1] + 1)
        assert not errors, errors
    finally:
        page.close()


def test_a_live_page_whose_video_the_station_ended_offers_again(fleet_browser, page_server, nodes, station):
    """Its own session's bye reaches the station (as its will does when it
    comes back after the station's hold): the station's presence names nobody
    on the camera, and the page, which still wants it, offers again."""
    page, errors = open_page(fleet_browser, page_server, nodes)
    monitor = console(nodes, on=("a",))
    try:
        page.wait_for_function(
            f"window.stationConsole.view({DEVICE!r}).state.status === 'live'", timeout=20000
        )
        wait_frames(page, 10, 10)
        offers = view(page, "v.state.offers")
        feed = station.feed(DEVICE)
        ended = feed.disconnected_calls
        monitor.publish(topics(DEVICE)["bye"], {"session": view(page, "v.opts.sessionId")})
        wait_until(lambda: feed.disconnected_calls > ended, 5, "the station to end the video")
        page.wait_for_function(
            f"(v => v.state.offers === {offers + 1} && v.state.status === 'live')"
            f"(window.stationConsole.view({DEVICE!r}))",
            timeout=10000,
        )
        wait_frames(page, 45, 10)
        assert not errors, errors
    finally:
        monitor.close()
        page.close()


def test_node_b_stops_and_the_page_moves_to_node_a_with_its_video(fleet_browser, page_server, nodes, station):
    """Node B stays down after this test."""
    a, b = nodes["a"].cfg.ws_url, nodes["b"].cfg.ws_url
    page, errors = open_page(fleet_browser, page_server, nodes)
    try:
        page.wait_for_function(
            f"window.stationConsole.view({DEVICE!r}).state.status === 'live'", timeout=20000
        )
        wait_frames(page, 10, 10)
        assert view(page, "v.brokerUrl()") == b
        assert page.locator("#broker-state").inner_text() == f"MQTT: connected ({b})"
        # Every status and header text the page shows from here on.
        page.evaluate(
            """() => {
              window.__shown = [];
              const note = () => window.__shown.push([performance.now(),
                document.querySelector('#camera-0 .status').textContent,
                document.getElementById('broker-state').textContent]);
              const o = new MutationObserver(note);
              o.observe(document.querySelector('#camera-0 .status'), {childList: true, characterData: true, subtree: true});
              o.observe(document.getElementById('broker-state'), {childList: true, characterData: true, subtree: true});
              window.__t0 = performance.now();
            }"""
        )
        offers = view(page, "v.state.offers")
        feed = station.feed(DEVICE)
        ended = feed.disconnected_calls
        PellLog.clear()
        stopped = time.monotonic()
        nodes["b"].stop()  # it publishes the page's will, which crosses the bridge
        page.wait_for_function(
            f"(v => v.state.mqtt === 'connected' && v.brokerUrl() === {a!r})"
            f"(window.stationConsole.view({DEVICE!r}))",
            timeout=10000,
        )
        moved = time.monotonic() - stopped
        # The page said it is back: the will that node B published ends nothing.
        wait_until(lambda: BACK in PellLog.lines(), 5, "the will to be void")
        void = time.monotonic() - stopped
        # Frames decoded since, well past a count read before the move (twice a second).
        wait_frames(page, 45, 10 - void)
        flowing = time.monotonic() - stopped
        shown = page.evaluate("window.__shown.map(([t, s, h]) => [t - window.__t0, s, h])")
        offline = f"signalling offline: the broker connection ({b}) is lost; reconnecting (the video goes on)"
        assert offline in [s for _, s, _ in shown], shown
        assert view(page, "v.state.status") == "live"
        assert page.locator("#broker-state").inner_text() == f"MQTT: connected ({a})"
        # The media never went through the broker: the same connection goes on.
        assert view(page, "v.state.offers") == offers and feed.disconnected_calls == ended
        print(
            f"node B stopped: the page on node A after {moved:.2f} s, its will void at {void:.2f} s,"
            f" 45 frames more by {flowing:.2f} s; shown: {[(round(t), s, h) for t, s, h in shown]}"
        )
        assert not errors, errors
    finally:
        page.close()


def test_with_node_b_down_a_new_page_logs_in_on_node_a(fleet_browser, page_server, nodes):
    if nodes["b"].proc.poll() is None:
        nodes["b"].stop()
    started = time.monotonic()
    page, errors = open_page(fleet_browser, page_server, nodes, user="viewer")
    try:
        page.wait_for_function(
            f"window.stationConsole.view({DEVICE!r}).state.status === 'live'", timeout=15000
        )
        wait_frames(page, 5, 10)
        print(f"node B down: a new page live from node A {time.monotonic() - started:.2f} s after it opened")
        assert view(page, "v.brokerUrl()") == nodes["a"].cfg.ws_url
        assert not errors, errors
    finally:
        page.close()
