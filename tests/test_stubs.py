"""The shipped .pyi stubs: the same as the reviewed references in tests/stubs/,
clean under mypy and mypy.stubtest, and strict enough that a checker makes
the controller's code handle the None that every failure returns."""

import difflib
import importlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

# The stubs of each wheel, the Windows one included, are the reviewed ones.
pytestmark = pytest.mark.portable

ROOT = Path(__file__).resolve().parent.parent
HOST = ROOT / "host"
REFS = Path(__file__).resolve().parent / "stubs"
MODULES = [
    "TAVOK.variable.camCast",
    "TAVOK.variable.httpLink",
    "TAVOK.manager.roverPilot",
    "TAVOK.data.brewFrames",
]


def installed_stub(module):
    mod = importlib.import_module(module)
    return Path(mod.__file__).with_name(module.rsplit(".", 1)[1] + ".pyi")


@pytest.mark.parametrize("module", MODULES)
def test_stub_matches_reference(module):
    ref = REFS / (module.rsplit(".", 1)[1] + ".pyi.ref")
    got = installed_stub(module).read_text(encoding="utf-8")
    want = ref.read_text(encoding="utf-8")
    if got != want:
        diff = "".join(
            difflib.unified_diff(want.splitlines(True), got.splitlines(True), str(ref), "generated")
        )
        pytest.fail(
            f"the stub of {module} changed; review the diff and, if it is meant, "
            f"run `bash tools/update_stub_refs`:\n{diff}"
        )


def run_mypy(*args, stubtest=False):
    env = {**os.environ, "MYPYPATH": os.pathsep.join([str(HOST), str(ROOT / "tests" / "typing")])}
    if stubtest:
        env["PYTHONPATH"] = os.pathsep.join([str(HOST), env.get("PYTHONPATH", "")])
    # The cache keeps a rerun quick; the build folder is ours and not committed.
    cache = ROOT / "build" / "mypy-cache"
    tool = ["-m", "mypy.stubtest"] if stubtest else ["-m", "mypy", "--cache-dir", str(cache)]
    return subprocess.run(
        [sys.executable, *tool, *args], cwd=ROOT, env=env, capture_output=True, text=True, timeout=600
    )


@pytest.mark.typecheck
def test_mypy_accepts_stubs_host_and_sample_controller():
    host = ["TAVOK.pellutils.log", "TAVOK.const.event", "TAVOK.data.mainData"]
    packages = [a for m in MODULES + host for a in ("-p", m)]
    r = run_mypy(*packages, "-m", "sample_controller")
    assert r.returncode == 0, r.stdout + r.stderr


# Code that a checker must refuse: each line forgets a None or a type.
MISTAKES = [
    ("link.read('/x')['state']", "not indexable"),
    ("link.write('/x', {})['code']", "not indexable"),
    ("link.connect('http://127.0.0.1', probePath=3)", "incompatible type"),
    ("rover.get_battery_percent() + 1", "Unsupported operand"),
    ("rover.get_status()['code']", "not indexable"),
    ("len(rover.get_errors())", "incompatible type"),
    ("rover.go_to_point(1.0, 2.0) + 1", "Unsupported operand"),
    ("rover.run_task('dock', index=(0,))", "incompatible type"),
    ("cam._getLatestFrame().shape", "has no attribute"),
    ("CamCast(None, lambda topic, payload: True, None)", "incompatible type"),
    ("CamCast(None, lambda topic: True, 'dev')", "incompatible type"),
    ("brewFrames.start_brewing_process(object(), 'espresso', 40, 3)", "incompatible type"),
    ("brewFrames.crc16_ccitt('text')", "incompatible type"),
]


@pytest.mark.typecheck
def test_mypy_refuses_unhandled_none_and_wrong_types():
    head = (
        "from TAVOK.data import brewFrames\n"
        "from TAVOK.manager.roverPilot import RoverPilot\n"
        "from TAVOK.variable.camCast import CamCast\n"
        "from TAVOK.variable.httpLink import HttpLink\n"
        "link = HttpLink(None)\n"
        "rover = RoverPilot(None)\n"
        "cam = CamCast(None, lambda topic, payload: True, 'dev')\n"
    )
    first = head.count("\n") + 1
    # One fixed place: mypy's cache may report a module's errors under the
    # path it first saw the module at.
    src = ROOT / "build" / "typecheck" / "mistakes.py"
    src.parent.mkdir(parents=True, exist_ok=True)
    src.write_text(head + "".join(code + "\n" for code, _ in MISTAKES), encoding="utf-8")
    r = run_mypy(str(src))
    out = r.stdout
    for i, (code, message) in enumerate(MISTAKES):
        line = [ln for ln in out.splitlines() if f"{src.name}:{first + i}: error" in ln]
        assert line and any(message in ln for ln in line), f"{code!r} passed the checker:\n{out}"


@pytest.mark.typecheck
def test_stubtest_finds_no_difference_from_the_runtime():
    r = run_mypy(*MODULES, stubtest=True)
    assert r.returncode == 0, r.stdout + r.stderr
