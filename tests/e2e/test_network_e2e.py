"""The console in Chromium reaching the station through TURN only (coturn on
loopback with time-limited credentials, relay-only policy), its side of the
TURN path running through the impairment relay (its TURN server given in the
page's configuration, as an external one is): the media path it shows, the
credential kept out of every log, and recovery after an outage past ICE
consent without a page reload."""

import gc
import time
import uuid
import weakref

import pytest

from conftest import console_server, log_in, station_on
from e2e_util import wait_until
from turn_probe import coturn_fixture
from impair import ImpairRelay
from TAVOK.pellutils.log import PellLog

pytestmark = pytest.mark.e2e
pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")

S = "window.stationConsole.state"
CONNECTED = f"{S}.pc === 'connected'"


turn = coturn_fixture("coturn-e2e")


@pytest.fixture
def relayed(mosquitto, turn):
    """A station whose streamer has the TURN server, and a console page told
    to relay only, through the impairment relay in front of that server."""
    link = ImpairRelay(("127.0.0.1", turn.port), seed=7).start()
    station_servers, console_servers = turn.ice_servers(), turn.ice_servers(link.port)
    ctl = station_on(mosquitto, f"net-{uuid.uuid4().hex[:6]}", fps=30.0, ice_servers=station_servers)
    ctl.start()
    web = console_server(ctl, mosquitto, ice_servers=console_servers, relay_only=True).start()
    # Whatever must stay out of the logs.
    link.secrets = [turn.secret] + [s["credential"] for s in station_servers + console_servers]
    yield ctl, web, link
    web.stop()
    ctl.stop()
    link.stop()


@pytest.fixture
def page(browser, station_access):
    p = browser.new_page()
    p.log_in = lambda: log_in(p, "operator", station_access.login("operator").password)
    p.page_log = []
    p.on("console", lambda m: p.page_log.append(m.text))
    p.on("pageerror", lambda e: p.page_log.append("pageerror: " + str(e)))
    yield p
    p.close()


def test_the_console_shows_the_relayed_path_and_no_log_holds_the_password(relayed, page, turn):
    ctl, web, link = relayed
    PellLog.clear()
    page.goto(web.url + "?panels=0")
    page.log_in()
    page.wait_for_function(CONNECTED, timeout=20000)
    page.wait_for_function(f"{S}.framesDecoded >= 30 && {S}.icePath !== null", timeout=10000)
    state = page.evaluate(f"({{...{S}, latencies: undefined}})")
    assert state["icePath"] == "relay"
    assert page.evaluate("document.querySelector('#camera-0 .ice-path').textContent").startswith("relay")
    assert link.snapshot()["forwarded"] > 50 and link.counts_by_direction["down"] > 30
    logs = PellLog.lines() + page.page_log + [turn.log_text()]
    assert not [line for line in logs if any(x in line for x in link.secrets)]
    assert not [line for line in page.page_log if line.startswith("pageerror")]


@pytest.mark.network
def test_after_a_forty_second_outage_the_console_offers_again_and_video_returns(relayed, page):
    ctl, web, link = relayed
    page.goto(web.url + "?panels=0")
    page.log_in()
    page.wait_for_function(CONNECTED, timeout=20000)
    page.wait_for_function(f"{S}.framesDecoded >= 30", timeout=10000)
    page.evaluate("window.__notReloaded = true")
    old_pc = weakref.ref(ctl.cam._rtcClient)
    start = time.monotonic()
    end = link.blackout(40.0)
    wait_until(lambda: ctl.disconnected_calls >= 1, 45, "the station's disconnect report")
    reported = time.monotonic() - start
    # Video again without a reload: a new offer by the page itself, connected, frames.
    page.wait_for_function(
        f"{S}.recoveries >= 1 && {CONNECTED} && {S}.framesDecoded >= 30",
        timeout=(end - time.monotonic() + 40) * 1000,
    )
    back = time.monotonic() - end
    assert page.evaluate("window.__notReloaded === true")
    assert ctl.disconnected_calls == 1 and ctl.connected_calls == 2
    assert ctl.is_streaming()
    gc.collect()
    assert old_pc() is None
    state = page.evaluate(f"({{...{S}, latencies: undefined}})")
    assert state["icePath"] == "relay"
    print(
        f"disconnect {reported:.1f} s into the outage, video {back:.1f} s after it,"
        f" {state['recoveries']} new offer(s)"
    )


def test_the_demo_with_turn_relays_the_video_and_logs_no_credential(browser, tmp_path, station_access):
    from test_demo import DemoProcess, https_get
    import json

    # Credentials for 4 s, so that the run sees them refreshed.
    demo = DemoProcess(tmp_path, station_access, ("--turn", "--turn-lifetime", "4"))
    try:
        with https_get(demo, "config.json") as r:
            config = json.load(r)
        # No credential in the page's configuration: they come on the station's turn topic.
        assert "iceServers" not in config and config["iceTransportPolicy"] == "relay"
        assert config["turnTopic"] == "tavok/stations/demo-cam1/turn"
        page = browser.new_page()
        page_log = []
        page.on("console", lambda m: page_log.append(m.text))
        try:
            page.goto(demo.url + "?panels=0")
            demo.login(page)
            page.wait_for_function(
                f"{CONNECTED} && {S}.framesDecoded >= 30 && {S}.icePath === 'relay'"
                " && window.stationConsole.turn.updates >= 2",
                timeout=30000,
            )
            (server,) = page.evaluate("window.stationConsole.peer.pc.getConfiguration().iceServers")
        finally:
            page.close()
        assert server["urls"][0].startswith("turn:127.0.0.1:") and server["username"].endswith(":demo-cam1")
        secret = server["credential"]
        assert demo.interrupt() == 0
        log = demo.stderr()
        assert (
            "embedded TURN server" in log
            and log.count("[Station] TURN credentials for cam1, cam2: user ") >= 2
        )
        assert "[CamCast] ICE 서버 목록 교체됨: " in log and "'credential': '***'" in log
        assert secret not in log and not [line for line in page_log if secret in line]
    finally:
        demo.kill()
