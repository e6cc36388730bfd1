"""A live sender's way to the wire: camCast's RtpOut (our libsrtp session and
the pair's socket, without the GIL) beside aiortc's RTCDtlsTransport._send_rtp
(pylibsrtp, then aioice and asyncio's sendto), on the same packets in one run:
CPU per packet of the sending thread; and what the route costs aiortc's own
packets (another SSRC, through the transport's _LiveSrtpSession).

    .venv/bin/python bench/bench_rtpout.py [--packets 20000] [--rounds 5] [--json PATH]

Two aiortc peers on loopback, the receiver on a thread of its own (its CPU is
not counted); 1200-byte RTP packets of an SSRC the receiver does not play.
RtpOut goes through the test hook camCast._rtpout_probe, which opens it again
for each batch: `--batch` packets a call (a frame's worth), and 200 (the
opening spread thin) give the cost with and without that.
"""

import argparse
import asyncio
import os
import struct
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "host"), os.path.join(ROOT, "bench")]

import aioice.ice  # noqa: E402

from benchlib import Report  # noqa: E402

# Loopback only: the one host address both peers gather.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

SSRC = 0x5EED5EED  # RtpOut's
OTHER = 0x0DDBA11  # aiortc's own, through the transport's _LiveSrtpSession


def packet(seq, ssrc=SSRC):
    return struct.pack("!BBHII", 0x80, 96, seq & 0xFFFF, seq * 3000 & 0xFFFFFFFF, ssrc) + bytes(1188)


class Loop:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def run(self, coro, timeout=60):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)


async def make(kind):
    from aiortc import RTCPeerConnection, VideoStreamTrack

    pc = RTCPeerConnection()
    if kind == "send":
        pc.addTrack(VideoStreamTrack())
    return pc


def connect(tx, rx):
    async def offer(pc):
        await pc.setLocalDescription(await pc.createOffer())
        return pc.localDescription

    async def answer(pc, desc):
        await pc.setRemoteDescription(desc)
        await pc.setLocalDescription(await pc.createAnswer())
        return pc.localDescription

    async def accept(pc, desc):
        await pc.setRemoteDescription(desc)
        for _ in range(400):
            if pc.connectionState == "connected":
                return
            await asyncio.sleep(0.025)
        raise SystemExit("bench_rtpout: the two peers did not connect on loopback")

    sender, receiver = tx.run(make("send")), rx.run(make("recv"))
    desc = rx.run(answer(receiver, tx.run(offer(sender))))
    tx.run(accept(sender, desc))
    return sender, receiver


def aiortc_way(dtls, packets, plain):
    async def run():
        route = dtls._tx_srtp
        if plain:  # aiortc's own session, as on a connection RtpOut never opened
            dtls._tx_srtp = getattr(route, "_aiortc", route)
        try:
            c0 = time.thread_time()
            for p in packets:
                await dtls._send_rtp(p)
            return time.thread_time() - c0
        finally:
            dtls._tx_srtp = route

    return run


def our_way(dtls, packets, batch):
    from TAVOK.variable import camCast

    async def run():
        c0 = time.thread_time()
        for at in range(0, len(packets), batch):
            n, why = camCast._rtpout_probe(dtls, packets[at : at + batch], SSRC)
            if n != len(packets[at : at + batch]):
                raise SystemExit(f"bench_rtpout: RtpOut sent {n} of a batch ({why or 'socket full'})")
        return time.thread_time() - c0

    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--packets", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--batch", type=int, default=10)
    ap.add_argument("--json", help="also write the rows to this file")
    args = ap.parse_args()
    from TAVOK.variable import camCast

    if camCast._liveInternalsMissing:
        raise SystemExit("bench_rtpout: this aiortc differs: " + ", ".join(camCast._liveInternalsMissing))
    tx, rx = Loop(), Loop()
    sender, receiver = connect(tx, rx)
    dtls = sender.getSenders()[0].transport
    # The route in place first: RtpOut's first opening sets it.
    tx.run(our_way(dtls, [packet(0)], 1)())
    seq = {SSRC: 1, OTHER: 0}  # each SSRC's numbers run on without a jump
    best = {"aiortc": [], "routed": [], "ours": [], "ours200": []}
    # Take turns, round by round; the same packets (with fresh numbers) each way.
    for _ in range(args.rounds):
        for name, way in (
            ("aiortc", lambda p: aiortc_way(dtls, p, True)),
            ("routed", lambda p: aiortc_way(dtls, p, False)),
            ("ours", lambda p: our_way(dtls, p, args.batch)),
            ("ours200", lambda p: our_way(dtls, p, 200)),
        ):
            ssrc = SSRC if name.startswith("ours") else OTHER
            packets = [packet(seq[ssrc] + i, ssrc) for i in range(args.packets)]
            seq[ssrc] += args.packets
            cpu = tx.run(way(packets)())
            best[name].append(1e6 * cpu / args.packets)
            time.sleep(0.2)  # the receiver drains
    tx.run(sender.close())
    rx.run(receiver.close())
    us = {k: min(v) for k, v in best.items()}
    report = Report("A live sender's RTP packet to the wire (CPU of the sending thread)", "RtpOut", "aiortc")
    report.row(f"protect + send, {args.batch} packets a call", us["ours"], us["aiortc"], "us")
    report.row("protect + send, 200 packets a call", us["ours200"], us["aiortc"], "us")
    report.row("aiortc's _send_rtp, another SSRC, routed", us["routed"], us["aiortc"], "us")
    report.print()
    report.save(["--json", args.json] if args.json else [])


if __name__ == "__main__":
    main()
