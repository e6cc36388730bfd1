"""The station page's robot and coffee panels answer a logged-in page only,
each as its user's rights allow, with a plain HTTPS client and in Chromium:
no login, a wrong password, a viewer without the right, the operator; the
session cookie's flags, an expired or forged cookie, and no credential in
/config.json, ever."""

import http.client
import json
import re
import secrets
import ssl
import time

import pytest

from conftest import ConsolePage, console_server, log_in
from demo.access import ALL_DEVICES, Login
from demo.websession import COOKIE
from e2e_util import wait_until
from TAVOK.pellutils.log import PellLog

pytestmark = pytest.mark.e2e

GO = ("POST", "/api/robot/go", {"x": 4.0, "y": 3.0, "rz": 0.0})
ORDER = ("POST", "/api/coffee/order", {"menu": "cappuccino", "qty": 65, "taste": 3, "milk": 190})
PANEL_REQUESTS = [
    ("GET", "/api/robot", None),
    ("GET", "/api/coffee", None),
    ("GET", "/api/station", None),
    GO,
    ORDER,
]


class Page:
    """A plain HTTPS client of the station's page (the station's CA trusted),
    holding the session cookie it was given, if any."""

    def __init__(self, port, access):
        self.port = port
        self.ctx = ssl.create_default_context(cafile=str(access.certs.ca))
        self.cookie = None
        self.set_cookie = None

    def request(self, method, path, body=None, cookie=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=10)
        headers = {"Host": f"127.0.0.1:{self.port}"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        cookie = cookie or self.cookie
        if cookie:
            headers["Cookie"] = f"{COOKIE}={cookie}"
        try:
            conn.request(method, path, None if body is None else json.dumps(body), headers)
            r = conn.getresponse()
            data = json.loads(r.read() or b"null")
            return r.status, data, r.getheader("Set-Cookie")
        finally:
            conn.close()

    def log_in(self, user, password):
        status, data, set_cookie = self.request("POST", "/api/login", {"user": user, "password": password})
        self.set_cookie, self.info = set_cookie, data
        if status == 200:
            self.cookie = re.match(rf"{re.escape(COOKIE)}=([^;]*);", set_cookie).group(1)
        return status, data


def moved(station):
    return [r for r in station.robot_server.robot.requests if r[0] == "POST"]


@pytest.fixture
def page(station, station_access):
    return Page(station.web.port, station_access)


@pytest.mark.parametrize("method, path, body", PANEL_REQUESTS, ids=lambda x: x if isinstance(x, str) else "")
def test_without_a_login_the_panels_give_nothing_and_do_nothing(page, station, method, path, body):
    status, data, _ = page.request(method, path, body)
    assert (status, data) == (401, {"error": "not logged in: log in on the station's page"})
    assert moved(station) == [] and station.coffee_link.orders == []


@pytest.mark.parametrize(
    "user, password",
    [("operator", "wrong"), ("operator", ""), ("nobody", "x"), ("station", None)],
    ids=["wrong-password", "empty-password", "unknown-user", "the-station's-own-login"],
)
def test_a_wrong_login_gets_no_cookie_and_nothing_after(page, station, station_access, user, password):
    if password is None:  # the station's login is for the broker, not for the page
        password = station_access.login("station").password
    status, data = page.log_in(user, password)
    assert (status, data) == (401, {"error": "login refused: bad user name or password"})
    assert page.set_cookie is None
    for method, path, body in (GO, ORDER):
        assert page.request(method, path, body)[0] == 401
    assert moved(station) == [] and station.coffee_link.orders == []


def test_the_operator_drives_the_robot_and_orders_coffee(page, station, station_access):
    PellLog.clear()
    password = station_access.login("operator").password
    status, info = page.log_in("operator", password)
    assert status == 200
    assert info["user"] == "operator" and info["rights"] == ["watch", "drive", "order"]
    status, data, _ = page.request(*GO)
    assert (status, data["code"]) == (200, 0)
    assert moved(station) == [("POST", "/robot/go", {"x": 4.0, "y": 3.0, "rz": 0.0, "stopFlag": False})]
    status, data, _ = page.request(*ORDER)
    assert status == 200 and data["ok"] and data["order"]["name"] == "cappuccino"
    assert len(station.coffee_link.orders) == 1
    assert page.request("GET", "/api/robot")[1]["available"] is True
    # Neither the password nor the cookie reaches a log line.
    assert not [line for line in PellLog.lines() if password in line or page.cookie in line]


@pytest.mark.parametrize(
    "login, allowed, refused",
    [
        ("viewer", ["watch"], {"drive": GO, "order": ORDER}),
        # An entry of an older logins file, without "rights": it may look, not act.
        ("old", ["watch"], {"drive": GO, "order": ORDER}),
        ("barista", ["watch", "order"], {"drive": GO}),
        ("blind", [], {"watch": ("GET", "/api/robot", None), "drive": GO}),
    ],
)
def test_a_user_without_a_right_is_refused_with_its_name(
    station, mosquitto, station_access, login, allowed, refused
):
    users = {
        "old": Login("old", "pw-old", ALL_DEVICES),
        "barista": Login("barista", "pw-barista", [], ["watch", "order"]),
        "blind": Login("blind", "pw-blind", ALL_DEVICES, []),
    }
    consoles = list(station_access.credentials.consoles) + list(users.values())
    web = console_server(station, mosquitto, logins=consoles).start()
    try:
        page = Page(web.port, station_access)
        password = users[login].password if login in users else station_access.login(login).password
        status, info = page.log_in(login, password)
        assert status == 200 and info["rights"] == allowed
        words = {"watch": "watch the station", "drive": "drive the robot", "order": "order coffee"}
        for right, (method, path, body) in refused.items():
            status, data, _ = page.request(method, path, body)
            assert status == 403
            assert data == {
                "error": f'not allowed: user {login} lacks the right "{right}" ({words[right]})',
                "missing": right,
            }
        if "watch" in allowed:
            assert page.request("GET", "/api/robot")[0] == 200
        assert moved(station) == [] and station.coffee_link.orders == []
    finally:
        web.stop()


def test_the_session_cookie_is_httponly_secure_strict_and_new_at_each_login(page, station_access):
    password = station_access.login("operator").password
    assert page.log_in("operator", password)[0] == 200
    first = page.cookie
    attrs = [a.strip() for a in page.set_cookie.split(";")]
    assert attrs[0] == f"{COOKIE}={first}" and COOKIE.startswith("__Host-")
    assert {"HttpOnly", "Secure", "SameSite=Strict", "Path=/"} <= set(attrs)
    assert not [a for a in attrs if a.lower().startswith("domain")]
    # Kept by the browser until it closes; the server ends the session before that.
    assert not [a for a in attrs if a.lower().startswith(("max-age", "expires"))]
    assert 0 < page.info["expires"] - time.time() <= 24 * 3600
    assert len(first) >= 40  # 32 random bytes
    assert page.log_in("operator", password)[0] == 200 and page.cookie != first
    # Logging out ends that session only.
    status, _, cleared = page.request("POST", "/api/logout", {})
    assert status == 200 and "Max-Age=0" in cleared
    assert page.request("GET", "/api/robot")[0] == 401
    assert page.request("GET", "/api/robot", cookie=first)[0] == 200


def test_an_expired_or_forged_cookie_is_refused(station, mosquitto, station_access, page):
    web = console_server(station, mosquitto, session_lifetime=1.5).start()
    try:
        short = Page(web.port, station_access)
        assert short.log_in("operator", station_access.login("operator").password)[0] == 200
        assert short.request("GET", "/api/robot")[0] == 200
        time.sleep(2.0)
        status, data, _ = short.request(*GO)
        assert (status, data) == (401, {"error": "session expired: log in again"})
    finally:
        web.stop()
    assert page.log_in("operator", station_access.login("operator").password)[0] == 200
    mine = page.cookie
    forged = [
        secrets.token_urlsafe(32),
        short.cookie,  # another page server's
        mine[:-1],
        mine + "x",
        mine.upper(),
        "' OR 1=1 --",
    ]
    for cookie in forged:
        status, data, _ = page.request(*GO, cookie=cookie)
        assert (status, data) == (401, {"error": "not logged in (unknown session): log in again"}), cookie
    assert moved(station) == []
    assert page.request("GET", "/api/robot")[0] == 200


def test_the_configuration_never_holds_a_credential(station, mosquitto, station_access):
    """A fixed-user TURN server: its password goes to a logged-in page that
    may watch one of the station's cameras, never to /config.json."""
    secret = "turn-pw-" + secrets.token_hex(8)
    fixed = [{"urls": "turn:127.0.0.1:3478?transport=udp", "username": "station", "credential": secret}]
    web = console_server(station, mosquitto, ice_servers=fixed, relay_only=True).start()
    try:
        page = Page(web.port, station_access)
        status, config, _ = page.request("GET", "/config.json")
        text = json.dumps(config)
        assert status == 200 and secret not in text
        assert not re.search(r"credential|password|username|secret|iceServers", text, re.I), text
        assert config["iceTransportPolicy"] == "relay"
        for user, gets in (("operator", True), ("viewer", True), ("monitor", False)):
            p = Page(web.port, station_access)
            assert p.log_in(user, station_access.login(user).password)[0] == 200
            status, info, _ = p.request("GET", "/api/session")
            assert status == 200 and info["user"] == user
            assert (info.get("iceServers") == fixed) is gets, (user, info)
            assert (secret in json.dumps(info)) is gets
        assert page.request("GET", "/api/session")[0] == 401
    finally:
        web.stop()


# ---------------------------------------------------------------------------
# In Chromium


def text(console, el_id):
    return console.page.locator(f"#{el_id}").inner_text()


def test_the_operator_logs_in_once_then_drives_the_robot_and_orders_coffee(console, station):
    pytest.importorskip("TAVOK.manager.roverPilot", reason="roverPilot is not built on this branch yet")
    console.open("?autostart=0", user=None)
    wait_until(
        lambda: text(console, "robot-unavailable") == "log in to see the robot and order coffee",
        5,
        "the panels to ask for the login",
    )
    asked = len(station.robot_server.robot.requests)  # the station's own probe at its start
    time.sleep(1.5)
    assert len(station.robot_server.robot.requests) == asked  # the page asked nothing before the login
    console.open("?autostart=0")
    wait_until(lambda: "idle" in text(console, "robot-state"), 10, "the robot panel")
    assert console.call("document.cookie") == ""  # HttpOnly: the page's script never sees it
    assert console.call("window.stationConsole.pageLogin") == {
        "user": "operator",
        "rights": ["watch", "drive", "order"],
    }
    console.page.fill("#go-x", "4")
    console.page.fill("#go-y", "3")
    console.page.click("#btn-go")
    wait_until(lambda: text(console, "robot-result") == "go: ok", 5, "the go command's result")
    assert moved(station)[-1] == ("POST", "/robot/go", {"x": 4.0, "y": 3.0, "rz": 0.0, "stopFlag": False})
    wait_until(lambda: console.page.locator("#bev option").count() == 13, 10, "the beverage list")
    console.page.select_option("#bev", "cappuccino")
    console.page.click("#btn-order")
    wait_until(lambda: text(console, "coffee-result") == "ordered: cappuccino", 5, "the order")
    assert len(station.coffee_link.orders) == 1


def test_the_viewer_watches_and_sees_which_right_it_lacks(console, station):
    pytest.importorskip("TAVOK.manager.roverPilot", reason="roverPilot is not built on this branch yet")
    console.open("?autostart=0", user="viewer")
    wait_until(lambda: "idle" in text(console, "robot-state"), 10, "the robot panel")
    console.page.click("#btn-go")
    wait_until(lambda: "not allowed" in text(console, "robot-result"), 5, "the refusal")
    assert text(console, "robot-result") == (
        'go to x 2, y 1, rz 0: not allowed: user viewer lacks the right "drive" (drive the robot)'
    )
    wait_until(lambda: console.page.locator("#bev option").count() == 13, 10, "the beverage list")
    console.page.click("#btn-order")
    wait_until(lambda: "not allowed" in text(console, "coffee-result"), 5, "the refusal")
    assert text(console, "coffee-result") == 'not allowed: user viewer lacks the right "order" (order coffee)'
    assert moved(station) == [] and station.coffee_link.orders == []


def test_when_the_session_expires_the_page_asks_for_the_login_again(
    browser, station, mosquitto, station_access
):
    pytest.importorskip("TAVOK.manager.roverPilot", reason="roverPilot is not built on this branch yet")
    web = console_server(station, mosquitto, session_lifetime=3).start()
    page = browser.new_page()
    try:
        c = ConsolePage(page, web.url, station_access).open("?autostart=0")
        wait_until(lambda: "idle" in text(c, "robot-state"), 10, "the robot panel")
        assert page.locator("#login").is_hidden()
        page.wait_for_selector("#login", state="visible", timeout=10000)
        assert text(c, "login-message") == (
            "session expired: log in again (the robot and coffee panels need the page's login)"
        )
        assert text(c, "robot-state") == "not logged in"
        log_in(page, "operator", station_access.login("operator").password, wait=False)
        page.wait_for_selector("#login", state="hidden", timeout=10000)
        page.click("#btn-go")
        wait_until(lambda: text(c, "robot-result") == "go: ok", 5, "the go command's result")
        assert not c.console_errors, c.console_errors
    finally:
        page.close()
        web.stop()


def test_the_demo_on_an_older_logins_file_lets_its_users_watch_and_says_so(tmp_path, station_access):
    """A logins file made before rights existed: the station starts, says
    which users may only watch, and its page lets them watch, not act."""
    import shutil

    from test_demo import DemoProcess

    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    for name in ("ca.pem", "server.pem", "server.key"):
        shutil.copy2(station_access.folder / name, state / name)
    old = {
        "station": {"user": "station", "password": "st-" + secrets.token_hex(8)},
        "consoles": [{"user": "operator", "password": "op-" + secrets.token_hex(8), "devices": "*"}],
    }
    (state / "credentials.json").write_text(json.dumps(old))
    (state / "credentials.json").chmod(0o600)
    demo = DemoProcess(tmp_path, station_access, state_dir=state)
    try:
        port = int(demo.url.rsplit(":", 1)[1].strip("/"))
        page = Page(port, station_access)
        status, info = page.log_in("operator", old["consoles"][0]["password"])
        assert status == 200 and info["rights"] == ["watch"]
        assert page.request("GET", "/api/robot")[0] == 200
        assert page.request(*GO)[1]["missing"] == "drive"
        assert page.request(*ORDER)[1]["missing"] == "order"
        assert demo.interrupt() == 0
        line = (
            f'[Station] logins without "rights" in {state / "credentials.json"}: operator may only watch'
            ' (add "rights": ["watch", "drive", "order"] to let them act)'
        )
        assert line in demo.stderr()
        assert "rights" not in json.loads((state / "credentials.json").read_text())["consoles"][0]
    finally:
        demo.kill()


def test_the_demo_with_a_fixed_turn_user_gives_its_password_only_to_a_login(tmp_path, station_access):
    from test_demo import DemoProcess

    secret = "fixed-" + secrets.token_hex(8)
    path = tmp_path / "turn-credential"
    path.write_text(secret + "\n")
    path.chmod(0o600)
    turn = ("--turn", "turn:127.0.0.1:3478?transport=udp", "--turn-user", "relayuser")
    demo = DemoProcess(tmp_path, station_access, (*turn, "--turn-credential-file", str(path)))
    try:
        page = Page(int(demo.url.rsplit(":", 1)[1].strip("/")), station_access)
        status, config, _ = page.request("GET", "/config.json")
        assert status == 200 and config["iceTransportPolicy"] == "relay"
        assert secret not in json.dumps(config) and "iceServers" not in config
        assert page.request("GET", "/api/session")[0] == 401
        status, info = page.log_in("operator", station_access.login("operator").password)
        assert status == 200
        assert info["iceServers"] == [
            {"urls": "turn:127.0.0.1:3478?transport=udp", "username": "relayuser", "credential": secret}
        ]
        assert demo.interrupt() == 0
        assert secret not in demo.stderr()
    finally:
        demo.kill()
