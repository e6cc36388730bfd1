"""Arbitrary arguments to every entry point of the frames module: only the
documented errors, and every frame written is one the machine accepts."""

import builtins
import contextlib
import io

import pytest
from hypothesis import given, strategies as st

import TAVOK.data.brewFrames as bf
from fuzzing import fuzz

pytestmark = pytest.mark.portable

anything = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**80), max_value=2**80),
    st.floats(allow_nan=True),
    st.text(max_size=40),
    st.binary(max_size=64),
    st.builds(bytearray, st.binary(max_size=8)),
    st.lists(st.integers(), max_size=3),
    st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
)


def frame_ok(frame):
    """Start byte, length byte and CRC of a frame."""
    if len(frame) < 4 or frame[0] != 0x0D or frame[1] != len(frame) - 1:
        return False
    return bf.crc16_ccitt(frame[:-2]) == int.from_bytes(frame[-2:], "big")


@fuzz
@given(st.lists(anything, min_size=0, max_size=6))
def test_builders_raise_only_documented_errors(args):
    for func in (bf.build_black_coffee, bf.build_milk_coffee, bf.crc16_ccitt, bf.append_crc):
        try:
            out = func(*args)
        except (TypeError, ValueError):
            continue
        if func is bf.crc16_ccitt:
            assert type(out) is int
        else:
            assert type(out) is bytes
            if func is not bf.append_crc:
                assert frame_ok(out)


@fuzz
@given(st.binary(max_size=512), st.integers(min_value=-(2**70), max_value=2**70))
def test_crc_closes_over_any_data(data, init):
    framed = bf.append_crc(data)
    assert framed[:-2] == data
    # No final XOR: the CRC of data followed by its own CRC is zero.
    assert (
        bf.crc16_ccitt(
            data + bf.crc16_ccitt(data, init).to_bytes(2, "big") if data else b"\0\0", init if data else 0
        )
        == 0
    )
    assert bf.crc16_ccitt(framed) == 0


class Link:
    def __init__(self):
        self.frames = []

    def write(self, frame):
        self.frames.append(frame)


names = st.one_of(st.sampled_from(sorted(bf.BEV_DEFAULTS)), st.text(max_size=20))
qty = st.one_of(st.integers(min_value=-10, max_value=300), st.integers())


@fuzz
@given(
    names,
    qty,
    st.one_of(st.integers(min_value=-2, max_value=8), st.integers()),
    st.one_of(st.none(), st.integers(min_value=-10, max_value=800), st.integers()),
)
def test_brew_request_writes_one_sound_frame_or_refuses_with_one_line(name, q, taste, milk):
    link, lines = Link(), []
    real_print = builtins.print
    builtins.print = lambda *a, **k: lines.append(a[0] if a else "")
    try:
        ok = bf.start_brewing_process(link, name, q, taste, milk)
    finally:
        builtins.print = real_print
    if ok is True:
        assert len(link.frames) == 1 and frame_ok(link.frames[0])
        entry = bf.BEV_DEFAULTS[name]
        assert link.frames[0][4] == entry[0]
        assert len(lines) == (1 if (milk is not None and not entry[8]) else 0)
    else:
        assert ok is False and link.frames == [] and len(lines) == 1
        assert lines[0].startswith("  ❌ ")


@fuzz
@given(
    st.lists(anything, min_size=0, max_size=6),
    st.dictionaries(
        st.sampled_from(["comm", "menu_name", "user_qty", "user_taste", "user_milk", "other"]),
        anything,
        max_size=3,
    ),
)
def test_brew_request_with_arbitrary_arguments(args, kwargs):
    link = Link()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            bf.start_brewing_process(link, *args, **kwargs)
    except (TypeError, AttributeError):
        # Type errors of the arguments; AttributeError: a `comm` without write.
        pass
    for frame in link.frames:
        assert frame_ok(frame)
