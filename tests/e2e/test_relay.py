"""The station's relay between the broker and its streamers: byes,
candidates and wills reach a camera's streamer only from the console session
that holds it, and presence names the holder (never its session id)."""

import json
import threading
import uuid

import paho.mqtt.client as mqtt
import pytest

from TAVOK.pellutils.log import PellLog

from conftest import station_on
from demo.controller import session_tag
from e2e_util import wait_until

pytestmark = pytest.mark.e2e
pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")

OFFER = {"sdp": "v=0\r\n", "type": "offer"}  # the streamer refuses it; the relay has decided by then
A, B = "a" * 32, "b" * 32


class Console:
    """A console user's own MQTT client on the broker."""

    def __init__(self, broker, access, user):
        self.presence = {}
        self._subscribed = threading.Event()
        self.c = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"relay-{uuid.uuid4().hex[:6]}")
        self.c.tls_set(ca_certs=str(access.certs.ca))
        self.c.username_pw_set(user, access.login(user).password)
        self.c.on_message = lambda cl, u, m: self.presence.update({m.topic: json.loads(m.payload or b"{}")})
        self.c.on_subscribe = lambda *a: self._subscribed.set()
        self.c.connect("127.0.0.1", broker.tcp_port)
        self.c.loop_start()
        self.c.subscribe("tavok/stations/+/presence", qos=1)
        assert self._subscribed.wait(5)

    def send(self, topic, payload):
        self.c.publish(topic, json.dumps(payload), qos=1).wait_for_publish(5)

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


@pytest.fixture
def relay(embedded_broker, station_access):
    device = f"relay-{uuid.uuid4().hex[:6]}"
    acc = station_access
    ctl = station_on(
        embedded_broker,
        device,
        may_watch=lambda user, dev: any(
            c.user == user and c.may_watch(dev) for c in acc.credentials.consoles
        ),
    ).start()
    console = Console(embedded_broker, acc, "operator")
    try:
        yield ctl, console, f"tavok/{device}/webrtc/"
    finally:
        console.close()
        ctl.stop()


def watcher(ctl, console):
    got = console.presence.get(ctl.presence_topic, {})
    return got.get("watchers", {}).get(ctl.device_id)


# (the offer's session, then a packet: kind and session (None: no field), handed to the streamer?)
CASES = [
    (A, "bye", A, True),  # the holder's own bye
    (A, "bye", B, False),  # another console's (or a stale page's)
    (A, "bye", None, False),  # one that names no console
    (A, "ice", B, False),
    (A, "ice", A, True),
    (None, "bye", None, True),  # an older console that names no session: as before
    (None, "bye", B, False),
    ("nobody", "bye", B, True),  # nobody holds it (no offer yet): nothing to end
]


@pytest.mark.parametrize("offer_session, kind, session, handed", CASES)
def test_only_the_holding_console_reaches_the_streamer(relay, offer_session, kind, session, handed):
    ctl, console, base = relay
    feed = ctl.feeds[0]
    if offer_session != "nobody":
        offer = dict(OFFER, user="operator", **({"session": offer_session} if offer_session else {}))
        console.send(base + "offer", offer)
        wait_until(lambda: feed.routed["offer"] == 1, 5, "the offer at the streamer")
    packet = {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host"} if kind == "ice" else {}
    if session is not None:
        packet["session"] = session
    topic = base + ("ice_candidate" if kind == "ice" else "bye")
    console.send(topic, packet)
    wait_until(lambda: feed.routed[kind] + feed.dropped[kind] == 1, 5, f"the {kind} at the relay")
    assert (feed.routed[kind], feed.dropped[kind]) == ((1, 0) if handed else (0, 1))


def test_presence_names_the_holder_and_a_claim_the_logins_do_not_allow_names_nobody(relay):
    ctl, console, base = relay
    console.send(base + "offer", dict(OFFER, user="operator", session=A))
    wait_until(lambda: (watcher(ctl, console) or {}).get("user") == "operator", 5, "the holder in presence")
    w = watcher(ctl, console)
    assert sorted(w) == ["since", "tag", "user"] and w["tag"] == session_tag(A) != A
    assert A not in json.dumps(console.presence)
    # The monitor login may watch nothing: its name in an offer is no one's.
    console.send(base + "offer", dict(OFFER, user="monitor", session=B))
    wait_until(lambda: (watcher(ctl, console) or {}).get("tag") == session_tag(B), 5, "the new holder")
    assert watcher(ctl, console)["user"] is None
    assert (
        f"[Station] {ctl.device_id} now watched by a console that names no user (taken over from operator)"
        in (PellLog.lines())
    )
    # The holder's bye frees the camera.
    console.send(base + "bye", {"session": B})
    wait_until(lambda: watcher(ctl, console) is None, 5, "the camera free in presence")


def test_the_holders_will_reaches_the_streamer_while_the_broker_stays(relay):
    ctl, console, base = relay
    feed = ctl.feeds[0]
    console.send(base + "offer", dict(OFFER, session=A))
    console.send(base + "bye", {"session": A, "will": True})
    wait_until(lambda: feed.routed["bye"] == 1, 5, "the will at the streamer")
