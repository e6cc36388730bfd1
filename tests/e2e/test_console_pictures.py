"""What the operator looks at: two cameras side by side, the robot's map, the
live charts, the coffee form after a refusal and the system's own Korean
texts, all checked in the pixels a person sees. One two-camera station serves
every test here."""

import uuid

import pytest

from conftest import ConsolePage, running_station
from e2e_util import wait_until

pytestmark = pytest.mark.e2e


@pytest.fixture(scope="module")
def station2(mosquitto):
    tag = uuid.uuid4().hex[:4]
    with running_station(mosquitto, [f"front-{tag}", f"back-{tag}"]) as ctl:
        yield ctl


@pytest.fixture
def page2(browser, station2, station_access):
    page = browser.new_page(viewport={"width": 1500, "height": 1000})
    cp = ConsolePage(page, station2.web.url, station_access)
    yield cp
    page.close()
    assert not cp.console_errors, cp.console_errors


def near(got, want, tol=24):
    return got is not None and all(abs(g - w) <= tol for g, w in zip(got, want))


def test_two_cameras_live_at_once_with_their_own_pictures_stats_and_stop(page2, station2):
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    c = page2
    front, back = station2.device_ids
    c.open("?panels=0")
    c.wait(
        "window.stationConsole.views.length === 2 && window.stationConsole.views.every("
        "v => v.state.status === 'live' && v.state.framesDecoded >= 30)",
        timeout=25,
    )
    assert c.page.locator(".video-panel .cam-name").all_inner_texts() == [front, back]
    # Each camera's own background (BGR (40,40,40) and (110,50,20)) below its clock.
    wants = {front: [40, 40, 40], back: [20, 50, 110]}
    for d, want in wants.items():
        wait_until(
            lambda d=d, want=want: near(c.call(f"window.stationConsole.sampleAt('{d}', 320, 458, 4)"), want),
            8,
            f"{d}'s own picture",
        )
    for d in (front, back):
        s = c.call(f"(({{...window.stationConsole.view('{d}').state, latencies: undefined}}))")
        assert (s["width"], s["height"], s["offers"], s["answers"]) == (640, 480, 1, 1)
        wait_until(lambda d=d: station2.feed(d).connected_calls >= 1, 5, f"{d} connected")
    base = {d: station2.feed(d).disconnected_calls for d in (front, back)}
    # Stop one: the other plays on.
    c.page.click("#camera-1 .btn-stop")
    wait_until(
        lambda: station2.feed(back).disconnected_calls == base[back] + 1, 8, "the back camera's disconnect"
    )
    before = c.call(f"window.stationConsole.view('{front}').state.framesDecoded")
    c.wait(f"window.stationConsole.view('{front}').state.framesDecoded >= {before + 30}", timeout=5)
    assert station2.feed(front).disconnected_calls == base[front] and station2.feed(front).is_streaming()
    assert c.page.locator("#camera-1 .status").inner_text() == f"stopped (bye sent to {back})"
    assert c.page.locator("#camera-0 .status").inner_text() == f"live from {front}"


# Counts the pixels of a canvas within `tol` of an RGB colour.
COUNT_COLOUR = """([sel, rgb, tol]) => {
  const cv = document.querySelector(sel);
  const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4)
    if (Math.abs(d[i] - rgb[0]) <= tol && Math.abs(d[i + 1] - rgb[1]) <= tol && Math.abs(d[i + 2] - rgb[2]) <= tol) n++;
  return n;
}"""
PIXEL = """([sel, x, y]) => Array.from(document.querySelector(sel).getContext('2d')
  .getImageData(Math.round(x) - 1, Math.round(y) - 1, 3, 3).data.slice(16, 19))"""


def rgb(hex_colour):
    return [int(hex_colour[i : i + 2], 16) for i in (1, 3, 5)]


def test_the_charts_draw_the_last_minute_of_each_camera(page2, station2):
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    c = page2
    c.open("?panels=0")
    c.wait(
        "window.stationConsole.views.every(v => v.state.status === 'live' && v.state.latencyMs !== null)",
        timeout=25,
    )
    c.page.wait_for_timeout(3000)  # a few seconds of samples
    colours = c.call("window.stationConsole.chartColours")
    for cam in (0, 1):
        for key, cls in (("fps", "chart-fps"), ("latency", "chart-latency"), ("kbps", "chart-bitrate")):
            n = c.call(COUNT_COLOUR, [f"#camera-{cam} .{cls} canvas", rgb(colours[key]), 40])
            assert n >= 20, f"camera {cam}'s {key} line: {n} pixels of its colour"


def test_the_map_draws_waypoints_the_robot_and_its_trail(page2, station2):
    pytest.importorskip("TAVOK.manager.roverPilot")
    c = page2
    c.open("?autostart=0")
    wait_until(lambda: "idle" in c.page.locator("#robot-state").inner_text(), 10, "the robot panel")
    col = c.call("window.stationConsole.mapColours")
    for w in station2.rover.get_waypoints():
        if w["name"] == "dock":
            continue  # the robot stands on it
        x, y = c.call(f"window.stationConsole.mapPixel({w['x']}, {w['y']})")
        assert near(c.call(PIXEL, ["#robot-map", x, y]), rgb(col["waypoint"]), 30), w
    x, y = c.call("window.stationConsole.mapPixel(0, 0)")
    assert near(c.call(PIXEL, ["#robot-map", x, y]), rgb(col["robot"]), 30)
    assert c.call(COUNT_COLOUR, ["#robot-map", rgb(col["trail"]), 30]) == 0
    c.page.fill("#go-x", "2")
    c.page.fill("#go-y", "-1")
    c.page.click("#btn-go")
    wait_until(
        lambda: c.page.locator("#robot-pose").inner_text().startswith("x 2.00, y -1.00"), 10, "the drive"
    )
    c.page.wait_for_timeout(1100)  # one more redraw at the end point
    x, y = c.call("window.stationConsole.mapPixel(2, -1)")
    assert near(c.call(PIXEL, ["#robot-map", x, y]), rgb(col["robot"]), 30)
    # The trail runs from the dock to it: pixels of its colour half way.
    assert c.call(COUNT_COLOUR, ["#robot-map", rgb(col["trail"]), 30]) >= 30
    x, y = c.call("window.stationConsole.mapPixel(1, -0.5)")
    assert near(c.call(PIXEL, ["#robot-map", x, y]), rgb(col["trail"]), 40)


def test_the_coffee_form_keeps_what_was_typed_and_marks_the_refused_field(page2, station2):
    pytest.importorskip("TAVOK.data.brewFrames")
    c = page2
    c.open("?autostart=0")
    wait_until(lambda: c.page.locator("#bev option").count() == 13, 10, "the beverage list")
    p = c.page
    p.select_option("#bev", "espresso")
    p.fill("#qty", "19")
    p.click("#btn-order")
    wait_until(lambda: p.locator("#coffee-result").inner_text().startswith("refused"), 5, "the refusal")
    p.wait_for_timeout(300)  # the orders' reload after it
    assert p.input_value("#qty") == "19"
    assert p.locator("#qty").get_attribute("class") == "bad"
    assert (
        p.locator("#field-note").inner_text()
        == "coffee ml 19 refused: ❌ 커피 용량 범위 에러: 20~180ml (입력값: 19ml)"
    )
    # Custom amounts stay after an accepted order too.
    p.select_option("#bev", "cappuccino")
    p.fill("#qty", "70")
    p.fill("#milk", "210")
    p.fill("#taste", "4")
    p.click("#btn-order")
    wait_until(lambda: p.locator("#coffee-result").inner_text() == "ordered: cappuccino", 5, "the order")
    wait_until(lambda: p.locator("#orders li").count() >= 1, 5, "the order list")
    assert [p.input_value(f) for f in ("#qty", "#milk", "#taste")] == ["70", "210", "4"]
    assert p.locator("#field-note").is_hidden() and p.locator("#qty").get_attribute("class") in ("", None)


# Draws each character alone in the page's own font and compares it with the
# drawing of characters that no font has (a box, or nothing).
GLYPHS = """(text) => {
  const font = '24px ' + getComputedStyle(document.body).fontFamily;
  const cv = document.createElement('canvas'); cv.width = 40; cv.height = 40;
  const g = cv.getContext('2d', { willReadFrequently: true });
  const draw = (ch) => {
    g.clearRect(0, 0, 40, 40); g.font = font; g.fillStyle = '#000'; g.fillText(ch, 4, 30);
    return Array.from(g.getImageData(0, 0, 40, 40).data.filter((_, i) => i % 4 === 3)).join(',');
  };
  const missing = [draw('\\u0378'), draw('\\u0379')];
  const blank = draw(' ');
  const out = {};
  for (const ch of text) if (ch.trim() && ch !== '\ufe0f') out[ch] = { ink: draw(ch) !== blank, missing: missing.includes(draw(ch)) };
  return { out, sameMissing: missing[0] === missing[1] };
}"""


def test_the_systems_own_texts_have_glyphs(page2):
    c = page2
    c.open("?autostart=0&panels=0")
    texts = "❌ 커피 용량 범위 에러: 20~180ml (입력값: 19ml) ⚠️ 우유 농도 단계 [CamCast] 시작됨 종료됨"
    got = c.call(GLYPHS, texts)
    assert got["sameMissing"]  # the reference: every missing glyph draws alike
    bad = {ch: r for ch, r in got["out"].items() if not r["ink"] or r["missing"]}
    assert not bad, f"drawn as boxes or not at all: {bad}"
