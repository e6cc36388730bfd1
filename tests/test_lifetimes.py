"""How the C++ objects live and die: cycles through their coroutine frames are
collected, a lost coroutine warns, as a plain Python version of the same class
would behave."""
import asyncio
import gc
import os
import warnings
import weakref

import pytest

from console_peer import Host, eventually
from TAVOK.variable.camCast import CamCast


def fds():
    return len(os.listdir("/proc/self/fd"))


class OverridingCamCast(CamCast):
    """A host's subclass with a coroutine method of its own that calls ours."""

    async def _closeConnection(self):
        await super()._closeConnection()


PACKETS = {
    "bye": lambda cam: cam.handleByePacket({}),
    "offer": lambda cam: cam.handleOfferPacket({"sdp": "v=0\r\n", "type": "offer"}),
    "candidate": lambda cam: cam.handleIcePacket({"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host"}),
}


def stopped_with_a_packet(cls, packet):
    """A streamer started and stopped, then handed a packet its loop never runs."""
    host = Host()
    cam = cls(host.event, host.publish, "cam1")
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running(), what="worker loop")
    cam.stop()
    cam._thread.join(10)
    assert not cam._thread.is_alive()
    PACKETS[packet](cam)
    return weakref.ref(cam)


@pytest.mark.parametrize("cls", [CamCast, OverridingCamCast], ids=["CamCast", "subclass"])
@pytest.mark.parametrize("packet", PACKETS)
def test_a_packet_after_stop_leaves_no_streamer_alive(cls, packet):
    with warnings.catch_warnings():
        # The queued coroutine is never awaited, and says so (as Python's do);
        # the loop was never closed, and says so too.
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.simplefilter("ignore", ResourceWarning)
        stopped_with_a_packet(cls, packet)  # warm up pools and caches
        gc.collect()
        before = fds()
        refs = [stopped_with_a_packet(cls, packet) for _ in range(24)]
        gc.collect()
        gc.collect()
    alive = sum(r() is not None for r in refs)
    assert alive == 0, f"{alive} of {len(refs)} streamers still alive"
    assert fds() - before <= 2


def test_a_lost_streamer_coroutine_warns_with_its_qualified_name():
    host = Host()
    cam = CamCast(host.event, host.publish, "cam1")
    for make, name in [(lambda: cam._closeConnection(), "CamCast._closeConnection"),
                       (lambda: cam._handleOffer({}), "CamCast._handleOffer"),
                       (lambda: cam._handleRemoteIce({}), "CamCast._handleRemoteIce")]:
        with pytest.warns(RuntimeWarning, match=rf"^coroutine '{name}' was never awaited$"):
            c = make()
            del c
            gc.collect()
    # Closed, awaited or run: no warning, as for Python's own.
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        cam._closeConnection().close()
        asyncio.run(cam._closeConnection())
        gc.collect()
