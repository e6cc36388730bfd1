"""A station of a fleet: given a list of broker nodes it moves to the next
when its node stops, and keeps streaming; and it does not start while
another station that is online announces one of its device ids."""

import contextlib
import json
import socket
import subprocess
import sys
import time
import uuid

import paho.mqtt.client as mqtt
import pytest

from conftest import station_on
from demo.access import Credentials
from demo.controller import DeviceTaken
from e2e_util import wait_until
from fleet_nodes import ROOT, console, watch
from TAVOK.pellutils.log import PellLog

pytestmark = pytest.mark.e2e


def link_lines(word):
    return [ln for ln in PellLog.lines() if ln.startswith(f"[Station] MQTT broker connection {word} ")]


def test_a_station_on_node_b_then_a_moves_to_a_when_b_stops_and_its_video_goes_on(nodes):
    """The station is given node B, then node A; the consoles are on A."""
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    from demo.controller import Controller

    a, b = nodes["a"].cfg, nodes["b"].cfg
    s = nodes["fleet"].station("site-1")
    presence = f"tavok/stations/{s.id}/presence"
    login = Credentials.load(nodes["dir"] / "stations" / "site-1.json").station
    PellLog.clear()
    ctl = Controller([b.tcp_url, a.tcp_url], s.devices, login=login, ca_file=nodes["ca"], station_id=s.id)
    ctl.start()
    op = console(nodes, on=("a",))
    peers = []
    try:
        assert ctl.mqtt.url == b.tcp_url
        peer, _ = watch(op, ctl, "s1-cam1")  # across the bridge to the station on B
        peers.append(peer)
        op.subscribe(presence)
        feed = ctl.feed("s1-cam1")
        frames, ended = peer.frames, feed.disconnected_calls
        stopped = time.monotonic()
        nodes["b"].stop()
        wait_until(lambda: link_lines("back"), 15, "the station to be back, on node A")
        moved = time.monotonic() - stopped
        assert link_lines("lost")[0].startswith(f"[Station] MQTT broker connection lost ({b.tcp_url}")
        assert link_lines("back") == [f"[Station] MQTT broker connection back ({a.tcp_url})"]
        # Its presence again, retained on A, for a console that comes later.
        late = console(nodes, "viewer", on=("a",))
        late.subscribe(presence)
        got, retained, _ = late.wait_for(presence, 5, where=lambda m: m.get("online") is True)
        assert retained and got["devices"] == s.devices
        late.close()
        # A new offer on A is answered; the video of the move never stopped.
        peer2, ms = watch(op, ctl, "s1-cam2")
        peers.append(peer2)
        peer.frames_after(frames + 30, 5)
        assert peer.state() == "connected" and feed.disconnected_calls == ended and feed.is_streaming()
        print(
            f"node B stopped: the station on node A {moved:.2f} s later, an offer there answered in {ms:.1f} ms"
        )

        # Its link to A dies unannounced: A publishes the will; the station
        # tries B (down) and comes back to A, round the list.
        op.take()
        died = time.monotonic()
        ctl.mqtt._client.socket().shutdown(socket.SHUT_RDWR)
        op.wait_for(presence, 10, where=lambda m: m.get("online") is False)
        wait_until(lambda: len(link_lines("back")) == 2, 15, "the station back on A again")
        assert link_lines("back")[1] == f"[Station] MQTT broker connection back ({a.tcp_url})"
        op.wait_for(presence, 5, where=lambda m: m.get("online") is True)
        print(f"the station's link to A died: back on A {time.monotonic() - died:.2f} s later (B refused)")
        peer.frames_after(peer.frames + 30, 5)
    finally:
        for p in peers:
            p.close()
        op.close()
        ctl.stop()


@pytest.mark.parametrize("live", [[False, True], [False, False]])
def test_a_node_that_cannot_be_reached_at_start_is_passed_over_for_the_next(mosquitto, live):
    from conftest import free_port
    from demo.mqttlink import MqttLink

    urls = [mosquitto.tcp_url if up else f"mqtts://127.0.0.1:{free_port()}" for up in live]
    acc = mosquitto.access
    link = MqttLink(urls, acc.login("station"), acc.certs.ca)
    PellLog.clear()
    if live[-1]:
        link.connect([])
        try:
            assert link.url == urls[1] and link.connected.is_set()
            assert PellLog.lines() == [
                f"[Station] MQTT broker {urls[0]} cannot be reached: Connection refused; trying {urls[1]}"
            ]
        finally:
            link.close()
    else:
        with pytest.raises(ConnectionError) as err:
            link.connect([])
        assert str(err.value) == (
            f"no MQTT broker of the 2 given took the station: MQTT broker {urls[0]} cannot be reached:"
            f" Connection refused; MQTT broker {urls[1]} cannot be reached: Connection refused"
        )


# --- one device id, one station -------------------------------------------------------


def _client(broker):
    acc = broker.access
    c = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"t-{uuid.uuid4().hex[:6]}")
    c.tls_set(ca_certs=str(acc.certs.ca))
    c.username_pw_set("station", acc.login("station").password)
    c.connect("127.0.0.1", broker.tcp_port)
    c.loop_start()
    return c


def _retain(c, topic, message):
    c.publish(
        topic, json.dumps(message) if message is not None else b"", qos=1, retain=True
    ).wait_for_publish(5)


@contextlib.contextmanager
def announced(broker, station_id, message):
    """`message` kept (retained) on the presence topic of `station_id`, as
    that station left it; cleared afterwards."""
    broker.allow(station_id, message["devices"])
    topic = f"tavok/stations/{station_id}/presence"
    c = _client(broker)
    try:
        _retain(c, topic, message)
        yield topic
    finally:
        _retain(c, topic, None)
        c.loop_stop()
        c.disconnect()


# (whose presence is kept, its "online", its devices) -> whether the station starts
CASES = [
    ("other", True, ["dev"], False),
    ("other", True, ["x", "dev"], False),
    ("self", True, ["dev"], True),  # its own previous run, not gone yet
    ("other", False, ["dev"], True),  # a gone station
    ("other", True, ["x"], True),
]


@pytest.mark.parametrize(("whose", "online", "theirs", "starts"), CASES)
def test_a_station_does_not_take_a_device_that_another_online_station_announces(
    mosquitto, whose, online, theirs, starts
):
    tag = uuid.uuid4().hex[:6]
    dev, mine = f"dev-{tag}", f"site-{tag}"
    other = mine if whose == "self" else f"other-{tag}"
    theirs = [f"{d}-{tag}" for d in theirs]
    with announced(mosquitto, other, {"online": online, "devices": theirs, "up": 1}) as topic:
        ctl = station_on(mosquitto, [dev], station_id=mine)
        mosquitto.allow(mine, [dev])
        if starts:
            ctl.start()
            try:
                assert ctl.mqtt.connected.is_set() and ctl.feed(dev).cam is not None
            finally:
                ctl.stop()
        else:
            with pytest.raises(DeviceTaken) as err:
                ctl.start()
            assert str(err.value) == f"device {dev} is already announced by station {other} ({topic})"
            assert ctl.mqtt is None


def test_the_demo_refuses_a_device_of_another_station_in_one_line(mosquitto, station_access, tmp_path):
    tag = uuid.uuid4().hex[:6]
    dev = f"dev-{tag}"
    with announced(mosquitto, f"other-{tag}", {"online": True, "devices": [dev], "up": 1}) as topic:
        mosquitto.allow(f"site-{tag}", [dev])
        cmd = [sys.executable, "-m", "demo", "--broker", mosquitto.ws_url, "--station-id", f"site-{tag}"]
        cmd += ["--device", dev, "--credentials", str(station_access.path), "--port", "0", "--quiet"]
        cmd += ["--state-dir", str(station_access.folder)]
        out = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, timeout=60)
        assert out.returncode == 1, out.stderr
        assert out.stderr == (
            f"The station could not start: device {dev} is already announced by station other-{tag} ({topic})\n"
        )
        # Its own presence was never announced.
        c = _client(mosquitto)
        got = []
        c.on_message = lambda cl, u, m: got.append(m.topic)
        c.subscribe(f"tavok/stations/site-{tag}/presence", qos=1)
        time.sleep(0.3)
        c.loop_stop()
        c.disconnect()
        assert got == []


# --- the URL lists of the command line, and the page's --------------------------------

M1, M2, W1, W2 = "mqtts://127.0.0.1:1", "mqtts://127.0.0.1:2", "wss://127.0.0.1:3/", "wss://127.0.0.1:4/"

# (arguments, the station's brokers, the console's brokers)
LISTS = [
    (["--broker", W1], [W1], [W1]),
    (["--broker", M1, "--broker", W2], [M1, W2], [W2]),
    (["--broker", W2, "--broker", W1], [W2, W1], [W2, W1]),
    (["--broker", M1, "--broker", M2, "--console-broker", W2, "--console-broker", W1], [M1, M2], [W2, W1]),
]


@pytest.mark.parametrize(("argv", "brokers", "consoles"), LISTS)
def test_the_broker_options_take_a_list_in_order(argv, brokers, consoles):
    from demo.station import parse_args

    a = parse_args(argv)
    assert (a.broker, a.console_broker) == (brokers, consoles)


@pytest.mark.parametrize(
    ("argv", "error"),
    [
        (["--broker", M1, "--broker", M2], "argument --broker: an mqtts:// broker needs --console-broker"),
        (["--broker", W1, "--broker", W1], f"argument --broker: {[W1, W1]!r} names a broker twice"),
        (
            ["--broker", M1, "--broker", "mqtts://127.0.0.1:x"],
            "argument --broker: 'mqtts://127.0.0.1:x' is not",
        ),
    ],
)
def test_a_wrong_broker_list_is_one_line(argv, error, capsys):
    from demo.station import parse_args

    with pytest.raises(SystemExit) as exc:
        parse_args(argv)
    err = capsys.readouterr().err
    assert exc.value.code == 2 and err.count("\n") == 1 and error in err, err


def test_the_page_config_has_the_console_broker_list(mosquitto):
    import ssl
    import urllib.request

    from demo.web import ConsoleServer

    ctl = station_on(mosquitto, [f"dev-{uuid.uuid4().hex[:6]}"])
    web = ConsoleServer(ctl, [W2, W1], 0, certs=mosquitto.access.certs).start()
    try:
        ctx = ssl.create_default_context(cafile=str(mosquitto.access.certs.ca))
        with urllib.request.urlopen(web.url + "config.json", timeout=5, context=ctx) as r:
            config = json.load(r)
        assert (config["broker"], config["brokers"]) == (W2, [W2, W1])
    finally:
        web.stop()
