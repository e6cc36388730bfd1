"""500 offer / bye cycles against a real aiortc console, fed through the
packet methods as the controller feeds them: every cycle connects and closes,
and memory, threads, descriptors and live peer connections stay flat."""

import gc
import time

from aiortc import RTCPeerConnection

from console_peer import CONSOLE_THREAD, Console, Host, drain, eventually
from resources import record, rss_grew_less_than, snapshot
from TAVOK.pellutils.log import PellLog
from TAVOK.variable.camCast import CamCast

CYCLES = 500
WARM_UP = 250  # resident memory of the WebRTC stack settles over the first few hundred connections
TIME_BOUND = 170.0  # seconds; the loop stops there whatever the count
ANSWER = "tavok/soak/webrtc/answer"


def settle(predicate, timeout=20.0):
    """Waits until predicate() holds or the time is up; the asserts say which."""
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)


def streamer_threads(snap):
    """The process's threads but the console peer's own (its decoders among them)."""
    return snap["os_threads"] - snap["os_thread_names"].get(CONSOLE_THREAD, 0)


def console_threads(snap):
    return snap["os_thread_names"].get(CONSOLE_THREAD, 0)


def live_connections():
    gc.collect()
    return sum(1 for o in gc.get_objects() if isinstance(o, RTCPeerConnection))


class CountingHost(Host):
    """Keeps counts, not records: a record of every publish would be our own leak."""

    def __init__(self):
        super().__init__()
        self.answers = 0

    def publish(self, topic, payload):
        with self.lock:
            if topic == ANSWER:
                self.answers += 1
                self.published = [(topic, payload)]
        return True


def cycle(cam, host, console):
    """Offer, answer, connected, bye, closed: one viewer coming and going."""
    answers, connected, disconnected = host.answers, len(host.connected), host.disconnected
    offer, _ = console.offer()
    cam.handleOfferPacket(offer)
    eventually(lambda: host.answers > answers, what="answer")
    console.accept(host.published[-1][1])
    eventually(lambda: len(host.connected) > connected, what="connected")
    pc = cam._rtcClient
    cam.handleByePacket({})
    eventually(lambda: host.disconnected > disconnected, what="onDisconnected")
    eventually(lambda: pc.connectionState == "closed" and cam._rtcClient is None, what="closed")
    # Exactly one report each way for this cycle.
    assert len(host.connected) == connected + 1 and host.disconnected == disconnected + 1


def let_console_go(console):
    """Closes and drops the console's last connection, so both ends may be collected."""
    if console.pc is not None:
        console.run(console.pc.close())
        console.pc = None


def test_offer_bye_soak():
    echo, PellLog.echo = PellLog.echo, False
    host = CountingHost()
    cam = CamCast(
        host.event, host.publish, "soak", onConnected=host.on_connected, onDisconnected=host.on_disconnected
    )
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running(), what="worker loop")
    console = Console()
    try:
        for _ in range(WARM_UP):  # codecs, lazy imports, the library's caches
            cycle(cam, host, console)
        let_console_go(console)
        drain(cam._loop)
        PellLog.clear()
        start = snapshot(live_connections=live_connections())
        began = time.monotonic()
        done = 0
        while done < CYCLES and time.monotonic() - began < TIME_BOUND:
            cycle(cam, host, console)
            done += 1
            if done % 50 == 0:
                PellLog.clear()  # the stand-in sink keeps lines for tests: not ours to count
                with host.lock:
                    del host.connected[:-1]
                    host.disconnected = 1
        seconds = round(time.monotonic() - began, 1)
        drain(cam._loop)
        PellLog.clear()
        let_console_go(console)
        eventually(lambda: live_connections() <= start["live_connections"], what="connections let go")
        # The codecs' own threads end when their contexts are freed, a little later.
        settle(lambda: streamer_threads(snapshot()) <= streamer_threads(start) + 2)
        end = snapshot(live_connections=live_connections(), cycles=done, seconds=seconds)
        record("camcast", {"start": start, "end": end})
    finally:
        cam.stop()
        eventually(lambda: not cam._thread.is_alive(), what="worker end")
        console.close()
        PellLog.clear()
        PellLog.echo = echo

    assert done == CYCLES
    assert host.events == []
    assert len(host.connected) == host.disconnected  # every connection reported ended, once
    assert end["live_connections"] <= start["live_connections"]
    assert end["fds"] <= start["fds"] + 4
    assert rss_grew_less_than(start, end, 16 * 1024)
    assert end["gc_objects"] - start["gc_objects"] < 3000
    assert end["threads"] <= start["threads"] + 1
    assert streamer_threads(end) <= streamer_threads(start) + 2, end["os_thread_names"]
    # The console is the test's aiortc peer, not ours: its threads are counted
    # apart, and only growth with every connection would count against it.
    assert console_threads(end) <= console_threads(start) + 40, end["os_thread_names"]
