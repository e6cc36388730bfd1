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
# Names of other libraries that annotations use, and where they come from.
FOREIGN = {
    "np": "import numpy as np",
    "VideoFrame": "from av import VideoFrame",
    "RTCConfiguration": "from aiortc import RTCConfiguration",
}
extra = [imp for name, imp in FOREIGN.items()
         if re.search(rf"(->|:) [^\n]*\b{name}\b", text) and imp not in text]
if extra:
    m = re.match(r'(\s*""".*?"""\n)', text, re.S)
    block = "\n".join(extra) + "\n"
    text = (m.group(1) + "\n" + block + text[m.end():]) if m else block + text
with open(path, "w", encoding="utf-8") as f:
    f.write(text)
