"""Finishes a generated stub: drops runtime signature lines from docstrings and
adds the imports that the declared annotations use."""

import re
import sys

NAMES = ("Any", "Callable", "Optional")


def drop_signature_lines(text):
    """Drops the runtime signature line that a docstring copied from __doc__
    starts with: the stub's own declaration above it says more."""
    lines = text.split("\n")
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        out.append(line)
        m = re.match(r"\s*(?:async )?def (\w+)\(.*:$", line)
        if not m or i + 1 >= len(lines) or not lines[i + 1].lstrip().startswith('"""'):
            i += 1
            continue
        indent = lines[i + 1][: len(lines[i + 1]) - len(lines[i + 1].lstrip())]
        # The docstring's lines, without its quotes.
        j = i + 1
        first = lines[j].strip()[3:]
        if first.endswith('"""') and len(first) >= 3:
            body, j_end = [first[:-3]], j
        else:
            body, j_end = ([first] if first else []), j + 1
            while not lines[j_end].strip().endswith('"""'):
                body.append(lines[j_end].strip())
                j_end += 1
            last = lines[j_end].strip()[:-3]
            if last:
                body.append(last)
        if body and body[0].startswith(m.group(1) + "("):
            body = body[1:]
            while body and not body[0]:
                body = body[1:]
            if not body:
                out[-1] = line + " ..."
            elif len(body) == 1:
                out.append(f'{indent}"""{body[0]}"""')
            else:
                out += [f'{indent}"""'] + [f"{indent}{b}" if b else "" for b in body] + [f'{indent}"""']
            i = j_end + 1
            continue
        i += 1
    return "\n".join(out)


path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    text = drop_signature_lines(f.read())
used = [n for n in NAMES if re.search(rf"\b{n}\[|\b{n}\b(?=[,\]])", text)]
missing = [n for n in used if not re.search(rf"^from typing import .*\b{n}\b", text, re.M)]
if missing:
    line = f"from typing import {', '.join(missing)}\n"
    # After the module docstring, if there is one.
    m = re.match(r'(\s*""".*?"""\n)', text, re.S)
    text = (m.group(1) + "\n" + line + text[m.end() :]) if m else line + text
# Names of other libraries that annotations use, and where they come from.
FOREIGN = {
    "np": "import numpy as np",
    "VideoFrame": "from av import VideoFrame",
    "RTCConfiguration": "from aiortc import RTCConfiguration",
}
extra = [
    imp for name, imp in FOREIGN.items() if re.search(rf"(->|:) [^\n]*\b{name}\b", text) and imp not in text
]
if extra:
    m = re.match(r'(\s*""".*?"""\n)', text, re.S)
    block = "\n".join(extra) + "\n"
    text = (m.group(1) + "\n" + block + text[m.end() :]) if m else block + text
with open(path, "w", encoding="utf-8") as f:
    f.write(text)
