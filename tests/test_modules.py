"""What every one of the four modules shares: the names it shows, and where
it may be loaded."""

import os
import pydoc
import re
import subprocess
import sys
from pathlib import Path

import pytest

from TAVOK.data import brewFrames
from TAVOK.manager import roverPilot
from TAVOK.variable import camCast, httpLink

pytestmark = pytest.mark.portable

HOST = str(Path(__file__).resolve().parent.parent / "host")

# What help() lists of each module: its own classes, functions and data.
OWN = {
    httpLink: {"HttpLink", "MAX_REPLY_BYTES", "rest_lock", "__annotations__"},
    camCast: {
        "CamCast",
        "FrameVideoTrack",
        "LiveVideoTrack",
        "LIVE_VIDEO",
        "LIVE_MAX_FPS",
        "LIVE_KEEPALIVE_SECONDS",
        "LIVE_PLAYOUT_MAX_MS",
        "LIVE_OWN_ENCODER",
        "LIVE_OWN_RTP_LOOP",
    },
    roverPilot: {"RoverPilot"},
    brewFrames: {
        "append_crc",
        "build_black_coffee",
        "build_milk_coffee",
        "crc16_ccitt",
        "start_brewing_process",
        "BEV_DEFAULTS",
        "CMD_POWER_ON",
        "CMD_STATUS",
    },
}


def listed(module):
    """The names that help(module) lists in its CLASSES, FUNCTIONS and DATA."""
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    names, section = set(), None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            section = line
        elif section in ("CLASSES", "FUNCTIONS", "DATA"):
            m = re.match(r"    (?:class )?([A-Za-z_]\w*)(?: = |\(|$)", line)
            if m:
                names.add(m.group(1))
    return names, text


@pytest.mark.parametrize("module", list(OWN), ids=lambda m: m.__name__)
def test_help_lists_only_the_modules_own_names(module):
    names, text = listed(module)
    assert names == OWN[module]
    assert "typing" not in text


def test_names_only_used_in_annotations_are_not_module_attributes():
    # The imported names a host or a test replaces stay; typing's do not.
    assert not {"Callable", "Any"} & set(dir(httpLink))
    for name in ("requests", "threading", "Event", "PellLog", "MainData", "rest_lock"):
        assert hasattr(httpLink, name)


SUBINTERPRETER_CHILD = """
import sys, _xxsubinterpreters as interpreters
module, order = sys.argv[1], sys.argv[2]
if order == "main-first":
    __import__(module)
sub = interpreters.create()
interpreters.run_string(sub, f'''
import sys
sys.path[:] = {sys.path!r}
try:
    import {module}
except ImportError as e:
    print("refused:", e, flush=True)
else:
    from TAVOK.variable.httpLink import HttpLink
    print("imported", HttpLink(None).read("/x"), HttpLink(None).read("/x"), flush=True)
''')
interpreters.destroy(sub)
# The main interpreter's module still works after the refusal.
import importlib
m = importlib.import_module(module)
checks = {
    "TAVOK.variable.httpLink": lambda: m.HttpLink(None).read("/x") is None is m.HttpLink(None).read("/x"),
    "TAVOK.variable.camCast": lambda: len(m.CamCast(None, print, "cam1").getSubscribeTopics()) == 3,
    "TAVOK.manager.roverPilot": lambda: m.RoverPilot(None).get_battery_percent() is None,
    "TAVOK.data.brewFrames": lambda: m.crc16_ccitt(b"123456789", 0xFFFF) == 0x29B1,
}
print("main:", checks[module](), flush=True)
"""


@pytest.mark.parametrize("order", ["main-first", "sub-first"])
@pytest.mark.parametrize("module", [m.__name__ for m in OWN])
def test_a_subinterpreter_import_is_refused(module, order):
    # The modules keep process-wide state: a subinterpreter gets an
    # ImportError, never a module that hangs (a read waited for ever).
    r = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_CHILD, module, order],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": HOST},
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        f"refused: {module} can only be loaded in the main interpreter, not in a subinterpreter",
        "main: True",
    ]
    assert "Exception ignored" not in r.stderr and "leaked" not in r.stderr, r.stderr
