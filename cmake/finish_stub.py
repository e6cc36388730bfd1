"""Adds the typing imports that the declared annotations use to a generated stub."""
import re
import sys

NAMES = ("Any", "Callable", "Optional")

path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    text = f.read()
used = [n for n in NAMES if re.search(rf"\b{n}\[|\b{n}\b(?=[,\]])", text)]
missing = [n for n in used if not re.search(rf"^from typing import .*\b{n}\b", text, re.M)]
if missing:
    line = f"from typing import {', '.join(missing)}\n"
    # After the module docstring, if there is one.
    m = re.match(r'(\s*""".*?"""\n)', text, re.S)
    text = (m.group(1) + "\n" + line + text[m.end():]) if m else line + text
with open(path, "w", encoding="utf-8") as f:
    f.write(text)
