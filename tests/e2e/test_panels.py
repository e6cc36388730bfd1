"""The console's robot and coffee panels against the simulators, through the
stand-in controller's local API, in a real browser."""

import pytest

from e2e_util import wait_until

pytestmark = pytest.mark.e2e

PANELS_ONLY = "?autostart=0"


def text(console, el_id):
    return console.page.locator(f"#{el_id}").inner_text()


def robot_pose(station):
    r = station.robot_server.robot
    return r.x, r.y


@pytest.fixture
def robot_console(console, station):
    pytest.importorskip("TAVOK.manager.roverPilot", reason="roverPilot is not built on this branch yet")
    console.open(PANELS_ONLY)
    wait_until(lambda: "idle" in text(console, "robot-state"), 10, "the robot panel to show the robot")
    return console


def test_robot_panel_shows_status_battery_maps_and_tasks(robot_console, station):
    c = robot_console
    assert text(c, "robot-battery").endswith("%") and 80 <= float(text(c, "robot-battery").split()[0]) <= 90
    assert text(c, "robot-pose") == "x 0.00, y 0.00, rz 0.00"
    assert text(c, "robot-errors") == "none"
    assert text(c, "robot-maps") == "station_floor, storage"
    tasks = c.page.locator("#tasks option").all_inner_texts()
    assert tasks == ["serve_table_1", "serve_table_2", "return_to_dock"]
    assert "coffee_counter" in c.page.locator("#waypoints option").all_inner_texts()


def test_go_to_point_moves_the_robot(robot_console, station):
    c = robot_console
    c.page.fill("#go-x", "1.5")
    c.page.fill("#go-y", "-0.5")
    c.page.fill("#go-rz", "0.5")
    c.page.click("#btn-go")
    wait_until(lambda: text(c, "robot-result") == "go: ok", 5, "the go command's result")
    posts = [r for r in station.robot_server.robot.requests if r[0] == "POST"]
    assert posts == [("POST", "/robot/go", {"x": 1.5, "y": -0.5, "rz": 0.5, "stopFlag": False})]
    wait_until(lambda: text(c, "robot-pose") == "x 1.50, y -0.50, rz 0.50", 10, "the pose to reach the point")


def test_task_pause_and_start(robot_console, station):
    c = robot_console
    c.page.select_option("#tasks", "serve_table_1")
    c.page.click("#btn-task")
    wait_until(lambda: text(c, "robot-task") == "serve_table_1", 5, "the task to show")
    c.page.click("[data-state=pause]")
    wait_until(lambda: text(c, "robot-state").startswith("paused"), 5, "the paused state")
    held = robot_pose(station)
    c.page.click("[data-state=start]")
    wait_until(lambda: robot_pose(station) != held, 5, "the robot to move on")
    c.page.click("[data-state=stop]")
    wait_until(
        lambda: text(c, "robot-state").startswith("stopped") and text(c, "robot-task") == "none",
        5,
        "the stopped state",
    )


def test_cart_mode_refuses_jogging_until_switched_off(robot_console, station):
    c = robot_console
    c.page.check("#cart")
    wait_until(lambda: text(c, "robot-result") == "cart: ok", 5, "cart mode on")
    c.page.click("[data-jog='0.3,0']")
    # The refusal says what was refused and what the robot's code means.
    wait_until(
        lambda: (
            text(c, "robot-result")
            == "move linear 0.3 m/s, angular 0 rad/s: refused, robot code 3 (refused in cart mode)"
        ),
        5,
        "the refused jog",
    )
    assert robot_pose(station) == (0.0, 0.0)
    c.page.uncheck("#cart")
    wait_until(lambda: text(c, "robot-result") == "cart: ok", 5, "cart mode off")
    c.page.click("[data-jog='0.3,0']")
    wait_until(lambda: text(c, "robot-result") == "move: ok", 5, "the jog")
    wait_until(lambda: robot_pose(station)[0] > 0.05, 5, "the robot to roll forward")


@pytest.fixture
def coffee_console(console, station):
    pytest.importorskip("TAVOK.data.brewFrames")
    console.open(PANELS_ONLY)
    wait_until(lambda: console.page.locator("#bev option").count() == 13, 10, "the beverage list")
    return console


@pytest.mark.parametrize(
    "menu, qty, milk, taste, frame",
    [
        ("espresso", "40", None, "3", "0d 11 83 f0 01 01 01 00 28 02 03 1b 04 1c 00 06 99 87"),
        (
            "cappuccino",
            "65",
            "190",
            "3",
            "0d 16 83 f0 07 01 01 00 41 09 00 be 02 03 0c 00 1b 04 1c 02 06 db 35",
        ),
        (
            "cappuccino_mix",
            "80",
            "160",
            "3",
            "0d 16 83 f0 0f 01 01 00 50 09 00 a0 02 03 0c 01 1b 04 1c 02 06 e7 30",
        ),
    ],
)
def test_an_order_reaches_the_machine_as_its_frame(coffee_console, station, menu, qty, milk, taste, frame):
    c = coffee_console
    c.page.select_option("#bev", menu)
    c.page.fill("#qty", qty)
    if milk is not None:
        c.page.fill("#milk", milk)
    c.page.fill("#taste", taste)
    c.page.click("#btn-order")
    wait_until(lambda: text(c, "coffee-result").startswith("ordered"), 5, "the order's result")
    link = station.coffee_link
    assert link.rejected == [] and len(link.orders) == 1
    assert link.orders[0]["frame"] == frame
    wait_until(lambda: c.page.locator("#orders li").count() == 1, 5, "the order in the list")


@pytest.mark.parametrize(
    "menu, qty, milk, taste, message",
    [
        ("espresso", "19", None, "3", "❌ 커피 용량 범위 에러: 20~180ml (입력값: 19ml)"),
        ("espresso", "40", None, "6", "❌ 커피 농도 범위 에러: 1~5단계 (입력값: 6)"),
        ("cappuccino", "65", "0", "3", "❌ 우유 용량 범위 에러: 50~700ml (입력값: 0ml)"),
    ],
)
def test_a_refused_order_shows_why_and_writes_nothing(
    coffee_console, station, menu, qty, milk, taste, message
):
    c = coffee_console
    c.page.select_option("#bev", menu)
    c.page.fill("#qty", qty)
    if milk is not None:
        c.page.fill("#milk", milk)
    c.page.fill("#taste", taste)
    c.page.click("#btn-order")
    wait_until(lambda: text(c, "coffee-result").startswith("refused"), 5, "the refusal")
    assert text(c, "coffee-result") == "refused: " + message
    assert station.coffee_link.frames == []


@pytest.mark.parametrize(
    "menu, qty, milk, taste, field, note",
    [
        ("espresso", "", None, "3", "qty", "coffee ml is empty: enter a whole number of ml"),
        ("espresso", "40.5", None, "3", "qty", "coffee ml 40.5 is not a whole number of ml"),
        ("espresso", "40", None, "", "taste", "taste is empty: enter a whole number"),
        ("cappuccino", "65", "1.5", "3", "milk", "milk ml 1.5 is not a whole number of ml"),
    ],
)
def test_a_field_without_a_whole_number_is_said_so_next_to_it_and_nothing_is_sent(
    coffee_console, station, menu, qty, milk, taste, field, note
):
    c = coffee_console
    c.page.select_option("#bev", menu)
    c.page.fill("#qty", qty)
    if milk is not None:
        c.page.fill("#milk", milk)
    c.page.fill("#taste", taste)
    c.page.click("#btn-order")
    wait_until(lambda: text(c, "coffee-result").startswith("not ordered"), 5, "the form's answer")
    assert text(c, "field-note") == note
    assert text(c, "coffee-result") == "not ordered: " + note.split(":")[0]
    assert c.page.eval_on_selector(f"#{field}", "e => e.classList.contains('bad')")
    assert station.coffee_link.frames == [] and station.coffee_link.orders == []
