"""Two consoles on one camera: the station keeps one connection per camera,
so the second console's offer takes it. The first page says who took it and
stays quiet; byes and wills of a console that no longer holds the camera end
nobody's video."""

import json
import re
import time
import uuid

import pytest

from conftest import ConsolePage, log_in, running_station
from e2e_util import wait_until

pytestmark = pytest.mark.e2e
pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")

LIVE = "window.stationConsole.state.status === 'live' && window.stationConsole.state.framesDecoded >= 15"
# Before consoles knew of each other, the first page took the camera back
# by itself about 18 s after losing it.
QUIET_S = 25.0


def frames(page):
    return page.evaluate("window.stationConsole.state.framesDecoded")


def still_live(page, station, seconds=2.0):
    """New frames keep coming on `page` and the station still streams."""
    before = frames(page)
    page.wait_for_function(
        f"window.stationConsole.state.framesDecoded >= {before + int(seconds * 10)}", timeout=seconds * 4000
    )
    assert page.evaluate("window.stationConsole.state.status") == "live"
    assert station.is_streaming()


def open_console(browser_or_page, station, station_access, user, query="?panels=0"):
    page = browser_or_page.new_page()
    page.goto(station.web.url + query)
    log_in(page, user, station_access.login(user).password)
    return page


@pytest.mark.parametrize("broker", ["mosquitto", "embedded"])
def test_a_camera_taken_by_another_console_is_said_so_and_not_taken_back(
    request, browser, own_browser, broker, station_access
):
    b = request.getfixturevalue({"mosquitto": "mosquitto", "embedded": "embedded_broker"}[broker])
    device = f"share-{uuid.uuid4().hex[:6]}"
    with running_station(b, [device]) as station:
        # The first console in a browser of its own, to be killed at the end.
        own = own_browser()
        first = open_console(own.browser, station, station_access, "operator")
        first.wait_for_function(LIVE, timeout=20000)
        second = open_console(browser, station, station_access, "viewer", "?panels=0&autostart=0")
        try:
            second.click(".btn-start")
            second.wait_for_function(LIVE, timeout=20000)
            first.wait_for_function("window.stationConsole.state.status === 'taken'", timeout=10000)
            text = first.locator(".status").inner_text()
            assert re.fullmatch(rf"{device} is now watched by viewer since \d\d:\d\d", text), text
            assert first.locator(".btn-takeover").is_visible()
            assert first.locator(".pc-state").inner_text() == "closed"
            offers = first.evaluate("window.stationConsole.state.offers")
            # Quiet: no offer of its own, while the second keeps its video.
            deadline = time.monotonic() + QUIET_S
            while time.monotonic() < deadline:
                time.sleep(1.0)
                assert station.routed["offer"] == 2, "the first console offered again"
            assert first.evaluate("window.stationConsole.state.offers") == offers
            assert first.evaluate("window.stationConsole.state.status") == "taken"
            still_live(second, station)
            feed = station.feed(device)
            # The first console stops its view (a bye) and then vanishes (its will).
            first.click(".btn-stop")
            wait_until(lambda: feed.dropped["bye"] == 1, 5, "the stopped view's bye at the station")
            still_live(second, station)
            own.kill()
            wait_until(lambda: feed.dropped["bye"] == 2, 10, "the vanished console's will at the station")
            still_live(second, station, 3.0)
            assert feed.routed["bye"] == 0 and station.disconnected_calls == 1  # the replaced connection only
        finally:
            second.close()


def test_taking_over_is_the_users_button_and_presence_names_the_holder(browser, mosquitto, station_access):
    device = f"take-{uuid.uuid4().hex[:6]}"
    with running_station(mosquitto, [device]) as station:
        first = open_console(browser, station, station_access, "operator")
        second = open_console(browser, station, station_access, "viewer", "?panels=0&autostart=0")
        try:
            first.wait_for_function(LIVE, timeout=20000)
            cp = ConsolePage(first, station.web.url, station_access)
            cp.wait(f"(window.stationConsole.view('{device}').watcher || {{}}).user === 'operator'")
            watcher = first.evaluate(f"window.stationConsole.view('{device}').watcher")
            holder = station.feed(device).holder
            # Who and since when, and a tag of the page: never its session id.
            assert sorted(watcher) == ["since", "tag", "user"]
            assert watcher["tag"] == first.evaluate("window.stationConsole.sessionTag")
            assert holder.session not in json.dumps(watcher) and len(holder.session) == 32
            assert abs(watcher["since"] - time.time()) < 60
            second.click(".btn-start")
            first.wait_for_function("window.stationConsole.state.status === 'taken'", timeout=20000)
            first.click(".btn-takeover")
            first.wait_for_function(LIVE + " && window.stationConsole.state.offers === 2", timeout=20000)
            second.wait_for_function("window.stationConsole.state.status === 'taken'", timeout=10000)
            assert re.fullmatch(
                rf"{device} is now watched by operator since \d\d:\d\d",
                second.locator(".status").inner_text(),
            )
            assert not first.locator(".btn-takeover").is_visible()
            still_live(first, station)
        finally:
            first.close()
            second.close()
