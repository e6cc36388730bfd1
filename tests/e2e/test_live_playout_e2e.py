"""The live path's playout-delay extension in a real browser: Chromium
negotiates it and shows each frame at once (its jitter buffer empty)."""

import pytest

from TAVOK.variable import camCast

pytestmark = pytest.mark.e2e

CONNECTED = "window.stationConsole.state.pc === 'connected'"
PLAYOUT = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"

# Keeps the page's peer connections, to read their getStats.
KEEP_PCS = """(() => { const Orig = window.RTCPeerConnection; window.__pcs = [];
  window.RTCPeerConnection = function (...a) { const pc = new Orig(...a); window.__pcs.push(pc); return pc; };
  window.RTCPeerConnection.prototype = Orig.prototype; })();"""

STATS = """async () => { const out = {}; for (const pc of window.__pcs) {
  (await pc.getStats()).forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") Object.assign(out, r); });
  if (pc.localDescription) out.localSdp = pc.localDescription.sdp;
  if (pc.remoteDescription) out.remoteSdp = pc.remoteDescription.sdp; }
  return out; }"""


def stats_after(console, frames):
    console.page.add_init_script(KEEP_PCS)
    console.open()
    console.wait(CONNECTED, timeout=20)
    console.wait(f"window.stationConsole.state.framesDecoded >= {frames}", timeout=20)
    return console.call(STATS)


@pytest.mark.parametrize("max_ms", [100, 0], ids=["with-extension", "turned-off"])
def test_chromium_shows_live_frames_at_once(monkeypatch, console, max_ms):
    monkeypatch.setattr(camCast, "LIVE_VIDEO", True)
    monkeypatch.setattr(camCast, "LIVE_PLAYOUT_MAX_MS", max_ms)
    st = stats_after(console, 150)
    assert PLAYOUT in st["localSdp"]  # Chromium offers it
    emitted = st["jitterBufferEmittedCount"]
    held = 1000 * st["jitterBufferDelay"] / emitted
    print(
        f"max {max_ms} ms: jitter buffer {held:.2f} ms per frame over {emitted} frames, "
        f"target {1000 * st['jitterBufferTargetDelay'] / emitted:.2f} ms"
    )
    if max_ms:
        assert PLAYOUT in st["remoteSdp"]
        # Chromium's low-latency path: frames leave the jitter buffer as they come.
        assert held < 2.0
    else:
        assert PLAYOUT not in st["remoteSdp"]
