"""Live video from the streamer to the console in a real browser, signalled
through mosquitto."""

import time

import pytest

from e2e_util import wait_until

pytestmark = pytest.mark.e2e
pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")

CONNECTED = "window.stationConsole.state.pc === 'connected'"


def frames_stopped(console, quiet=1.5, timeout=10.0):
    """Wait until framesDecoded has not moved for `quiet` seconds."""
    last, since = console.state("framesDecoded"), time.monotonic()
    deadline = since + timeout
    while time.monotonic() < deadline:
        now = console.state("framesDecoded")
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return last
        time.sleep(0.1)
    pytest.fail(f"video still arriving after {timeout} s (framesDecoded {last})")


def test_console_connects_and_decodes_live_video(console, station):
    console.open()
    console.wait(CONNECTED, timeout=20)
    t0 = time.monotonic()
    console.wait("window.stationConsole.state.framesDecoded >= 60", timeout=8)
    assert time.monotonic() - t0 <= 8.5
    s = console.state()
    assert (s["width"], s["height"]) == (640, 480)
    assert s["mqtt"] == "connected" and s["offers"] == 1 and s["answers"] == 1
    assert 0 <= s["latencyMs"] < 2000  # the camera's painted clock, read back from the video
    wait_until(lambda: station.connected_calls == 1, 5, "onConnected")
    assert station.disconnected_calls == 0
    assert station.is_streaming()
    # Candidates of both directions share one topic: the page saw its own
    # come back and left them alone.
    assert s["localCandidates"] >= 1 and s["ownEchoesIgnored"] >= s["localCandidates"]
    assert station.routed["offer"] == 1 and station.routed["ice"] >= s["localCandidates"]
    assert station.connected_calls == 1


@pytest.mark.parametrize(
    "bgr", [(0, 0, 255), (255, 0, 0), (0, 255, 0), (40, 200, 90)], ids=["red", "blue", "green", "mixed"]
)
def test_a_solid_colour_arrives_in_the_right_channels(console, station, bgr):
    station.camera.set_solid(bgr)
    console.open()
    console.wait(CONNECTED, timeout=20)
    want = [bgr[2], bgr[1], bgr[0]]  # the canvas reads RGB

    def close_enough():
        got = console.call("window.stationConsole.sampleCenter(6)")
        return got if got and all(abs(g - w) <= 24 for g, w in zip(got, want)) else None

    wait_until(close_enough, 8, f"the centre of the picture to turn RGB {want}")


def test_bye_ends_the_connection_with_one_disconnect(console, station):
    console.open()
    console.wait(CONNECTED, timeout=20)
    console.wait("window.stationConsole.state.framesDecoded >= 30", timeout=8)
    console.call("window.stationConsole.sendBye()")
    wait_until(lambda: station.disconnected_calls == 1, 8, "onDisconnected after the bye")
    # Chromium keeps saying "connected" for a while: the frames are the judge.
    frames_stopped(console)
    assert not station.is_streaming()
    # A second bye finds nothing to end and reports nothing more.
    console.call("window.stationConsole.sendBye()")
    wait_until(lambda: station.routed["bye"] == 2, 5, "the second bye to reach the controller")
    assert station.disconnected_calls == 1 and station.connected_calls == 1


def test_a_second_offer_replaces_the_first(console, station):
    console.open()
    console.wait(CONNECTED, timeout=20)
    console.wait("window.stationConsole.state.framesDecoded >= 30", timeout=8)
    console.call("window.stationConsole.startVideo()")
    console.wait(
        "window.stationConsole.state.offers === 2 && window.stationConsole.state.answers === 2", timeout=10
    )
    console.wait(CONNECTED + " && window.stationConsole.state.framesDecoded >= 30", timeout=15)
    wait_until(lambda: station.connected_calls == 2, 5, "onConnected of the new connection")
    assert station.disconnected_calls == 1  # the replaced connection, once
    assert station.routed["offer"] == 2
    assert station.is_streaming()
    # One live connection at the end: the new one keeps delivering.
    before = console.state("framesDecoded")
    console.wait(f"window.stationConsole.state.framesDecoded >= {before + 30}", timeout=5)
