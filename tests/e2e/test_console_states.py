"""The console tells the truth at every moment: what a stopped, unanswered,
vanished or reconnected stream looks like to the operator."""

import re
import shutil
import time
import uuid

import pytest

from TAVOK.pellutils.log import PellLog

from conftest import Mosquitto, StationAccess, log_in, running_station
from e2e_util import wait_until
from test_demo import DemoProcess

pytestmark = pytest.mark.e2e
pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")

LIVE = "window.stationConsole.state.status === 'live' && window.stationConsole.state.framesDecoded >= 15"


def shown(page, sel):
    return page.locator(sel).first.inner_text()


def test_stop_resets_every_live_figure(console, station):
    console.open("?panels=0")
    # The frame rate needs two rounds of the stats poller with frames in them.
    console.wait(
        LIVE + " && window.stationConsole.state.latencyMs !== null && window.stationConsole.state.fps > 0",
        timeout=20,
    )
    p = console.page
    assert shown(p, ".fps") != "-" and shown(p, ".latency") != "-" and shown(p, ".bitrate") != "-"
    p.click(".btn-stop")
    wait_until(lambda: station.disconnected_calls == 1, 8, "the station to end the stream")
    p.wait_for_timeout(1200)  # two rounds of the stats poller: nothing comes back
    figures = {
        sel: shown(p, sel)
        for sel in (".pc-state", ".ice-state", ".fps", ".resolution", ".latency", ".bitrate", ".offer-answer")
    }
    assert figures == {
        ".pc-state": "closed",
        ".ice-state": "closed",
        ".fps": "-",
        ".resolution": "-",
        ".latency": "-",
        ".bitrate": "-",
        ".offer-answer": "-",
    }
    assert shown(p, ".status") == f"stopped (bye sent to {station.device_id})"
    # Start brings it back.
    p.click(".btn-start")
    console.wait(LIVE, timeout=20)


def test_video_that_stops_coming_is_said_so_and_back_when_it_comes_again(console, station):
    console.open("?panels=0")
    console.wait(LIVE, timeout=20)
    # The streamer's loop held up for 5 s: no frames, while signalling lives on.
    station.cam._loop.call_soon_threadsafe(time.sleep, 5.0)
    console.wait("window.stationConsole.state.status === 'stalled'", timeout=8)
    assert re.fullmatch(rf"no video from {station.device_id} for \d+ s", shown(console.page, ".status"))
    console.wait("window.stationConsole.state.status === 'live'", timeout=10)


def test_a_device_nobody_serves_is_reported_as_not_answering(console):
    console.open("?device=nobody-here&panels=0")
    console.wait("window.stationConsole.state.status === 'not-answering'", timeout=12)
    assert shown(console.page, ".status") == (
        "station not answering: no answer for device nobody-here on "
        "tavok/nobody-here/webrtc/answer within 5 s"
    )
    assert console.state("offers") == 1


def test_device_ids_that_are_no_topic_level_are_refused(console):
    console.open("?device=a/b&device=%23&device=&device=ok-1&autostart=0&panels=0")
    assert console.call("window.stationConsole.views.map(v => v.deviceId)") == ["ok-1"]
    assert shown(console.page, "#device") == 'device ok-1 (refused: "a/b", "#", "", not one topic level)'


def test_a_station_that_dies_is_reported_gone_on_video_and_robot_panels(
    browser, mosquitto, tmp_path, station_access
):
    pytest.importorskip("TAVOK.manager.roverPilot")
    devices = ["gone-a", "gone-b"]
    demo = DemoProcess(
        tmp_path, station_access, ("--device", devices[0], "--device", devices[1]), broker=mosquitto
    )
    page = browser.new_page()
    try:
        page.goto(demo.url)
        demo.login(page)
        page.wait_for_function(
            "window.stationConsole && window.stationConsole.views.length === 2 && "
            "window.stationConsole.views.every(v => v.state.status === 'live')",
            timeout=20000,
        )
        page.wait_for_function(
            "document.getElementById('robot-state').textContent.includes('run:')", timeout=10000
        )
        demo.proc.kill()  # no goodbye: only its last will speaks for it
        demo.proc.wait(5)
        page.wait_for_function(
            "window.stationConsole.views.every(v => v.state.status === 'station-gone')", timeout=10000
        )
        for i, d in enumerate(devices):
            assert (
                shown(page, f"#camera-{i} .status")
                == f"station gone: it announced it is offline (device {d})"
            )
            assert shown(page, f"#camera-{i} .pc-state") == "closed"
            assert shown(page, f"#camera-{i} .fps") == "-"
            assert shown(page, f"#camera-{i} .offer-answer") == "-"
        page.wait_for_function(
            "document.getElementById('robot-state').textContent === 'station gone'", timeout=5000
        )
        assert shown(page, "#robot-unavailable").startswith(
            "station gone: its console server does not answer"
        )
        assert {shown(page, f"#robot-{f}") for f in ("battery", "pose", "errors", "task", "maps")} == {"-"}
        assert shown(page, "#station-state") == "station: gone"
    finally:
        page.close()
        demo.kill()


def test_a_station_that_stops_says_so_and_is_shown_gone(browser, mosquitto, station_access):
    with running_station(mosquitto) as station:
        page = browser.new_page()
        page.goto(station.web.url + "?panels=0")
        log_in(page, "operator", station_access.login("operator").password)
        page.wait_for_function(LIVE, timeout=20000)
    try:
        page.wait_for_function("window.stationConsole.state.status === 'station-gone'", timeout=10000)
        assert (
            shown(page, ".status") == f"station gone: it announced it is offline (device {station.device_id})"
        )
        assert shown(page, "#station-state") == "station: gone"
    finally:
        page.close()


def test_a_broker_outage_leaves_live_video_up_and_says_signalling_is_offline(
    browser, tmp_path, station_access
):
    # Media goes straight between station and page: the broker stopping and
    # coming back is a signalling outage only.
    broker = Mosquitto(tmp_path, station_access)
    try:
        with running_station(broker) as station:
            PellLog.clear()
            page = browser.new_page()
            try:
                page.goto(station.web.url)
                log_in(page, "operator", station_access.login("operator").password)
                page.wait_for_function(LIVE, timeout=20000)
                page.wait_for_function(
                    "document.getElementById('robot-state').textContent.includes('run:')", timeout=10000
                )
                broker.go_down()
                page.wait_for_function(
                    "window.stationConsole.state.status === 'signalling-offline'", timeout=10000
                )
                assert shown(page, ".status") == (
                    f"signalling offline: the broker connection ({broker.ws_url}) is lost; reconnecting"
                    " (the video goes on)"
                )
                before = page.evaluate("window.stationConsole.state.framesDecoded")
                page.wait_for_function(
                    f"window.stationConsole.state.framesDecoded >= {before + 60}", timeout=10000
                )
                assert shown(page, ".pc-state") == "connected" and shown(page, ".fps") != "-"
                assert shown(page, "#broker-state") in ("MQTT: disconnected", "MQTT: reconnecting")
                assert shown(page, "#station-state") == "station: online"
                assert "run:" in shown(page, "#robot-state")  # the station's own server answers
                wait_until(lambda: broker_lines("lost"), 10, "the station to log the lost broker")
                assert station.is_streaming()
                broker.come_back()
                page.wait_for_function(
                    LIVE + " && window.stationConsole.state.mqtt === 'connected'", timeout=30000
                )
                wait_until(lambda: broker_lines("back"), 15, "the station to log the broker back")
                page.wait_for_timeout(1500)  # an offer made on the way back would show by now
                s = page.evaluate("({...window.stationConsole.state, latencies: undefined})")
                assert s["reconnects"] >= 1 and s["offers"] == 1 and s["status"] == "live"
                assert shown(page, "#broker-state") == "MQTT: connected"
                assert shown(page, "#station-state") == "station: online"
                assert station.connected_calls == 1 and station.disconnected_calls == 0
                assert station.routed["offer"] == 1 and station.is_streaming()
                (lost,) = broker_lines("lost")  # one line, with paho's reason
                assert re.fullmatch(
                    rf"\[Station\] MQTT broker connection lost \({re.escape(broker.tcp_url)}(: [^)]+)?\);"
                    r" reconnecting, video goes on",
                    lost,
                ), lost
                assert broker_lines("back") == [f"[Station] MQTT broker connection back ({broker.tcp_url})"]
            finally:
                page.close()
    finally:
        broker.stop()


def broker_lines(word):
    return [ln for ln in PellLog.lines() if ln.startswith(f"[Station] MQTT broker connection {word} ")]


def test_the_header_speaks_for_the_cameras_the_user_may_watch(browser, embedded_broker, station_access):
    # The viewer may watch the station's first camera only: the embedded
    # broker refuses the second one's connection, which then hears nothing
    # of the station.
    devices = [f"hdr-{uuid.uuid4().hex[:6]}-{i}" for i in (1, 2)]
    with running_station(embedded_broker, devices) as station:
        page = browser.new_page()
        try:
            page.goto(station.web.url + "?panels=0")
            log_in(page, "viewer", station_access.login("viewer").password)
            page.wait_for_function(
                "window.stationConsole.views[0].state.status === 'live' && "
                "window.stationConsole.views[1].state.status === 'not-allowed'",
                timeout=20000,
            )
            page.wait_for_timeout(600)  # a late presence or close would show by now
            assert shown(page, "#station-state") == "station: online"
            assert shown(page, "#broker-state") == "MQTT: connected"
        finally:
            page.close()


def test_a_revoked_login_is_no_connection_in_the_header(browser, tmp_path, station_access):
    # Logins of this test's own, on a broker of its own: one is revoked.
    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    for name in ("ca.pem", "server.pem", "server.key"):  # the certificate the test browser trusts
        shutil.copy2(station_access.folder / name, state / name)
    own = StationAccess(state)
    (tmp_path / "mq").mkdir()
    broker = Mosquitto(tmp_path / "mq", own)
    try:
        with running_station(broker, ["revoked-1", "revoked-2"]) as station:
            page = browser.new_page()
            try:
                page.goto(station.web.url + "?panels=0")
                log_in(page, "operator", own.login("operator").password)
                page.wait_for_function(
                    "window.stationConsole.views.every(v => v.state.status === 'live')", timeout=20000
                )
                own.credentials.consoles = [c for c in own.credentials.consoles if c.user != "operator"]
                broker.reload()
                # A broker that keeps the connections it had at the reload
                # refuses them when they come again.
                broker.go_down()
                broker.come_back()
                page.wait_for_function(
                    "window.stationConsole.views.every(v => v.state.status === 'not-allowed')",
                    timeout=20000,
                )
                assert shown(page, "#broker-state") == "MQTT: refused"
                assert shown(page, "#station-state") == "station: unknown"
            finally:
                page.close()
    finally:
        broker.stop()
