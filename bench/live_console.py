"""Consoles of bench_live.py, in a process apart from the streamer: N aiortc
peers that offer, decode every frame and count them, and count the RTP
payload bytes that reach each of them.

    python bench/live_console.py FIRST N

Speaks JSON lines: prints {"offer": i, "sdp", "type"} for streams FIRST to
FIRST+N-1; reads {"answer": i, ...}; on {"count": true} prints
{"frames": [...], "bytes": [...]} (frames decoded and RTP payload bytes
received per console so far, retransmissions included, padding not);
{"stop": true} ends.
"""

import asyncio
import json
import os
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "host"), os.path.join(ROOT, "tests")]

import aioice.ice  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402


# bench/run_live's own network namespace lends GStreamer's ICE an address
# (it never gathers loopback); the consoles use it too there.
ADDRESS = os.environ.get("BENCH_ICE_ADDRESS", "127.0.0.1")


def _loopback(use_ipv4, use_ipv6):
    return [ADDRESS] if use_ipv4 else []


aioice.ice.get_host_addresses = _loopback


class Consoles:
    def __init__(self, first, n):
        self.first, self.n = first, n
        self.frames = [0] * n
        self.bytes = [0] * n
        self.pcs = {}
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(30)

    async def _read(self, k, track):
        while True:
            try:
                await track.recv()
            except MediaStreamError:
                return
            self.frames[k] += 1

    async def offer(self, k):
        pc = RTCPeerConnection()
        receiver = pc.addTransceiver("video", direction="recvonly").receiver
        # What arrives, counted on this receiver alone: the sender's own
        # reports would say what it meant to send, not what was delivered.
        handle = receiver._handle_rtp_packet

        async def counted(packet, arrival_time_ms):
            self.bytes[k] += len(packet.payload)
            await handle(packet, arrival_time_ms)

        receiver._handle_rtp_packet = counted
        pc.on("track", lambda track: asyncio.ensure_future(self._read(k, track)))
        await pc.setLocalDescription(await pc.createOffer())
        self.pcs[k] = pc
        return pc.localDescription

    async def accept(self, k, answer):
        await self.pcs[k].setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))

    async def counts(self):
        return {"frames": list(self.frames), "bytes": list(self.bytes)}

    async def close(self):
        for pc in self.pcs.values():
            await pc.close()


def main():
    first, n = int(sys.argv[1]), int(sys.argv[2])
    c = Consoles(first, n)
    for k in range(n):
        desc = c.run(c.offer(k))
        print(json.dumps({"offer": first + k, "sdp": desc.sdp, "type": desc.type}), flush=True)
    for line in sys.stdin:
        msg = json.loads(line)
        if "answer" in msg:
            c.run(c.accept(msg["answer"] - first, msg))
        elif msg.get("count"):
            print(json.dumps(c.run(c.counts())), flush=True)
        elif msg.get("stop"):
            break
    try:
        c.run(c.close())
    finally:
        os._exit(0)


if __name__ == "__main__":
    main()
