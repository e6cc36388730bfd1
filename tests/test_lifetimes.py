"""How the C++ objects live and die: cycles through their coroutine frames are
collected, a lost coroutine warns, as a plain Python version of the same class
would behave."""

import asyncio
import gc
import sys
import os
import warnings
import weakref

import pytest

from console_peer import Host, eventually
from TAVOK.variable.camCast import CamCast


pytestmark = pytest.mark.portable


def fds():
    """Open descriptors of this process; None where /proc does not list them."""
    return len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None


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
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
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
    finally:
        sys.unraisablehook = hook
    # An unclosed loop collected in the same pass as its own wake-up socket
    # fails to close it in its finaliser, as a plain Python streamer's does;
    # nothing else may be reported.
    for u in unraisable:
        where = getattr(u.object, "__qualname__", "")
        assert (where, type(u.exc_value)) == ("BaseEventLoop.__del__", ValueError), u
    alive = sum(r() is not None for r in refs)
    assert alive == 0, f"{alive} of {len(refs)} streamers still alive"
    if before is not None:
        assert fds() - before <= 2


def test_a_lost_streamer_coroutine_warns_with_its_qualified_name():
    host = Host()
    cam = CamCast(host.event, host.publish, "cam1")
    for make, name in [
        (lambda: cam._closeConnection(), "CamCast._closeConnection"),
        (lambda: cam._handleOffer({}), "CamCast._handleOffer"),
        (lambda: cam._handleRemoteIce({}), "CamCast._handleRemoteIce"),
    ]:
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


# ---------------------------------------------------------------------------
# Introspection: every function and method shows itself as a Python one does.

import inspect  # noqa: E402
import pydoc  # noqa: E402
import re  # noqa: E402

from TAVOK.data import brewFrames  # noqa: E402
from TAVOK.manager import roverPilot  # noqa: E402
from TAVOK.variable import camCast, httpLink  # noqa: E402

# module: {owner ("" for the module): [names]}
BOUND = {
    brewFrames: {
        "": ["crc16_ccitt", "append_crc", "build_black_coffee", "build_milk_coffee", "start_brewing_process"]
    },
    httpLink: {"HttpLink": ["__init__", "connect", "read", "write", "_disconnect", "__del__"]},
    roverPilot: {
        "RoverPilot": [
            "__init__",
            "connect",
            "_extract_code",
            "get_status",
            "get_pose",
            "get_brief",
            "get_battery_percent",
            "get_current_pose",
            "get_errors",
            "get_map_list",
            "get_map_info",
            "get_map_size",
            "get_waypoints",
            "get_task_list",
            "get_map_content_by_name",
            "go_to_point",
            "run_task",
            "set_state",
            "set_cart_mode",
            "move",
        ]
    },
    camCast: {
        "": ["_buildIceConfig", "_summarizeSdp", "_summarizeCandidate", "_rtpout_probe", "_liveRunRtp"],
        "FrameVideoTrack": ["__init__", "recv"],
        "CamCast": [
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
        ],
    },
}
CASES = [(m, owner, name) for m, owners in BOUND.items() for owner, names in owners.items() for name in names]


def ours(value):
    return callable(value) and type(value).__module__ == "TAVOK"


def test_the_table_names_every_bound_function():
    for module, owners in BOUND.items():
        for owner, names in owners.items():
            space = vars(getattr(module, owner) if owner else module)
            assert [n for n, v in space.items() if ours(v)] == names, (module, owner)


@pytest.mark.parametrize(
    "module, owner, name",
    CASES,
    ids=[f"{m.__name__.rsplit('.', 1)[1]}.{o + '.' if o else ''}{n}" for m, o, n in CASES],
)
def test_functions_and_methods_introspect_like_pythons(module, owner, name):
    func = getattr(getattr(module, owner) if owner else module, name)
    qualname = f"{owner}.{name}" if owner else name
    assert (func.__name__, func.__qualname__, func.__module__) == (name, qualname, module.__name__)
    # The address as Python's own repr shows it (%p: upper-case digits on Windows).
    assert re.fullmatch(rf"<function {re.escape(qualname)} at 0x[0-9a-fA-F]+>", repr(func))
    doc = func.__doc__
    assert isinstance(doc, str) and doc and "object | None" not in doc
    assert doc in pydoc.render_doc(func, renderer=pydoc.plaintext).replace("\n    ", " ")
    sig = inspect.signature(func)
    if owner:
        assert next(iter(sig.parameters)) == "self"
    # The signature's annotations are the ones the function carries.
    shown = {
        p.name: p.annotation for p in sig.parameters.values() if p.annotation is not inspect.Parameter.empty
    }
    if sig.return_annotation is not inspect.Signature.empty:
        shown["return"] = sig.return_annotation
    assert shown == func.__annotations__
    if owner and pydoc.visiblename(name):  # as for a Python class: private names are not listed
        assert f"{name}(" in pydoc.render_doc(getattr(module, owner), renderer=pydoc.plaintext)


def test_bound_methods_show_their_class():
    link = httpLink.HttpLink(None, "x")
    assert re.fullmatch(
        r"<bound method HttpLink\.read of <TAVOK\.variable\.httpLink\.HttpLink "
        r"object at 0x[0-9a-fA-F]+>>",
        repr(link.read),
    )
    assert str(inspect.signature(link.read)) == "(path: 'str', params: 'dict' = None) -> 'dict'"


# ---------------------------------------------------------------------------
# Deep re-entry through a host callable raises RecursionError, as a plain
# Python version does, on a thread stack as small as 256 KB.

import subprocess  # noqa: E402
import textwrap  # noqa: E402
from pathlib import Path  # noqa: E402

HERE = Path(__file__).resolve().parent

REENTRY = {
    "brewFrames comm.write that orders again": """
        from TAVOK.data.brewFrames import start_brewing_process
        class Comm:
            def write(self, frame):
                start_brewing_process(self, "espresso", 40, 3)
        work = lambda: start_brewing_process(Comm(), "espresso", 40, 3)
    """,
    "roverPilot over a host link that asks again": """
        from TAVOK.manager.roverPilot import RoverPilot
        pilot = RoverPilot(None, "rover")
        class HostLink:
            def read(self, path):
                return pilot.get_status()
        pilot._restVar = HostLink()
        work = pilot.get_battery_percent
    """,
    "camCast pushFrame over a host lock that pushes again": """
        from TAVOK.variable.camCast import CamCast
        cam = CamCast(None, None, "cam1")
        class HostLock:
            def acquire(self):
                cam.pushFrame(None)
            def release(self):
                pass
        cam._frameLock = HostLock()
        work = lambda: cam.pushFrame(None)
    """,
    "camCast ICE entry whose get builds again": """
        import collections.abc
        from TAVOK.variable import camCast
        class Entry(collections.abc.Mapping):
            def __getitem__(self, key):
                return camCast._buildIceConfig([self])
            def __iter__(self):
                return iter(["urls"])
            def __len__(self):
                return 1
        work = lambda: camCast._buildIceConfig([Entry()])
    """,
}


@pytest.mark.parametrize("case", REENTRY)
def test_deep_reentry_raises_recursion_error_on_a_small_stack(case):
    code = (
        "import threading\n"
        + textwrap.dedent(REENTRY[case])
        + textwrap.dedent("""
        seen = []
        def run():
            try:
                work()
            except RecursionError as e:
                seen.append(str(e))
        threading.stack_size(256 * 1024)
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(seen)
    """)
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), str(HERE.parent / "host")]))
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=HERE, env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "['maximum recursion depth exceeded']\n", done.stderr[-3000:]
