"""The controller exits while one of its daemon threads is inside one of our
calls, and that call is in Python code that gives the GIL up and wants it back
(a slow network answer, a host callback that waits). The interpreter ends such
a thread while it shuts down; the process must still exit cleanly."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from robot_server import Reply

pytestmark = pytest.mark.portable

HERE = Path(__file__).resolve().parent
HOST = str(HERE.parent / "host")

# Bytes that come one at a time for far longer than the test runs: the reader
# takes the GIL back after every one, also while the interpreter shuts down.
SLOW = {"pad": "x" * 20000, "data": {"waypoint": []}}

PRELUDE = """
import sys, threading, time
import conftest  # the tests' loopback set-up
from TAVOK.pellutils.log import PellLog
PellLog.echo = False
URL, PORT = sys.argv[1], int(sys.argv[2])

class SlowShutdown:
    # Torn down late in the shutdown, as controllers' own objects are: the
    # ended thread meanwhile unwinds (and a sanitizer may report on it).
    def __del__(self, sleep=time.sleep):
        sleep(1.0)

linger = SlowShutdown()

def waits_forever(*args):
    print("inside", flush=True)
    while True:
        time.sleep(0.001)  # gives the GIL up and takes it back, again and again
"""

# name: (what the daemon thread runs, who can tell it is inside: the robot or the child)
CASES = {
    "httpLink read on a slow link": (
        """
        from TAVOK.variable.httpLink import HttpLink
        link = HttpLink(None, "slow")
        link.connect(URL)
        work = lambda: link.read("/slow")
    """,
        "robot",
    ),
    "httpLink write on a slow link": (
        """
        from TAVOK.variable.httpLink import HttpLink
        link = HttpLink(None, "slow")
        link.connect(URL)
        work = lambda: link.write("/slow", {"go": 1})
    """,
        "robot",
    ),
    "httpLink event callback that waits": (
        """
        from TAVOK.data.mainData import MainData
        from TAVOK.variable.httpLink import HttpLink
        MainData.isRunningTPMProgram = True
        link = HttpLink(waits_forever, "down")
        work = lambda: link.connect("http://127.0.0.1:9", 0.5, "/robot/brief")
    """,
        "child",
    ),
    "roverPilot through httpLink on a slow link": (
        """
        from TAVOK.manager.roverPilot import RoverPilot
        pilot = RoverPilot(None, "rover")
        pilot.connect("127.0.0.1", PORT)
        work = pilot.get_waypoints
    """,
        "robot",
    ),
    "roverPilot through the host's own link": (
        """
        from TAVOK.manager.roverPilot import RoverPilot
        class HostLink:
            read = write = staticmethod(waits_forever)
        pilot = RoverPilot(None, "rover")
        pilot._restVar = HostLink()
        work = lambda: pilot.move(0.1, 0.0)
    """,
        "child",
    ),
    "brewFrames writing to a link that waits": (
        """
        from TAVOK.data.brewFrames import start_brewing_process
        class Comm:
            write = staticmethod(waits_forever)
        work = lambda: start_brewing_process(Comm(), "espresso", 40, 3)
    """,
        "child",
    ),
    "camCast publishing its answer to a host that waits": (
        """
        from console_peer import Console
        from TAVOK.variable.camCast import CamCast
        cam = CamCast(None, waits_forever, "cam1")
        cam.start()
        while getattr(cam, "_loop", None) is None or not cam._loop.is_running():
            time.sleep(0.01)
        console = Console()
        offer, _ = console.offer()
        work = lambda: cam.handleOfferPacket(offer)
    """,
        "child",
    ),
    "httpLink event callback that waits on a failed read": (
        """
        from TAVOK.data.mainData import MainData
        from TAVOK.variable.httpLink import HttpLink
        MainData.isRunningTPMProgram = True
        link = HttpLink(waits_forever, "down")
        link.connect("http://127.0.0.1:9", 0.5)
        work = lambda: link.read("/status")
    """,
        "child",
    ),
    "httpLink log sink that waits on a failed read": (
        """
        from TAVOK.variable.httpLink import HttpLink
        PellLog.print = staticmethod(waits_forever)
        link = HttpLink(None, "down")
        work = lambda: (link.connect("http://127.0.0.1:9", 0.5), link.read("/status"))
    """,
        "child",
    ),
    "four threads polling an offline device into a file log sink": (
        """
        import os, tempfile
        from TAVOK.variable.httpLink import HttpLink
        sink = open(os.path.join(tempfile.mkdtemp(), "log.txt"), "w")
        def to_file(text):
            sink.write(text + chr(10))
            sink.flush()
        PellLog.print = staticmethod(to_file)
        def poll():
            link = HttpLink(None, "down")
            link.connect("http://127.0.0.1:9", 0.05)
            while True:
                link.read("/status")
        for _ in range(3):
            threading.Thread(target=poll, daemon=True).start()
        def work():
            print("inside", flush=True)
            poll()
    """,
        "child",
    ),
    "camCast event callback that waits on a failed offer": (
        """
        from TAVOK.variable.camCast import CamCast
        cam = CamCast(waits_forever, lambda t, p: True, "cam1")
        cam.start()
        while getattr(cam, "_loop", None) is None or not cam._loop.is_running():
            time.sleep(0.01)
        work = lambda: cam.handleOfferPacket({"sdp": "not sdp", "type": "offer"})
    """,
        "child",
    ),
    "camCast log sink that waits on a failed candidate": (
        """
        from console_peer import Console
        from TAVOK.variable.camCast import CamCast
        done = threading.Event()
        cam = CamCast(None, lambda t, p: done.set() or True, "cam1")
        cam.start()
        while getattr(cam, "_loop", None) is None or not cam._loop.is_running():
            time.sleep(0.01)
        console = Console()
        offer, _ = console.offer()
        cam.handleOfferPacket(offer)
        done.wait(30)
        def work():
            PellLog.print = staticmethod(lambda text: waits_forever() if "실패" in text else None)
            cam.handleIcePacket({"candidate": "candidate:garbage", "sdpMid": "0", "sdpMLineIndex": 0})
    """,
        "child",
    ),
    "camCast relay thread handing candidates, offers and byes in": (
        """
        from TAVOK.variable.camCast import CamCast
        cam = CamCast(None, lambda t, p: True, "cam1")
        cam.start()
        while getattr(cam, "_loop", None) is None or not cam._loop.is_running():
            time.sleep(0.01)
        def work():
            print("inside", flush=True)
            while True:
                cam.handleIcePacket({"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host"})
                cam.handleOfferPacket({"sdp": "v=0", "type": "offer"})
                cam.handleByePacket({})
    """,
        "child",
    ),
    "camCast ICE server entry read through host methods": (
        """
        import collections.abc
        from TAVOK.variable.camCast import CamCast
        class Entry(collections.abc.Mapping):
            def __getitem__(self, key):
                time.sleep(0.001)
                return {"urls": "stun:127.0.0.1:3478"}[key]
            def __iter__(self):
                time.sleep(0.001)
                return iter(["urls"])
            def __len__(self):
                return 1
        servers = [Entry() for _ in range(50)]
        def work():
            print("inside", flush=True)
            while True:
                cam = CamCast(None, lambda t, p: True, "cam1", iceServers=servers)
                cam.setIceServers(servers)
    """,
        "child",
    ),
}


def child_code(setup):
    return (
        PRELUDE
        + textwrap.dedent(setup)
        + textwrap.dedent("""
        threading.Thread(target=work, daemon=True).start()
        sys.stdin.readline()  # until the call is under way
        print("exiting", flush=True)
    """)
    )


@pytest.mark.parametrize("case", CASES)
def test_exit_while_a_daemon_thread_is_inside_a_call(case, robot):
    setup, watcher = CASES[case]
    robot.on("/slow", Reply(json=SLOW, trickle=0.002))
    robot.on("/api/v3/map/info", Reply(json=SLOW, trickle=0.002))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), HOST]))
    child = subprocess.Popen(
        [sys.executable, "-c", child_code(setup), robot.url, str(robot.port)],
        cwd=HERE,
        env=env,
        text=True,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        if watcher == "robot":
            assert robot.wait_for(
                lambda r: any(q.path in ("/slow", "/api/v3/map/info") for q in r.requests), 30
            )
        else:
            assert child.stdout.readline() == "inside\n"
        out, err = child.communicate("go\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-3000:]
    assert out.endswith("exiting\n")
    for crash in ("terminate called", "Fatal Python error", "AddressSanitizer", "FATAL"):
        assert crash not in err, err[-3000:]
