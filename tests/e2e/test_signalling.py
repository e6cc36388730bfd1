"""What the console puts on the broker, read by an MQTT client of the test's
own on mosquitto (a login that may read every topic): the offer and bye
layouts and topics, and (with a streamer answering) its candidates."""

import json
import queue
import re
import uuid

import paho.mqtt.client as mqtt
import pytest

from e2e_util import wait_until

pytestmark = pytest.mark.e2e


@pytest.fixture
def listener(mosquitto, station_access):
    got = queue.Queue()
    c = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"listener-{uuid.uuid4().hex[:6]}")
    c.tls_set(ca_certs=str(station_access.certs.ca))
    c.username_pw_set("monitor", station_access.login("monitor").password)
    subscribed = []
    c.on_message = lambda cl, u, m: got.put((m.topic, json.loads(m.payload)))
    c.on_subscribe = lambda *a: subscribed.append(True)
    c.connect("127.0.0.1", mosquitto.tcp_port)
    c.loop_start()
    c.subscribe("tavok/#", qos=1)
    wait_until(lambda: subscribed, 5, "the listener's subscription")
    yield got
    c.loop_stop()
    c.disconnect()


def take_all(got):
    out = []
    while True:
        try:
            out.append(got.get_nowait())
        except queue.Empty:
            return out


def drain(got, topic):
    return [msg for t, msg in take_all(got) if t == topic]


def test_offer_and_bye_on_the_device_topics_in_their_layout(console, listener, mosquitto):
    device = "lonely-" + uuid.uuid4().hex[:4]  # nobody answers for this device
    mosquitto.allow("demo-" + device, [device])  # though the rules know it
    base = f"tavok/{device}/webrtc/"
    console.open(f"?device={device}&panels=0")
    offers = []
    wait_until(lambda: offers.extend(drain(listener, base + "offer")) or offers, 10, "the offer")
    (offer,) = offers
    # The console's user and its console session id ride along (the streamer ignores them).
    assert list(offer) == ["sdp", "type", "user", "session"] and offer["type"] == "offer"
    assert offer["user"] == "operator" and re.fullmatch("[0-9a-f]{32}", offer["session"])
    assert offer["sdp"].startswith("v=0") and "m=video" in offer["sdp"] and "a=recvonly" in offer["sdp"]
    # On this loopback-only setup the offer carries only loopback candidates.
    cands = [ln for ln in offer["sdp"].split("\r\n") if ln.startswith("a=candidate:")]
    assert cands and all(ln.split(" ")[4] in ("127.0.0.1", "::1") for ln in cands)
    console.call("window.stationConsole.stopVideo()")
    byes = []
    wait_until(lambda: byes.extend(drain(listener, base + "bye")) or byes, 10, "the bye")
    assert byes == [{"session": offer["session"]}]


def test_candidates_go_out_after_the_answer_in_their_layout(console, station, listener):
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    console.open("?panels=0")
    console.wait("window.stationConsole.state.pc === 'connected'", timeout=20)
    base = f"tavok/{station.device_id}/webrtc/"
    seen = []
    wait_until(
        lambda: seen.extend(take_all(listener)) or any(t == base + "answer" for t, _ in seen),
        5,
        "the answer on the broker",
    )
    topics = [t for t, _ in seen]
    answer = next(m for t, m in seen if t == base + "answer")
    assert list(answer) == ["sdp", "type"] and answer["type"] == "answer"
    mine = [m for t, m in seen if t == base + "ice_candidate"]
    assert mine, "the console published no candidates"
    assert topics.index(base + "answer") < topics.index(base + "ice_candidate")
    for m in mine:
        # The station's own, and the console's with its console session id.
        assert list(m) in (
            ["candidate", "sdpMid", "sdpMLineIndex"],
            ["candidate", "sdpMid", "sdpMLineIndex", "session"],
        )
        assert m["candidate"].startswith("candidate:") and isinstance(m["sdpMLineIndex"], int)
    assert any("session" in m for m in mine), "no candidate of the console's own"
