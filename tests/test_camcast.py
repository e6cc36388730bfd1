"""TAVOK.variable.camCast: the streamer object, its worker, the peer session
with a real aiortc console, the frame track and the signalling helpers."""

import asyncio
import collections
import fractions
import gc
import threading
import time
import types
import weakref

import numpy as np
import pytest
from aiortc import RTCConfiguration, RTCIceCandidate, VideoStreamTrack

from console_peer import Console, Host, drain, eventually, logged, open_fds
from TAVOK.const.event import Event
from TAVOK.pellutils.log import PellLog
from TAVOK.variable import camCast
from TAVOK.variable.camCast import CamCast, FrameVideoTrack

pytestmark = pytest.mark.portable

ANSWER = "tavok/cam1/webrtc/answer"
ICE = "tavok/cam1/webrtc/ice_candidate"


def type_error(name, expected, given):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


class StrSub(str):
    pass


class DictSub(dict):
    pass


class FakeConnection:
    """A field value with a connection state, for isStreaming alone."""

    def __init__(self, state):
        self.connectionState = state


@pytest.fixture(autouse=True)
def clean_log():
    PellLog.clear()
    yield
    PellLog.clear()


def make(host=None, **kw):
    host = host or Host()
    cam = CamCast(
        host.event,
        host.publish,
        "cam1",
        onConnected=host.on_connected,
        onDisconnected=host.on_disconnected,
        **kw,
    )
    return cam, host


@pytest.fixture
def streamer():
    """A started streamer whose worker loop runs, stopped at the end."""
    cam, host = make()
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running(), what="worker loop")
    yield cam, host
    cam.stop()
    eventually(lambda: not cam._thread.is_alive(), what="worker end")


@pytest.fixture
def console():
    c = Console()
    yield c
    c.close()


def connect(cam, host, console, trickle=False):
    """One full negotiation as the controller relays it; the console's candidates."""
    answers = len(host.on_topic(ANSWER))
    connected = len(host.connected)
    offer, candidates = console.offer(trickle)
    cam.handleOfferPacket(offer)
    for c in candidates:
        cam.handleIcePacket(c)
    answer = eventually(lambda: host.on_topic(ANSWER)[answers:], what="answer")[0]
    if candidates:
        # Applied to this offer's connection before the console hears back.
        drain(cam._loop)
        assert remote_ports(cam._rtcClient) == {int(c["candidate"].split()[5]) for c in candidates}
    console.accept(answer)
    eventually(lambda: len(host.connected) > connected, what="onConnected")
    return candidates


def remote_ports(pc):
    ice = pc.getTransceivers()[0].receiver.transport.transport
    return {c.port for c in ice.getRemoteCandidates()}


# ---------------------------------------------------------------------------
# Construction, fields, topics

FIELDS = [
    ("_eventCallback", None),
    ("_publishFunc", None),
    ("_deviceId", "cam1"),
    ("_iceConfig", None),
    ("_onConnected", None),
    ("_onDisconnected", None),
    ("topicOffer", "tavok/cam1/webrtc/offer"),
    ("topicAnswer", ANSWER),
    ("topicIce", ICE),
    ("topicBye", "tavok/cam1/webrtc/bye"),
    ("_rtcClient", None),
    ("_frameLock", None),
    ("_latestFrame", None),
    ("_loop", None),
    ("_thread", None),
    ("_running", False),
    ("_notifiedConnected", False),
]


def test_construction_with_the_required_arguments_only():
    ev, pub = (lambda c, d: None), (lambda t, p: True)
    cam = CamCast(ev, pub, "cam1")
    fields = list(vars(cam))
    assert fields[: len(FIELDS)] == [name for name, _ in FIELDS]  # in the order set
    for name, value in FIELDS:
        if name not in ("_eventCallback", "_publishFunc", "_iceConfig", "_frameLock"):
            assert getattr(cam, name) == value, name
    assert cam._eventCallback is ev and cam._publishFunc is pub
    assert isinstance(cam._iceConfig, RTCConfiguration) and cam._iceConfig.iceServers == []
    assert type(cam._frameLock) is type(threading.Lock())
    assert cam._onConnected is None and cam._onDisconnected is None
    assert cam.isStreaming() is False and cam._getLatestFrame() is None
    assert CamCast.__bases__ == (object,)


def test_fields_are_plain_writable_attributes():
    cam, _ = make()
    for name, _ in FIELDS:
        setattr(cam, name, "x")
        assert getattr(cam, name) == "x"


@pytest.mark.parametrize(
    "topics, expected",
    [
        (None, ["tavok/cam1/webrtc/offer", ANSWER, ICE, "tavok/cam1/webrtc/bye"]),
        ({}, ["tavok/cam1/webrtc/offer", ANSWER, ICE, "tavok/cam1/webrtc/bye"]),
        ({"offer": "o"}, ["o", ANSWER, ICE, "tavok/cam1/webrtc/bye"]),
        ({"answer": None, "ice": 5, "bye": "b"}, ["tavok/cam1/webrtc/offer", None, 5, "b"]),
    ],
)
def test_topics(topics, expected):
    cam, _ = make(topics=topics)
    assert [cam.topicOffer, cam.topicAnswer, cam.topicIce, cam.topicBye] == expected
    assert cam.getSubscribeTopics() == [expected[0], expected[2], expected[3]]


@pytest.mark.parametrize("device, topic", [("", "tavok//webrtc/offer"), ("a/b", "tavok/a/b/webrtc/offer")])
def test_device_id_goes_in_unchanged(device, topic):
    assert CamCast(None, None, device).topicOffer == topic


def test_subscribe_list_is_fresh():
    cam, _ = make()
    first = cam.getSubscribeTopics()
    first.append("x")
    first[0] = "y"
    assert cam.getSubscribeTopics() == [cam.topicOffer, cam.topicIce, cam.topicBye]
    assert cam.getSubscribeTopics() is not cam.getSubscribeTopics()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"deviceId": None}, type_error("deviceId", "str", "NoneType")),
        ({"deviceId": 7}, type_error("deviceId", "str", "int")),
        ({"deviceId": StrSub("c")}, type_error("deviceId", "str", "StrSub")),
        ({"iceServers": ()}, type_error("iceServers", "list", "tuple")),
        ({"topics": DictSub()}, type_error("topics", "dict", "DictSub")),
        ({"topics": []}, type_error("topics", "dict", "list")),
    ],
)
def test_constructor_type_errors(kwargs, message):
    args = {"eventCallback": None, "publishFunc": None, "deviceId": "cam1", **kwargs}
    with pytest.raises(TypeError) as info:
        CamCast(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("count", [0, 2, 8])
def test_constructor_argument_count(count):
    with pytest.raises(TypeError):
        CamCast(*([None] * (count - 1) + ["cam1"] if count else []))


def test_annotations_are_text():
    assert CamCast.__init__.__annotations__ == {
        "eventCallback": "Callable[[int, Any], None]",
        "publishFunc": "Callable[[str, Any], bool]",
        "deviceId": "str",
        "iceServers": "list",
        "onConnected": "Callable[[], None]",
        "onDisconnected": "Callable[[], None]",
        "topics": "dict",
        "return": "None",
    }
    assert CamCast.pushFrame.__annotations__ == {"frameBgr": "np.ndarray", "return": "None"}
    assert CamCast._getLatestFrame.__annotations__ == {"return": "np.ndarray"}
    assert CamCast.isStreaming.__annotations__ == {"return": "bool"}
    assert CamCast.getSubscribeTopics.__annotations__ == {"return": "list"}
    assert CamCast.handleOfferPacket.__annotations__ == {"packet": "dict", "return": "None"}
    assert camCast._summarizeSdp.__annotations__ == {"sdp": "str", "return": "str"}
    assert FrameVideoTrack.__init__.__annotations__ == {
        "getFrame": "Callable[[], np.ndarray]",
        "return": "None",
    }
    order = [n for n in vars(CamCast) if not n.startswith("__") or n == "__init__"]
    assert order == [
        "__init__",
        "getSubscribeTopics",
        "setIceServers",
        "pushFrame",
        "_getLatestFrame",
        "clearLatestFrame",
        "start",
        "stop",
        "_runLoop",
        "handleOfferPacket",
        "handleIcePacket",
        "handleByePacket",
        "_notifyDisconnected",
        "_closeConnection",
        "_handleOffer",
        "_handleRemoteIce",
        "isStreaming",
    ]


def test_imported_names_are_module_attributes():
    for name in (
        "asyncio",
        "threading",
        "np",
        "RTCPeerConnection",
        "RTCSessionDescription",
        "RTCIceCandidate",
        "RTCIceServer",
        "RTCConfiguration",
        "VideoStreamTrack",
        "VideoFrame",
        "PellLog",
        "Event",
    ):
        assert hasattr(camCast, name), name


# ---------------------------------------------------------------------------
# ICE servers


def test_set_ice_servers_none_is_refused():
    cam, _ = make()
    before = cam._iceConfig
    with pytest.raises(TypeError) as info:
        cam.setIceServers(None)
    assert str(info.value) == type_error("iceServers", "list", "NoneType")
    assert cam._iceConfig is before and PellLog.lines() == []


def test_set_ice_servers_empty_list():
    cam, _ = make(iceServers=[{"urls": "stun:127.0.0.1:3478"}])
    assert len(cam._iceConfig.iceServers) == 1
    cam.setIceServers([])
    assert cam._iceConfig.iceServers == []
    assert PellLog.lines() == ["[CamCast] ICE 서버 목록 교체됨: []"]


def test_set_ice_servers_masks_credentials():
    servers = [
        {"urls": "stun:127.0.0.1:3478"},
        {"urls": ["turn:127.0.0.1:3478"], "username": "station", "credential": "s3cret-pw"},
    ]
    cam, _ = make()
    cam.setIceServers(servers)
    (line,) = PellLog.lines()
    assert line.startswith("[CamCast] ICE 서버 목록 교체됨: [")
    assert "s3cret-pw" not in line
    assert "'turn:127.0.0.1:3478'" in line and "'station'" in line and "'credential': '***'" in line
    assert servers[1]["credential"] == "s3cret-pw"  # the caller's list is untouched
    turn = cam._iceConfig.iceServers[1]
    assert (turn.urls, turn.username, turn.credential) == (["turn:127.0.0.1:3478"], "station", "s3cret-pw")


def test_set_ice_servers_masks_a_time_limited_credential():
    # A shared-secret TURN credential: the user name carries the expiry and a
    # colon, the password is base64 (with "/", "+" and "="); only the password goes.
    entry = {"urls": "turn:127.0.0.1:3478?transport=udp", "username": "1798106534:demo-cam1"}
    entry["credential"] = "q+Z/0cW8n3yS1hq9Rr2XJ2kQm6c="
    cam, _ = make()
    cam.setIceServers([entry])
    assert PellLog.lines() == [
        "[CamCast] ICE 서버 목록 교체됨: [{'urls': 'turn:127.0.0.1:3478?transport=udp',"
        " 'username': '1798106534:demo-cam1', 'credential': '***'}]"
    ]
    assert cam._iceConfig.iceServers[0].credential == entry["credential"]


@pytest.mark.parametrize(
    "wrap", [collections.UserDict, types.MappingProxyType], ids=["UserDict", "mappingproxy"]
)
def test_set_ice_servers_masks_credentials_of_any_mapping(wrap):
    # _buildIceConfig takes any entry with get: its secret must not reach the log either.
    entry = wrap({"urls": "turn:127.0.0.1:3478", "username": "station", "credential": "s3cret-pw"})
    cam, _ = make()
    cam.setIceServers([entry, {"urls": "stun:127.0.0.1:3478"}])
    (line,) = PellLog.lines()
    assert "s3cret-pw" not in line
    assert line == (
        "[CamCast] ICE 서버 목록 교체됨: [{'urls': 'turn:127.0.0.1:3478', 'username': 'station',"
        " 'credential': '***'}, {'urls': 'stun:127.0.0.1:3478'}]"
    )
    assert entry["credential"] == "s3cret-pw"
    assert cam._iceConfig.iceServers[0].credential == "s3cret-pw"


def test_build_ice_config():
    cfg = camCast._buildIceConfig([{"urls": "stun:a"}, {"urls": "stun:a"}])
    assert [s.urls for s in cfg.iceServers] == ["stun:a", "stun:a"]
    assert (cfg.iceServers[0].username, cfg.iceServers[0].credential) == (None, None)
    assert camCast._buildIceConfig([]).iceServers == []
    with pytest.raises(AttributeError):
        camCast._buildIceConfig([1])
    for bad, given in [((), "tuple"), (None, "NoneType")]:
        with pytest.raises(TypeError) as info:
            camCast._buildIceConfig(bad)
        assert str(info.value) == type_error("iceServers", "list", given)


# ---------------------------------------------------------------------------
# Summaries


@pytest.mark.parametrize(
    "sdp, expected",
    [
        (
            "v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96 VP8/90000\r\na=mid:0\r\n",
            "m=video 9 UDP 96\n    a=rtpmap:96 VP8/90000",
        ),
        (
            "m=audio 9\na=rtpmap:111 opus/48000/2\nm=video 9\x0ba=rtpmap:96 H264/90000",
            "a=rtpmap:111 opus/48000/2\n    m=video 9\n    a=rtpmap:96 H264/90000",
        ),
        ("m=video 1\u2028A=RTPMAP:1\u2029a=rtpmap:2\x85 m=video", "m=video 1\n    a=rtpmap:2"),
        ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", ""),
        ("", ""),
        ("m=video\r", "m=video"),
    ],
    ids=["crlf", "every-section-and-vt", "unicode-separators", "none-kept", "empty", "cr"],
)
def test_summarize_sdp(sdp, expected):
    assert camCast._summarizeSdp(sdp) == expected


@pytest.mark.parametrize(
    "candidate, expected",
    [
        ("candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "IP=127.0.0.1 PORT=5000 TYPE=host"),
        (
            "candidate:2 1 udp 1694498815 203.0.113.9 6000 typ srflx raddr 127.0.0.1 rport 5000",
            "IP=203.0.113.9 PORT=6000 TYPE=srflx",
        ),
        ("a  b c d e f g", "IP=d PORT=e TYPE=g"),  # extra space shifts the fields
        ("candidate:1 1 udp 1 127.0.0.1 5000 typ", "candidate:1 1 udp 1 127.0.0.1 5000 typ"),
        ("", ""),
        ("한 글 자 수 가 나 다 라", "IP=가 PORT=나 TYPE=라"),
    ],
)
def test_summarize_candidate(candidate, expected):
    assert camCast._summarizeCandidate(candidate) == expected


@pytest.mark.parametrize(
    "func, name", [(camCast._summarizeSdp, "sdp"), (camCast._summarizeCandidate, "candidateStr")]
)
@pytest.mark.parametrize("bad, given", [(None, "NoneType"), (b"x", "bytes"), (StrSub("x"), "StrSub")])
def test_summaries_refuse_non_text(func, name, bad, given):
    with pytest.raises(TypeError) as info:
        func(bad)
    assert str(info.value) == type_error(name, "str", given)


# ---------------------------------------------------------------------------
# Frame store, streaming query, disconnect report


def test_frame_store_holds_the_very_object():
    cam, _ = make()
    a, b = np.zeros((2, 2, 3), np.uint8), np.ones((2, 2, 3), np.uint8)
    cam.pushFrame(a)
    cam.pushFrame(b)
    assert cam._getLatestFrame() is b and cam._getLatestFrame() is b
    b[0, 0, 0] = 9
    assert cam._getLatestFrame()[0, 0, 0] == 9  # no copy
    cam.clearLatestFrame()
    assert cam._getLatestFrame() is None
    cam.pushFrame("anything")  # never checked
    assert cam._getLatestFrame() == "anything"
    assert not cam._frameLock.locked()


class RecordingLock:
    """A host's own lock in place of the frame lock."""

    def __init__(self):
        self.calls = []
        self._lock = threading.Lock()

    def acquire(self, *args):
        self.calls.append("acquire")
        return self._lock.acquire(*args)

    def release(self):
        self.calls.append("release")
        self._lock.release()


def test_a_host_lock_in_place_of_the_frame_lock_is_taken():
    cam, _ = make()
    cam._frameLock = lock = RecordingLock()
    frame = object()
    cam.pushFrame(frame)
    cam.pushFrame(frameBgr=frame)
    assert cam._getLatestFrame() is frame
    cam.clearLatestFrame()
    assert lock.calls == ["acquire", "release"] * 4 and cam._latestFrame is None


def test_a_push_waits_for_the_frame_lock_held_elsewhere():
    cam, _ = make()
    cam._frameLock.acquire()
    pushed = threading.Event()
    pusher = threading.Thread(target=lambda: (cam.pushFrame("frame"), pushed.set()), daemon=True)
    pusher.start()
    assert not pushed.wait(0.2) and cam._latestFrame is None
    cam._frameLock.release()
    assert pushed.wait(10) and cam._getLatestFrame() == "frame"


@pytest.mark.parametrize("where", ["the class", "a subclass"])
def test_a_class_attribute_standing_in_for_the_frame_field_is_used(monkeypatch, where):
    cls = CamCast if where == "the class" else type("Sub", (CamCast,), {})
    cam = cls(None, None, "cam1")
    cam.pushFrame("before")
    stored = []
    field = property(lambda self: stored[-1], lambda self, value: stored.append(value))
    monkeypatch.setattr(cls, "_latestFrame", field, raising=False)
    cam.pushFrame("through the property")
    assert stored == ["through the property"] and cam._getLatestFrame() == "through the property"
    monkeypatch.undo()
    cam.pushFrame("after")
    assert vars(cam)["_latestFrame"] == "after" and len(stored) == 1


@pytest.mark.parametrize("how", ["push", "push on a subclass", "push by keyword", "clear"])
def test_a_replaced_frames_finaliser_may_use_the_frame_store(how):
    # The frame a store lets go is dropped once the lock is free again.
    cls = type("Sub", (CamCast,), {}) if how == "push on a subclass" else CamCast
    cam = cls(None, None, "cam1")
    seen = []

    class Frame:
        def __del__(self):
            seen.append(cam._getLatestFrame())
            cam.pushFrame("from the finaliser")

    cam.pushFrame(Frame())
    store = {
        "clear": cam.clearLatestFrame,
        "push by keyword": lambda: cam.pushFrame(frameBgr="next"),
    }.get(how, lambda: cam.pushFrame("next"))
    worker = threading.Thread(target=store, daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "deadlocked on the frame lock"
    assert seen == [None if how == "clear" else "next"]
    assert cam._getLatestFrame() == "from the finaliser" and not cam._frameLock.locked()


@pytest.mark.parametrize(
    "state, expected", [("connected", True), ("connecting", False), ("failed", False), ("closed", False)]
)
def test_is_streaming(state, expected):
    cam, _ = make()
    cam._rtcClient = FakeConnection(state)
    assert cam.isStreaming() is expected


@pytest.mark.parametrize("notified, with_callback", [(False, True), (True, True), (True, False)])
def test_notify_disconnected(notified, with_callback):
    host = Host()
    cam = CamCast(None, None, "cam1", onDisconnected=host.on_disconnected if with_callback else None)
    cam._notifiedConnected = notified
    frame = np.zeros((1, 1, 3), np.uint8)
    cam.pushFrame(frame)
    cam._notifyDisconnected()
    cam._notifyDisconnected()
    assert cam._notifiedConnected is False
    assert host.disconnected == (1 if notified and with_callback else 0)
    assert (cam._getLatestFrame() is None) == notified


def test_notify_disconnected_error_after_clearing():
    def boom():
        raise RuntimeError("host")

    cam = CamCast(None, None, "cam1", onDisconnected=boom)
    cam._notifiedConnected = True
    cam.pushFrame(1)
    with pytest.raises(RuntimeError, match="host"):
        cam._notifyDisconnected()
    assert cam._notifiedConnected is False and cam._getLatestFrame() is None


@pytest.mark.parametrize("notified", [False, True])
def test_close_connection_without_a_connection(notified):
    # Run on a loop of the caller's own: the session coroutines need no worker.
    cam, host = make()
    cam._notifiedConnected = notified
    asyncio.run(cam._closeConnection())
    asyncio.run(cam._handleRemoteIce({"candidate": "x"}))  # no connection: ignored
    assert host.disconnected == (1 if notified else 0) and PellLog.lines() == []


# ---------------------------------------------------------------------------
# Worker thread and packets

BAD_PACKETS = [(None, "NoneType"), ([], "list"), ("x", "str"), (DictSub(), "DictSub")]


@pytest.mark.parametrize("method", ["handleOfferPacket", "handleIcePacket", "handleByePacket"])
@pytest.mark.parametrize("bad, given", BAD_PACKETS)
def test_packet_type_errors_before_and_after_start(method, bad, given, streamer):
    cam, _ = streamer
    fresh, _ = make()
    for target in (fresh, cam):
        with pytest.raises(TypeError) as info:
            getattr(target, method)(bad)
        assert str(info.value) == type_error("packet", "dict", given)
    with pytest.raises(TypeError) as info:
        getattr(cam, method)(packet=bad)
    assert str(info.value) == type_error("packet", "dict", given)


@pytest.mark.parametrize("coroutine", ["_handleOffer", "_handleRemoteIce"])
def test_coroutine_methods_check_payload_when_created(coroutine):
    cam, _ = make()
    with pytest.raises(TypeError) as info:
        getattr(cam, coroutine)(None)
    assert str(info.value) == type_error("payload", "dict", "NoneType")
    c = getattr(cam, coroutine)({})
    assert asyncio.iscoroutine(c)
    c.close()


def test_packets_before_start():
    cam, host = make()
    assert cam.handleOfferPacket({"sdp": "x", "type": "offer"}) is None
    assert PellLog.lines() == ["[CamCast] 루프가 아직 시작되지 않음, offer 무시"]
    PellLog.clear()
    cam.handleIcePacket({"candidate": "x"})
    cam.handleByePacket({})
    assert PellLog.lines() == [] and host.published == []


def test_stop_without_start_only_logs():
    cam, _ = make()
    cam.stop()
    assert PellLog.lines() == ["[CamCast] 종료됨"]
    assert cam._loop is None and cam._thread is None and cam._running is False


def test_start_twice_then_stop_and_start_again():
    cam, _ = make()
    cam.start()
    cam.start()
    assert PellLog.lines() == ["[CamCast] 시작됨 - offer 수신 대기 중"]
    first_thread = cam._thread
    assert first_thread.daemon and cam._running is True
    first_loop = eventually(lambda: cam._loop)
    eventually(first_loop.is_running)
    cam.stop()
    first_thread.join(20)
    assert not first_thread.is_alive()
    assert cam._loop is first_loop and not first_loop.is_closed()  # kept, not closed

    cam.start()
    eventually(lambda: cam._loop is not first_loop and cam._loop.is_running())
    assert cam._thread is not first_thread
    assert logged("[CamCast] 시작됨") == ["[CamCast] 시작됨 - offer 수신 대기 중"] * 2
    cam.handleByePacket({})  # submitted to the new loop
    drain(cam._loop)
    cam.stop()
    cam._thread.join(20)


def test_start_and_stop_back_to_back_end_every_worker():
    # A stop() that comes before the worker has made its loop still ends it.
    cam, _ = make()
    gc.collect()
    fds = open_fds()
    threads = []
    for _ in range(30):
        cam.start()
        threads.append(cam._thread)
        cam.stop()
    # Thirty loops and executors to wind down: generous for a loaded sanitizer run.
    eventually(lambda: not any(t.is_alive() for t in threads), timeout=60, what="workers to end")
    assert logged("[CamCast] 종료됨") == ["[CamCast] 종료됨"] * 30
    gc.collect()
    # The last loop (which _loop keeps) has three; 30 loops left open would have 90.
    if fds is not None:
        assert open_fds() <= fds + 10
    cam.start()  # and the streamer starts again as ever
    eventually(lambda: cam._loop is not None and cam._loop.is_running())
    cam.handleByePacket({})
    drain(cam._loop)
    cam.stop()
    cam._thread.join(20)
    assert not cam._thread.is_alive()


def test_back_to_back_starts_never_strand_a_worker():
    # A worker that had not published its loop when start() came again used
    # to publish it while start() was making the new thread, and the new
    # worker's loop then replaced it before any stop() saw it: that worker ran
    # for ever (about one round in fifty).
    cam, _ = make()
    for _ in range(100):
        threads = []
        for _ in range(30):
            cam.start()
            threads.append(cam._thread)
            cam.stop()
        eventually(lambda ts=threads: not any(t.is_alive() for t in ts), timeout=60, what="workers to end")


def _encoder_threads():
    return [t for t in threading.enumerate() if t.name.startswith("CamCast_")]


def test_the_worker_encodes_on_one_thread_that_goes_with_the_loop():
    # Encoding runs on the loop's executor. Jobs that arrive before the last
    # one is done must wait for it, not start a thread each: every executor
    # thread keeps a frame scaler with a thread per processor while it lives.
    cam, _ = make()
    cam.start()
    loop = eventually(lambda: cam._loop)
    eventually(loop.is_running)
    seen = set()

    def job():
        seen.add(threading.get_ident())
        time.sleep(0.01)

    async def burst():
        await asyncio.gather(*(loop.run_in_executor(None, job) for _ in range(20)))

    asyncio.run_coroutine_threadsafe(burst(), loop).result(20)
    assert len(seen) == 1 and len(_encoder_threads()) == 1
    cam.stop()
    cam._thread.join(20)
    eventually(lambda: not _encoder_threads(), what="the encoder thread to end")


def test_bye_while_running_logs_after_submitting(streamer):
    cam, host = streamer
    cam.handleByePacket({})
    assert PellLog.lines()[-1] == "[CamCast] bye 신호 수신 - 연결 정리"
    drain(cam._loop)
    assert host.disconnected == 0


def test_offer_after_stop_never_runs():
    cam, host = make()
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running())
    cam.stop()
    cam._thread.join(20)
    PellLog.clear()
    cam.handleOfferPacket({"sdp": "v=0\r\n", "type": "offer"})
    assert PellLog.lines() == [] and host.published == []
    # The stopped loop drops the offer's coroutine with the streamer, as it
    # would a Python one.
    with pytest.warns(RuntimeWarning, match="^coroutine 'CamCast._handleOffer' was never awaited$"):
        cam = None
        gc.collect()


ENDED = "[CamCast] 작업 스레드가 예외로 종료됨, stop() 후 start() 전까지 신호 처리 안 됨: "
GONE = "[CamCast] 작업 스레드가 종료됨, {} 무시 (stop() 후 start() 필요)"


class LogThatRaises:
    """The log sink, raising `error` for the line that begins with `prefix`."""

    def __init__(self, prefix, error):
        self.prefix, self.error = prefix, error

    def print(self, text):
        if text.startswith(self.prefix):
            raise self.error
        PellLog.print(text)


@pytest.mark.parametrize(
    "callable_, error, said",
    [
        ("publishFunc", SystemExit("host"), "SystemExit: host"),
        ("eventCallback", KeyboardInterrupt(), "KeyboardInterrupt"),
        ("onConnected", SystemExit(3), "SystemExit: 3"),
        ("log sink", KeyboardInterrupt(), "KeyboardInterrupt"),
    ],
)
def test_a_worker_ended_by_a_host_callable_says_so(monkeypatch, console, callable_, error, said):
    ended = []
    monkeypatch.setattr(threading, "excepthook", lambda args: ended.append(args.exc_type))
    host = Host()

    well = {"eventCallback": host.event, "publishFunc": host.publish, "onConnected": host.on_connected}
    calls = []

    def raising(*args):  # once: the worker of the next start() finds it well
        calls.append(args)
        if len(calls) == 1:
            raise error
        return well[callable_](*args)

    callbacks = {**well, callable_: raising}
    if callable_ == "log sink":
        monkeypatch.setattr(camCast, "PellLog", LogThatRaises("[CamCast] Offer 수신", error))
    cam = CamCast(
        callbacks["eventCallback"],
        callbacks["publishFunc"],
        "cam1",
        onConnected=callbacks["onConnected"],
        onDisconnected=host.on_disconnected,
    )
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running(), what="worker loop")
    try:
        if callable_ == "eventCallback":
            cam.handleOfferPacket({"sdp": "v=0\r\n"})  # no type: the event
        else:
            offer, _ = console.offer()
            cam.handleOfferPacket(offer)
            if callable_ == "onConnected":
                console.accept(eventually(lambda: host.on_topic(ANSWER), what="the answer")[0])
        cam._thread.join(20)
        assert not cam._thread.is_alive() and ended == [type(error)]  # the thread's handler, as ever
        assert logged(ENDED) == [ENDED + said]
        # Every later packet says that it goes nowhere, and only that.
        before = len(PellLog.lines())
        cam.handleOfferPacket({"sdp": "v=0\r\n", "type": "offer"})
        cam.handleIcePacket({"candidate": "x"})
        cam.handleByePacket({})
        cam.handleOfferPacket({})
        assert PellLog.lines()[before:] == [
            GONE.format(w) for w in ("offer", "ICE candidate", "bye", "offer")
        ]
        # stop(); start() brings a worker back.
        monkeypatch.undo()
        cam.stop()
        PellLog.clear()
        cam.handleOfferPacket({"sdp": "v=0\r\n", "type": "offer"})  # stopped: silent, as ever
        assert PellLog.lines() == []
        cam.start()
        eventually(lambda: cam._loop is not None and cam._loop.is_running(), what="new worker loop")
        offer, _ = console.offer()
        cam.handleOfferPacket(offer)
        eventually(lambda: logged("[CamCast] Answer 발행 완료"), what="an answer from the new worker")
        assert not logged("[CamCast] 작업 스레드")
    finally:
        cam.stop()


def test_slow_publish_never_blocks_the_packet_methods(console):
    release = threading.Event()
    entered = threading.Event()
    host = Host()

    def slow_publish(topic, payload):
        entered.set()
        release.wait(30)
        return host.publish(topic, payload)

    cam = CamCast(
        host.event, slow_publish, "cam1", onConnected=host.on_connected, onDisconnected=host.on_disconnected
    )
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running())
    try:
        offer, _ = console.offer()
        cam.handleOfferPacket(offer)
        assert entered.wait(20)  # the worker is inside the publish function now
        # ... and the controller's thread goes on handing in packets.
        cam.handleOfferPacket(offer)
        cam.handleIcePacket({"candidate": "x"})
        cam.handleByePacket({})
        cam.pushFrame(np.zeros((4, 4, 3), np.uint8))
        assert cam.isStreaming() is False
        assert not release.is_set()
    finally:
        release.set()
        cam.stop()
        eventually(lambda: not cam._thread.is_alive())


# ---------------------------------------------------------------------------
# Frame track


def fast_track(get_frame):
    """A track whose pacing returns at once (the base's clock, no waiting)."""
    track = FrameVideoTrack(get_frame)
    stamps = iter(range(0, 10**9, 3000))

    async def next_timestamp():
        return next(stamps), fractions.Fraction(1, 90000)

    track.next_timestamp = next_timestamp
    return track


def test_track_is_a_real_video_stream_track():
    track = FrameVideoTrack(lambda: None)
    assert isinstance(track, VideoStreamTrack)
    assert type(FrameVideoTrack) is type(VideoStreamTrack)
    assert FrameVideoTrack.__module__ == "TAVOK.variable.camCast"
    assert track.kind == "video" and track.id and track._frameCount == 0
    assert FrameVideoTrack(lambda: None).id != track.id
    with pytest.raises(TypeError):
        FrameVideoTrack()
    with pytest.raises(TypeError):
        FrameVideoTrack(1, 2)


def test_track_black_frames_with_base_pacing():
    track = FrameVideoTrack(lambda: None)

    async def two():
        return await track.recv(), await track.recv()

    a, b = asyncio.run(two())
    for f in (a, b):
        assert (f.width, f.height, f.format.name) == (640, 480, "bgr24")
        assert f.to_ndarray(format="bgr24").max() == 0
    assert (a.pts, b.pts) == (0, 3000) and str(a.time_base) == "1/90000"
    assert track._frameCount == 2


def test_track_sends_the_stored_size_and_counts():
    store = [np.full((120, 160, 3), (10, 20, 30), np.uint8)]
    track = fast_track(lambda: store[0])

    async def run(n):
        return [await track.recv() for _ in range(n)]

    frames = asyncio.run(run(89))
    assert (frames[0].width, frames[0].height) == (160, 120)
    assert tuple(frames[0].to_ndarray(format="bgr24")[0, 0]) == (10, 20, 30)
    assert logged("[CamCast] 영상") == []
    asyncio.run(run(1))
    assert PellLog.lines() == ["[CamCast] 영상 프레임 송출 중 (이 연결에서 누적 90프레임)"]
    asyncio.run(run(91))
    assert logged("[CamCast] 영상")[-1] == "[CamCast] 영상 프레임 송출 중 (이 연결에서 누적 180프레임)"
    assert len(PellLog.lines()) == 2
    assert fast_track(lambda: None)._frameCount == 0


REFUSED_FRAMES = {
    "0 x 0": np.zeros((0, 0, 3), np.uint8),
    "four channels": np.zeros((4, 4, 4), np.uint8),
    "2-D": np.zeros((4, 4), np.uint8),
    "16-bit": np.zeros((4, 4, 3), np.uint16),
    "float64": np.zeros((4, 4, 3)),
    "a list": [[[1, 2, 3]]],
}
REFUSED = "[CamCast] 송출할 수 없는 프레임, 검은 화면으로 대체: "


@pytest.mark.parametrize("bad", list(REFUSED_FRAMES))
def test_track_sends_black_in_place_of_a_refused_frame(bad):
    good = np.full((120, 160, 3), 77, np.uint8)
    store = [REFUSED_FRAMES[bad]]
    track = fast_track(lambda: store[0])

    async def run(n):
        return [await track.recv() for _ in range(n)]

    frames = asyncio.run(run(3))
    for f in frames:
        assert (f.width, f.height) == (640, 480) and f.to_ndarray(format="bgr24").max() == 0
    assert [f.pts for f in frames] == [0, 3000, 6000] and track._frameCount == 3
    (line,) = PellLog.lines()  # once for the run, not once per frame
    assert line.startswith(REFUSED) and len(line) > len(REFUSED)
    store[0] = good
    assert asyncio.run(run(1))[0].width == 160
    store[0] = REFUSED_FRAMES[bad]
    asyncio.run(run(2))
    assert len(logged(REFUSED)) == 2  # a new run, logged again


def test_track_frame_source_error_propagates():
    def broken():
        raise KeyError("source")

    with pytest.raises(KeyError):
        asyncio.run(fast_track(broken).recv())


# ---------------------------------------------------------------------------
# Peer session against a real console


def test_connects_and_reports_once_on_the_worker(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    eventually(lambda: console.state() == "connected")
    assert host.connected == [cam._thread.ident]
    assert cam.isStreaming() is True and cam._notifiedConnected is True
    (answer,) = host.on_topic(ANSWER)
    assert list(answer) == ["sdp", "type"] and answer["type"] == "answer"
    assert answer["sdp"] == cam._rtcClient.localDescription.sdp
    lines = PellLog.lines()
    assert lines[0] == "[CamCast] 시작됨 - offer 수신 대기 중"
    assert lines[1] == "[CamCast] Offer 수신 (cam1)"
    assert lines[2].startswith("[CamCast]   -> 영상 관련 정보:\n    m=video ")
    assert "\n    a=rtpmap:" in lines[2]
    assert lines[3].startswith("[CamCast] Answer(SDP) 생성 완료. 영상 관련 정보:\n    m=video ")
    assert lines[4] == "[CamCast] Answer 발행 완료 (tavok/cam1/webrtc/answer)"
    assert "[CamCast] 연결 상태 변경: connected" in lines
    assert "[CamCast] ICE 연결 상태 변경: completed" in lines
    # The library says "connected" again: still one report.
    cam._loop.call_soon_threadsafe(cam._rtcClient.emit, "connectionstatechange")
    drain(cam._loop)
    assert len(host.connected) == 1


def test_frames_black_then_pushed_colour(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    black = console.frames_after(0)
    assert black.shape == (480, 640, 3) and black.max() < 16
    colour = (40, 120, 200)
    cam.pushFrame(np.full((240, 320, 3), colour, np.uint8))
    eventually(lambda: console.frames_after(console.frames).shape == (240, 320, 3), what="pushed frame")
    got = console.frames_after(console.frames)  # a later, settled frame
    assert got.shape == (240, 320, 3)
    assert np.allclose(got.reshape(-1, 3).mean(axis=0), colour, atol=12)


def test_a_refused_frame_never_stops_the_video(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    console.frames_after(0)
    for bad in REFUSED_FRAMES.values():
        cam.pushFrame(bad)
        # The video goes on, black, and the connection stays up.
        black = console.frames_after(console.frames + 3)
        assert black.shape == (480, 640, 3) and black.max() < 16
        assert cam.isStreaming()
    assert len(logged(REFUSED)) == 1  # one run of refused frames
    cam.pushFrame(np.full((240, 320, 3), (40, 120, 200), np.uint8))
    eventually(lambda: console.frames_after(console.frames).shape == (240, 320, 3), what="the good frame")


@pytest.mark.parametrize("how", ["bye", "stop", "console-closes"])
def test_each_end_reports_one_disconnect(streamer, console, how):
    cam, host = streamer
    connect(cam, host, console)
    pc = cam._rtcClient
    cam.pushFrame(np.zeros((8, 8, 3), np.uint8))
    if how == "bye":
        cam.handleByePacket({})
    elif how == "stop":
        cam.stop()  # the close runs to its end before the loop stops
        cam._thread.join(20)
        assert not cam._thread.is_alive()
    else:
        console.run(console.pc.close())
    eventually(lambda: host.disconnected == 1, what="onDisconnected")
    eventually(lambda: pc.connectionState == "closed", what="closed")
    if cam._loop.is_running():
        drain(cam._loop)
    assert host.disconnected == 1
    assert cam._rtcClient is None and cam._getLatestFrame() is None
    assert cam.isStreaming() is False and cam._notifiedConnected is False
    assert "[CamCast] 연결 상태 변경: closed" in PellLog.lines()


def test_new_offer_replaces_the_connection(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    first = cam._rtcClient
    first_track = first.getSenders()[0].track
    console.frames_after(0)
    other = Console()  # the console's page is reopened elsewhere; the old peer stays
    try:
        connect(cam, host, other)
        eventually(lambda: host.disconnected == 1)
        assert other.frames_after(0).shape == (480, 640, 3)
        assert first.connectionState == "closed"
        assert cam._rtcClient is not first and cam.isStreaming()
        second_track = cam._rtcClient.getSenders()[0].track
        assert second_track is not first_track and isinstance(second_track, FrameVideoTrack)
        assert first_track._frameCount > 0
        assert "[CamCast] 이전 연결이 남아있어 먼저 정리함" in PellLog.lines()
        drain(cam._loop)
        assert (len(host.connected), host.disconnected) == (2, 1)
    finally:
        other.close()


def test_bye_then_offer_at_once_leaves_the_new_connection_live(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    first = cam._rtcClient
    offer, _ = console.offer()
    cam.handleByePacket({})  # a console reloading its page
    cam.handleOfferPacket(offer)
    answer = eventually(lambda: host.on_topic(ANSWER)[1:], what="second answer")[0]
    console.accept(answer)
    eventually(lambda: len(host.connected) == 2)
    assert first.connectionState == "closed" and host.disconnected == 1
    assert cam._rtcClient is not None and cam._rtcClient is not first and cam.isStreaming()


OVERTAKEN = "[CamCast] 더 새로운 offer가 대기 중이라 이 offer는 건너뜀 (cam1)"


@pytest.mark.parametrize("count", [2, 300])
def test_offers_overtaken_in_the_queue_are_skipped_and_logged(streamer, monkeypatch, count):
    cam, host = streamer
    created = []

    class Recorded(camCast.RTCPeerConnection):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            created.append(self)

    monkeypatch.setattr(camCast, "RTCPeerConnection", Recorded)
    gate = threading.Event()

    async def busy():  # the worker is at another session step meanwhile
        async with cam._sessionLock:
            while not gate.is_set():
                await asyncio.sleep(0.002)

    held = asyncio.run_coroutine_threadsafe(busy(), cam._loop)
    consoles = [Console() for _ in range(2)]
    try:
        stale, latest = (c.offer()[0] for c in consoles)
        for _ in range(count - 1):
            cam.handleOfferPacket(dict(stale))
        cam.handleOfferPacket(latest)
        gate.set()
        held.result(20)
        consoles[1].accept(eventually(lambda: host.on_topic(ANSWER), what="the answer")[0])
        eventually(lambda: len(host.connected) == 1)
        drain(cam._loop)
        # Only the newest was negotiated; every other one is in the log.
        assert len(host.on_topic(ANSWER)) == 1 and len(created) == 1
        assert created[0] is cam._rtcClient and cam.isStreaming()
        assert logged(OVERTAKEN) == [OVERTAKEN] * (count - 1)
        assert logged("[CamCast] Offer 수신 (cam1)") == ["[CamCast] Offer 수신 (cam1)"]
        assert not logged("[CamCast] 이전 연결이 남아있어 먼저 정리함")
        assert (host.disconnected, host.events) == (0, [])
        assert consoles[1].frames_after(0).shape == (480, 640, 3)
    finally:
        gate.set()
        for c in consoles:
            c.close()


@pytest.fixture
def held_session(streamer):
    """The worker at another session step until release() is called: offers queue up."""
    cam, _ = streamer
    gate = threading.Event()

    async def busy():
        async with cam._sessionLock:
            while not gate.is_set():
                await asyncio.sleep(0.002)

    held = asyncio.run_coroutine_threadsafe(busy(), cam._loop)

    def release():
        gate.set()
        held.result(20)

    yield release
    gate.set()


@pytest.mark.parametrize(
    "newer, replaces",
    [
        ({"type": "offer"}, False),
        ({"sdp": 5, "type": "offer"}, False),
        ({"sdp": None, "type": "offer"}, False),
        ({"sdp": StrSub("v=0\r\n"), "type": "offer"}, False),
        ({"sdp": "v=0\r\n", "type": "bogus"}, True),
        ({"sdp": "v=0\r\n"}, True),
    ],
    ids=["no-sdp", "number-sdp", "none-sdp", "str-subclass-sdp", "bad-type", "no-type"],
)
def test_an_offer_is_skipped_only_for_a_newer_one_that_would_replace_it(
    streamer, console, held_session, newer, replaces
):
    cam, host = streamer
    offer, _ = console.offer()
    cam.handleOfferPacket(offer)
    cam.handleOfferPacket(newer)  # right behind it, still queued
    held_session()
    received = "[CamCast] Offer 수신 (cam1)"
    if replaces:
        # The valid one would be closed at once by it: skipped, and the newer fails.
        eventually(lambda: logged("[CamCast] Offer 처리 실패: "), what="the newer offer's failure")
        drain(cam._loop)
        assert logged(OVERTAKEN) == [OVERTAKEN] and logged(received) == [received]
        assert host.on_topic(ANSWER) == [] and len(host.events) == 1
        return
    # The newer one ends after its receipt line: the valid one is answered and connects.
    console.accept(eventually(lambda: host.on_topic(ANSWER), what="the answer")[0])
    eventually(lambda: len(host.connected) == 1, what="onConnected")
    drain(cam._loop)
    assert not logged(OVERTAKEN) and logged(received) == [received, received]
    assert not logged("[CamCast] Offer 처리 실패") and host.events == []
    assert len(host.on_topic(ANSWER)) == 1 and cam.isStreaming()
    assert console.frames_after(0).shape == (480, 640, 3)


def test_an_offer_after_the_last_one_began_is_still_negotiated(streamer, console):
    # Only an offer still queued is overtaken: one already begun goes on, and
    # the next replaces its connection as ever.
    cam, host = streamer
    connect(cam, host, console)
    other = Console()
    try:
        connect(cam, host, other)
        assert not logged(OVERTAKEN)
        assert len(host.on_topic(ANSWER)) == 2 and host.disconnected == 1
    finally:
        other.close()


def test_candidates_trickled_from_the_console(streamer, console):
    cam, host = streamer
    candidates = connect(cam, host, console, trickle=True)  # the SDP carried none
    assert candidates
    remote = logged("[CamCast] (브라우저로부터 수신) ")
    assert remote and remote[0].startswith("[CamCast] (브라우저로부터 수신) IP=127.0.0.1 PORT=")
    assert remote[0].endswith(" TYPE=host")
    assert not logged("[CamCast] ICE candidate 처리 실패")


def test_candidate_right_behind_its_offer_while_the_old_one_closes(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    other = Console()  # the old peer stays up: the streamer must close it itself
    try:
        offer, candidates = other.offer(trickle=True)
        cam.handleOfferPacket(offer)
        for c in candidates:
            cam.handleIcePacket(c)  # queued while the previous connection is being closed
        answer = eventually(lambda: host.on_topic(ANSWER)[1:])[0]
        drain(cam._loop)
        assert "[CamCast] 이전 연결이 남아있어 먼저 정리함" in PellLog.lines()
        assert candidates and remote_ports(cam._rtcClient) == {
            int(c["candidate"].split()[5]) for c in candidates
        }
        assert not logged("[CamCast] ICE candidate 처리 실패")
        other.accept(answer)
        eventually(lambda: len(host.connected) == 2, what="second connection")
        assert cam.isStreaming() and host.disconnected == 1
    finally:
        other.close()


def test_local_candidates_go_out_on_the_ice_topic(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    answer = host.on_topic(ANSWER)[0]
    assert "a=candidate:" in answer["sdp"]  # aiortc puts its candidates in the answer
    candidate = RTCIceCandidate(
        component=1,
        foundation="f1",
        ip="127.0.0.1",
        port=5000,
        priority=2130706431,
        protocol="udp",
        type="host",
        sdpMid="0",
        sdpMLineIndex=0,
    )
    pc = cam._rtcClient
    cam._loop.call_soon_threadsafe(pc.emit, "icecandidate", None)
    cam._loop.call_soon_threadsafe(pc.emit, "icecandidate", candidate)
    (sent,) = eventually(lambda: host.on_topic(ICE))
    assert list(sent) == ["candidate", "sdpMid", "sdpMLineIndex"]
    assert sent == {
        "candidate": "candidate:f1 1 udp 2130706431 127.0.0.1 5000 typ host",
        "sdpMid": "0",
        "sdpMLineIndex": 0,
    }
    assert "[CamCast] (TAVOK 발견) IP=127.0.0.1 PORT=5000 TYPE=host" in PellLog.lines()


@pytest.mark.parametrize(
    "payload, failure",
    [
        ({"sdp": "v=0\r\n"}, "'type'"),
        ({"sdp": "not an sdp", "type": "offer"}, None),
        ({"sdp": "v=0\r\n", "type": "bogus"}, None),
    ],
    ids=["no-type", "garbage-sdp", "bad-type"],
)
def test_malformed_offer_fails_with_event(streamer, payload, failure):
    cam, host = streamer
    cam.handleOfferPacket(payload)
    (line,) = eventually(lambda: logged("[CamCast] Offer 처리 실패: "))
    if failure:
        assert line == "[CamCast] Offer 처리 실패: " + failure
    assert host.events == [(Event.COMM_VAR_FAILED_TO_CONNECT, cam)]
    assert logged("[CamCast] Offer 수신 (cam1)")
    assert host.on_topic(ANSWER) == []
    if failure == "'type'":
        assert cam._rtcClient is None
    cam.stop()
    eventually(lambda: not cam._thread.is_alive())
    # stop() ends the loop in the turn that closes a connection that never
    # got a transport: the close's state-change handlers never run, as a
    # Python streamer's would not. Nothing else is left; they are closed here
    # (they would warn "never awaited" whenever the loop is collected).
    left = [t.get_coro() for t in asyncio.all_tasks(cam._loop)]
    handlers = {
        "CamCast._handleOffer.<locals>.onIceConnectionStateChange",
        "CamCast._handleOffer.<locals>.onConnectionStateChange",
    }
    assert {c.__qualname__ for c in left} <= handlers
    for c in left:
        c.close()


@pytest.mark.parametrize(
    "payload", [{"type": "offer"}, {"sdp": 5, "type": "offer"}], ids=["no-sdp", "sdp-not-text"]
)
def test_offer_without_usable_sdp_ends_silently(streamer, console, payload):
    cam, host = streamer
    connect(cam, host, console)
    live = cam._rtcClient
    PellLog.clear()
    cam.handleOfferPacket(payload)
    eventually(lambda: logged("[CamCast] Offer 수신 (cam1)"))
    cam.handleOfferPacket({})  # a later packet is still handled
    eventually(lambda: len(logged("[CamCast] Offer 수신 (cam1)")) == 2)
    drain(cam._loop)
    assert logged("[CamCast]") == ["[CamCast] Offer 수신 (cam1)"] * 2
    assert host.events == [] and cam._rtcClient is live and cam.isStreaming()


def test_failed_negotiation_stays_until_the_next_bye(streamer):
    cam, host = streamer
    cam.handleOfferPacket({"sdp": "not an sdp", "type": "offer"})
    eventually(lambda: host.events)
    dead = cam._rtcClient
    assert dead is not None
    cam.handleByePacket({})
    eventually(lambda: dead.connectionState == "closed")
    eventually(lambda: cam._rtcClient is None)


@pytest.mark.parametrize(
    "payload, text",
    [
        ({"sdpMid": "0"}, "'candidate'"),
        ({"candidate": None, "sdpMid": "0"}, None),
        ({"candidate": "x y", "sdpMid": "0"}, None),
        ({"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, None),  # no mid, no index
    ],
    ids=["missing", "none", "short", "no-media-section"],
)
def test_malformed_candidate(streamer, console, payload, text):
    cam, host = streamer
    connect(cam, host, console)
    cam.handleIcePacket(payload)
    (line,) = eventually(lambda: logged("[CamCast] ICE candidate 처리 실패: "))
    if text:
        assert line == "[CamCast] ICE candidate 처리 실패: " + text
    assert host.events == [] and cam.isStreaming()


def test_candidate_before_any_offer_or_after_close_is_ignored(streamer, console):
    cam, host = streamer
    cam.handleIcePacket({"candidate": "x"})
    drain(cam._loop)
    assert logged("[CamCast] (") == [] and logged("[CamCast] ICE candidate") == []
    connect(cam, host, console)
    cam.handleByePacket({})
    eventually(lambda: cam._rtcClient is None)
    PellLog.clear()
    cam.handleIcePacket({"candidate": "x"})
    drain(cam._loop)
    assert PellLog.lines() == []


def test_failed_connection_is_dropped_and_closed(streamer, console):
    cam, host = streamer
    connect(cam, host, console)
    pc = cam._rtcClient
    ice = pc.getTransceivers()[0].receiver.transport.transport
    # The network goes away: the ICE transport fails as on a consent timeout.
    cam._loop.call_soon_threadsafe(ice._RTCIceTransport__setState, "failed")
    eventually(lambda: host.disconnected == 1)
    assert "[CamCast] 연결 상태 변경: failed" in PellLog.lines()
    eventually(lambda: pc.connectionState == "closed", what="failed connection closed")
    drain(cam._loop)
    assert host.disconnected == 1 and cam._rtcClient is None


def test_connected_without_on_connected_still_reports_disconnect(console):
    host = Host()
    cam = CamCast(host.event, host.publish, "cam1", onDisconnected=host.on_disconnected)
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running())
    try:
        offer, _ = console.offer()
        cam.handleOfferPacket(offer)
        console.accept(eventually(lambda: host.on_topic(ANSWER))[0])
        eventually(lambda: cam._notifiedConnected is True)
        cam.handleByePacket({})
        eventually(lambda: host.disconnected == 1)
    finally:
        cam.stop()
        eventually(lambda: not cam._thread.is_alive())


def test_publish_false_still_logs_published(console):
    host = Host(publish_result=False)
    cam, _ = make(host)
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running())
    try:
        cam.handleOfferPacket(console.offer()[0])
        eventually(lambda: logged("[CamCast] Answer 발행 완료 (tavok/cam1/webrtc/answer)"))
    finally:
        cam.stop()
        eventually(lambda: not cam._thread.is_alive())


def _fail_ice(cam):
    ice = cam._rtcClient.getTransceivers()[0].receiver.transport.transport
    cam._loop.call_soon_threadsafe(ice._RTCIceTransport__setState, "failed")


@pytest.mark.parametrize("end", ["bye", "failure"])
def test_ended_connections_are_let_go(streamer, console, end):
    # A controller runs for months: no connection, socket or task may stay.
    cam, host = streamer
    refs = []
    for i in range(3):
        connect(cam, host, console)
        refs.append(weakref.ref(cam._rtcClient))
        if end == "bye":
            cam.handleByePacket({})
        else:
            _fail_ice(cam)
        eventually(lambda i=i: host.disconnected == i + 1)
        eventually(lambda: refs[-1]() is None or refs[-1]().connectionState == "closed")

    def all_gone():
        drain(cam._loop)
        gc.collect()
        return all(r() is None for r in refs)

    eventually(all_gone, what="connections collected")


def test_publish_error_is_an_offer_failure(console):
    host = Host()

    def refusing(topic, payload):
        raise ConnectionError("broker gone")

    cam = CamCast(host.event, refusing, "cam1")
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running())
    try:
        cam.handleOfferPacket(console.offer()[0])
        (line,) = eventually(lambda: logged("[CamCast] Offer 처리 실패: "))
        assert line == "[CamCast] Offer 처리 실패: broker gone"
        assert host.events == [(Event.COMM_VAR_FAILED_TO_CONNECT, cam)]
        assert not logged("[CamCast] Answer 발행 완료")
        assert cam._rtcClient is not None  # stays until the next offer or bye
    finally:
        cam.stop()
        eventually(lambda: not cam._thread.is_alive())


def test_packets_and_stop_while_the_worker_is_starting(monkeypatch):
    # The worker holds back its loop until told: the "Starting" state.
    gate = threading.Event()

    class SlowAsyncio:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        @staticmethod
        def new_event_loop():
            gate.wait(20)
            return asyncio.new_event_loop()

    monkeypatch.setattr(camCast, "asyncio", SlowAsyncio())
    cam, host = make()
    cam.start()
    try:
        assert cam._loop is None and cam._running is True
        cam.handleOfferPacket({"sdp": "v=0\r\n", "type": "offer"})
        cam.handleIcePacket({"candidate": "x"})
        cam.handleByePacket({})
        cam.stop()  # nothing to submit to yet
        assert PellLog.lines() == [
            "[CamCast] 시작됨 - offer 수신 대기 중",
            "[CamCast] 루프가 아직 시작되지 않음, offer 무시",
            "[CamCast] 종료됨",
        ]
        assert cam._running is False
    finally:
        gate.set()
    # Nothing was queued to stop it: the worker ends without running a loop.
    cam._thread.join(20)
    assert not cam._thread.is_alive() and cam._loop is None


def test_stop_and_start_during_a_live_connection_answer_the_next_offer(console):
    cam, host = make()
    cam.start()
    first_loop = eventually(lambda: cam._loop)
    eventually(first_loop.is_running)
    first_thread = cam._thread
    try:
        connect(cam, host, console)
        old = cam._rtcClient
        # The old loop is busy a moment (a slow callback, say): its close
        # runs after the next offer has reached the new loop.
        first_loop.call_soon_threadsafe(time.sleep, 0.5)
        cam.stop()
        cam.start()
        eventually(lambda: cam._loop is not first_loop and cam._loop.is_running())
        offer, _ = console.offer()
        cam.handleOfferPacket(offer)
        console.accept(eventually(lambda: host.on_topic(ANSWER)[1:], what="the next answer")[0])
        eventually(lambda: len(host.connected) == 2, what="the new connection")
        first_thread.join(20)
        assert not first_thread.is_alive()  # the old loop's close ran to its end there
        assert old.connectionState == "closed" and host.disconnected == 1
        drain(cam._loop)
        assert cam.isStreaming() and cam._rtcClient is not old
        assert not logged("[CamCast] Offer 처리 실패") and host.events == []
    finally:
        cam.stop()
        eventually(lambda: not cam._thread.is_alive())


EXIT_WHILE_STREAMING = """
import conftest  # loopback candidates
from console_peer import Console, Host, eventually
from TAVOK.variable.camCast import CamCast
host = Host()
cam = CamCast(host.event, host.publish, "cam1", onConnected=host.on_connected)
cam.start()
eventually(lambda: cam._loop is not None and cam._loop.is_running())
console = Console()
offer, _ = console.offer()
cam.handleOfferPacket(offer)
console.accept(eventually(lambda: host.on_topic("tavok/cam1/webrtc/answer"))[0])
eventually(lambda: console.frames > 3)
print("streaming")
"""


def test_the_host_process_exits_cleanly_while_streaming():
    # No stop(): the interpreter ends the still-running daemon worker itself.
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.path.join(os.path.dirname(here), "host")]))
    done = subprocess.run(
        [sys.executable, "-c", EXIT_WHILE_STREAMING],
        cwd=here,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "streaming" in done.stdout
