"""The monitoring console as the live path's wire tests need it: a real
aiortc peer whose offer may list the playout-delay extension, keeping every
RTP packet it receives (decrypted) with its arrival time, and able to send
the sender bitrate reports (REMB) and picture loss indications (PLI)."""

import struct
import time

from aiortc.rtp import RTCP_PSFB_APP, RTCP_PSFB_PLI, RtcpPsfbPacket, pack_remb_fci

from console_peer import Console

PLAYOUT = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"
OFFERED_ID = 6  # Chromium's usual id for it


class WireConsole(Console):
    """The console, its offer listing the extension (with playout_id), keeping
    each RTP packet it receives as decrypted bytes."""

    def __init__(self, playout_id=OFFERED_ID):
        super().__init__()
        self.playout_id = playout_id
        self.packets = []
        self.arrivals = []  # monotonic time of each packet

    def offer(self, trickle=False):
        offer, candidates = super().offer(trickle)

        async def record():
            # This test's own peer, per object: its transport hands each
            # decrypted RTP packet to the method it looks up on itself.
            transport = self.pc.getTransceivers()[0].receiver.transport
            handle = transport._handle_rtp_data

            async def keep(data, arrival_time_ms):
                self.packets.append(bytes(data))
                self.arrivals.append(time.monotonic())
                await handle(data, arrival_time_ms)

            transport._handle_rtp_data = keep

        self.run(record())
        if self.playout_id is not None:
            lines = offer["sdp"].split("\r\n")
            last = max(i for i, ln in enumerate(lines) if ln.startswith("a=extmap:"))
            lines.insert(last + 1, f"a=extmap:{self.playout_id} {PLAYOUT}")
            offer = {**offer, "sdp": "\r\n".join(lines)}
        return offer, candidates

    def _receiver(self):
        return self.pc.getTransceivers()[0].receiver

    def quiet(self):
        """No bitrate reports of its own from now on: the test sends them."""

        async def stop():
            self._receiver()._RTCRtpReceiver__remote_bitrate_estimator = None

        self.run(stop())

    def feedback(self, fmt, media_ssrc, fci=b""):
        async def send():
            await self._receiver()._send_rtcp(RtcpPsfbPacket(fmt=fmt, ssrc=1, media_ssrc=media_ssrc, fci=fci))

        self.run(send())

    def remb(self, bitrate, ssrc):
        self.feedback(RTCP_PSFB_APP, 0, pack_remb_fci(bitrate, [ssrc]))

    def pli(self, ssrc):
        self.feedback(RTCP_PSFB_PLI, ssrc)


def rtp_of(packets):
    return [p for p in packets if 96 <= p[1] & 0x7F <= 127]


def header_length(packet):
    """Where an RTP packet's payload begins."""
    at = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:
        at += 4 + 4 * struct.unpack_from("!H", packet, at + 2)[0]
    return at


def extensions(packet):
    """{id: value} of an RTP packet's header extension block (one- or two-byte form)."""
    if not packet[0] & 0x10:
        return {}
    at = 12 + 4 * (packet[0] & 0x0F)
    profile, words = struct.unpack_from("!HH", packet, at)
    block, out, pos = packet[at + 4 : at + 4 + 4 * words], {}, 0
    while pos < len(block):
        if block[pos] == 0:
            pos += 1
        elif profile == 0xBEDE:
            xid, n = block[pos] >> 4, (block[pos] & 0x0F) + 1
            out[xid] = block[pos + 1 : pos + 1 + n]
            pos += 1 + n
        else:
            xid, n = block[pos], block[pos + 1]
            out[xid] = block[pos + 2 : pos + 2 + n]
            pos += 2 + n
    return out


def playout(value):
    """(min, max) in milliseconds of a playout-delay element."""
    lo = (value[0] << 4) | (value[1] >> 4)
    hi = ((value[1] & 0x0F) << 8) | value[2]
    return lo * 10, hi * 10


def vp8(packet):
    """(first packet of a frame, key frame, VP8 data) of a VP8 RTP packet."""
    payload = packet[header_length(packet) :]
    b, pos = payload[0], 1
    if b & 0x80:
        x = payload[pos]
        pos += 1
        if x & 0x80:
            pos += 2 if payload[pos] & 0x80 else 1
        if x & 0x40:
            pos += 1
        if x & 0x30:
            pos += 1
    start = bool(b & 0x10) and (b & 0x0F) == 0
    data = payload[pos:]
    return start, start and not data[0] & 0x01, data
