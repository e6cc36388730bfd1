"""The live connections' own RTP send loop, read from the wire at a real
aiortc console: what the console sees is what aiortc's loop sends (the same
test runs against aiortc's loop), retransmission on a NACK, the sender
reports' counts, a disabled sender, and the fallback on an aiortc whose
internals differ."""

import gc
import struct
import textwrap
import time

import pytest
from aiortc.rtp import RTCP_RTPFB_NACK, RtcpRtpfbPacket, RtcpSrPacket

from console_peer import eventually
from test_live_encoder import Camera, connect
from wire_console import OFFERED_ID, PLAYOUT, WireConsole, extensions, header_length, rtp_of
from TAVOK.variable import camCast

pytestmark = pytest.mark.usefixtures("clean_log", "live")


class ReportingConsole(WireConsole):
    """Also keeps each sender report, with how many RTP packets had come before it."""

    def __init__(self):
        super().__init__(OFFERED_ID)
        self.reports = []

    def offer(self, trickle=False):
        got = super().offer(trickle)
        receiver = self._receiver()
        handle = receiver._handle_rtcp_packet

        async def keep(packet):
            if isinstance(packet, RtcpSrPacket):
                self.reports.append((len(self.packets), packet))
            await handle(packet)

        receiver._handle_rtcp_packet = keep  # this test's own peer, per object
        return got

    def nack(self, media_ssrc, lost):
        async def send():
            packet = RtcpRtpfbPacket(fmt=RTCP_RTPFB_NACK, ssrc=1, media_ssrc=media_ssrc)
            packet.lost = lost
            await self._receiver()._send_rtcp(packet)

        self.run(send())


@pytest.fixture
def console():
    c = ReportingConsole()
    yield c
    c.close()


def seq(p):
    return struct.unpack_from("!H", p, 2)[0]


def sent_by(packets, ssrc):
    return [p for p in rtp_of(packets) if struct.unpack_from("!L", p, 8)[0] == ssrc]


def ids_of(sdp, uri):
    return {
        int(ln.split()[0].split(":")[1])
        for ln in sdp.split("\r\n")
        if ln.startswith("a=extmap:") and uri in ln
    }


@pytest.mark.parametrize("own", [True, False], ids=["own-loop", "aiortcs-loop"])
def test_the_wire_is_aiortcs(monkeypatch, streamer, console, own):
    monkeypatch.setattr(camCast, "LIVE_OWN_RTP_LOOP", own)
    cam, host = streamer
    camera = Camera(cam)
    try:
        connect(cam, host, console)
        sender = cam._rtcClient.getSenders()[0]
        assert ("_run_rtp" in vars(sender)) is own
        eventually(lambda: console.frames >= 30 and len(console.reports) >= 2, 20, "frames and 2 reports")
        ssrc, rtx_ssrc = sender._ssrc, sender._rtx_ssrc
        # Our loop's packets go out through RtpOut (its session set on first
        # opening), none of them through aiortc's transport.
        assert (type(sender.transport._tx_srtp) is camCast._LiveSrtpSession) is own
        dtls, theirs = sender.transport, []
        original = dtls._send_rtp

        async def counted(data):
            if data[1] & 0x7F < 72 or data[1] & 0x7F > 79:  # RTP, not RTCP
                theirs.append(struct.unpack_from("!L", data, 8)[0])
            await original(data)

        dtls._send_rtp = counted  # this connection's own transport, per object
        start = console.frames
        eventually(lambda: console.frames >= start + 15, 20, "15 frames more")
        del dtls._send_rtp
        assert (ssrc not in theirs) is own
        sent = sent_by(console.packets, ssrc)
        # A NACK for one packet received: it comes again, as RTX.
        wanted = sent[len(sent) // 2]
        console.nack(ssrc, [seq(wanted)])

        def resent():
            return sent_by(console.packets, rtx_ssrc)

        rtx = eventually(resent, 5, "the retransmission")
    finally:
        camera.close()
    sdp = cam._rtcClient.localDescription.sdp
    pt = sender._RTCRtpSender__rtx_payload_type
    assert len(rtx) == 1 and rtx[0][1] & 0x7F == pt
    body = rtx[0][header_length(rtx[0]) :]
    assert body[:2] == wanted[2:4] and body[2:] == wanted[header_length(wanted) :]

    # One payload type, every packet with abs-send-time, mid and playout delay
    # by the answer's ids, sequence numbers without a gap.
    mid = sender._RTCRtpSender__mid.encode()
    (abs_id,) = ids_of(sdp, "abs-send-time")
    (mid_id,) = ids_of(sdp, "sdes:mid")
    assert ids_of(sdp, PLAYOUT) == {OFFERED_ID}
    assert {p[1] & 0x7F for p in sent} == {cam._rtcClient.getTransceivers()[0]._codecs[0].payloadType}
    assert all(set(extensions(p)) == {abs_id, mid_id, OFFERED_ID} for p in sent)
    assert all(extensions(p)[mid_id] == mid and len(extensions(p)[abs_id]) == 3 for p in sent)
    # abs-send-time (6.18 fixed point seconds, 24 bits) never goes back.
    stamps = [int.from_bytes(extensions(p)[abs_id], "big") for p in sent]
    assert all((b - a) % (1 << 24) < (1 << 23) for a, b in zip(stamps, stamps[1:]))
    numbers = [seq(p) for p in sent]
    assert all((b - a) % 65536 == 1 for a, b in zip(numbers, numbers[1:]))
    # The marker on a frame's last packet only: where the timestamp changes next.
    for p, nxt in zip(sent, sent[1:]):
        assert bool(p[1] & 0x80) == (p[4:8] != nxt[4:8])
    # Each sender report counts exactly the packets and payload bytes the
    # console had received before it.
    for before, report in console.reports:
        got = sent_by(console.packets[:before], ssrc)
        assert report.ssrc == ssrc
        assert report.sender_info.packet_count == len(got)
        assert report.sender_info.octet_count == sum(len(p) - header_length(p) for p in got)
        if got:
            assert report.sender_info.rtp_timestamp == struct.unpack_from("!L", got[-1], 4)[0]


def test_the_loop_is_a_coroutine_of_ours(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    sender = cam._rtcClient.getSenders()[0]
    task = sender._RTCRtpSender__rtp_task
    assert "_liveRunRtp" in repr(task.get_coro())
    history = sender._RTCRtpSender__rtp_history
    assert type(history) is camCast._LiveRtpHistory
    assert [history.get(k) for k in (500, -1, 2**70, "1")] == [None] * 4
    # The console's own sender, another aiortc connection, keeps aiortc's loop.
    assert "_run_rtp" not in vars(console.pc.getTransceivers()[0].sender)


def test_the_loop_warns_when_never_awaited():
    assert camCast._liveRunRtp.__qualname__ == "_liveRunRtp" and camCast._liveRunRtp.__doc__
    with pytest.warns(RuntimeWarning, match="never awaited"):
        coro = camCast._liveRunRtp(object(), object())
        assert "_liveRunRtp" in repr(coro)
        del coro
        gc.collect()


def test_the_default_track_keeps_aiortcs_loop(monkeypatch, streamer, console):
    monkeypatch.setattr(camCast, "LIVE_VIDEO", False)
    cam, host = streamer
    connect(cam, host, console)
    assert "_run_rtp" not in vars(cam._rtcClient.getSenders()[0])


def test_a_disabled_sender_reads_and_drops_frames(streamer, console):
    cam, host = streamer
    camera = Camera(cam)
    try:
        connect(cam, host, console)
        eventually(lambda: console.frames >= 10, 20, "10 frames")
        sender = cam._rtcClient.getSenders()[0]
        sender._enabled = False
        time.sleep(0.3)
        stopped, encoded = (
            len(sent_by(console.packets, sender._ssrc)),
            sender._RTCRtpSender__encoder._counts()["frames"],
        )
        time.sleep(0.5)
        assert (
            len(sent_by(console.packets, sender._ssrc)) == stopped
            and sender._RTCRtpSender__encoder._counts()["frames"] == encoded
        )
        frames = console.frames
        sender._enabled = True
        eventually(lambda: console.frames >= frames + 10, 20, "10 frames more")
    finally:
        camera.close()
    numbers = [seq(p) for p in sent_by(console.packets, sender._ssrc)]
    assert all((b - a) % 65536 == 1 for a, b in zip(numbers, numbers[1:]))


# The child: an aiortc whose key frame request sets another name than the
# loop reads; then a live connection.
CHILD = textwrap.dedent(
    """
    import json, sys
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import aioice.ice
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []
    import aiortc.rtcrtpsender as rs

    def _send_keyframe(self):
        self._keyframe_wanted = True

    rs.RTCRtpSender._send_keyframe = _send_keyframe
    from TAVOK.pellutils.log import PellLog
    PellLog.echo = False
    from TAVOK.variable import camCast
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
    sender = cam._rtcClient.getSenders()[0]
    print(json.dumps({"missing": camCast._liveInternalsMissing, "log": PellLog.lines(),
                      "frames": console.frames, "own": "_run_rtp" in vars(sender)}))
    console.close()
    cam.stop()
    """
)


def test_an_aiortc_with_other_sender_internals_sends_its_own_way():
    from test_live_playout import run_child

    got = run_child(CHILD)
    assert got["missing"] == [
        "aiortc.rtcrtpsender.RTCRtpSender._send_keyframe: _RTCRtpSender__force_keyframe"
    ]
    from test_live_playout import MISSING

    assert len([ln for ln in got["log"] if ln.startswith(MISSING)]) == 1
    assert got["frames"] >= 20 and got["own"] is False
