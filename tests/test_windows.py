"""What of the Windows wheel this Linux machine can check: the core compiles
with a Windows cross compiler, the hosted workflow parses and builds with the
pinned cibuildwheel, and cibuildwheel itself accepts the wheel's settings."""

import os
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
CROSS = "x86_64-w64-mingw32-g++-win32"


def cross_check(*files):
    return subprocess.run(
        ["bash", str(ROOT / "tools" / "cross_check"), *map(str, files)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.skipif(shutil.which(CROSS) is None, reason=f"{CROSS} not installed (bash tools/setup)")
def test_the_core_compiles_for_windows():
    done = cross_check()
    assert done.returncode == 0, done.stdout + done.stderr
    assert "compile for Windows" in done.stdout


@pytest.mark.skipif(shutil.which(CROSS) is None, reason=f"{CROSS} not installed (bash tools/setup)")
@pytest.mark.parametrize(
    "source, said",
    [
        ("#include <unistd.h>\nint f() { return fork(); }\n", "fork"),
        ("#include <sys/mman.h>\nint f() { return 0; }\n", "sys/mman.h"),
        ("#include <cstdint>\nint f(long x) { std::int16_t y = x; return y; }\n", "Werror=conversion"),
        ("int f() { return 0; }\n// kept for a pthread_create( call\n", "POSIX-only"),
        ("#ifndef _WIN32\n#else\n#include <unistd.h>\n#endif\nint f() { return 0; }\n", "unistd.h"),
    ],
    ids=["posix-call", "posix-header", "warning", "posix-name", "posix-header-in-windows-branch"],
)
def test_cross_check_refuses_what_windows_would_not_build(tmp_path, source, said):
    bad = tmp_path / "bad.cpp"
    bad.write_text(source)
    done = cross_check(bad)
    assert done.returncode != 0
    assert said in done.stdout + done.stderr


@pytest.mark.skipif(shutil.which(CROSS) is None, reason=f"{CROSS} not installed (bash tools/setup)")
def test_cross_check_takes_posix_calls_in_the_posix_branch_only(tmp_path):
    ok = tmp_path / "ok.cpp"
    ok.write_text(
        "#ifdef _WIN32\n#include <winsock2.h>\n#else\n#include <unistd.h>\n#if 1\n#endif\n"
        "int g() { return getpid(); }\n#endif\nint f() { return 0; }\n"
    )
    done = cross_check(ok)
    assert done.returncode == 0, done.stdout + done.stderr


def test_windows_workflow_builds_with_the_pinned_cibuildwheel():
    flow = yaml.safe_load((ROOT / ".github" / "workflows" / "windows-wheel.yml").read_text(encoding="utf-8"))
    (job,) = flow["jobs"].values()
    assert job["runs-on"].startswith("windows-")
    runs = "\n".join(step.get("run", "") for step in job["steps"])
    assert "tomllib" in runs and "wheel-requires" in runs and "python -m cibuildwheel" in runs
    (pin,) = PYPROJECT["tool"]["tavok"]["wheel-requires"]
    assert pin.startswith("cibuildwheel==")
    # YAML reads a bare `on` as True: the triggers are there all the same.
    assert set(flow.get("on", flow.get(True))) >= {"push", "pull_request", "workflow_dispatch"}


@pytest.mark.packaging
def test_cibuildwheel_accepts_the_windows_settings(tmp_path):
    """cibuildwheel reads the settings of pyproject.toml and refuses any it
    does not know; on Linux it can list what it would build for Windows."""
    subprocess.run([sys.executable, "-m", "venv", str(tmp_path / "venv")], check=True)
    py = tmp_path / "venv" / ("Scripts" if os.name == "nt" else "bin") / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    subprocess.run(
        [py, "-m", "pip", "install", "-q", *PYPROJECT["tool"]["tavok"]["wheel-requires"]], check=True, env=env
    )
    done = subprocess.run(
        [py, "-m", "cibuildwheel", "--platform", "windows", "--print-build-identifiers"],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["cp311-win_amd64"]
