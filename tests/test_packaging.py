"""The package as a user gets it: an sdist made from a clean copy of the tree,
a wheel built from it with build isolation in a fresh virtual environment, and
that wheel installed into another, where the four modules import with the
host's stand-ins and their stubs lie beside them."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.packaging


def sh(*cmd, cwd=None, env=None, timeout=1800):
    r = subprocess.run(
        [str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout
    )
    assert r.returncode == 0, f"{' '.join(map(str, cmd))} failed:\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}"
    return r.stdout


def clean_copy(dest):
    """The tree's files as a fresh clone has them (working-tree contents, no
    build folders, virtual environments or ignored files)."""
    files = sh("git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", cwd=ROOT)
    for rel in filter(None, files.split("\0")):
        src = ROOT / rel
        if src.is_file():
            (dest / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dest / rel)


def venv(path):
    subprocess.run([sys.executable, "-m", "venv", str(path)], check=True)
    return path / ("Scripts" if os.name == "nt" else "bin") / "python"


def test_sdist_then_wheel_in_fresh_venvs_with_build_isolation(tmp_path):
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs the git work tree to copy from")
    src = tmp_path / "src"
    clean_copy(src)
    dist = tmp_path / "dist"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, os.cpu_count() or 1)))
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"

    builder = venv(tmp_path / "build-venv")
    pins = sh(
        builder,
        "-c",
        "import tomllib; t = tomllib.load(open('pyproject.toml', 'rb'));"
        "print(*[r for r in t['project']['optional-dependencies']['test'] if r.startswith('build=')])",
        cwd=src,
    ).split()
    sh(builder, "-m", "pip", "install", "-q", *pins, env=env)
    sh(builder, "-m", "build", "--sdist", "--outdir", dist, src, env=env)
    (sdist,) = dist.glob("*.tar.gz")
    # pip's own isolated build from the sdist, as `pip install .` does.
    sh(builder, "-m", "pip", "wheel", "-q", "--no-deps", "-w", dist, sdist, env=env)
    (wheel,) = dist.glob("*.whl")

    user = venv(tmp_path / "user-venv")
    sh(user, "-m", "pip", "install", "-q", wheel, env=env)
    check = (
        "import importlib, pathlib\n"
        "for name in ('TAVOK.variable.camCast', 'TAVOK.variable.httpLink',"
        " 'TAVOK.manager.roverPilot', 'TAVOK.data.brewFrames'):\n"
        "    mod = importlib.import_module(name)\n"
        "    here = pathlib.Path(mod.__file__)\n"
        "    assert here.with_name(name.rsplit('.', 1)[1] + '.pyi').is_file(), name\n"
        "    assert here.with_name('py.typed').is_file(), name\n"
        "    print(name, here.parent.parent.parent.name)\n"
    )
    out = sh(user, "-c", check, cwd=tmp_path, env={**env, "PYTHONPATH": str(src / "host")})
    assert out.split() == [
        w
        for name in ("variable.camCast", "variable.httpLink", "manager.roverPilot", "data.brewFrames")
        for w in (f"TAVOK.{name}", "site-packages")
    ]
