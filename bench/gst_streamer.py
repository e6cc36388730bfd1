"""The GStreamer column of bench_live.py: N webrtcbin pipelines in one process,
each sending the frames pushed into its appsrc as they come (Debian's
GStreamer and its Python bindings; bash bench/setup_gstreamer installs them).

    appsrc (BGR, live, stamped on arrival) ! videoconvert ! vp8enc ! rtpvp8pay ! webrtcbin

The encoder runs at aiortc's settings (CBR 500 kbit/s, cpu-used -6, realtime,
no lag, one thread, the same quantiser bounds and rate-control buffer), so
that the comparison is of the paths and not of the encoders. aiortc's and
camCast's encoders follow the console's REMB, vp8enc keeps its target, so a
second configuration runs at a target that makes it deliver what camCast
live does (bench_live.py finds it; SAME_RATE_BITRATE without). ICE gathers on
BENCH_ICE_ADDRESS alone.

    python bench/gst_streamer.py --check      exits 0 when it can run here
"""

import re
import sys
import threading

# Debian's bindings, for the same interpreter version as ours.
DIST = "/usr/lib/python3/dist-packages"
if DIST not in sys.path:
    sys.path.append(DIST)

WIDTH, HEIGHT, FPS = 640, 480, 30
BITRATE = 500000  # aiortc's starting target
# Where bench_live.py's calibration of the "same bitrate" kind starts (and
# what it runs at without one). Measured at one console, 8 s each: target 500
# kbit/s delivered 504-506, 750: 574-580, 1000: 443-570, 1250: 399, 1500:
# 423, 2000: 369 (above about 1000 the rate control spends less, not more);
# camCast live delivered 530-667 in the same hour.
SAME_RATE_BITRATE = 750000
# The calibration stays where more target still means more delivered.
SAME_RATE_RANGE = (250000, 1000000)
# The one address ICE may use: bench/run_live gives it to an interface of a
# network namespace of its own (GStreamer's ICE never gathers loopback).
ADDRESS = "198.18.0.1"


def pipeline(bitrate):
    return (
        # At most a second of frames waits for the connection (the oldest go
        # first): unbounded, a connection that never comes up piles up
        # gigabytes.
        f"appsrc name=src is-live=true do-timestamp=true format=time max-buffers={FPS} leaky-type=downstream "
        f"caps=video/x-raw,format=BGR,width={WIDTH},height={HEIGHT},framerate={FPS}/1 "
        "! videoconvert ! video/x-raw,format=I420 "
        f"! vp8enc deadline=1 cpu-used=-6 end-usage=cbr target-bitrate={bitrate} lag-in-frames=0 "
        "threads=1 min-quantizer=2 max-quantizer=56 keyframe-max-dist=3000 noise-sensitivity=4 "
        # The rate-control buffer as camCast's encoder has it (aiortc's, through
        # FFmpeg: optimal 5/6 of the size); vp8enc's own optimal of 5000 ms in
        # a 1000 ms buffer undershot to 60 % of the target.
        "static-threshold=1 undershoot=100 overshoot=15 buffer-size=1000 buffer-initial-size=500 "
        "buffer-optimal-size=833 "
        "! rtpvp8pay name=pay pt=96 picture-id-mode=15-bit "
        "! capsfilter name=rtpcaps caps=application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000 "
        "! webrtcbin name=webrtc bundle-policy=max-bundle"
    )


def load():
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstWebRTC", "1.0")
    gi.require_version("GstSdp", "1.0")
    from gi.repository import GLib, Gst, GstSdp, GstWebRTC

    Gst.init(None)
    for name in ("appsrc", "videoconvert", "vp8enc", "rtpvp8pay", "webrtcbin", "nicesrc"):
        if Gst.ElementFactory.find(name) is None:
            raise RuntimeError(f"GStreamer element {name} missing")
    return GLib, Gst, GstSdp, GstWebRTC


class GstStreamers:
    """`queue_early`: frames pushed while the connection is being made are
    queued and go out in a burst once it is up (what the pipeline does by
    itself); else they are dropped until then, as camCast's tracks do."""

    def __init__(self, n, on_answer, queue_early=True, bitrate=BITRATE):
        self.queue_early, self.bitrate = queue_early, bitrate
        self.GLib, self.Gst, self.GstSdp, self.GstWebRTC = load()
        self.on_answer = on_answer
        self.ctx = self.GLib.MainContext.default()
        self.loop = self.GLib.MainLoop.new(self.ctx, False)
        threading.Thread(target=self.loop.run, daemon=True).start()
        self.streams = [self._make(i) for i in range(n)]

    def _make(self, i):
        Gst = self.Gst
        pipe = Gst.parse_launch(pipeline(self.bitrate))
        webrtc = pipe.get_by_name("webrtc")
        s = {
            "pipe": pipe,
            "src": pipe.get_by_name("src"),
            "webrtc": webrtc,
            "candidates": [],
            "answered": False,
            "offered": False,
        }
        webrtc.connect("on-ice-candidate", lambda _w, mline, cand: s["candidates"].append((mline, cand)))
        webrtc.connect("notify::ice-gathering-state", lambda w, _p: self._gathered(i, s))
        pipe.set_state(Gst.State.PLAYING)
        return s

    def offer(self, i, offer):
        GstSdp, GstWebRTC, Gst = self.GstSdp, self.GstWebRTC, self.Gst
        s = self.streams[i]
        # The payload type of VP8 is the offer's.
        pt = int(re.search(r"a=rtpmap:(\d+) VP8/90000", offer["sdp"]).group(1))
        s["pipe"].get_by_name("pay").set_property("pt", pt)
        s["pipe"].get_by_name("rtpcaps").set_property(
            "caps",
            Gst.Caps.from_string(
                f"application/x-rtp,media=video,encoding-name=VP8,payload={pt},clock-rate=90000"
            ),
        )
        s["offered"] = True
        _, msg = GstSdp.SDPMessage.new_from_text(offer["sdp"])
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, msg)

        def answered(promise):
            reply = promise.get_reply()
            answer = reply.get_value("answer") if reply is not None and reply.has_field("answer") else None
            if answer is None:
                raise RuntimeError(f"webrtcbin gave no answer: {reply.to_string() if reply else None}")
            s["answer"] = answer.sdp.as_text()
            s["webrtc"].emit("set-local-description", answer, Gst.Promise.new())
            self._gathered(i, s)

        def remote_set(promise):
            reply = promise.get_reply()
            if reply is not None and reply.has_field("error"):
                raise RuntimeError(f"webrtcbin refused the offer: {reply.get_value('error')}")
            s["webrtc"].emit("create-answer", None, Gst.Promise.new_with_change_func(answered))

        s["webrtc"].emit("set-remote-description", desc, Gst.Promise.new_with_change_func(remote_set))

    def _gathered(self, i, s):
        # The console takes the answer whole: its candidates go in it.
        state = s["webrtc"].get_property("ice-gathering-state")
        if s["answered"] or "answer" not in s or state != self.GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            return
        s["answered"] = True
        lines = [f"a={c}" for _, c in s["candidates"] if " UDP " in c and c.split()[4] == ADDRESS]
        sdp = s["answer"].replace("\r\n", "\n").rstrip("\n").split("\n")
        out, done = [], False
        for line in sdp:
            out.append(line)
            if line.startswith("a=mid:") and not done:
                out += lines + ["a=end-of-candidates"]
                done = True
        self.on_answer(i, {"sdp": "\r\n".join(out) + "\r\n", "type": "answer"})

    def push(self, i, frame):
        # Nothing flows before the offer: the first buffer fixes the payload caps.
        s = self.streams[i]
        if not s["offered"]:
            return
        if not self.queue_early and (
            s["webrtc"].get_property("connection-state") != self.GstWebRTC.WebRTCPeerConnectionState.CONNECTED
        ):
            return
        buf = self.Gst.Buffer.new_wrapped(frame.tobytes())
        s["src"].emit("push-buffer", buf)

    def stop(self):
        for s in self.streams:
            s["pipe"].set_state(self.Gst.State.NULL)
        self.loop.quit()


if __name__ == "__main__":
    if "--check" in sys.argv:
        try:
            load()
        except Exception as exc:  # noqa: BLE001 - what is missing, in one line
            print(f"GStreamer not usable: {exc}")
            sys.exit(1)
        print("GStreamer usable")


class GstCamCast:
    """The same pipeline behind the host-facing methods the demo controller
    calls (bench_live.py's browser sessions): a pipeline for each offer."""

    QUEUE_EARLY = True  # see GstStreamers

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
        base = "tavok/" + deviceId + "/webrtc/"
        self.topicOffer, self.topicAnswer = base + "offer", base + "answer"
        self.topicIce, self.topicBye = base + "ice_candidate", base + "bye"
        self._group = None
        self._lock = threading.Lock()

    def getSubscribeTopics(self):
        return [self.topicOffer, self.topicIce, self.topicBye]

    def start(self):
        pass

    def stop(self):
        with self._lock:
            group, self._group = self._group, None
        if group is not None:
            group.stop()

    def handleOfferPacket(self, packet):
        self.stop()
        group = GstStreamers(
            1, lambda i, answer: self._publish(self.topicAnswer, answer), queue_early=self.QUEUE_EARLY
        )
        with self._lock:
            self._group = group
        group.offer(0, packet)

    def handleIcePacket(self, packet):
        group = self._group
        if group is not None and packet.get("candidate"):
            group.streams[0]["webrtc"].emit(
                "add-ice-candidate", int(packet.get("sdpMLineIndex") or 0), packet["candidate"]
            )

    def handleByePacket(self, packet):
        self.stop()

    def pushFrame(self, frame):
        group = self._group
        if group is not None:
            group.push(0, frame)

    def isStreaming(self):
        group = self._group
        if group is None:
            return False
        state = group.streams[0]["webrtc"].get_property("connection-state")
        return state == group.GstWebRTC.WebRTCPeerConnectionState.CONNECTED


class GstCamCastConnected(GstCamCast):
    """GstCamCast sending only the frames pushed once connected."""

    QUEUE_EARLY = False
