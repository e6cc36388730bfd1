"""camCast over a real TURN relay (coturn on loopback) and an impaired link:
the console reaches the station only through TURN, relay only, and its side of
the TURN path runs through the impairment relay, so every media packet of
both directions meets the loss, delay or blackout.

The bounds come from measured runs (docs/performance.md, network section):
they sit well below what was measured, so that a loaded CI machine passes and
a real fault (no video, no recovery, a second disconnect report) does not."""

import gc
import time
import weakref

import pytest
from aiortc import RTCConfiguration, RTCIceServer
from aiortc.rtcconfiguration import RTCIceTransportPolicy

from console_peer import Console, Host, eventually
from demo.camera import SyntheticCamera
from demo.turn import Coturn, TurnError
from impair import ImpairRelay, Impairment
from TAVOK.pellutils.log import PellLog
from TAVOK.variable.camCast import CamCast

ANSWER = "tavok/cam1/webrtc/answer"
ICE = "tavok/cam1/webrtc/ice_candidate"


@pytest.fixture(scope="module")
def turn(tmp_path_factory):
    try:
        server = Coturn(tmp_path_factory.mktemp("coturn")).start()
    except TurnError as exc:
        pytest.fail(str(exc))
    yield server
    server.stop()


@pytest.fixture
def link(turn):
    relay = ImpairRelay(("127.0.0.1", turn.port), seed=13).start()
    yield relay
    relay.stop()


@pytest.fixture
def station(turn):
    """A started streamer with the TURN server as its ICE server, fed by the
    demo's synthetic camera (a moving picture, so the encoder has work)."""
    PellLog.clear()
    host = Host()
    cam = CamCast(
        host.event,
        host.publish,
        "cam1",
        turn.ice_servers(),
        onConnected=host.on_connected,
        onDisconnected=host.on_disconnected,
    )
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running(), what="worker loop")
    camera = SyntheticCamera(cam.pushFrame, 30.0).start()
    yield cam, host
    camera.stop()
    cam.stop()
    eventually(lambda: not cam._thread.is_alive(), what="worker end")


@pytest.fixture
def console(turn, link):
    s = turn.ice_servers(link.port)[0]
    config = RTCConfiguration(
        iceServers=[RTCIceServer(urls=s["urls"], username=s["username"], credential=s["credential"])],
        iceTransportPolicy=RTCIceTransportPolicy.RELAY,
    )
    c = Console(config)
    yield c
    c.close()


def negotiate(cam, host, console):
    answers = len(host.on_topic(ANSWER))
    connected = len(host.connected)
    offer, _ = console.offer()
    cam.handleOfferPacket(offer)
    answer = eventually(lambda: host.on_topic(ANSWER)[answers:], what="answer")[0]
    console.accept(answer)
    eventually(lambda: len(host.connected) > connected, 20, "onConnected")
    console.frames_after(console.frames, 20)


def fps_over(console, seconds):
    f0, t0 = console.frames, time.monotonic()
    time.sleep(seconds)
    return (console.frames - f0) / (time.monotonic() - t0)


def selected_pair(pc):
    ice = pc.getTransceivers()[0].receiver.transport.transport
    pair = next(iter(ice._connection._nominated.values()))
    return pair.local_candidate.type, pair.remote_candidate.type


def test_video_flows_through_the_turn_relay_alone(turn, link, station, console):
    cam, host = station
    negotiate(cam, host, console)
    assert console.configuration.iceTransportPolicy == RTCIceTransportPolicy.RELAY
    # The console offered its relayed address only, and that is the path in use.
    assert selected_pair(console.pc)[0] == "relay"
    assert fps_over(console, 3.0) >= 15
    counts = link.snapshot()
    assert counts["forwarded"] >= 90 and link.counts_by_direction["down"] >= 60
    assert counts["lost"] == counts["blackout_dropped"] == 0
    # The streamer took the credential too: it gathered a relayed candidate of its own.
    own = [p["candidate"] for p in host.on_topic(ICE)]
    sdp = host.on_topic(ANSWER)[-1]["sdp"]
    assert any(" typ relay" in c for c in own) or " typ relay" in sdp
    assert not host.events


def test_the_turn_password_is_in_no_log_line(turn, link, station, console):
    cam, host = station
    negotiate(cam, host, console)
    cam.setIceServers(turn.ice_servers())  # the set is logged as well
    lines = PellLog.lines()
    assert any("turn:" in line for line in lines), "the ICE servers should be logged (masked)"
    assert not [line for line in lines if turn.password in line]
    assert turn.password not in turn.log_text()


def test_five_percent_loss_each_way_keeps_the_video_moving(link, station, console):
    cam, host = station
    link.set(Impairment(loss=0.05))
    negotiate(cam, host, console)
    fps = fps_over(console, 8.0)
    counts = link.snapshot()
    # The impairment really happened, near its rate, on both directions' traffic.
    assert 0.02 <= counts["lost"] / counts["received"] <= 0.08, counts
    assert fps >= 20, f"{fps:.1f} fps at 5% loss"
    assert cam.isStreaming() and host.disconnected == 0


def test_a_two_second_blackout_heals_on_the_same_connection(link, station, console):
    cam, host = station
    negotiate(cam, host, console)
    pc = cam._rtcClient
    end = link.blackout(2.0)
    time.sleep(1.0)
    assert link.snapshot()["blackout_dropped"] > 0
    frames = console.frames
    console.frames_after(frames + 5, 20)  # frames arrive again by themselves
    back = console.last_at - end
    assert back < 5.0, f"frames again {back:.1f} s after the blackout"
    assert cam._rtcClient is pc and cam.isStreaming()
    assert host.disconnected == 0 and len(host.connected) == 1


@pytest.mark.network
def test_a_forty_second_blackout_ends_the_connection_once_and_a_new_offer_recovers(link, station, console):
    cam, host = station
    negotiate(cam, host, console)
    pc = weakref.ref(cam._rtcClient)
    track = weakref.ref(cam._rtcClient.getSenders()[0].track)
    start = time.monotonic()
    end = link.blackout(40.0)
    # ICE consent runs out inside the blackout: the station reports it once.
    eventually(lambda: host.disconnected >= 1, 45, "the disconnect report")
    reported = time.monotonic() - start
    assert reported < 40.0
    assert cam._rtcClient is None and not cam.isStreaming()
    time.sleep(max(0.0, end - time.monotonic()) + 1.0)
    assert host.disconnected == 1
    gc.collect()
    assert pc() is None and track() is None, "the failed connection or its track is still alive"
    # The console offers again once the link is back: video returns.
    t0 = time.monotonic()
    negotiate(cam, host, console)
    back = time.monotonic() - t0
    assert back < 10.0, f"video {back:.1f} s after the new offer"
    assert host.disconnected == 1 and len(host.connected) == 2
    assert fps_over(console, 2.0) >= 15
    print(f"disconnect reported {reported:.1f} s into the blackout, video {back:.1f} s after the offer")


# ---------------------------------------------------------------------------
# The demo's --turn option


@pytest.mark.parametrize(
    "argv, error",
    [
        (["--turn", "http://127.0.0.1:3478"], "turn: or turns: URL"),
        (["--turn", "turn:127.0.0.1:3478"], "needs --turn-user and --turn-credential"),
        (["--turn", "turn:127.0.0.1:3478", "--turn-user", "u"], "needs --turn-user and --turn-credential"),
        (["--turn-user", "u"], "only with --turn URL"),
        (["--turn", "--turn-credential", "x"], "only with --turn URL"),
    ],
)
def test_the_demo_refuses_an_incomplete_turn_setting_in_one_line(argv, error, capsys, monkeypatch):
    from demo.station import parse_args

    monkeypatch.delenv("TURN_CREDENTIAL", raising=False)
    with pytest.raises(SystemExit) as exc:
        parse_args(argv)
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert error in err and "Traceback" not in err


def test_the_demo_takes_the_turn_credential_from_the_environment(monkeypatch):
    from demo.station import parse_args

    monkeypatch.setenv("TURN_CREDENTIAL", "from-env")
    a = parse_args(["--turn", "turn:127.0.0.1:3478", "--turn-user", "u"])
    assert (a.turn, a.turn_user, a.turn_credential) == ("turn:127.0.0.1:3478", "u", "from-env")
    assert parse_args(["--turn"]).turn == "embedded"
