"""Short-lived TURN credentials, end to end: the stand-in controller makes
them from coturn's shared secret on a schedule, hands them to its streamer
(setIceServers) and publishes them retained on the station's turn topic; a
console (an aiortc peer, then the page in Chromium) takes the latest for each
new offer and gets video through TURN only. All of it on the station's
safe setup: logins, topic rules, TLS, the page over HTTPS with its login. No
secret and no password in any log: module, demo, coturn's own, the page's."""

import time
import uuid

import pytest
from aiortc import RTCConfiguration, RTCIceServer
from aiortc.rtcconfiguration import RTCIceTransportPolicy

from conftest import console_server, log_in, station_on
from console_peer import Console
from e2e_util import wait_until
from turn_probe import allocate, coturn_fixture
from demo.controller import station_id
from demo.mqttlink import MqttLink
from demo.turn import Coturn
from TAVOK.pellutils.log import PellLog

pytestmark = pytest.mark.e2e
pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")

LIFETIME = 6  # s: a refresh every 3 s, so a test sees several
S = "window.stationConsole.state"
CONNECTED = f"{S}.pc === 'connected'"


turn = coturn_fixture("coturn-secret")


class TurnWatch:
    """What a console (logged in as `user`) hears on the station's turn topic
    (and answer topic)."""

    def __init__(self, broker, topics, user="operator"):
        a = broker.access
        self.link = MqttLink(
            broker.tcp_url, a.login(user), a.certs.ca, client_id=f"watch-{uuid.uuid4().hex[:8]}"
        )
        self.link.connect(topics)
        self.seen = {t: [] for t in topics}  # topic -> [(monotonic time, payload)]

    def _drain(self, timeout):
        got = self.link.readFirstPacket(timeout=timeout)
        if got is not None and got[0] in self.seen:
            self.seen[got[0]].append((time.monotonic(), got[1]))
        return got is not None

    def wait(self, topic, count, timeout):
        """The first `count` messages on topic, waiting for them."""
        deadline = time.monotonic() + timeout
        while len(self.seen[topic]) < count and time.monotonic() < deadline:
            self._drain(0.1)
        assert len(self.seen[topic]) >= count, f"{len(self.seen[topic])} message(s) on {topic}"
        return [p for _, p in self.seen[topic][:count]]

    def latest(self, topic):
        while self._drain(0.05):
            pass
        return self.seen[topic][-1][1]

    def passwords(self, topic):
        return {s["credential"] for _, p in self.seen[topic] if p for s in p.get("iceServers", [])}

    def close(self):
        self.link.close()


@pytest.fixture
def station(mosquitto, turn):
    """A controller whose credentials live LIFETIME seconds, and a watch on its topics."""
    PellLog.clear()
    device = f"turn-{uuid.uuid4().hex[:6]}"
    ctl = station_on(
        mosquitto, device, fps=30.0, turn=turn.credentials(station_id([device]), LIFETIME)
    ).start()
    watch = TurnWatch(mosquitto, [ctl.turn_topic, ctl.cam.topicAnswer])
    yield ctl, watch
    watch.close()
    ctl.stop()


def relayed_console(message):
    (s,) = message["iceServers"]
    server = RTCIceServer(urls=s["urls"], username=s["username"], credential=s["credential"])
    return Console(RTCConfiguration(iceServers=[server], iceTransportPolicy=RTCIceTransportPolicy.RELAY))


def offer_over_mqtt(ctl, watch, console):
    """An offer through the broker to the controller; the answer applied, frames flowing."""
    answers = len(watch.seen[ctl.cam.topicAnswer])
    offer, _ = console.offer()
    watch.link.write(ctl.cam.topicOffer, offer)
    answer = watch.wait(ctl.cam.topicAnswer, answers + 1, 20)[-1]
    console.accept(answer)
    console.frames_after(console.frames + 20, 20)
    return answer


def selected_pair(pc):
    ice = pc.getTransceivers()[0].receiver.transport.transport
    pair = next(iter(ice._connection._nominated.values()))
    return pair.local_candidate.type, pair.remote_candidate.type


def test_fresh_credentials_reach_the_streamer_and_the_console_and_relay_the_video(station, turn):
    ctl, watch = station
    (first,) = watch.wait(ctl.turn_topic, 1, 5)  # retained: there on subscribing
    (entry,) = first["iceServers"]
    assert entry["urls"] == turn.url and set(entry) == {"urls", "username", "credential"}
    assert entry["username"] == f"{first['expires']}:{ctl.station_id}"
    assert 0 < first["expires"] - time.time() <= LIFETIME  # made just now, for LIFETIME
    # The streamer has the same ones, and a relayed path with them carries the video.
    assert ctl.cam._iceConfig.iceServers[0].username == entry["username"]
    first_console = relayed_console(first)
    try:
        answer = offer_over_mqtt(ctl, watch, first_console)
        assert selected_pair(first_console.pc)[0] == "relay"
        assert " typ relay" in answer["sdp"]  # the streamer allocated on the server too

        # The refresh, at half-life: well before the first ones expire.
        second = watch.wait(ctl.turn_topic, 2, LIFETIME)[1]
        refreshed_at = watch.seen[ctl.turn_topic][1][0]
        assert refreshed_at - watch.seen[ctl.turn_topic][0][0] <= LIFETIME * 0.5 + 1.0
        assert second["expires"] > first["expires"]
        new_user = second["iceServers"][0]["username"]
        assert new_user != entry["username"] and ctl.turn_refreshes >= 1
        wait_until(lambda: ctl.cam._iceConfig.iceServers[0].username != entry["username"], 2, "setIceServers")
        shown = [line for line in PellLog.lines() if line.startswith("[CamCast] ICE 서버 목록 교체됨: ")]
        assert shown[0] == (
            f"[CamCast] ICE 서버 목록 교체됨: [{{'urls': {turn.url!r}, 'username': {new_user!r},"
            " 'credential': '***'}]"
        )

        # The first ones run out: coturn refuses them now, but the running
        # session keeps its allocation and its video.
        time.sleep(max(0.0, first["expires"] + 1.5 - time.time()))
        assert allocate(turn.port, entry["username"], entry["credential"]) == 401
        frames = first_console.frames
        first_console.frames_after(frames + 15, 5)
        assert ctl.is_streaming()
    finally:
        first_console.close()

    # A new offer after the refresh, with the latest credentials: through TURN again.
    latest = watch.latest(ctl.turn_topic)
    assert latest["expires"] > first["expires"] + 1
    late_console = relayed_console(latest)
    try:
        answer = offer_over_mqtt(ctl, watch, late_console)
        assert selected_pair(late_console.pc)[0] == "relay"
        assert " typ relay" in answer["sdp"]  # the streamer's refreshed credentials work too
        assert ctl.cam._iceConfig.iceServers[0].username.split(":")[0] > entry["username"].split(":")[0]
    finally:
        late_console.close()

    passwords = watch.passwords(ctl.turn_topic)
    assert len(passwords) >= 3
    for text in PellLog.lines() + [turn.log_text()]:
        assert turn.secret not in text and not [p for p in passwords if p in text], text


def test_a_stopped_station_leaves_no_credentials_on_its_topic(mosquitto, turn):
    ctl = station_on(mosquitto, f"gone-{uuid.uuid4().hex[:6]}", fps=30.0, turn=turn.credentials()).start()
    watch = TurnWatch(mosquitto, [ctl.turn_topic])
    try:
        assert watch.wait(ctl.turn_topic, 1, 5)[0]["iceServers"]
        ctl.stop()
        later = TurnWatch(mosquitto, [ctl.turn_topic])
        try:
            time.sleep(1.0)
            later._drain(0.2)
            assert later.seen[ctl.turn_topic] == []
        finally:
            later.close()
    finally:
        watch.close()


def test_a_station_with_fixed_credentials_publishes_none(mosquitto, turn):
    fixed = Coturn(username="station")
    try:
        ctl = station_on(
            mosquitto, f"fixed-{uuid.uuid4().hex[:6]}", fps=30.0, turn=fixed.credentials()
        ).start()
        try:
            assert ctl.turn_topic is None
            assert ctl.cam._iceConfig.iceServers[0].username == "station"
            assert "turnTopic" not in console_server(ctl, mosquitto).config
        finally:
            ctl.stop()
    finally:
        fixed.stop()


# ---------------------------------------------------------------------------
# The console page


@pytest.fixture
def page(browser, station_access):
    p = browser.new_page()
    p.log_in = lambda user="operator": log_in(p, user, station_access.login(user).password)
    p.page_log = []
    p.on("console", lambda m: p.page_log.append(m.text))
    p.on("pageerror", lambda e: p.page_log.append("pageerror: " + str(e)))
    yield p
    p.close()


def test_the_console_takes_the_fresh_credentials_from_the_topic_for_each_offer(
    station, turn, mosquitto, page
):
    ctl, watch = station
    web = console_server(ctl, mosquitto, relay_only=True).start()
    try:
        # The page's configuration holds no credential: they come on the topic.
        assert web.config["turnTopic"] == ctl.turn_topic and "iceServers" not in web.config
        page.goto(web.url + "?panels=0")
        page.log_in()
        page.wait_for_function(
            f"{CONNECTED} && {S}.framesDecoded >= 30 && {S}.icePath === 'relay'", timeout=20000
        )
        first_users = page.evaluate(f"{S}.turnUsers")
        published = {p["iceServers"][0]["username"] for p in watch.wait(ctl.turn_topic, 1, 5)}
        assert len(first_users) == 1 and first_users[0].split(":")[1] == ctl.station_id
        # The page keeps up with the refreshes; its first ones run out.
        page.wait_for_function("window.stationConsole.turn.updates >= 3", timeout=LIFETIME * 3000)
        first_expiry = int(first_users[0].split(":")[0])
        time.sleep(max(0.0, first_expiry + 1.0 - time.time()))
        # A new offer uses the latest credentials, and the video comes back through TURN.
        page.evaluate("window.stationConsole.offerAgain(null, 'a new offer after the refresh')")
        page.wait_for_function(
            f"{S}.offers >= 1 && {S}.turnUsers[0] !== {first_users[0]!r} && {CONNECTED}"
            f" && {S}.framesDecoded >= 30 && {S}.icePath === 'relay'",
            timeout=20000,
        )
        used = page.evaluate(
            "window.stationConsole.peer.pc.getConfiguration().iceServers.map((s) => s.username)"
        )
        assert used == page.evaluate(f"{S}.turnUsers")
        assert int(used[0].split(":")[0]) > first_expiry
        watch.latest(ctl.turn_topic)
        published |= {p["iceServers"][0]["username"] for _, p in watch.seen[ctl.turn_topic]}
        assert used[0] in published and first_users[0] in published
    finally:
        web.stop()
    passwords = watch.passwords(ctl.turn_topic)
    logs = PellLog.lines() + page.page_log + [turn.log_text()]
    assert not [line for line in logs if turn.secret in line or any(p in line for p in passwords)]
    assert not [line for line in page.page_log if line.startswith("pageerror")]


def test_only_a_user_with_a_device_of_the_station_reads_its_credentials(station, mosquitto, station_access):
    """The viewer has the station's first (only) camera: it reads the turn
    topic; a user with no device of this station (the tests' wiretap aside)
    does not, not even through a wildcard."""
    ctl, watch = station
    viewer = TurnWatch(mosquitto, [ctl.turn_topic], user="viewer")
    try:
        assert viewer.wait(ctl.turn_topic, 1, 5)[0]["iceServers"]
    finally:
        viewer.close()
    from demo.access import Login

    # A user with no camera of this station: its own login, its rules from the same function.
    station_access.credentials.consoles.append(Login("stranger", "sg-" + uuid.uuid4().hex, []))
    station_access.credentials.save(station_access.path)
    for b in station_access.brokers:
        b.reload()
    stranger = TurnWatch(mosquitto, [ctl.turn_topic, "tavok/#"], user="stranger")
    try:
        time.sleep(1.5)
        got = []
        while (packet := stranger.link.readFirstPacket(timeout=0.3)) is not None:
            got.append(packet)
        assert not [t for t, p in got if t == ctl.turn_topic or (p and "iceServers" in p)], got
    finally:
        stranger.close()
