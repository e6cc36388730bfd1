"""A live connection's own way to the wire (camCast's RtpOut, through its test
hook): RTP protected with camCast's libsrtp session and sent on the nominated
pair's socket, read back decrypted by a real aiortc console; the DTLS
transport's counters; what it refuses (a TURN-relayed pair, a closed
connection, an aiortc whose internals differ)."""

import asyncio
import struct
import textwrap

import numpy as np
import pytest

from aiortc import (
    RTCConfiguration,
    RTCIceServer,
    RTCIceTransportPolicy,
    RTCPeerConnection,
    VideoStreamTrack,
)

from console_peer import eventually, logged
from turn_probe import coturn_fixture
from test_live_playout import MISSING, run_child, stream
from wire_console import WireConsole
from TAVOK.variable import camCast

pytestmark = pytest.mark.usefixtures("clean_log", "live")
# Everything but the TURN case (coturn) runs where the wheel is built too:
# there it is winsock's sendto and socket duplicate that the console reads.
portable = pytest.mark.portable

OTHER_SSRC = 0x0BADCAFE


def rtp(seq, ssrc=OTHER_SSRC, payload=b"", pt=97):
    body = payload or struct.pack("!H", seq & 0xFFFF) * 40
    return struct.pack("!BBHII", 0x80, pt, seq & 0xFFFF, seq * 3000 & 0xFFFFFFFF, ssrc) + body


def on_loop(cam, fn):
    async def run():
        return fn()

    return asyncio.run_coroutine_threadsafe(run(), cam._loop).result(20)


@pytest.fixture
def connected(monkeypatch, streamer):
    """A live connection streaming to a console that keeps every packet it decrypts."""
    # aiortc's send loop: these tests route its packets through the probe.
    monkeypatch.setattr(camCast, "LIVE_OWN_RTP_LOOP", False)
    cam, host = streamer
    console = WireConsole()
    stream(cam, host, console, frames=10)
    sender = cam._rtcClient.getSenders()[0]
    yield cam, console, sender.transport, sender
    console.close()


def received(console, ssrc):
    return [p for p in console.packets if struct.unpack_from("!I", p, 8)[0] == ssrc]


def counters(dtls):
    stats = next(iter(dtls.transport._connection._nominated.values())).stats
    return (dtls._RTCDtlsTransport__tx_packets, dtls._RTCDtlsTransport__tx_bytes, stats.packets_sent)


# How the SSRC is chosen, the packets, how many go out (it stops at the first
# of another SSRC, or one that is not RTP).
CASES = [
    pytest.param(OTHER_SSRC, [rtp(i) for i in range(1, 9)], 8, id="given-ssrc"),
    pytest.param(None, [rtp(i) for i in range(1, 9)], 8, id="first-packets-ssrc"),
    pytest.param(OTHER_SSRC, [rtp(1), rtp(2), rtp(3, ssrc=7), rtp(4)], 2, id="stops-at-other-ssrc"),
    pytest.param(None, [rtp(1), b"\x80\xc8" + bytes(26), rtp(2)], 1, id="stops-at-rtcp"),
]


@portable
@pytest.mark.parametrize("ssrc, packets, sent", CASES)
def test_sent_packets_reach_the_console_decrypted_and_are_counted(connected, ssrc, packets, sent):
    cam, console, dtls, _ = connected

    def probe():
        before = counters(dtls)
        got = camCast._rtpout_probe(dtls, packets, ssrc)
        return got, before, counters(dtls)

    (n, why), before, after = on_loop(cam, probe)
    assert (n, why) == (sent, "")
    # The console's aiortc took each (its SRTP unprotect passed), byte for byte.
    eventually(lambda: len(received(console, OTHER_SSRC)) >= sent, 10, "packets at the console")
    assert received(console, OTHER_SSRC) == packets[:sent]
    packets_sent = after[0] - before[0]
    overhead = (after[1] - before[1] - sum(len(p) for p in packets[:sent])) / sent
    assert packets_sent == sent and after[2] - before[2] == sent
    assert overhead in (10, 16)  # the tag of AES-CM/HMAC-SHA1-80, or of AES-GCM


@portable
def test_video_sent_our_way_alone_decodes_at_the_console(connected):
    # Every RTP packet of the live sender through RtpOut: the console decodes
    # the video, and the counters grow by exactly what went out.
    cam, console, dtls, sender = connected
    original = dtls._send_rtp
    taken, wrong = [], []

    async def ours(data):
        if not 192 <= data[1] <= 208 and struct.unpack_from("!I", data, 8)[0] == sender._ssrc:
            before = dtls._RTCDtlsTransport__tx_packets
            n, why = camCast._rtpout_probe(dtls, [data], sender._ssrc)
            if n == 1 and dtls._RTCDtlsTransport__tx_packets == before + 1:
                taken.append(data)
                return
            wrong.append((n, why))
        await original(data)

    picture = np.zeros((480, 640, 3), np.uint8)

    def pushed():
        picture[:] = (console.frames * 7) % 256
        cam.pushFrame(picture.copy())
        return console.frames >= start + 30 and len(taken) >= 30

    on_loop(cam, lambda: setattr(dtls, "_send_rtp", ours))
    try:
        start = console.frames
        eventually(pushed, 20, "30 frames sent our way")
    finally:
        on_loop(cam, lambda: delattr(dtls, "_send_rtp"))
    assert wrong == []
    assert type(dtls._tx_srtp) is camCast._LiveSrtpSession


@portable
def test_a_packet_aiortc_sends_on_our_ssrc_after_a_wrap_is_still_accepted(connected):
    # The caller hands the packet the socket refused, and the rest, to
    # aiortc's _send_rtp: it must be protected with the index our session
    # keeps (here past a sequence number wrap), not with a fresh counter.
    cam, console, dtls, _ = connected
    ours = [rtp(s) for s in (65532, 65533, 65534, 65535, 65536, 65537)]
    n, why = on_loop(cam, lambda: camCast._rtpout_probe(dtls, ours, OTHER_SSRC))
    assert (n, why) == (6, "")
    asyncio.run_coroutine_threadsafe(dtls._send_rtp(rtp(65538)), cam._loop).result(10)
    eventually(lambda: len(received(console, OTHER_SSRC)) >= 7, 10, "the packet sent aiortc's way")
    assert received(console, OTHER_SSRC)[-1] == rtp(65538)


@portable
def test_a_closed_connection_is_refused(connected):
    cam, console, dtls, _ = connected
    asyncio.run_coroutine_threadsafe(cam._rtcClient.close(), cam._loop).result(10)
    assert on_loop(cam, lambda: camCast._rtpout_probe(dtls, [rtp(1)])) == (-1, "not connected")


@portable
def test_an_object_that_is_no_dtls_transport_is_refused_not_raised():
    n, why = camCast._rtpout_probe(object(), [rtp(1)])
    assert n == -1 and why.startswith("the connection's objects differ (AttributeError(")


# The child: an aiortc whose ICE connection no longer names its nominated
# pairs where it sends (as a later aioice might), then a live connection.
CHILD = textwrap.dedent(
    """
    import asyncio, json, sys
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import aioice.ice
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

    async def sendto(self, data, component):
        pair = self._pairs_in_use[component]
        await pair.protocol.send_data(data, pair.remote_addr)
        pair.stats.bytes_sent += len(data)

    original = aioice.ice.Connection.sendto
    aioice.ice.Connection.sendto = sendto
    from TAVOK.pellutils.log import PellLog
    PellLog.echo = False
    from TAVOK.variable import camCast
    aioice.ice.Connection.sendto = original  # what is sent stays aioice's
    from test_live_playout import stream
    from wire_console import WireConsole
    from console_peer import Host, eventually
    camCast.LIVE_VIDEO = True
    host = Host()
    cam = camCast.CamCast(host.event, host.publish, "cam1")
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running())
    console = WireConsole()
    stream(cam, host, console, frames=20)
    dtls = cam._rtcClient.getSenders()[0].transport

    async def probe():
        return camCast._rtpout_probe(dtls, [])

    got = asyncio.run_coroutine_threadsafe(probe(), cam._loop).result(10)
    print(json.dumps({"missing": camCast._liveInternalsMissing, "log": PellLog.lines(),
                      "probe": got, "frames": console.frames}))
    console.close()
    cam.stop()
    """
)


@portable
def test_an_aioice_with_other_internals_is_refused_with_one_line():
    got = run_child(CHILD)
    assert got["missing"] == ["aioice.ice.Connection.sendto: _nominated"]
    lines = [ln for ln in got["log"] if ln.startswith(MISSING)]
    assert len(lines) == 1 and "Connection.sendto" in lines[0]
    assert got["probe"] == [-1, "a private name missing (camCast._liveInternalsMissing)"]
    assert got["frames"] >= 20  # the live path still streams, aiortc's way


@portable
def test_this_aiortc_has_every_internal_rtpout_uses():
    assert camCast._liveInternalsMissing == ()
    assert logged(MISSING) == []


turn = coturn_fixture("coturn-rtpout")


def test_a_turn_relayed_pair_is_refused(turn):
    # Plain aiortc peers, the sender relay-only: its nominated pair sends
    # through coturn, which RtpOut leaves to aiortc.
    s = turn.ice_servers()[0]
    relay_only = RTCConfiguration(
        iceServers=[RTCIceServer(urls=s["urls"], username=s["username"], credential=s["credential"])],
        iceTransportPolicy=RTCIceTransportPolicy.RELAY,
    )

    async def run():
        sender, receiver = RTCPeerConnection(relay_only), RTCPeerConnection()
        try:
            sender.addTrack(VideoStreamTrack())
            await sender.setLocalDescription(await sender.createOffer())
            await receiver.setRemoteDescription(sender.localDescription)
            await receiver.setLocalDescription(await receiver.createAnswer())
            await sender.setRemoteDescription(receiver.localDescription)
            for _ in range(200):
                if sender.connectionState == "connected":
                    break
                await asyncio.sleep(0.05)
            dtls = sender.getSenders()[0].transport
            pair = next(iter(dtls.transport._connection._nominated.values()))
            return pair.local_candidate.type, camCast._rtpout_probe(dtls, [rtp(1)])
        finally:
            await sender.close()
            await receiver.close()

    kind, got = asyncio.run(run())
    assert kind == "relay"
    assert got == (-1, "the nominated pair is relayed (TURN)")
