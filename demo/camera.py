"""Synthetic camera: a moving test pattern with a running clock, BGR frames.

The bottom 16 rows carry the capture time (milliseconds since the epoch, low
32 bits) as 32 black/white blocks, most significant bit first, so that the
console can read the picture's age back out of the decoded video. The running
camera stamps each frame at the moment it hands it to the streamer.
"""

import threading
import time

import numpy as np

WIDTH, HEIGHT = 640, 480
STAMP_BITS = 32
STAMP_ROWS = 16

# Seven-segment digits: segments a..g.
_SEGMENTS = {
    "0": "abcdef",
    "1": "bc",
    "2": "abdeg",
    "3": "abcdg",
    "4": "bcfg",
    "5": "acdfg",
    "6": "acdefg",
    "7": "abc",
    "8": "abcdefg",
    "9": "abcdfg",
}


def _digit_masks(w=28, h=48, t=6):
    mid = h // 2
    # Where each segment lies: rows, then columns.
    regions = {
        "a": np.s_[0:t, :],
        "d": np.s_[h - t : h, :],
        "g": np.s_[mid - t // 2 : mid + t // 2, :],
        "f": np.s_[0:mid, 0:t],
        "b": np.s_[0:mid, w - t : w],
        "e": np.s_[mid:h, 0:t],
        "c": np.s_[mid:h, w - t : w],
    }
    masks = {}
    for ch, segs in _SEGMENTS.items():
        m = np.zeros((h, w), bool)
        for seg in segs:
            m[regions[seg]] = True
        masks[ch] = m
    colon = np.zeros((h, 10), bool)
    colon[h // 3 - 3 : h // 3 + 3, 2:8] = True
    colon[2 * h // 3 - 3 : 2 * h // 3 + 3, 2:8] = True
    masks[":"] = colon
    dot = np.zeros((h, 10), bool)
    dot[h - 7 : h - 1, 2:8] = True
    masks["."] = dot
    return masks


_MASKS = _digit_masks()

# Colour bars (BGR), tiled twice so a scrolling window can be sliced out.
_BARS = np.array(
    [
        (255, 255, 255),
        (0, 255, 255),
        (255, 255, 0),
        (0, 255, 0),
        (255, 0, 255),
        (0, 0, 255),
        (255, 0, 0),
        (0, 0, 0),
    ],
    np.uint8,
)
_BAR_STRIP = np.repeat(_BARS, WIDTH // len(_BARS), axis=0)  # WIDTH x 3
_BAR_STRIP = np.concatenate([_BAR_STRIP, _BAR_STRIP])


def encode_stamp(frame, ms):
    """Paint the low 32 bits of `ms` into the bottom rows of `frame`."""
    h, w = frame.shape[:2]
    block = w // STAMP_BITS
    value = int(ms) & 0xFFFFFFFF
    bits = np.array([(value >> (STAMP_BITS - 1 - i)) & 1 for i in range(STAMP_BITS)], np.uint8) * 255
    row = np.repeat(bits, block)
    frame[h - STAMP_ROWS : h, : block * STAMP_BITS, :] = row[None, :, None]
    frame[h - STAMP_ROWS : h, block * STAMP_BITS :, :] = 0


def decode_stamp(frame):
    """Read back what encode_stamp painted (centre of each block)."""
    h, w = frame.shape[:2]
    block = w // STAMP_BITS
    y = h - STAMP_ROWS // 2
    value = 0
    for i in range(STAMP_BITS):
        x = i * block + block // 2
        value = (value << 1) | int(frame[y, x].mean() > 127)
    return value


def draw_text(frame, text, x, y, colour=(255, 255, 255)):
    for ch in text:
        mask = _MASKS.get(ch)
        if mask is None:
            x += 16
            continue
        h, w = mask.shape
        frame[y : y + h, x : x + w][mask] = colour
        x += w + 8


# Each camera of the station has a look of its own, so that two pictures side
# by side are told apart at a glance: (background BGR, box BGR, bars scroll
# direction, camera number painted at the top left).
STYLES = [
    ((40, 40, 40), (0, 140, 255), 1),
    ((110, 50, 20), (80, 220, 60), -1),
]
BACKGROUND_ROW = 458  # a row of plain background, below the clock


def test_pattern(now, style=0):
    """One frame of the moving pattern for wall-clock time `now` (seconds)."""
    background, box, direction = STYLES[style % len(STYLES)]
    frame = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    shift = int(now * 120 * direction) % WIDTH
    frame[:300] = _BAR_STRIP[shift : shift + WIDTH][None, :, :]
    frame[300:] = background
    # A box that bounces left and right, so motion is easy to see.
    phase = (now * 0.5) % 2.0
    bx = int((phase if phase < 1 else 2 - phase) * (WIDTH - 80))
    frame[310:370, bx : bx + 80] = box
    frame[8:64, 8:48] = 0
    draw_text(frame, str(style + 1), 14, 12)
    lt = time.localtime(now)
    clock = time.strftime("%H:%M:%S", lt) + f".{int(now * 1000) % 1000:03d}"
    frame[384:452, 90:550] = 0
    draw_text(frame, clock, 104, 394)
    encode_stamp(frame, now * 1000)
    return frame


class SyntheticCamera:
    """Pushes a new frame to `sink` at `fps` on its own thread. A solid colour
    can be set instead of the pattern (the stamp strip is left out then)."""

    def __init__(self, sink, fps=30.0, style=0):
        self._sink = sink
        self._style = style
        self._period = 1.0 / fps
        self._stop = threading.Event()
        self._thread = None
        self._solid = None
        self.frames = 0

    def set_solid(self, bgr):
        """Show one flat BGR colour, or the moving pattern again with None."""
        self._solid = None if bgr is None else tuple(int(c) for c in bgr)

    def frame(self, now=None):
        now = time.time() if now is None else now
        solid = self._solid
        if solid is not None:
            f = np.empty((HEIGHT, WIDTH, 3), np.uint8)
            f[:] = solid
            return f
        return test_pattern(now, self._style)

    def start(self):
        if self._thread is None:
            self._stop.clear()
            self._thread = threading.Thread(target=self._run, name="synthetic-camera", daemon=True)
            self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(2.0)
            self._thread = None

    def _run(self):
        due = time.perf_counter()
        while not self._stop.is_set():
            # A fresh array every time: the streamer keeps a reference, not a copy.
            frame = self.frame()
            if self._solid is None:
                # Stamped again as it is handed over: drawing the pattern
                # (1-2 ms) is the camera's time, not the video path's.
                encode_stamp(frame, time.time() * 1000)
            self._sink(frame)
            self.frames += 1
            due += self._period
            delay = due - time.perf_counter()
            if delay < -self._period:  # fell behind: do not burst to catch up
                due = time.perf_counter()
                delay = 0
            if delay > 0:
                self._stop.wait(delay)
