"""The playout-delay header extension of live connections, read from the wire:
a real aiortc console whose offer lists the extension records every RTP
packet it decrypts, and the answer it gets."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from console_peer import eventually, logged
from wire_console import OFFERED_ID, PLAYOUT, WireConsole, extensions, playout
from TAVOK.variable import camCast

ANSWER = "tavok/cam1/webrtc/answer"

pytestmark = pytest.mark.usefixtures("clean_log")
MISSING = "[CamCast] 설치된 aiortc의 내부가 달라 라이브 연결은 playout-delay와 자체 VP8 인코더 없이 aiortc 그대로 송출: "


def stream(cam, host, console, frames=45):
    """Connects, pushes frames until the console has decoded `frames`; the answer."""
    import numpy as np

    offer, _ = console.offer()
    cam.handleOfferPacket(offer)
    answer = eventually(lambda: host.on_topic(ANSWER), what="answer")[0]
    console.accept(answer)
    eventually(lambda: cam.isStreaming() and console.state() == "connected", what="connected")
    picture = np.zeros((480, 640, 3), np.uint8)

    def pushed():
        picture[:] = (console.frames * 7) % 256
        cam.pushFrame(picture.copy())
        return console.frames >= frames

    eventually(pushed, 30, f"{frames} frames at the console")
    return answer["sdp"]


def test_this_aiortc_has_every_internal_the_live_path_uses():
    # Fails on an aiortc whose internals differ from the pinned one's: the
    # live path would send without the extension (and say so once).
    assert camCast._liveInternalsMissing == (), "aiortc internals differ: " + ", ".join(
        camCast._liveInternalsMissing
    )
    assert logged(MISSING) == []


# live, LIVE_PLAYOUT_MAX_MS, the id the offer lists it with (None: not
# listed), the (min, max) every packet must carry (None: no packet has it).
CASES = [
    pytest.param(True, 100, OFFERED_ID, (0, 100), id="live-offered"),
    pytest.param(True, 250, 14, (0, 250), id="live-offered-id14"),
    pytest.param(True, 100, 20, (0, 100), id="live-two-byte-id"),
    pytest.param(True, 100, None, None, id="live-not-offered"),
    pytest.param(True, 0, OFFERED_ID, None, id="live-turned-off"),
    pytest.param(False, 100, OFFERED_ID, None, id="default-path"),
]


@pytest.mark.parametrize("live, max_ms, offered, carried", CASES)
def test_playout_delay_on_the_wire(monkeypatch, streamer, live, max_ms, offered, carried):
    monkeypatch.setattr(camCast, "LIVE_VIDEO", live)
    monkeypatch.setattr(camCast, "LIVE_PLAYOUT_MAX_MS", max_ms)
    cam, host = streamer
    console = WireConsole(offered)
    try:
        answer = stream(cam, host, console)
        packets = list(console.packets)
    finally:
        console.close()
    listed = re.findall(r"a=extmap:(\d+) " + re.escape(PLAYOUT), answer)
    rtp = [p for p in packets if 96 <= p[1] & 0x7F <= 127]
    assert len(rtp) >= 45
    if carried is None:
        assert listed == []
        # aiortc's own elements only: mid and abs-send-time, as before.
        assert all(len(extensions(p)) == 2 for p in rtp)
        if offered is not None:
            assert all(offered not in extensions(p) for p in rtp)
    else:
        assert listed == [str(offered)]
        values = [extensions(p).get(offered) for p in rtp]
        assert all(v is not None and playout(v) == carried for v in values), values[:3]
        assert all(len(extensions(p)) == 3 for p in rtp)  # aiortc's two are still there


@pytest.mark.parametrize("value", [-1, 40951, "100", True, float("nan")])
def test_a_bad_setting_fails_the_offer_with_one_line(monkeypatch, streamer, value):
    monkeypatch.setattr(camCast, "LIVE_VIDEO", True)
    monkeypatch.setattr(camCast, "LIVE_PLAYOUT_MAX_MS", value)
    cam, host = streamer
    console = WireConsole()
    try:
        offer, _ = console.offer()
        cam.handleOfferPacket(offer)
        line = eventually(lambda: logged("[CamCast] Offer 처리 실패: "), what="failure line")
    finally:
        console.close()
    assert len(line) == 1 and "LIVE_PLAYOUT_MAX_MS must be a number of milliseconds" in line[0]
    assert host.on_topic(ANSWER) == []


# The child: an aiortc whose sender's retransmission no longer names the map
# (as a later aiortc might), then a live connection offered the extension.
CHILD = textwrap.dedent(
    """
    import json, sys
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import aioice.ice
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []
    import aiortc.rtcrtpsender as rs

    async def _retransmit(self, sequence_number):
        return None

    rs.RTCRtpSender._retransmit = _retransmit
    from TAVOK.pellutils.log import PellLog
    PellLog.echo = False
    from TAVOK.variable import camCast
    from test_live_playout import stream
    from wire_console import WireConsole, PLAYOUT, extensions
    from console_peer import Host, eventually
    camCast.LIVE_VIDEO = True
    host = Host()
    cam = camCast.CamCast(host.event, host.publish, "cam1")
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running())
    console = WireConsole()
    answer = stream(cam, host, console, frames=20)
    rtp = [p for p in console.packets if 96 <= p[1] & 0x7F <= 127]
    print(json.dumps({"missing": camCast._liveInternalsMissing, "log": PellLog.lines(),
                      "listed": PLAYOUT in answer, "frames": console.frames,
                      "extensions": sorted({len(extensions(p)) for p in rtp})}))
    console.close()
    cam.stop()
    """
)


def run_child(code):
    """Runs `code` in a fresh interpreter (tests and host folders as its
    arguments) and returns the JSON of its last line."""
    import json

    here = os.path.dirname(os.path.abspath(__file__))
    host_dir = os.path.join(os.path.dirname(here), "host")
    r = subprocess.run(
        [sys.executable, "-c", code, here, host_dir], capture_output=True, text=True, timeout=120
    )
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_an_aiortc_with_other_internals_falls_back_with_one_line():
    got = run_child(CHILD)
    assert got["missing"] == [
        "aiortc.rtcrtpsender.RTCRtpSender._retransmit: _RTCRtpSender__rtp_header_extensions_map"
    ]
    lines = [ln for ln in got["log"] if ln.startswith(MISSING)]
    assert len(lines) == 1 and "_retransmit" in lines[0]
    # Today's live path: frames flow, the answer does not list it, no packet carries it.
    assert got["frames"] >= 20 and got["listed"] is False and got["extensions"] == [2]


def aiortc_parts():
    """What a process-wide change of aiortc would show in."""
    import aiortc.codecs
    import aiortc.codecs.vpx
    import aiortc.rtcrtpsender
    import aiortc.rtp

    return {
        "extensions": [e.uri for e in aiortc.codecs.HEADER_EXTENSIONS["video"]],
        "set": aiortc.rtp.HeaderExtensionsMap.set,
        "configure": aiortc.rtp.HeaderExtensionsMap.configure,
        "encoder": aiortc.codecs.vpx.Vp8Encoder.encode,
        "run_rtp": aiortc.rtcrtpsender.RTCRtpSender._run_rtp,
        "get_encoder": aiortc.codecs.get_encoder,
    }


def test_nothing_of_aiortc_is_changed_beyond_the_live_connections_objects(monkeypatch, streamer):
    import aiortc.rtp

    before = aiortc_parts()
    monkeypatch.setattr(camCast, "LIVE_VIDEO", True)
    cam, host = streamer
    console = WireConsole()
    try:
        stream(cam, host, console, frames=10)
        sender = cam._rtcClient.getSenders()[0]
        # The live connection's own sender carries ours ...
        assert type(sender._RTCRtpSender__rtp_header_extensions_map) is camCast._LiveHeaderExtensionsMap
        assert type(sender._RTCRtpSender__encoder) is camCast._LiveVp8Encoder
        # ... another aiortc connection in the process (the console's) aiortc's own.
        other = console.pc.getTransceivers()[0].sender
        assert type(other._RTCRtpSender__rtp_header_extensions_map) is aiortc.rtp.HeaderExtensionsMap
    finally:
        console.close()
    after = aiortc_parts()
    assert after == before and PLAYOUT not in after["extensions"]
