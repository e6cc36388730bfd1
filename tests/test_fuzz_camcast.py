"""Outside data into camCast: signalling packets of any shape on a started
streamer give only the documented type error, never a crash, and the worker
stays alive for the next real console; the signalling helpers take any input
with only their documented errors."""

import asyncio
import collections
import gc
import ipaddress
import types
import weakref
from collections.abc import Mapping

import pytest
from aiortc import RTCConfiguration, RTCPeerConnection
from hypothesis import given, strategies as st

from console_peer import Console, Host, eventually, open_fds
from fuzzing import fuzz
from TAVOK.pellutils.log import PellLog
from TAVOK.variable import camCast
from TAVOK.variable.camCast import CamCast

pytestmark = pytest.mark.portable

ANSWER = "tavok/fuzz/webrtc/answer"


class DictSub(dict):
    pass


@pytest.fixture(scope="module")
def console():
    c = Console()
    yield c
    c.close()


@pytest.fixture(scope="module")
def streamer(console):
    echo, PellLog.echo = PellLog.echo, False
    host = Host()
    cam = CamCast(
        host.event, host.publish, "fuzz", onConnected=host.on_connected, onDisconnected=host.on_disconnected
    )
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running(), what="worker loop")
    host.fds_at_start = open_fds()  # the console's loop and the worker's included
    gc.collect()
    # Connections that earlier tests of the run left behind are not this module's.
    host.pcs_before = weakref.WeakSet(o for o in gc.get_objects() if isinstance(o, RTCPeerConnection))
    yield cam, host
    cam.stop()
    eventually(lambda: not cam._thread.is_alive(), what="worker end")
    PellLog.clear()
    PellLog.echo = echo


def settled(cam):
    """Waits until every session step submitted so far has run to its end."""

    async def behind_them():
        async with cam._sessionLock:
            pass

    asyncio.run_coroutine_threadsafe(behind_them(), cam._loop).result(30)
    assert cam._thread.is_alive() and cam._loop.is_running()


def connect(cam, host, console):
    answers = len(host.on_topic(ANSWER))
    connected = len(host.connected)
    offer, _ = console.offer()
    cam.handleOfferPacket(offer)
    answer = eventually(lambda: host.on_topic(ANSWER)[answers:], what="answer")[0]
    console.accept(answer)
    eventually(lambda: len(host.connected) > connected, what="onConnected")


# --- packets ----------------------------------------------------------------

REAL_SDP = None


def real_sdp():
    global REAL_SDP
    if REAL_SDP is None:
        c = Console()
        try:
            REAL_SDP = c.offer()[0]["sdp"]
        finally:
            c.close()
    return REAL_SDP


@st.composite
def mangled_sdp(draw):
    """A real offer cut, with lines dropped, doubled or garbled."""
    lines = real_sdp().split("\r\n")
    keep = draw(st.lists(st.sampled_from(range(len(lines))), max_size=len(lines) + 5))
    out = [lines[i] for i in keep]
    if draw(st.booleans()):
        out.insert(draw(st.integers(0, len(out))), draw(st.text(max_size=60)))
    sep = draw(st.sampled_from(["\r\n", "\n", "\r", "\u2028", ""]))
    return sep.join(out)


def huge(piece):
    return st.builds(lambda p, n: p * n, piece, st.integers(1000, 50_000))


candidate_fields = st.lists(
    st.one_of(
        st.text(alphabet="0123456789abcdef:.-", max_size=12),
        st.sampled_from(
            [
                "candidate:1",
                "1",
                "2",
                "udp",
                "tcp",
                "typ",
                "host",
                "srflx",
                "relay",
                "127.0.0.1",
                "::1",
                "0",
                "65536",
                "-1",
                "99999999999999999999",
                "raddr",
                "rport",
                "tcptype",
                "active",
                "generation",
                "",
                "ufrag",
            ]
        ),
    ),
    max_size=14,
)


def stays_on_loopback(text):
    # A remote candidate makes the library send checks to its address, and
    # resolve it by mDNS when it is a ".local" name: all traffic of the tests
    # stays on loopback.
    if ".local" in text.lower():
        return False
    for field in text.split(" "):
        try:
            if not ipaddress.ip_address(field).is_loopback:
                return False
        except ValueError:
            pass
    return True


candidate_texts = st.one_of(
    candidate_fields.map(" ".join),
    huge(st.sampled_from(["candidate:1 ", " ", "x"])),
    st.text(max_size=80),
).filter(stays_on_loopback)

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**80), max_value=2**80),
    st.floats(),
    st.text(max_size=30),
    st.binary(max_size=10),
)
values = st.one_of(
    scalars, st.lists(scalars, max_size=3), st.dictionaries(st.text(max_size=5), scalars, max_size=3)
)

offer_packets = st.fixed_dictionaries(
    {},
    optional={
        "sdp": st.one_of(
            mangled_sdp(), huge(st.just("a=rtpmap:96 VP8/90000\r\n")), st.text(max_size=200), values
        ),
        "type": st.one_of(st.sampled_from(["offer", "answer", "pranswer", "rollback", "", "OFFER"]), values),
        "x": values,
    },
)
ice_packets = st.fixed_dictionaries(
    {},
    optional={
        "candidate": st.one_of(candidate_texts, values),
        "sdpMid": st.one_of(st.sampled_from(["0", "1", "", "audio"]), values),
        "sdpMLineIndex": st.one_of(st.integers(-3, 3), values),
    },
).filter(lambda p: type(p.get("candidate")) is not str or stays_on_loopback(p["candidate"]))
any_dicts = st.dictionaries(st.one_of(st.text(max_size=10), st.integers()), values, max_size=5)

not_dicts = st.one_of(
    st.none(),
    st.lists(scalars, max_size=2),
    st.text(max_size=5),
    st.integers(),
    st.binary(max_size=5),
    st.builds(DictSub),
    st.tuples(scalars),
)


@fuzz
@given(st.sampled_from(["handleOfferPacket", "handleIcePacket", "handleByePacket"]), not_dicts)
def test_packet_of_another_type_is_the_documented_type_error(streamer, method, bad):
    cam, _ = streamer
    with pytest.raises(TypeError) as info:
        getattr(cam, method)(bad)
    assert str(info.value) == (
        f"Argument 'packet' has incorrect type (expected dict, got {type(bad).__name__})"
    )


@fuzz
@given(
    st.lists(
        st.tuples(st.sampled_from(["offer", "ice", "bye"]), st.one_of(offer_packets, ice_packets, any_dicts)),
        min_size=1,
        max_size=4,
    )
)
def test_any_packets_leave_the_worker_alive(streamer, packets):
    cam, host = streamer
    for kind, packet in packets:
        method = {"offer": cam.handleOfferPacket, "ice": cam.handleIcePacket, "bye": cam.handleByePacket}[
            kind
        ]
        assert method(packet) is None
    settled(cam)
    PellLog.clear()
    with host.lock:
        host.published.clear()
        host.events.clear()


# While examples are drawn, the live connection's RTCP timers on the worker
# thread draw from the random module, which hypothesis takes for the strategy's.
streaming_meanwhile = pytest.mark.filterwarnings("ignore:Do not use the `random` module inside strategies")


@pytest.fixture
def live(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    return streamer


@streaming_meanwhile
@fuzz
@given(st.lists(ice_packets, min_size=1, max_size=6))
def test_any_candidates_on_a_live_connection(live, console, packets):
    cam, host = live
    if not cam.isStreaming():  # a candidate may end it: the next example gets a new one
        connect(cam, host, console)
    for packet in packets:
        cam.handleIcePacket(packet)
    settled(cam)
    PellLog.clear()


@streaming_meanwhile
@fuzz
@given(offer_packets)
def test_any_offer_on_a_live_connection_ends_it_once_or_leaves_it(live, console, packet):
    # An offer without a text "sdp" ends before it touches the connection;
    # every other offer closes the live one, which is reported exactly once.
    cam, host = live
    if not cam.isStreaming():
        connect(cam, host, console)
    before, pc = host.disconnected, cam._rtcClient
    cam.handleOfferPacket(packet)
    settled(cam)
    if type(packet.get("sdp")) is not str:
        assert cam._rtcClient is pc and cam.isStreaming() and host.disconnected == before
    else:
        eventually(lambda: host.disconnected == before + 1, what="onDisconnected")
        assert pc.connectionState == "closed" and cam._rtcClient is not pc
        assert cam._notifiedConnected is False and cam._getLatestFrame() is None
        eventually(lambda: console.state() in ("closed", "failed"), what="console sees the end")
    assert host.disconnected <= before + 1
    PellLog.clear()
    with host.lock:
        host.published.clear()
        host.events.clear()


def test_a_real_console_still_connects_after_the_fuzzing(streamer, console):
    # Runs after the fuzz tests of this module, on the same worker.
    cam, host = streamer
    connect(cam, host, console)
    assert cam.isStreaming()
    frames = console.frames
    console.frames_after(frames)
    before = host.disconnected
    cam.handleByePacket({})
    eventually(lambda: host.disconnected == before + 1, what="onDisconnected")
    settled(cam)

    # Nothing of the fuzzed offers stays behind: only the console's own connection lives.
    def ours_left():
        gc.collect()
        return [
            o
            for o in gc.get_objects()
            if isinstance(o, RTCPeerConnection) and o is not console.pc and o not in host.pcs_before
        ]

    eventually(lambda: not ours_left(), what="fuzzed connections let go")
    if host.fds_at_start is not None:
        eventually(lambda: open_fds() <= host.fds_at_start, what="sockets closed")


# --- signalling helpers -----------------------------------------------------

anything = st.one_of(values, st.builds(DictSub), st.tuples(scalars), st.builds(object))


@fuzz
@given(st.one_of(st.text(), mangled_sdp(), anything))
def test_summaries_take_any_text_and_refuse_the_rest(value):
    for func, name in ((camCast._summarizeSdp, "sdp"), (camCast._summarizeCandidate, "candidateStr")):
        if type(value) is not str:
            with pytest.raises(TypeError) as info:
                func(value)
            assert str(info.value) == (
                f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})"
            )
            continue
        out = func(value)
        assert type(out) is str
    if type(value) is str:
        kept = [ln for ln in value.splitlines() if ln.startswith(("m=video", "a=rtpmap"))]
        assert camCast._summarizeSdp(value) == "\n    ".join(kept)
        parts = value.split(" ")
        expected = value if len(parts) < 8 else f"IP={parts[4]} PORT={parts[5]} TYPE={parts[7]}"
        assert camCast._summarizeCandidate(value) == expected


SECRET = "Pw#"  # every generated credential text starts with it
credentials = st.one_of(values, st.text(max_size=10).map(lambda t: SECRET + t))
server_entries = st.one_of(
    st.builds(
        lambda wrap, d: wrap(d),
        st.sampled_from([dict, DictSub, collections.UserDict, types.MappingProxyType]),
        st.fixed_dictionaries(
            {},
            optional={
                "urls": st.one_of(st.text(max_size=20), st.lists(st.text(max_size=10), max_size=2), values),
                "username": values,
                "credential": credentials,
                "other": values,
            },
        ),
    ),
    anything,
)


def shown(entry):
    """An entry as the log line prints it: any mapping's credential masked."""
    if isinstance(entry, Mapping) and "credential" in entry:
        return {**dict(entry), "credential": "***"}
    return entry


@fuzz
@given(st.one_of(st.lists(server_entries, max_size=4), anything))
def test_ice_config_and_masked_log_line(value):
    if type(value) is not list:
        with pytest.raises(TypeError) as info:
            camCast._buildIceConfig(value)
        assert "has incorrect type (expected list" in str(info.value)
        return
    try:
        config = camCast._buildIceConfig(value)
    except AttributeError:
        # An entry without get: the documented error for the constructor's caller.
        assert any(not hasattr(e, "get") for e in value)
        return
    assert isinstance(config, RTCConfiguration)
    assert len(config.iceServers) == len(value)
    cam = CamCast(None, None, "fuzz")
    PellLog.clear()
    cam.setIceServers(value)
    (line,) = PellLog.lines()
    PellLog.clear()
    assert line == "[CamCast] ICE 서버 목록 교체됨: " + repr([shown(e) for e in value])
    assert SECRET not in line
