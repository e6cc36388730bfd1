"""A console that vanishes without a bye (its browser killed, or frozen as a
machine that drops off the network is): its last will on the broker is the
bye for its device, so the station ends the stream within seconds instead of
waiting for ICE consent to run out (about 30 s)."""

import time

import pytest

from conftest import log_in, running_station
from demo.controller import WILL_GRACE
from e2e_util import wait_until

pytestmark = pytest.mark.e2e
pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")

# The console's keepalive is 3 s. Frozen, it falls silent: the embedded broker
# gives up on it after 3 s + 2 s (measured: about 4.3 s to the station's
# disconnect), mosquitto 2.0 at its own coarser pace: its WebSocket layer, not
# its keepalive check, ends the connection (measured: 7.8 to 8.2 s over plain
# WebSockets, 8.9 to 14.4 s over TLS). Killed, the browser's socket closes at
# once and so the will goes out at once (measured: 0.05 s), and the station
# holds it for WILL_GRACE (the console may be on another broker node, alive).
# Without the will both took 33 s, until ICE consent ran out.
BOUND_S = {"killed": WILL_GRACE + 1.0, "frozen": WILL_GRACE + 19.5}


@pytest.mark.parametrize(
    "broker, how", [("mosquitto", "killed"), ("mosquitto", "frozen"), ("embedded", "frozen")]
)
def test_a_vanished_console_ends_the_stream_within_seconds(request, own_browser, broker, how):
    b = request.getfixturevalue({"mosquitto": "mosquitto", "embedded": "embedded_broker"}[broker])
    with running_station(b) as station:
        vanish_and_time(own_browser(), station, how, b.access)


def vanish_and_time(b, station, how, station_access):
    page = b.browser.new_page()
    page.goto(station.web.url + "?panels=0")
    log_in(page, "operator", station_access.login("operator").password)
    page.wait_for_function(
        "window.stationConsole.state.pc === 'connected' && window.stationConsole.state.framesDecoded >= 15",
        timeout=20000,
    )
    wait_until(lambda: station.connected_calls == 1, 5, "onConnected")
    t0 = time.monotonic()
    b.kill() if how == "killed" else b.freeze()
    wait_until(lambda: station.disconnected_calls == 1, 45, "the station to see the console go")
    took = time.monotonic() - t0
    print(f"\nconsole {how}: station disconnected after {took:.2f} s (bound {BOUND_S[how]} s)")
    assert took < BOUND_S[how], f"{took:.1f} s from a {how} console to the station's disconnect"
    assert station.routed["bye"] == 1  # the will, not ICE consent, ended it
    assert not station.is_streaming()
