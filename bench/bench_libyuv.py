"""libyuv's BGR to I420 conversion, the live video path's per-frame step, with
its vector rows (SSSE3/AVX2: Debian's build, and any GCC or Clang build)
beside its plain C rows alone (what vcpkg's MSVC build, the Windows wheel's,
runs: MSVC compiles none of libyuv's x64 vector rows), on the same frames.

    .venv/bin/python bench/bench_libyuv.py [--json PATH]

Both call the libyuv that camCast links here, through ctypes; MaskCpuFlags(1)
turns every CPU-specific path off for the C rows, MaskCpuFlags(-1) on again.
PyAV's bgr24 to yuv420p reformat (the step the default track leaves to the
encoder) is measured alongside for scale.
"""

import ctypes
import ctypes.util
import sys
import timeit

import numpy as np
from av import VideoFrame

from benchlib import Report

SIZES = [(640, 480), (1280, 720), (1920, 1080)]


def load_libyuv():
    name = ctypes.util.find_library("yuv")
    if not name:
        sys.exit(
            "bench_libyuv: libyuv's shared library not found (Debian: libyuv0, installed by tools/setup)"
        )
    lib = ctypes.CDLL(name)
    u8 = ctypes.POINTER(ctypes.c_uint8)
    lib.RGB24ToI420.argtypes = [u8, ctypes.c_int] * 4 + [ctypes.c_int, ctypes.c_int]
    lib.RGB24ToI420.restype = ctypes.c_int
    lib.MaskCpuFlags.argtypes = [ctypes.c_int]
    lib.MaskCpuFlags.restype = ctypes.c_int
    return lib


def converter(lib, width, height):
    """A call converting one frame into planes of its own, and the planes."""
    rng = np.random.default_rng(1)
    bgr = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
    cw, ch = (width + 1) // 2, (height + 1) // 2
    y = np.empty((height, width), np.uint8)
    u = np.empty((ch, cw), np.uint8)
    v = np.empty((ch, cw), np.uint8)

    def ptr(a):
        return a.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))

    args = (ptr(bgr), width * 3, ptr(y), width, ptr(u), cw, ptr(v), cw, width, height)

    def convert():
        if lib.RGB24ToI420(*args) != 0:
            raise RuntimeError("RGB24ToI420 failed")

    return convert, bgr, (y, u, v)


def per_frame_ms(func, seconds=0.2):
    func()
    number = max(1, int(seconds / max(timeit.timeit(func, number=3) / 3, 1e-6)))
    return min(timeit.repeat(func, number=number, repeat=15)) / number * 1e3


def main():
    lib = load_libyuv()
    report = Report(
        "libyuv BGR to I420 per frame: vector rows against the C rows alone (the Windows wheel's)",
        "vector rows",
        "C rows",
    )
    differ = 0
    for width, height in SIZES:
        convert, bgr, planes = converter(lib, width, height)
        lib.MaskCpuFlags(-1)
        fast = per_frame_ms(convert)
        vector_planes = [p.copy() for p in planes]
        lib.MaskCpuFlags(1)
        slow = per_frame_ms(convert)
        lib.MaskCpuFlags(-1)
        report.row(f"{width}x{height}", fast, slow, "ms")
        differ = max([differ] + [int(np.abs(a.astype(int) - b).max()) for a, b in zip(vector_planes, planes)])
        frame = VideoFrame.from_ndarray(bgr, format="bgr24")
        report.extra[f"PyAV reformat {width}x{height} (ms)"] = per_frame_ms(
            lambda f=frame: f.reformat(format="yuv420p")
        )
    # The two paths must agree for the comparison to mean anything.
    report.extra["largest sample difference, vector rows against C rows"] = differ
    report.print()
    for r in report.rows:
        print(f"  {r['name']}: the C rows alone take {1 / r['ratio']:.1f} times as long")
    for k, v in report.extra.items():
        print(f"  {k}: {v:.3g}" if isinstance(v, float) else f"  {k}: {v}")
    report.save()


if __name__ == "__main__":
    main()
