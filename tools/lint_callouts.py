"""Checks the rule that keeps exit safe: module code (src/<module>/) never calls
into Python directly, but through the glue's call-outs (src/py/glue.hpp), each
exit-safe right at the call. Flags the C API calls that can run host code and
nanobind's call syntax `f(...)(...)`. Exempt: src/py/ itself, a touch inside
the parentheses of glue::exit_safe_call(...), and plain-C regions (no C++ object
or handler on the stack) between "// lint: plain C begin" and "... end".

    python3 tools/lint_callouts.py     # exit 1 and one line per finding
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MODULES = ["brewframes", "httplink", "roverpilot", "camcast"]

DIRECT = re.compile(
    r"\b(PyObject_(Call\w*|Vectorcall\w*|GetItem|SetItem|DelItem|Str|Repr|RichCompare\w*|IsTrue|Not|"
    r"GetIter|IsInstance|IsSubclass|HasAttr\w*|GetAttr\w*|SetAttr\w*|Hash|Length|Format)"
    r"|PyIter_Next|PySequence_\w+|PyMapping_\w+|PyNumber_\w+(?=\()|PyFloat_AsDouble|PyLong_As\w+(?=\()"
    r"|PyErr_WriteUnraisable|PyDict_Merge|PyDict_Update|PyImport_\w+)\b"
    r"|\bdiscard_as_unraisable\b"
    r"|\.attr\(\"[^\"]*\"\)\("  # obj.attr("name")(...)
    r"|\b(attr|global)\([^()]*\)\("  # attr(o, "name")(...), global("name")(...)
)


def check(path, text):
    """One line per direct call in a source text."""
    plain = False
    wrapped = 0  # open parentheses of an exit_safe_call(...) that goes on over lines
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        if "lint: plain C begin" in line:
            plain = True
        elif "lint: plain C end" in line:
            plain = False
        if wrapped or "exit_safe_call" in code:
            start = 0 if wrapped else code.index("exit_safe_call")
            for ch in code[start:]:
                wrapped += {"(": 1, ")": -1}.get(ch, 0)
                if wrapped == 0 and ch == ")":
                    break
            wrapped = max(wrapped, 0)
            continue
        if plain:
            continue
        m = DIRECT.search(code)
        if m:
            yield f"{path}:{number}: direct call into Python ({m.group(0)}): use a glue call-out"


def findings():
    for module in MODULES:
        for path in sorted((ROOT / "src" / module).glob("*.[ch]pp")):
            yield from check(path.relative_to(ROOT), path.read_text(encoding="utf-8"))


def main():
    found = list(findings())
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
