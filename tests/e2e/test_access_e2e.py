"""Only the station's users reach its cameras, on both brokers (mosquitto and
the embedded one): no anonymous client, no wrong password, no plain or
untrusted connection, and a console user may signal only the devices it is
allowed; a wildcard subscription widens nothing. No password in any log."""

import contextlib
import json
import logging
import queue
import socket
import ssl
import time
import urllib.error
import urllib.request
import uuid

import paho.mqtt.client as mqtt
import pytest

from conftest import ConsolePage, log_in, running_station
from demo.access import Login
from demo.mqttlink import MqttLink
from demo.pki import Certificates
from e2e_util import wait_until
from TAVOK.pellutils.log import PellLog

pytestmark = pytest.mark.e2e

BROKERS = ["mosquitto", "embedded"]


@pytest.fixture(params=BROKERS)
def broker(request):
    return request.getfixturevalue({"mosquitto": "mosquitto", "embedded": "embedded_broker"}[request.param])


class Client:
    """A raw MQTT client over TLS, checking the broker against the station's CA."""

    def __init__(self, broker, user=None, password=None, websockets=False, will=None, keepalive=5, ca=None):
        self.rc = None
        self.granted = []
        self.got = queue.Queue()
        self.c = mqtt.Client(
            mqtt.CallbackAPIVersion.VERSION2,
            client_id=f"test-{uuid.uuid4().hex[:8]}",
            transport="websockets" if websockets else "tcp",
        )
        self.c.tls_set(ca_certs=str(ca or broker.access.certs.ca))
        if user is not None:
            self.c.username_pw_set(user, password)
        if will is not None:
            self.c.will_set(will, "{}", qos=1)
        self.c.on_connect = lambda cl, u, f, rc, p: setattr(self, "rc", rc)
        self.c.on_subscribe = lambda cl, u, mid, rcs, p: self.granted.extend(rcs)
        self.c.on_message = lambda cl, u, m: self.got.put(m.topic)
        self.c.connect("127.0.0.1", broker.ws_port if websockets else broker.tcp_port, keepalive=keepalive)
        self.c.loop_start()
        wait_until(lambda: self.rc is not None, 5, "the broker's CONNACK")

    def subscribe(self, *topics):
        n = len(self.granted)
        for t in topics:
            self.c.subscribe(t, qos=1)
        wait_until(lambda: len(self.granted) >= n + len(topics), 5, "the SUBACKs")
        return self.granted[n:]

    def topics(self):
        out = []
        while True:
            try:
                out.append(self.got.get_nowait())
            except queue.Empty:
                return out

    def close(self):
        self.c.loop_stop()
        with contextlib.suppress(Exception):
            self.c.disconnect()


@pytest.mark.parametrize("websockets", [False, True], ids=["mqtts", "wss"])
@pytest.mark.parametrize(
    "who",
    ["anonymous", "wrong password", "unknown user", "empty password"],
    ids=lambda w: w.replace(" ", "-"),
)
def test_anonymous_clients_and_wrong_passwords_are_refused(broker, station_access, who, websockets):
    good = station_access.login("operator").password
    user, password = {
        "anonymous": (None, None),
        "wrong password": ("operator", good + "x"),
        "unknown user": ("nobody", good),
        "empty password": ("operator", ""),
    }[who]
    c = Client(broker, user, password, websockets=websockets)
    try:
        assert c.rc.is_failure, (who, c.rc)
        assert str(c.rc) in ("Not authorized", "Bad user name or password")
    finally:
        c.close()
    ok = Client(broker, "operator", good, websockets=websockets)
    assert not ok.rc.is_failure
    ok.close()


def test_the_station_says_in_one_line_why_it_cannot_log_in(broker, station_access, tmp_path):
    other = Certificates(tmp_path / "other")  # a CA the broker's certificate does not come from
    other.ensure()
    ca = station_access.certs.ca
    station = station_access.login("station")
    cases = [
        (
            Login("station", station.password + "x"),
            ca,
            f"MQTT broker {broker.tcp_url} refused the login of user 'station': not authorized",
        ),
        (
            station,
            other.ca,
            f"MQTT broker {broker.tcp_url} is not trusted: its certificate unable to get local issuer certificate",
        ),
    ]
    for login, ca_file, line in cases:
        with pytest.raises(ConnectionError) as err:
            MqttLink(broker.tcp_url, login, ca_file).connect([], timeout=5)
        assert str(err.value).startswith(line), str(err.value)
        assert station.password not in str(err.value)
    # Plain MQTT on the TLS port gets nowhere either.
    plain = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
    plain.username_pw_set("station", station.password)
    answered = []
    plain.on_connect = lambda *a: answered.append(a[3])
    with contextlib.suppress(OSError):
        plain.connect("127.0.0.1", broker.tcp_port)
        plain.loop_start()
        time.sleep(1.0)
        plain.loop_stop()
    assert answered == [] or all(rc.is_failure for rc in answered)


def _offer():
    return json.dumps({"sdp": "v=0\r\n", "type": "offer"})


def test_a_user_reaches_only_its_own_devices_and_no_wildcard_widens_that(
    broker, browser, station_access, request
):
    """The viewer may use the first camera only. While the operator watches
    the second, the viewer can neither send that camera an offer, a
    candidate or a bye (its will included), nor read its answer or
    candidates, not even through "tavok/#"; the station sees none of it."""
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    tag = uuid.uuid4().hex[:4]
    mine, theirs = f"front-{tag}", f"back-{tag}"
    with running_station(broker, [mine, theirs]) as station:
        viewer_pw = station_access.login("viewer").password
        spy = Client(broker, "viewer", viewer_pw, websockets=True)
        wild = spy.subscribe(
            "tavok/#", f"tavok/{theirs}/webrtc/answer", f"tavok/{theirs}/webrtc/ice_candidate"
        )
        own = spy.subscribe(f"tavok/{mine}/webrtc/answer")
        assert not own[0].is_failure
        # Refused at once (the embedded broker), or granted and never delivered (mosquitto).
        print("viewer's wildcard and foreign subscriptions:", [str(g) for g in wild])
        page = browser.new_page()
        op = ConsolePage(page, station.web.url, station_access)
        try:
            op.open(f"?device={theirs}&panels=0")
            op.wait(
                "window.stationConsole.state.status === 'live' && window.stationConsole.state.framesDecoded >= 30",
                20,
            )
            assert station.feed(theirs).routed["offer"] == 1
            # The viewer's own attempts on the other camera.
            base = f"tavok/{theirs}/webrtc/"
            for topic, payload in (
                (base + "offer", _offer()),
                (
                    base + "ice_candidate",
                    json.dumps({"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host"}),
                ),
                (base + "bye", "{}"),
            ):
                spy.c.publish(topic, payload, qos=1).wait_for_publish(5)
            # A will on its bye: refused at connect (embedded), or never published (mosquitto).
            willer = Client(broker, "viewer", viewer_pw, will=base + "bye", keepalive=1)
            if not willer.rc.is_failure:
                willer.c.loop_stop()  # falls silent: the broker ends it and would send its will
                time.sleep(3.5)
            willer.c.loop_stop()
            op.call("window.stationConsole.startVideo()")  # the operator's next offer and answer
            op.wait(
                "window.stationConsole.state.answers >= 2 && window.stationConsole.state.status === 'live'",
                20,
            )
            time.sleep(0.5)
            feed = station.feed(theirs)
            assert feed.routed["offer"] == 2 and feed.routed["bye"] == 0, feed.routed
            assert feed.disconnected_calls == 1  # the replaced connection only: no bye got through
            assert station.is_streaming(theirs)
            seen = spy.topics()
            assert not [t for t in seen if t.startswith(f"tavok/{theirs}/")], seen
        finally:
            page.close()
            spy.close()


@pytest.mark.parametrize("broker_name", BROKERS)
def test_the_console_says_when_a_login_or_a_camera_is_refused(browser, station_access, broker_name, request):
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    b = request.getfixturevalue({"mosquitto": "mosquitto", "embedded": "embedded_broker"}[broker_name])
    tag = uuid.uuid4().hex[:4]
    mine, theirs = f"front-{tag}", f"back-{tag}"
    with running_station(b, [mine, theirs]) as station:
        page = browser.new_page()
        cp = ConsolePage(page, station.web.url, station_access)
        try:
            cp.open("?panels=0", user=None)
            log_in(page, "viewer", "not-the-password", wait=False)
            page.wait_for_function("document.getElementById('login-message').textContent.includes('refused')")
            assert page.locator("#login-message").inner_text() == (
                "login refused by the broker: bad user name or password, or not authorised "
                "(Connection refused: Not authorized)"
            )
            assert page.evaluate("window.stationConsole.user") is None
            assert page.locator("#login-password").input_value() == ""
            log_in(page, "viewer", station_access.login("viewer").password)
            page.wait_for_function(
                f"window.stationConsole.view('{mine}').state.status === 'live'", timeout=20000
            )
            refused = "not-allowed" if broker_name == "embedded" else "not-answering"
            page.wait_for_function(
                f"window.stationConsole.view('{theirs}').state.status === '{refused}'", timeout=12000
            )
            status = page.locator("#camera-1 .status").inner_text()
            if broker_name == "embedded":
                # Its will (the device's bye) is refused with the connection.
                assert status == (
                    f"not allowed: user viewer may not watch {theirs} (the broker refused the connection for it)"
                )
            else:
                # mosquitto 2.0 takes the connection and drops what it may not pass on, silently.
                assert status.startswith(f"station not answering: no answer for device {theirs}")
                assert page.locator("#camera-1 .status-hint").inner_text() == (
                    f"the station may be down, or user viewer may not watch {theirs}"
                    " (the broker drops an offer that its user may not send)"
                )
            assert station.feed(theirs).routed["offer"] == 0
            assert station.feed(mine).routed["offer"] == 1
            assert page.evaluate("location.search") == "?panels=0"  # no login in the address
            assert page.evaluate("JSON.stringify(localStorage) + JSON.stringify(sessionStorage)") == "{}{}"
        finally:
            page.close()
        assert not cp.console_errors, cp.console_errors
        logs = cp.log + PellLog.lines()
        for secret in station_access.credentials.secrets():
            assert not [line for line in logs if secret in line]


def test_no_password_in_any_log(browser, station_access, mosquitto, embedded_broker):
    """A session on each broker, the refused logins included: the module and
    station log, the page's log, mosquitto's log (connections and all) and
    amqtt's logger at its most talkative hold no password."""
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda r: records.append(r.getMessage())
    amqtt_log = logging.getLogger("amqtt")
    saved = amqtt_log.level
    amqtt_log.addHandler(handler)
    amqtt_log.setLevel(logging.DEBUG)
    PellLog.clear()
    page_logs = []
    try:
        for b in (mosquitto, embedded_broker):
            with running_station(b) as station:
                page = browser.new_page()
                cp = ConsolePage(page, station.web.url, station_access)
                try:
                    cp.open("?panels=0", user=None)
                    log_in(page, "operator", "wrong-" + station_access.login("operator").password, wait=False)
                    page.wait_for_function(
                        "document.getElementById('login-message').textContent.includes('refused')"
                    )
                    log_in(page, "operator", station_access.login("operator").password)
                    cp.wait("window.stationConsole.state.status === 'live'", 20)
                    cp.call("window.stationConsole.stopVideo()")
                    wait_until(lambda: station.disconnected_calls == 1, 8, "the stream's end")
                finally:
                    page.close()
                page_logs += cp.log
            with contextlib.suppress(Exception):
                Client(b, "station", "wrong").close()
    finally:
        amqtt_log.removeHandler(handler)
        amqtt_log.setLevel(saved)
    logs = {
        "module and station": PellLog.lines(),
        "page": page_logs,
        "mosquitto": mosquitto.log_text().splitlines(),
        "amqtt": records,
    }
    assert any("u'operator'" in line for line in logs["mosquitto"])  # it does log the logins
    assert records and PellLog.lines()
    for secret in station_access.credentials.secrets():
        for name, lines in logs.items():
            assert not [line for line in lines if secret in line or ("wrong-" + secret) in line], name


def test_a_page_over_plain_http_gets_nothing(station, station_access):
    """The console's server speaks TLS only: a plain request is cut off."""
    with socket.create_connection(("127.0.0.1", station.web.port), timeout=5) as s:
        s.sendall(b"GET /config.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
    assert b"broker" not in data
    ctx = ssl.create_default_context(cafile=str(station_access.certs.ca))
    with urllib.request.urlopen(station.web.url + "config.json", timeout=5, context=ctx) as r:
        assert json.load(r)["broker"] == station.web.config["broker"]
    # Without the station's CA the certificate is not trusted.
    with pytest.raises(urllib.error.URLError, match="CERTIFICATE_VERIFY_FAILED"):
        urllib.request.urlopen(
            station.web.url + "config.json", timeout=5, context=ssl.create_default_context()
        )


@pytest.mark.parametrize(
    "asked",
    ["wss://192.0.2.7:9001/", "ws://127.0.0.1:9001/", "wss://u:p@127.0.0.1:9001/", "not a url"],
)
def test_an_address_cannot_send_the_login_to_another_broker(console, station, asked):
    import urllib.parse

    console.open("?autostart=0&panels=0&broker=" + urllib.parse.quote(asked), user=None)
    shown = console.page.locator("#login-broker").inner_text()
    assert shown == (
        f"{station.web.config['broker']} (the address asked for {asked}: not wss:// on this page's host, not used)"
    )
