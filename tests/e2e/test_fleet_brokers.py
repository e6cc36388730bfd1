"""Two bridged mosquitto nodes configured by `python -m demo.fleet` from one
fleet file, on loopback: stations on node A (a Controller with real camCast
streamers, and `python -m demo --station-id` with its own credentials file),
consoles on node B (a real aiortc peer over an MQTT client of the test's
own). Offers, answers, candidates, presence and wills cross the bridge;
every rule holds on both nodes; with node B gone, a console that moves to
node A has video again."""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import uuid

import paho.mqtt.client as mqtt
import pytest

from demo.access import Credentials
from e2e_util import wait_until
from fleet_nodes import console, start_station, topics, watch

pytestmark = pytest.mark.e2e
ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def station(nodes):
    """site-1 on node A, with its own login from its own credentials file."""
    yield from start_station(nodes)


def test_offer_answer_candidates_and_video_cross_from_node_b_to_a_station_on_node_a(nodes, station):
    op = console(nodes)
    peers = []
    try:
        times = []
        for _ in range(5):
            peer, ms = watch(op, station, "s1-cam1")
            peers.append(peer)
            times.append(ms)
        print(
            f"offer to answer across the bridge (node B to a station on A): {sorted(round(x, 1) for x in times)} ms"
        )
        assert station.feed("s1-cam1").routed["offer"] >= 5
    finally:
        for p in peers:
            p.close()
        op.close()


def test_presence_and_a_stations_will_reach_a_console_on_the_other_node(nodes, station, tmp_path):
    """site-2 is `python -m demo --station-id site-2` with its own credentials
    file; killed, its will crosses the bridge."""
    fl = nodes["fleet"]
    s2 = fl.station("site-2")
    cmd = [sys.executable, "-m", "demo", "--broker", nodes["a"].cfg.tcp_url]
    cmd += ["--console-broker", nodes["a"].cfg.ws_url, "--broker-ca", str(nodes["ca"])]
    cmd += ["--credentials", str(nodes["dir"] / "stations" / "site-2.json"), "--station-id", "site-2"]
    cmd += ["--port", "0", "--state-dir", str(tmp_path / "state"), "--quiet"]
    cmd += [a for d in s2.devices for a in ("--device", d)]
    err = open(tmp_path / "demo.stderr", "wb")
    proc = subprocess.Popen(
        cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=err, text=True, env=dict(os.environ)
    )
    try:
        line = proc.stdout.readline()
        assert line.startswith("Console: "), (tmp_path / "demo.stderr").read_text()
        presence = "tavok/stations/site-2/presence"
        # A console that subscribes later gets both stations' presence, retained, from node B.
        late = console(nodes, "viewer")
        late.subscribe("tavok/stations/+/presence")
        got, retained, _ = late.wait_for(presence, where=lambda m: m.get("online") is True)
        assert retained and got["devices"] == s2.devices
        got, retained, _ = late.wait_for(
            "tavok/stations/site-1/presence", where=lambda m: m.get("online") is True
        )
        assert retained and got["devices"] == station.device_ids
        killed = time.monotonic()
        proc.send_signal(signal.SIGKILL)
        proc.wait(10)
        gone, _, at = late.wait_for(presence, timeout=30, where=lambda m: m.get("online") is False)
        print(f"a killed station's will at a console on the other node after {at - killed:.3f} s")
        assert gone["devices"] == s2.devices
        late.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        err.close()


def test_a_consoles_will_on_node_b_ends_the_video_at_the_station_on_node_a(nodes, station):
    t = topics("s1-cam2")
    willer = console(nodes, will=t["bye"])
    peer, _ = watch(willer, station, "s1-cam2")
    feed = station.feed("s1-cam2")
    byes, ended = feed.routed["bye"], feed.disconnected_calls
    try:
        willer.vanish()
        gone = time.monotonic()  # its socket closed (loop_stop waits for the loop's select first)
        wait_until(lambda: feed.routed["bye"] > byes, 15, "the will at A")
        print(f"a killed console's will on B at the station on A after {time.monotonic() - gone:.3f} s")
        wait_until(lambda: feed.disconnected_calls > ended, 10, "the video to end")
    finally:
        peer.close()
        willer.close()


@pytest.mark.parametrize("node", ["a", "b"])
def test_every_rule_holds_on_every_node(nodes, station, node):
    """The viewer may use s1-cam1 only; station site-2 its own devices only.
    On either node, neither gets another device's signalling through, nor
    reads it, "tavok/#" included; the operator on the other node sees only
    the station's real answer."""
    other = "a" if node == "b" else "b"
    t = topics("s1-cam2")
    op = console(nodes, on=(other,))
    spy = console(nodes, "viewer", on=(node,))
    forger = console(nodes, "station-site-2", on=(node,), websockets=False)
    peer = None
    try:
        spy.subscribe("tavok/#", t["answer"], t["ice_candidate"], "tavok/s2-cam1/webrtc/offer")
        forger.subscribe("tavok/#", t["offer"], t["ice_candidate"])
        op.subscribe("tavok/stations/site-1/presence")
        feed = station.feed("s1-cam2")
        before = dict(feed.routed)
        fake = {"sdp": "v=0\r\n", "type": "offer"}
        spy.publish(t["offer"], fake)
        spy.publish(t["ice_candidate"], {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host"})
        spy.publish(t["bye"], {})
        forger.publish(t["offer"], fake)
        forger.publish(t["bye"], {})
        forger.publish(t["answer"], {"sdp": "v=0\r\n", "type": "answer"})
        forger.publish("tavok/stations/site-1/presence", {"online": False, "devices": []})
        peer, _ = watch(op, station, "s1-cam2")  # the operator's own offer, answered
        time.sleep(1.0)
        assert feed.routed["offer"] == before["offer"] + 1 and feed.routed["bye"] == before["bye"], (
            feed.routed
        )
        seen = [(tp, raw) for tp, raw, _, _ in op.take()]
        assert not any(raw == b'{"online": false, "devices": []}' for _, raw in seen), seen
        allowed_spy = {"tavok/s1-cam1/webrtc/answer", "tavok/s1-cam1/webrtc/ice_candidate"}
        for who, allowed in ((spy, allowed_spy), (forger, set())):
            got = {tp for tp, _, _, _ in who.take()}
            assert {tp for tp in got if not tp.startswith("tavok/stations/")} <= allowed, got
            assert all(tp.endswith("/presence") for tp in got if tp.startswith("tavok/stations/")), got
    finally:
        if peer is not None:
            peer.close()
        for c in (op, spy, forger):
            c.close()


@pytest.mark.parametrize("url", ["mqtts", "wss"])
def test_the_stations_broker_link_sends_without_delay(nodes, url):
    from demo.mqttlink import MqttLink

    node = nodes["a"].cfg
    login = Credentials.load(nodes["dir"] / "stations" / "site-2.json").station
    link = MqttLink(node.tcp_url if url == "mqtts" else node.ws_url, login, nodes["ca"])
    link.connect([])
    try:
        with socket.fromfd(link._client.socket().fileno(), socket.AF_INET, socket.SOCK_STREAM) as s:
            assert s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) == 1
    finally:
        link.close()


def test_no_password_of_the_fleet_in_either_nodes_log(nodes):
    fl = nodes["fleet"]
    secrets = [x.login.password for x in fl.stations + fl.consoles] + [fl.bridge.password]
    for node in ("a", "b"):
        log = nodes[node].log_text()
        assert "Received PUBLISH" in log
        assert not any(pw in log for pw in secrets), node


def test_the_bridge_login_is_refused_on_the_node_that_bridges(nodes):
    c = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"x-{uuid.uuid4().hex[:6]}")
    c.tls_set(ca_certs=str(nodes["ca"]))
    c.username_pw_set(nodes["fleet"].bridge.user, nodes["fleet"].bridge.password)
    rc = []
    c.on_connect = lambda cl, u, f, r, p: rc.append(r)
    c.connect("127.0.0.1", nodes["a"].cfg.mqtt_port)
    c.loop_start()
    try:
        wait_until(lambda: rc, 5, "the CONNACK")
        assert rc[0].is_failure
    finally:
        c.loop_stop()


def test_node_b_stops_and_a_console_that_moves_to_node_a_gets_an_answer_again(nodes, station):
    """Last in this file: node B stays down."""
    op = console(nodes, on=("b", "a"))
    assert op.node is nodes["b"].cfg
    peer, _ = watch(op, station, "s1-cam1")
    peers = [peer]
    try:
        stopped = time.monotonic()
        nodes["b"].stop()
        wait_until(op.lost.is_set, 15, "the console to lose node B")
        op.close()
        op = console(nodes, on=("b", "a"))  # B refuses: its next URL
        assert op.node is nodes["a"].cfg
        peer, ms = watch(op, station, "s1-cam1")
        peers.append(peer)
        print(
            f"node B stopped: video again from node A {time.monotonic() - stopped:.2f} s later"
            f" (offer to answer {ms:.1f} ms on A)"
        )
    finally:
        for p in peers:
            p.close()
        op.close()


def test_node_b_back_has_the_bridge_again_and_the_presence_of_station_a(nodes, station):
    """After the test above: node B restarts empty (no persistence); its
    consoles find the stations of node A and reach them again."""
    b = nodes["b"]
    if b.proc.poll() is None:
        b.stop()
    before = b.log_text().count("as bridge-a-to-b")
    started = time.monotonic()
    b.start()
    wait_until(lambda: b.log_text().count("as bridge-a-to-b") > before, 15, "the bridge to log in again")
    print(f"node B restarted: the bridge logged in again {time.monotonic() - started:.2f} s later")
    late = console(nodes, "viewer")
    peer = None
    try:
        late.subscribe("tavok/stations/+/presence")
        # Node A hands the bridge its retained messages again as it reconnects.
        got, retained, _ = late.wait_for("tavok/stations/site-1/presence", timeout=10)
        assert retained and (got["online"], got["devices"]) == (True, station.device_ids)
        peer, ms = watch(late, station, "s1-cam1")
        print(f"node B back: offer to answer across the bridge {ms:.1f} ms")
    finally:
        if peer is not None:
            peer.close()
        late.close()
