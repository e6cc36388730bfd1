"""The package as a user gets it: an sdist made from a clean copy of the tree,
a wheel built from it with build isolation in a fresh virtual environment, and
that wheel installed into another, where the four modules import with the
host's stand-ins and their stubs lie beside them. Then the same under a
multi-config generator, as the Windows wheel is built, and the Windows
wheel's test command in a virtual environment that has only that wheel and
the test requirements."""

import os
import shutil
import subprocess
import sys
import tomllib
import zipfile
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


def build_env():
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, os.cpu_count() or 1)))
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def needs_git():
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs the git work tree to copy from")


MODULES = {"variable": ["camCast", "httpLink"], "manager": ["roverPilot"], "data": ["brewFrames"]}


def test_sdist_then_wheel_in_fresh_venvs_with_build_isolation(tmp_path):
    needs_git()
    src = tmp_path / "src"
    clean_copy(src)
    dist = tmp_path / "dist"
    env = build_env()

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


@pytest.fixture(scope="module")
def multi_config(tmp_path_factory):
    """A wheel built from a clean copy with build isolation under "Ninja
    Multi-Config", which puts each target below a <Config>/ folder unless told
    otherwise, as Visual Studio's generator (scikit-build-core's default on
    Windows) does. Returns the source copy and the wheel."""
    needs_git()
    tmp = tmp_path_factory.mktemp("multi-config")
    src = tmp / "src"
    clean_copy(src)
    builder = venv(tmp / "build-venv")
    env = {**build_env(), "CMAKE_GENERATOR": "Ninja Multi-Config"}
    sh(builder, "-m", "pip", "wheel", "-q", "--no-deps", "-w", tmp / "dist", src, env=env)
    (wheel,) = (tmp / "dist").glob("*.whl")
    return src, wheel


def test_multi_config_build_puts_modules_and_stubs_where_a_single_config_build_does(multi_config):
    src, wheel = multi_config
    (build_dir,) = (src / "build").iterdir()
    assert (build_dir / "build.ninja").exists() and (build_dir / "build-Release.ninja").exists()
    names = zipfile.ZipFile(wheel).namelist()
    for package, modules in MODULES.items():
        built = sorted(p.name for p in (build_dir / "pkg" / "TAVOK" / package).iterdir() if p.is_file())
        shipped = sorted(n.rsplit("/", 1)[1] for n in names if n.startswith(f"TAVOK/{package}/"))
        assert built == shipped, package
        assert "py.typed" in shipped
        for name in modules:
            assert sum(n.startswith(name + ".") and n.endswith((".so", ".pyd")) for n in shipped) == 1
            # Made from the module just built: the reviewed reference, word for word.
            stub = (build_dir / "pkg" / "TAVOK" / package / f"{name}.pyi").read_text(encoding="utf-8")
            assert stub == (ROOT / "tests" / "stubs" / f"{name}.pyi.ref").read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def tester(multi_config, tmp_path_factory):
    """A fresh environment with the multi-config wheel and its test extra, as
    cibuildwheel makes for the wheel's test command."""
    _, wheel = multi_config
    py = venv(tmp_path_factory.mktemp("test-venv") / "venv")
    sh(py, "-m", "pip", "install", "-q", f"{wheel}[test]", env=build_env())
    return py


def wheel_test_command(project):
    command = tomllib.loads((project / "pyproject.toml").read_text())["tool"]["cibuildwheel"]["test-command"]
    args = command.replace("{project}", str(project)).split()
    assert args[0] == "pytest"
    return args[1:]


def pytest_in(py, *args, cwd):
    run = subprocess.run(
        [py, "-m", "pytest", *args], cwd=cwd, env=build_env(), capture_output=True, text=True, timeout=1800
    )
    tail = run.stdout[-6000:] + run.stderr[-2000:]
    assert run.returncode == 0, tail
    return run.stdout.strip().splitlines()[-1], tail


def test_portable_tests_pass_with_only_the_wheel_and_the_test_requirements(multi_config, tester, tmp_path):
    """The Windows wheel's test command, as cibuildwheel runs it: the tests of
    a fresh clone (no test-only extension built), no broker, no browser."""
    src, _ = multi_config
    assert not (src / "build" / "test-ext").exists()
    summary, tail = pytest_in(tester, *wheel_test_command(src), cwd=tmp_path)
    assert " passed" in summary and "error" not in summary and "failed" not in summary, tail


def test_windows_test_step_builds_the_coroutine_probe_under_a_multi_config_generator(tester, tmp_path):
    """The Windows wheel's before-test builds the test-only probe with CMake's
    default generator there (multi-config): it lands where the tests look."""
    needs_git()
    project = tmp_path / "project"
    clean_copy(project)
    before = tomllib.loads((project / "pyproject.toml").read_text())["tool"]["cibuildwheel"]["windows"]
    args = before["before-test"].replace("{project}", str(project)).split()
    assert args[0] == "python"
    env = {**build_env(), "CMAKE_GENERATOR": "Ninja Multi-Config"}
    sh(tester, *args[1:], env=env, cwd=tmp_path)
    assert list((project / "build" / "test-ext" / "modules").glob("coroProbe.*"))
    # The wheel's test command, on the coroutine tests alone.
    args = wheel_test_command(project)
    assert args[0] == str(project / "tests")
    summary, tail = pytest_in(tester, str(project / "tests" / "test_coro.py"), *args[1:], cwd=tmp_path)
    assert " passed" in summary and "skipped" not in summary and "failed" not in summary, tail
