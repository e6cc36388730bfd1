"""The glue's names are string literals, refused by the compiler otherwise:
its interned-name cache is keyed by the text's address, so a name built at
run time in a buffer used again would get the first name's entry back."""

import os
import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

# The compile checks need nanobind's headers (a wheel-only test run has none).
nanobind = pytest.importorskip("nanobind")

SRC = Path(__file__).resolve().parent.parent / "src"
COMPILER = shutil.which(os.environ.get("CXX", "c++"))

pytestmark = pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")

# Every glue call that takes a name, with NAME where the name goes.
CALLS = {
    "get": "glue::get(o, NAME);",
    "interned": "glue::interned(NAME);",
    "call_method": "glue::call_method(o, NAME);",
    "item": "glue::item(o, NAME);",
    "has": "glue::has(o, NAME);",
    "equals": "glue::equals(o, NAME);",
    "kwnames": "glue::kwnames({NAME});",
    "global": "glue::global(o.ptr(), NAME);",
    "coroutine name": "std::move(task).object(NAME);",
}

# How a name is given, and whether that compiles.
NAMES = {
    "literal": ("", '"name"', True),
    "constexpr array": ('static constexpr char text[] = "name";', "text", True),
    "literal in a table": ('static const struct { glue::Name n; } row{"name"};', "row.n", True),
    "buffer filled at run time": ('char buf[16]; std::snprintf(buf, sizeof buf, "n%d", 1);', "buf", False),
    "static buffer": ('static char buf[16] = "name";', "buf", False),
    "std::string": ('std::string text = "name";', "text.c_str()", False),
    "pointer parameter": ("", "given", False),
}


HEAD = """#include "py/coro.hpp"
#include "py/glue.hpp"
#include <cstdio>
#include <string>
namespace glue = tavok::glue;
void probe(nanobind::handle o, tavok::coro::Task &task, const char *given) {
    (void)given;
"""


def compile_snippet(tmp_path, lines):
    path = tmp_path / "snippet.cpp"
    path.write_text(HEAD + "".join(f"    {line}\n" for line in lines) + "}\n")
    includes = [SRC, nanobind.include_dir(), sysconfig.get_paths()["include"]]
    return subprocess.run(
        [COMPILER, "-std=c++20", "-fsyntax-only", "-w", *(f"-I{i}" for i in includes), str(path)],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize("given", list(NAMES))
def test_a_name_compiles_only_as_a_literal(tmp_path, given):
    setup, name, compiles = NAMES[given]
    calls = [CALLS[c].replace("NAME", name) for c in CALLS]
    r = compile_snippet(tmp_path, [setup, *calls])
    if compiles:
        assert r.returncode == 0, r.stderr
        return
    # Each call is refused, at its own line, and nothing else is.
    first = HEAD.count("\n") + 2
    lines = {int(m) for m in re.findall(r"snippet\.cpp:(\d+):\d+: error:", r.stderr)}
    assert lines == set(range(first, first + len(calls))), r.stderr
