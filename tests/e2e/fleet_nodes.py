"""The fleet's broker nodes for the tests: two bridged mosquitto nodes on
the configuration that `python -m demo.fleet` writes from the example fleet
file, MQTT clients of the fleet's users on them, and an aiortc console that
watches a camera through them."""

import contextlib
import json
import pathlib
import queue
import shutil
import subprocess
import sys
import threading
import time
import uuid

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port, without_sanitizer_preload
from console_peer import Console
from demo import fleet
from demo.pki import write_private
from demo.procs import end_process
from e2e_util import wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]


class Node:
    """One mosquitto of the fleet, on the configuration the fleet command wrote."""

    def __init__(self, conf, cfg, workdir):
        self.conf, self.cfg = conf, cfg
        with open(conf, "a") as f:
            f.write("log_type all\nconnection_messages true\n")
        self.log_path = workdir / f"mosquitto-{cfg.name}.log"
        self.log = open(self.log_path, "wb")
        self.start()

    def start(self):
        with without_sanitizer_preload():
            self.proc = subprocess.Popen(
                [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", str(self.conf)],
                stdout=self.log,
                stderr=subprocess.STDOUT,
            )
        wait_until(lambda: self.proc.poll() is not None or " running" in self.log_text(), 10, "mosquitto")
        if self.proc.poll() is not None:
            pytest.fail(f"mosquitto of node {self.cfg.name} exited: {self.log_text()}")

    def log_text(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def stop(self):
        end_process(self.proc)


class Client:
    """An MQTT client of the fleet over TLS: the first of its nodes that takes
    its login, as a console with a list of broker URLs does."""

    def __init__(self, fl, ca, user, nodes, websockets=True, will=None, keepalive=5, will_message=None):
        self.got = queue.Queue()
        self.backlog = []
        self.granted = []
        self.rc = None
        self.lost = threading.Event()
        pw = next(x.login.password for x in fl.consoles + fl.stations if x.login.user == user)
        for node in nodes:
            self.node = node
            self.c = mqtt.Client(
                mqtt.CallbackAPIVersion.VERSION2,
                client_id=f"{user}-{uuid.uuid4().hex[:6]}",
                transport="websockets" if websockets else "tcp",
            )
            self.c.tls_set(ca_certs=str(ca))
            self.c.username_pw_set(user, pw)
            if will:
                self.c.will_set(will, json.dumps(will_message or {}), qos=1)
            self.c.on_connect = lambda cl, u, f, rc, p: setattr(self, "rc", rc)
            self.c.on_disconnect = lambda *a: self.lost.set()
            self.c.on_subscribe = lambda cl, u, mid, rcs, p: self.granted.extend(rcs)
            self.c.on_message = lambda cl, u, m: self.got.put(
                (m.topic, m.payload, m.retain, time.monotonic())
            )
            try:
                self.c.connect(
                    "127.0.0.1", node.ws_port if websockets else node.mqtt_port, keepalive=keepalive
                )
            except OSError:
                continue
            self.c.loop_start()
            wait_until(lambda: self.rc is not None, 5, "the CONNACK")
            assert not self.rc.is_failure, self.rc
            return
        pytest.fail(f"no node took {user}")

    def subscribe(self, *topics):
        n = len(self.granted)
        for t in topics:
            self.c.subscribe(t, qos=1)
        wait_until(lambda: len(self.granted) >= n + len(topics), 5, "the SUBACKs")

    def publish(self, topic, message):
        self.c.publish(topic, json.dumps(message), qos=1).wait_for_publish(5)

    def take(self):
        """Every message not taken yet: (topic, payload, retain, time)."""
        with contextlib.suppress(queue.Empty):
            while True:
                self.backlog.append(self.got.get_nowait())
        out, self.backlog = self.backlog, []
        return out

    def wait_for(self, topic, timeout=15, where=lambda m: True):
        """The first message on `topic` that `where` takes: (message, retain,
        time); the others stay for later."""

        def found():
            rest = self.take()
            for i, (t, raw, retain, at) in enumerate(rest):
                message = json.loads(raw) if raw else {}
                if t == topic and where(message):
                    self.backlog = rest[:i] + rest[i + 1 :]
                    return message, retain, at
            self.backlog = rest
            return None

        return wait_until(found, timeout, f"a message on {topic}")

    def vanish(self):
        """Its socket closed without DISCONNECT, as a killed browser's: the
        node sends its will."""
        self.c.loop_stop()
        self.c.socket().close()

    def close(self):
        self.c.loop_stop()
        with contextlib.suppress(Exception):
            self.c.disconnect()


def start_nodes(work):
    """Node B, then node A bridged to it (a generator: it stops both when
    resumed); yields the fleet, both nodes, the brokers folder and the CA."""
    data = fleet.example()
    for n in data["nodes"]:
        n.update(mqtt_port=free_port(), ws_port=free_port())
    path = write_private(work / "fleet.json", json.dumps(data))
    out = subprocess.run(
        [sys.executable, "-m", "demo.fleet", str(path), "--write-brokers", str(work / "brokers")],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    fl = fleet.load(path)
    a_cfg, b_cfg = fl.nodes
    # B first: A's bridge connects to it at once.
    b = Node(work / "brokers" / "b" / "mosquitto.conf", b_cfg, work)
    a = Node(work / "brokers" / "a" / "mosquitto.conf", a_cfg, work)
    wait_until(lambda: "bridge-a-to-b" in b.log_text(), 15, "the bridge to log in to node B")
    yield {"fleet": fl, "a": a, "b": b, "dir": work / "brokers", "ca": work / "brokers" / "tls" / "ca.pem"}
    for node in (a, b):
        node.stop()
        node.log.close()


def start_station(nodes):
    """site-1 on node A, with its own login from its own credentials file (a
    generator: it stops the station when resumed)."""
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    from demo.access import Credentials
    from demo.controller import Controller

    s = nodes["fleet"].station("site-1")
    login = Credentials.load(nodes["dir"] / "stations" / "site-1.json").station
    ctl = Controller(
        nodes["a"].cfg.tcp_url, s.devices, fps=30.0, login=login, ca_file=nodes["ca"], station_id=s.id
    ).start()
    yield ctl
    ctl.stop()


def console(nodes, user="operator", on=("b",), **kw):
    return Client(nodes["fleet"], nodes["ca"], user, [nodes[n].cfg for n in on], **kw)


def topics(device):
    return {k: f"tavok/{device}/webrtc/{k}" for k in ("offer", "answer", "ice_candidate", "bye")}


def watch(client, station, device, timeout=20, session=None):
    """An aiortc console's offer over `client`, its candidates apart (with a
    console session id, when given, as a page sends them); the answer, and
    the time from offer to answer."""
    t = topics(device)
    client.subscribe(t["answer"], t["ice_candidate"])
    peer = Console()
    offer, candidates = peer.offer(trickle=True)
    if session is not None:
        offer = dict(offer, session=session)
        candidates = [dict(c, session=session) for c in candidates]
    before = station.feed(device).routed["ice"]
    sent = time.monotonic()
    client.publish(t["offer"], offer)
    answer, _, at = client.wait_for(t["answer"], timeout)
    for c in candidates:
        client.publish(t["ice_candidate"], c)
    peer.accept(answer)
    wait_until(
        lambda: station.feed(device).routed["ice"] >= before + len(candidates), 10, "the candidates at A"
    )
    peer.frames_after(0, timeout)
    return peer, (at - sent) * 1000
