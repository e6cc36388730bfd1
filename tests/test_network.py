"""camCast over a real TURN relay (coturn on loopback, time-limited
credentials from a shared secret) and an impaired link: the console reaches
the station only through TURN, relay only, and its side of the TURN path runs
through the impairment relay, so every media packet of both directions meets
the loss, delay or blackout. Then the credentials themselves: what coturn
takes and refuses, and the demo's TURN options.

The bounds come from measured runs (docs/performance.md, network section):
they sit well below what was measured, so that a loaded CI machine passes and
a real fault (no video, no recovery, a second disconnect report) does not."""

import gc
import os
import time
import weakref

import pytest
from aiortc import RTCConfiguration, RTCIceServer
from aiortc.rtcconfiguration import RTCIceTransportPolicy

from console_peer import Console, Host, eventually
from turn_probe import allocate, coturn_fixture
from demo.camera import SyntheticCamera
from demo.turn import SharedSecret, StaticCredential, timed_credential
from impair import ImpairRelay, Impairment
from TAVOK.pellutils.log import PellLog
from TAVOK.variable.camCast import CamCast

ANSWER = "tavok/cam1/webrtc/answer"
ICE = "tavok/cam1/webrtc/ice_candidate"


turn = coturn_fixture("coturn")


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
    host.ice = turn.ice_servers()
    cam = CamCast(
        host.event,
        host.publish,
        "cam1",
        host.ice,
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
    c.ice = [s]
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
    fresh = turn.ice_servers()
    cam.setIceServers(fresh)  # the set is logged as well
    lines = PellLog.lines()
    assert any("turn:" in line and fresh[0]["username"] in line for line in lines), (
        "the ICE servers should be logged (masked)"
    )
    secrets = [turn.secret] + [s["credential"] for s in host.ice + console.ice + fresh]
    for text in lines + [turn.log_text()]:
        assert not [x for x in secrets if x in text], text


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
# What coturn takes: a real TURN allocation (aioice's client) with each credential


def _expired(turn):
    return timed_credential(turn.secret, "station", time.time() - 1)


def _other_secret(turn):
    return timed_credential("not-" + turn.secret, "station", time.time() + 600)


def _longer_than_signed(turn):
    # The expiry moved on by hand, the password kept: the signature no longer fits.
    username, password = timed_credential(turn.secret, "station", time.time() + 600)
    expiry, name = username.split(":")
    return f"{int(expiry) + 3600}:{name}", password


def _made_by_the_demo(turn):
    s = turn.credentials("demo-cam1", lifetime=5).issue()["iceServers"][0]
    return s["username"], s["credential"]


@pytest.mark.parametrize(
    "make, accepted",
    [
        (_made_by_the_demo, True),
        (_expired, False),
        (_other_secret, False),
        (_longer_than_signed, False),
    ],
    ids=["made-by-the-demo", "expired", "other-secret", "expiry-changed"],
)
def test_coturn_allocates_only_for_a_valid_time_limited_credential(turn, make, accepted):
    got = allocate(turn.port, *make(turn))
    if accepted:
        assert got[0] == "127.0.0.1" and isinstance(got[1], int)
    else:
        assert got == 401


def test_a_credential_expires_by_itself(turn):
    username, password = timed_credential(turn.secret, "station", time.time() + 2)
    assert allocate(turn.port, username, password)[0] == "127.0.0.1"
    time.sleep(3.0)
    assert allocate(turn.port, username, password) == 401


def test_the_time_limited_credential_is_the_standard_one():
    # base64(HMAC-SHA1(secret, "<expiry>:<name>")), as every TURN server of a pool computes it
    # (the figure from openssl dgst -sha1 -hmac s3cret -binary | base64).
    assert timed_credential("s3cret", "demo-cam1", 1798106534.9) == (
        "1798106534:demo-cam1",
        "+ySGm1w3Ynbji5TdHYI+YIWFokY=",
    )
    issued = SharedSecret("turn:127.0.0.1:3478", "s3cret", "demo-cam1", 600).issue(now=1798105934)
    assert issued == {
        "iceServers": [
            {
                "urls": "turn:127.0.0.1:3478",
                "username": "1798106534:demo-cam1",
                "credential": "+ySGm1w3Ynbji5TdHYI+YIWFokY=",
            }
        ],
        "expires": 1798106534,
    }
    assert "s3cret" not in repr(SharedSecret("turn:x", "s3cret"))
    assert "pw" not in repr(StaticCredential("turn:x", "u", "pw"))


fixed_user_turn = coturn_fixture(
    "coturn-lt",
    """coturn with one long-term user: a server that the --turn URL form with
    --turn-user and a password file reaches.""",
    username="station",
)


def test_coturn_with_a_fixed_user_takes_its_password_only(fixed_user_turn):
    t = fixed_user_turn
    assert allocate(t.port, "station", t.password)[0] == "127.0.0.1"
    assert allocate(t.port, "station", t.password + "x") == 401
    assert t.password not in t.log_text()


# ---------------------------------------------------------------------------
# The demo's --turn option


def secret_file(tmp_path, text, mode=0o600, name="secret"):
    path = tmp_path / name
    path.write_text(text)
    path.chmod(mode)
    return str(path)


@pytest.fixture
def no_turn_env(monkeypatch):
    monkeypatch.delenv("TURN_CREDENTIAL", raising=False)
    monkeypatch.delenv("TURN_SECRET", raising=False)
    return monkeypatch


URL = "turn:127.0.0.1:3478"

# (arguments, environment, the line it says); {f}: a good secret file,
# {open}: one that others can read, {empty}: an empty one, {two}: two lines.
BAD_TURN = [
    (["--turn", "http://127.0.0.1:3478"], {}, "argument --turn: a turn: or turns: URL"),
    (
        ["--turn", URL],
        {},
        "argument --turn: a URL needs --turn-secret-file (or TURN_SECRET), or --turn-user with "
        "--turn-credential-file (or TURN_CREDENTIAL)",
    ),
    (["--turn", URL, "--turn-user", "u"], {}, "argument --turn: a URL needs --turn-secret-file"),
    (
        ["--turn", URL, "--turn-credential-file", "{f}"],
        {},
        "argument --turn: a fixed user's password needs --turn-user NAME",
    ),
    (
        ["--turn", URL],
        {"TURN_CREDENTIAL": "pw"},
        "argument --turn: a fixed user's password needs --turn-user",
    ),
    (
        ["--turn", URL, "--turn-secret-file", "{f}", "--turn-credential-file", "{f}", "--turn-user", "u"],
        {},
        "argument --turn-secret-file: not with --turn-credential-file",
    ),
    (
        ["--turn", URL, "--turn-user", "u"],
        {"TURN_SECRET": "s", "TURN_CREDENTIAL": "pw"},
        "argument --turn: TURN_SECRET and TURN_CREDENTIAL are both set; choose with --turn-secret-file"
        " or --turn-credential-file",
    ),
    (
        ["--turn", URL, "--turn-user", "u", "--turn-credential-file", "{f}", "--turn-lifetime", "60"],
        {},
        "argument --turn-lifetime: only with a shared secret",
    ),
    (
        ["--turn", URL, "--turn-secret-file", "{f}", "--turn-user", "a:b"],
        {},
        "argument --turn-user: 'a:b' is no name for time-limited user names",
    ),
    (["--turn", URL, "--turn-secret-file", "{open}"], {}, "is open to other users (chmod 600 "),
    (["--turn", URL, "--turn-secret-file", "{empty}"], {}, "is empty"),
    (["--turn", URL, "--turn-secret-file", "{two}"], {}, "holds more than one line"),
    (["--turn", URL, "--turn-secret-file", "{missing}"], {}, "argument --turn-secret-file: no file "),
    (["--turn", "--turn-lifetime", "1"], {}, "argument --turn-lifetime: '1' is not a credential lifetime"),
    (["--turn", "--turn-lifetime", "x"], {}, "(2 to 86400 seconds)"),
    (["--turn-user", "u"], {}, "argument --turn-user: only with --turn"),
    (["--turn-lifetime", "60"], {}, "argument --turn-lifetime: only with --turn"),
    (["--turn-secret-file", "{f}"], {}, "argument --turn-secret-file: only with --turn"),
    (
        ["--turn", "--turn-secret-file", "{f}"],
        {},
        "argument --turn-secret-file: only with --turn URL (the embedded coturn has a secret of its own)",
    ),
    (
        ["--turn", URL, "--turn-user", "u", "--turn-credential", "pw-on-the-command-line"],
        {},
        "argument --turn-credential: no secret on the command line (every user of the machine sees it);"
        " use --turn-credential-file PATH or TURN_CREDENTIAL",
    ),
    (
        ["--turn", URL, "--turn-secret", "pw-on-the-command-line"],
        {},
        "argument --turn-secret: no secret on the command line",
    ),
]


@pytest.mark.parametrize("argv, env, error", BAD_TURN)
def test_the_demo_refuses_a_wrong_turn_setting_in_one_line(argv, env, error, tmp_path, capsys, no_turn_env):
    from demo.station import parse_args

    files = {
        "f": secret_file(tmp_path, "s3cret\n"),
        "open": secret_file(tmp_path, "s3cret\n", 0o644, "open"),
        "empty": secret_file(tmp_path, "\n", name="empty"),
        "two": secret_file(tmp_path, "a\nb\n", name="two"),
        "missing": str(tmp_path / "missing"),
    }
    for name, value in env.items():
        no_turn_env.setenv(name, value)
    with pytest.raises(SystemExit) as exc:
        parse_args([a.format(**files) for a in argv])
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and error in err and "Traceback" not in err, err
    assert "s3cret" not in err and "pw-on-the-command-line" not in err


def test_the_demo_takes_turn_secrets_from_files_or_the_environment(tmp_path, no_turn_env):
    from demo.station import parse_args

    pw, secret = secret_file(tmp_path, "from-file\n", name="pw"), secret_file(tmp_path, "shared\r\n")
    a = parse_args(["--turn", URL, "--turn-user", "u", "--turn-credential-file", pw])
    assert (a.turn_kind, a.turn_user, a.turn_credential.value) == ("user", "u", "from-file")
    assert "from-file" not in repr(a)  # the parsed options never show a secret
    a = parse_args(["--turn", URL, "--turn-secret-file", secret, "--turn-lifetime", "60"])
    assert (a.turn_kind, a.turn_secret.value, a.turn_lifetime) == ("secret", "shared", 60)
    assert "shared" not in repr(a)
    no_turn_env.setenv("TURN_CREDENTIAL", "from-env")
    a = parse_args(["--turn", URL, "--turn-user", "u"])
    assert (a.turn, a.turn_kind, a.turn_credential.value) == (URL, "user", "from-env")
    # A file on the command line says which; the fleet's environment may hold the other kind.
    no_turn_env.setenv("TURN_SECRET", "env-secret")
    assert parse_args(["--turn", URL, "--turn-secret-file", secret]).turn_secret.value == "shared"
    no_turn_env.delenv("TURN_CREDENTIAL")
    a = parse_args(["--turn", URL])
    assert (a.turn_kind, a.turn_secret.value, a.turn_lifetime) == ("secret", "env-secret", 600)
    a = parse_args(["--turn"])
    assert (a.turn, a.turn_kind, a.turn_lifetime) == ("embedded", "embedded", 600)


def test_the_demo_makes_credentials_that_the_external_servers_take(
    turn, fixed_user_turn, tmp_path, no_turn_env
):
    # --turn URL with a shared secret (a TURN pool) and with a fixed user, each
    # against a real coturn: what the station would hand to its streamers.
    from demo.station import Station, parse_args

    secret = secret_file(tmp_path, turn.secret + "\n")
    password = secret_file(tmp_path, fixed_user_turn.password, name="pw")
    for argv, server in [
        (["--turn", turn.url, "--turn-secret-file", secret, "--turn-lifetime", "30"], turn),
        (
            ["--turn", fixed_user_turn.url, "--turn-user", "station", "--turn-credential-file", password],
            fixed_user_turn,
        ),
    ]:
        PellLog.clear()
        issuer = Station(parse_args(argv))._turn_credentials()
        issued = issuer.issue()
        (entry,) = issued["iceServers"]
        assert entry["urls"] == server.url
        assert allocate(server.port, entry["username"], entry["credential"])[0] == "127.0.0.1"
        if server is turn:
            expiry, name = entry["username"].split(":")
            assert name == "demo-cam1" and 25 <= int(expiry) - time.time() <= 31
            assert issued["expires"] == int(expiry)
        lines = PellLog.lines()
        assert lines and not [line for line in lines if entry["credential"] in line or turn.secret in line]
    assert os.stat(secret).st_mode & 0o777 == 0o600
