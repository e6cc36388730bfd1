"""Builds the test-only extension modules of tests/ext into build/test-ext
of the tree, for the interpreter that runs this script, with CMake's default
generator (Visual Studio's on Windows), after installing the pinned nanobind
into that interpreter's environment. The Windows wheel's test step runs it
(pyproject.toml, cibuildwheel's before-test); tools/build_test_ext is the
incremental path of tools/test."""

import subprocess
import sys
import tomllib
from pathlib import Path

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent
OUT = TOP / "build" / "test-ext"


def main():
    requires = tomllib.loads((TOP / "pyproject.toml").read_text(encoding="utf-8"))["build-system"]["requires"]
    (nanobind,) = [r for r in requires if r.startswith("nanobind==")]
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", nanobind], check=True)
    subprocess.run(
        ["cmake", "-S", str(HERE), "-B", str(OUT), f"-DPython_EXECUTABLE={sys.executable}"], check=True
    )
    subprocess.run(["cmake", "--build", str(OUT), "--config", "Release"], check=True)


if __name__ == "__main__":
    main()
