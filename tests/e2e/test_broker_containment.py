"""What a broker must refuse and contain, tried on both (mosquitto with the
configuration the demo writes, and the demo's embedded one): retained
messages only on subscription and only where the read rule allows, a
refused CONNECT that touches no session and sends no will, silent
connections that cannot lock logins out, no replayed signalling, and no
message lost while others subscribe."""

import concurrent.futures
import contextlib
import json
import queue
import socket
import ssl
import threading
import time
import uuid

import paho.mqtt.client as mqtt
import pytest

from conftest import Embedded, running_station, station_on
from demo.broker import LOGIN_TIMEOUT
from demo.access import presence_topic, signalling_topics, turn_topic
from demo.turn import SharedSecret
from e2e_util import wait_until

pytestmark = pytest.mark.e2e


@pytest.fixture(params=["mosquitto", "embedded"])
def broker(request):
    return request.getfixturevalue({"mosquitto": "mosquitto", "embedded": "embedded_broker"}[request.param])


class Peer:
    """A raw MQTT 3.1.1 client over TLS; every message it gets is kept with
    its retain flag."""

    def __init__(self, broker, user=None, client_id=None, clean=True, will=None, password=None, ws=False):
        self.rc = None
        self.got = queue.Queue()
        self.granted = []
        self.lost = threading.Event()
        self.c = mqtt.Client(
            mqtt.CallbackAPIVersion.VERSION2,
            client_id=client_id or f"peer-{uuid.uuid4().hex[:8]}",
            clean_session=clean,
            transport="websockets" if ws else "tcp",
        )
        self.c.tls_set(ca_certs=str(broker.access.certs.ca))
        if user is not None:
            self.c.username_pw_set(user, password or broker.access.login(user).password)
        if will is not None:
            self.c.will_set(will, json.dumps({"sdp": "v=0\r\n", "type": "offer"}), qos=1, retain=True)
        self.c.on_connect = lambda cl, u, f, rc, p: setattr(self, "rc", rc)
        self.c.on_disconnect = lambda *a: self.lost.set()
        self.c.on_subscribe = lambda cl, u, mid, rcs, p: self.granted.extend(rcs)
        self.c.on_message = lambda cl, u, m: self.got.put((m.topic, m.retain))
        self.c.connect("127.0.0.1", broker.ws_port if ws else broker.tcp_port, keepalive=30)
        self.c.loop_start()
        wait_until(lambda: self.rc is not None, 5, "the broker's CONNACK")

    def subscribe(self, *topics):
        n = len(self.granted)
        for t in topics:
            self.c.subscribe(t, qos=1)
        wait_until(lambda: len(self.granted) >= n + len(topics), 5, "the SUBACKs")
        return self.granted[n:]

    def publish(self, topic, payload="{}", retain=False):
        self.c.publish(topic, payload, qos=1, retain=retain).wait_for_publish(5)

    def messages(self, wait=0.0):
        time.sleep(wait)
        out = []
        while True:
            try:
                out.append(self.got.get_nowait())
            except queue.Empty:
                return out

    def close(self):
        with contextlib.suppress(Exception):
            self.c.disconnect()
        self.c.loop_stop()


@contextlib.contextmanager
def peers():
    made = []

    def make(*args, **kwargs):
        made.append(Peer(*args, **kwargs))
        return made[-1]

    try:
        yield make
    finally:
        for p in made:
            p.close()


def test_retained_messages_go_only_to_subscribers_who_may_read_them(broker):
    """A station keeps its presence and TURN credentials retained, and a
    console that may watch it subscribes to both. A login that subscribes to
    nothing gets nothing; the station's own login and a console user with
    no device of that station never get its TURN credentials, whatever they
    subscribe to (the station's login reads the presence topics only)."""
    dev = f"ret-{uuid.uuid4().hex[:6]}"
    sid = "demo-" + dev
    turn = SharedSecret("turn:127.0.0.1:3478", "not-a-real-secret", sid, 600)
    ctl = station_on(broker, dev, turn=turn).start()
    try:
        with peers() as peer:
            watcher = peer(broker, "operator")
            watcher.subscribe("tavok/stations/+/presence", turn_topic(sid))
            seen = set()
            wait_until(
                lambda: (
                    seen.update(t for t, _ in watcher.messages())
                    or seen >= {presence_topic(sid), turn_topic(sid)}
                ),
                5,
                "the retained presence and TURN credentials",
            )
            # Nobody subscribes to anything: nothing comes, retained or not.
            quiet = [peer(broker, u) for u in ("operator", "outsider", "station")]
            for p in quiet:
                assert not p.rc.is_failure, p.rc
            time.sleep(1.0)
            for user, p in zip(("operator", "outsider", "station"), quiet):
                assert p.messages() == [], user
            outsider, station = quiet[1], quiet[2]
            outsider.subscribe("tavok/stations/+/presence", turn_topic(sid), "tavok/#")
            station.subscribe(
                signalling_topics(dev)["offer"], presence_topic(sid), turn_topic(sid), "tavok/#"
            )
            got = outsider.messages(wait=1.0)
            assert (presence_topic(sid), True) in got  # what it may read
            assert not [t for t, _ in got if t.endswith("/turn")], got
            # The station's login reads every presence (no device id is taken
            # twice), and nothing else: no TURN credentials, no retained signalling.
            got = station.messages(wait=1.0)
            assert (presence_topic(sid), True) in got
            assert all(t.startswith("tavok/stations/") and t.endswith("/presence") for t, _ in got), got
    finally:
        ctl.stop()


@pytest.mark.parametrize("clean", [True, False], ids=["clean", "persistent"])
@pytest.mark.parametrize("who", ["anonymous", "wrong password"])
def test_a_refused_connect_touches_no_session_and_sends_no_will(broker, clean, who):
    """A CONNECT that reuses a logged-in client's id and is refused: the
    logged-in client stays connected and keeps getting what it subscribed
    to, and the refused client's will (an offer, retained) goes nowhere."""
    dev = f"cid-{uuid.uuid4().hex[:6]}"
    broker.allow("demo-" + dev, [dev])
    offer = signalling_topics(dev)["offer"]
    with peers() as peer:
        spy = peer(broker, "monitor")
        spy.subscribe(f"tavok/{dev}/#")
        victim_id = f"victim-{uuid.uuid4().hex[:8]}"
        victim = peer(broker, "operator", client_id=victim_id, clean=clean)
        victim.subscribe(signalling_topics(dev)["answer"])
        kind = {"anonymous": dict(user=None), "wrong password": dict(user="operator", password="not-it")}[who]
        refused = peer(broker, client_id=victim_id, clean=clean, will=offer, **kind)
        assert refused.rc.is_failure, refused.rc
        refused.close()
        time.sleep(0.5)
        assert not victim.lost.is_set()
        station = peer(broker, "station")
        station.publish(signalling_topics(dev)["answer"], json.dumps({"sdp": "v=0\r\n", "type": "answer"}))
        wait_until(lambda: victim.got.qsize(), 5, "the answer at the logged-in client")
        assert not [t for t, _ in spy.messages(wait=0.5) if t == offer]
        later = peer(broker, "monitor")
        later.subscribe(offer)
        assert later.messages(wait=0.5) == []


def test_a_login_with_a_client_id_in_use_takes_it_over(broker):
    """MQTT's take-over: the connection that held the client id is closed
    (amqtt left it open, its subscriptions gone, until its keepalive ran out;
    and then its will went out, after the new connection had begun)."""
    dev = f"to-{uuid.uuid4().hex[:6]}"
    broker.allow("demo-" + dev, [dev])
    answer = signalling_topics(dev)["answer"]
    with peers() as peer:
        cid = f"twice-{uuid.uuid4().hex[:8]}"
        first = peer(broker, "operator", client_id=cid)
        first.c.reconnect_delay_set(60, 60)  # it stays gone once taken over
        second = peer(broker, "operator", client_id=cid)
        assert not second.rc.is_failure
        wait_until(first.lost.is_set, 3, "the first connection's end")
        second.subscribe(answer)
        peer(broker, "station").publish(answer, json.dumps({"sdp": "v=0\r\n", "type": "answer"}))
        wait_until(lambda: second.got.qsize(), 5, "the answer at the new connection")
        assert not second.lost.is_set()


def _silent_tls(port, ca, websocket):
    """A connection that finishes TLS (and the WebSocket upgrade) and then
    says nothing."""
    ctx = ssl.create_default_context(cafile=str(ca))
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5), server_hostname="127.0.0.1")
    if websocket:
        s.sendall(
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            b"Sec-WebSocket-Protocol: mqtt\r\n\r\n"
        )
        assert s.recv(4096).startswith(b"HTTP/1.1 101")
    return s


def _connect_packet(user, password):
    def text(t):
        b = t.encode()
        return len(b).to_bytes(2, "big") + b

    body = text("MQTT") + bytes([4, 0xC2, 0, 30]) + text(f"flood-{uuid.uuid4().hex[:8]}")
    body += text(user) + text(password)
    assert len(body) < 128
    return bytes([0x10, len(body)]) + body


def test_a_flood_of_wrong_passwords_does_not_stall_other_clients(broker):
    """60 CONNECTs with wrong passwords at once: a logged-in client's
    messages keep flowing meanwhile (amqtt checked each argon2 hash, some
    80 ms of work, on the broker's one event loop)."""
    dev = f"fl-{uuid.uuid4().hex[:6]}"
    broker.allow("demo-" + dev, [dev])
    offer = signalling_topics(dev)["offer"]
    ca = broker.access.certs.ca
    with peers() as peer:
        listener, sender = peer(broker, "monitor"), peer(broker, "operator")
        listener.subscribe(offer)
        arrived = {}
        listener.c.on_message = lambda cl, u, m: arrived.setdefault(m.payload.decode(), time.monotonic())

        def wrong_login(_):
            with contextlib.closing(_silent_tls(broker.tcp_port, ca, False)) as s:
                s.sendall(_connect_packet("operator", "not-the-password"))
                s.settimeout(20)
                with contextlib.suppress(OSError):
                    s.recv(4)

        sent = {}
        with concurrent.futures.ThreadPoolExecutor(60) as pool:
            flood = pool.map(wrong_login, range(60))
            time.sleep(0.2)
            for i in range(20):
                sent[str(i)] = time.monotonic()
                sender.c.publish(offer, str(i), qos=1)
                time.sleep(0.1)
            list(flood)
        wait_until(lambda: len(arrived) == 20, 10, "the 20 messages")
        worst = max(arrived[k] - t for k, t in sent.items())
        # On the loop, the 60 checks held every message about 5 s; off it, a
        # two-core machine still shares its cores with them (1.3 s seen).
        assert worst < 2.5, f"a message took {worst:.2f} s"


@pytest.mark.parametrize("ws", [False, True], ids=["mqtts", "wss"])
def test_silent_connections_cannot_lock_logins_out(broker, ws):
    """100 connections that finish TLS and never send CONNECT: a real login
    still gets in at once; the embedded broker drops them within seconds
    (mosquitto at its own pace, after a minute or more)."""
    ca = broker.access.certs.ca
    port = broker.ws_port if ws else broker.tcp_port
    silent = []
    try:
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            silent += pool.map(lambda _: _silent_tls(port, ca, ws), range(100))
        t0 = time.monotonic()
        with peers() as peer:
            p = peer(broker, "station", ws=ws)
            assert not p.rc.is_failure, p.rc
        assert time.monotonic() - t0 < 3.0
        if isinstance(broker, Embedded):
            # The embedded broker ends each a few seconds after its handshake:
            # the end of the stream, or the WebSocket's close frame.
            for s in silent:
                s.settimeout(LOGIN_TIMEOUT + 3.0)
                with contextlib.suppress(ConnectionError, ssl.SSLError):
                    got = s.recv(16)
                    assert got == b"" or got[:1] == b"\x88", got
    finally:
        for s in silent:
            with contextlib.suppress(OSError):
                s.close()


def test_signalling_left_retained_is_never_acted_on(broker):
    """A console leaves an offer, a candidate and a bye retained for a
    device, then goes: the station, started afterwards, acts on none of
    them (a reconnect subscribes the same way); the embedded broker keeps none of them at all."""
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    dev = f"rs-{uuid.uuid4().hex[:6]}"
    broker.allow("demo-" + dev, [dev])
    t = signalling_topics(dev)
    left = {
        t["offer"]: json.dumps({"sdp": "v=0\r\n", "type": "offer"}),
        t["ice_candidate"]: json.dumps({"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host"}),
        t["bye"]: "{}",
    }
    with peers() as peer:
        console = peer(broker, "operator")
        for topic, payload in left.items():
            console.publish(topic, payload, retain=True)
        console.close()
        if isinstance(broker, Embedded):
            later = peer(broker, "monitor")
            later.subscribe(*left)
            assert later.messages(wait=0.5) == []
        with running_station(broker, [dev]) as station:
            time.sleep(1.0)
            feed = station.feed(dev)
            assert feed.routed == {"offer": 0, "ice": 0, "bye": 0}, feed.routed
            assert feed.connected_calls == feed.disconnected_calls == 0
        for topic in left:  # mosquitto keeps them: clear them for the tests after this one
            cleaner = peer(broker, "operator")
            cleaner.publish(topic, "", retain=True)


def test_no_message_is_lost_while_others_subscribe(broker):
    """Two subscribers of one device's offers while a third client keeps
    subscribing to new topics: each gets every one of 300 offers (amqtt's
    broadcast once broke off when its subscription table grew meanwhile)."""
    dev = f"bc-{uuid.uuid4().hex[:6]}"
    broker.allow("demo-" + dev, [dev])
    offer = signalling_topics(dev)["offer"]
    with peers() as peer:
        first, second = peer(broker, "monitor"), peer(broker, "monitor")
        first.subscribe(offer)
        second.subscribe(f"tavok/{dev}/webrtc/+")
        churn = peer(broker, "monitor")
        stop = threading.Event()

        def subscribe_new():
            i = 0
            while not stop.is_set() and i < 3000:
                churn.c.subscribe(f"tavok/{dev}/churn/{i}", qos=0)
                i += 1
                time.sleep(0.001)

        th = threading.Thread(target=subscribe_new)
        th.start()
        sender = peer(broker, "operator")
        try:
            for i in range(300):
                sender.c.publish(offer, json.dumps({"sdp": f"v=0 {i}", "type": "offer"}), qos=1)
            wait_until(lambda: first.got.qsize() >= 300, 20, "the first subscriber's 300 offers")
            time.sleep(0.5)
        finally:
            stop.set()
            th.join(10)
        assert (first.got.qsize(), second.got.qsize()) == (300, 300)
