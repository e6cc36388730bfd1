"""Baseline of bench_browser.py: a plain-Python streamer straight on aiortc,
with the host-facing methods the controller uses (constructor, topics,
start/stop, the three packet methods, pushFrame, isStreaming) and nothing else:
no logging, no argument checks."""

import asyncio
import threading

import numpy as np
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from aiortc.sdp import candidate_from_sdp
from av import VideoFrame


class _Track(VideoStreamTrack):
    def __init__(self, get_frame):
        super().__init__()
        self._get = get_frame

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = self._get()
        if frame is None:
            frame = np.zeros((480, 640, 3), np.uint8)
        out = VideoFrame.from_ndarray(frame, format="bgr24")
        out.pts, out.time_base = pts, time_base
        return out


class AiortcStreamer:
    def __init__(
        self,
        eventCallback,
        publishFunc,
        deviceId,
        iceServers=None,
        onConnected=None,
        onDisconnected=None,
        topics=None,
    ):
        self._publish = publishFunc
        self._iceServers = [
            RTCIceServer(urls=s.get("urls"), username=s.get("username"), credential=s.get("credential"))
            for s in iceServers or []
        ]
        self._onConnected, self._onDisconnected = onConnected, onDisconnected
        base = "tavok/" + deviceId + "/webrtc/"
        self.topicOffer, self.topicAnswer = base + "offer", base + "answer"
        self.topicIce, self.topicBye = base + "ice_candidate", base + "bye"
        self._pc = None
        self._frame = None
        self._lock = threading.Lock()
        self._loop = None
        self._thread = None
        self._reported = False

    def getSubscribeTopics(self):
        return [self.topicOffer, self.topicIce, self.topicBye]

    def pushFrame(self, frame):
        with self._lock:
            self._frame = frame

    def _latest(self):
        with self._lock:
            return self._frame

    def start(self):
        ready = threading.Event()

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        ready.wait()

    def stop(self):
        if self._loop is not None:
            try:
                asyncio.run_coroutine_threadsafe(self._close(), self._loop).result(5)
            finally:
                self._loop.call_soon_threadsafe(self._loop.stop)

    def _submit(self, coro):
        asyncio.run_coroutine_threadsafe(coro, self._loop)

    def handleOfferPacket(self, packet):
        self._submit(self._offer(packet))

    def handleIcePacket(self, packet):
        self._submit(self._ice(packet))

    def handleByePacket(self, packet):
        self._submit(self._close())

    def isStreaming(self):
        pc = self._pc
        return pc is not None and pc.connectionState == "connected"

    def _ended(self):
        if self._reported:
            self._reported = False
            with self._lock:
                self._frame = None
            if self._onDisconnected:
                self._onDisconnected()

    async def _close(self):
        if self._pc is not None:
            await self._pc.close()
            self._pc = None
        self._ended()

    async def _offer(self, payload):
        if self._pc is not None:
            await self._pc.close()
        pc = self._pc = RTCPeerConnection(configuration=RTCConfiguration(iceServers=self._iceServers))

        @pc.on("connectionstatechange")
        async def changed():
            if pc.connectionState == "connected" and not self._reported:
                self._reported = True
                if self._onConnected:
                    self._onConnected()
            elif pc.connectionState in ("failed", "closed"):
                if self._pc is pc:
                    self._pc = None
                self._ended()

        pc.addTrack(_Track(self._latest))
        await pc.setRemoteDescription(RTCSessionDescription(sdp=payload["sdp"], type=payload["type"]))
        await pc.setLocalDescription(await pc.createAnswer())
        self._publish(self.topicAnswer, {"sdp": pc.localDescription.sdp, "type": pc.localDescription.type})

    async def _ice(self, payload):
        if self._pc is None:
            return
        try:
            cand = candidate_from_sdp(payload["candidate"].split(":", 1)[1])
            cand.sdpMid, cand.sdpMLineIndex = payload.get("sdpMid"), payload.get("sdpMLineIndex")
            await self._pc.addIceCandidate(cand)
        except Exception:  # noqa: BLE001 - as the module does: a bad candidate is dropped
            pass
