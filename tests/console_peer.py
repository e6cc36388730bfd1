"""The monitoring console and the controller, as the camCast tests need them:
a real aiortc peer on a loop thread of its own (offering, with a recvonly video
transceiver), and a host that records what the streamer publishes and reports."""

import asyncio
import inspect
import os
import sys
import threading
import time

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError

from TAVOK.pellutils.log import PellLog


def eventually(predicate, timeout=20.0, what="condition"):
    """Waits until predicate() is true; its value, or AssertionError at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


# A connection's state-change handlers, which aiortc runs as tasks.
STATE_HANDLERS = {
    "CamCast._handleOffer.<locals>.onIceConnectionStateChange",
    "CamCast._handleOffer.<locals>.onConnectionStateChange",
}


def stop_worker(cam, timeout=20.0):
    """Stops a started streamer and waits for its worker to end. stop() ends
    the loop in the turn that closes the connection, so that close's
    state-change handlers never run, as a Python streamer's would not; they
    are closed here (collected later, they would warn "never awaited" in
    whichever test runs then). Any other coroutine left on the loop must be
    one that had started (aiortc's own, cut off where it waited)."""
    cam.stop()
    eventually(lambda: not cam._thread.is_alive(), timeout, what="worker end")
    for task in asyncio.all_tasks(cam._loop):
        c = task.get_coro()
        if c.__qualname__ in STATE_HANDLERS:
            c.close()
        else:
            assert inspect.getcoroutinestate(c) != inspect.CORO_CREATED, c


def logged(prefix):
    return [line for line in PellLog.lines() if line.startswith(prefix)]


def drain(loop, rounds=5):
    """Lets a worker loop run what is already queued on it."""
    for _ in range(rounds):
        asyncio.run_coroutine_threadsafe(asyncio.sleep(0), loop).result(20)


class Host:
    """The controller's side: publish function, event callback, connection callbacks."""

    def __init__(self, publish_result=True):
        self.lock = threading.Lock()
        self.published = []
        self.events = []
        self.connected = []  # thread idents of onConnected calls
        self.disconnected = 0
        self.publish_result = publish_result

    def publish(self, topic, payload):
        with self.lock:
            self.published.append((topic, payload))
        return self.publish_result

    def event(self, code, detail):
        with self.lock:
            self.events.append((code, detail))

    def on_connected(self):
        with self.lock:
            self.connected.append(threading.get_ident())

    def on_disconnected(self):
        with self.lock:
            self.disconnected += 1

    def on_topic(self, topic):
        with self.lock:
            return [p for t, p in self.published if t == topic]


def split_candidates(sdp):
    """The SDP without its candidate lines, and those candidates as messages."""
    lines = sdp.splitlines()
    mid = next((ln[len("a=mid:") :] for ln in lines if ln.startswith("a=mid:")), None)
    kept = [ln for ln in lines if not ln.startswith("a=candidate:") and ln != "a=end-of-candidates"]
    candidates = [
        {"candidate": ln[2:], "sdpMid": mid, "sdpMLineIndex": 0}
        for ln in lines
        if ln.startswith("a=candidate:")
    ]
    return "\r\n".join(kept) + "\r\n", candidates


# The operating system's name of the console's threads. Threads take their
# creator's name, so the decoders and codec threads of the console's peer carry
# it too, and a count of the process's threads can tell them from the streamer's.
CONSOLE_THREAD = "console-peer"


def open_fds():
    """Open descriptors of this process as /proc lists them; None without /proc
    (Windows), where the checks that count them are left out."""
    return len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None


def _name_this_os_thread(name):
    if not sys.platform.startswith("linux"):
        return  # the names are only for diagnosis (and CDLL(None) is Linux's)
    try:
        import ctypes

        ctypes.CDLL(None).prctl(15, name.encode()[:15], 0, 0, 0)  # PR_SET_NAME
    except (OSError, AttributeError):
        pass


class Console:
    """The monitoring console: one aiortc peer connection at a time."""

    def __init__(self, configuration=None):
        # configuration: an RTCConfiguration (TURN servers, relay-only policy).
        self.configuration = configuration
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.pc = None
        self.lock = threading.Lock()
        self.frames = 0
        self.last = None
        self.last_at = None  # monotonic time of the last frame received

    def _run(self):
        _name_this_os_thread(CONSOLE_THREAD)
        self.loop.run_forever()

    def run(self, coro, timeout=20):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    async def _read(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            picture = frame.to_ndarray(format="bgr24")
            with self.lock:
                self.frames += 1
                self.last = picture
                self.last_at = time.monotonic()
                self._received(frame, picture)

    def _received(self, frame, picture):
        """For a console that keeps more of each frame (called under the lock)."""

    def offer(self, trickle=False):
        """A new offer; with trickle, its candidates come apart from the SDP."""

        async def make():
            pc = RTCPeerConnection(self.configuration)
            pc.addTransceiver("video", direction="recvonly")

            @pc.on("track")
            def on_track(track):
                asyncio.ensure_future(self._read(track))

            await pc.setLocalDescription(await pc.createOffer())
            return pc

        old = self.pc
        if old is not None:
            self.run(old.close())
        self.pc = self.run(make())
        sdp, candidates = self.pc.localDescription.sdp, []
        if trickle:
            sdp, candidates = split_candidates(sdp)
        return {"sdp": sdp, "type": self.pc.localDescription.type}, candidates

    def accept(self, answer):
        desc = RTCSessionDescription(sdp=answer["sdp"], type=answer["type"])
        self.run(self.pc.setRemoteDescription(desc))

    def state(self):
        return self.pc.connectionState if self.pc else None

    def frames_after(self, n, timeout=20):
        """Waits for frame number n+1 and later; the last one received."""
        eventually(lambda: self.frames > n, timeout, f"frame {n + 1}")
        with self.lock:
            return self.last

    def close(self):
        if self.pc is not None:
            self.run(self.pc.close())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(20)
        self.loop.close()
