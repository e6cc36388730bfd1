"""Wire times of the RTP packets on the loopback interface, for
bench/live_breakdown.py: a raw packet socket on `lo` with the kernel's own
receive timestamps, so that the times do not depend on when this process
runs. Only the clear RTP header is read (SRTP leaves it unencrypted).

    python bench/rtp_sniffer.py      (root) prints {"ready": true}, then on
                                     a line on stdin one JSON line of frames

Each frame: [ssrc, rtp timestamp, first packet s, last packet s, packets,
bytes], times on the wall clock (seconds since the epoch).
"""

import json
import select
import socket
import struct
import sys

ETH_P_IP = 0x0800
PACKET_HOST = 0
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def rtp_header(payload):
    """(ssrc, timestamp) of an RTP packet of a dynamic payload type, else None."""
    if len(payload) < 12 or payload[0] >> 6 != 2:
        return None
    pt = payload[1] & 0x7F
    if not 96 <= pt <= 127:  # RTCP's 200-206 land on 72-78 here; STUN/DTLS fail the version
        return None
    ts, ssrc = struct.unpack_from("!II", payload, 4)
    return ssrc, ts


def extensions(payload):
    """The header extension block of an RTP packet, as hex (or "")."""
    if not payload[0] & 0x10:
        return ""
    at = 12 + 4 * (payload[0] & 0x0F)
    profile, words = struct.unpack_from("!HH", payload, at)
    return f"{profile:04x}:" + payload[at + 4 : at + 4 + 4 * words].hex()


def main():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("lo", 0))
    frames = {}
    print(json.dumps({"ready": True}), flush=True)
    while True:
        r, _, _ = select.select([s, sys.stdin], [], [])
        if sys.stdin in r:
            break
        data, anc, _, addr = s.recvmsg(65536, socket.CMSG_SPACE(16))
        if addr[2] != PACKET_HOST or len(data) < 28 or data[9] != 17:
            continue
        ihl = (data[0] & 0x0F) * 4
        head = rtp_header(data[ihl + 8 :])
        if head is None:
            continue
        when = None
        for level, kind, raw in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", raw[:16])
                when = sec + nsec * 1e-9
        if when is None:
            continue
        f = frames.get(head)
        if f is None:
            frames[head] = [head[0], head[1], when, when, 1, len(data), extensions(data[ihl + 8 :])]
        else:
            f[3] = when
            f[4] += 1
            f[5] += len(data)
    print(json.dumps(list(frames.values())), flush=True)


if __name__ == "__main__":
    main()
