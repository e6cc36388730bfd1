"""The coffee machine's command frames: checksum, fixed frames, recipes, brew request."""

import io
import sys

import pytest

import TAVOK.data.brewFrames as bf

# Loopback servers and the module surface only: the Windows wheel's tests.
pytestmark = pytest.mark.portable


# --- an independent reference, written from the frame layout -----------------


def ref_crc(data, crc=0x1D0F):
    """CRC-16/AUG-CCITT, bit by bit."""
    for byte in data:
        for bit in range(7, -1, -1):
            top = (crc >> 15) & 1
            crc = (crc << 1) & 0xFFFF
            if top ^ ((byte >> bit) & 1):
                crc ^= 0x1021
    return crc


def ref_frame(payload):
    """Start byte, length (payload + 3), payload, CRC high byte first."""
    body = bytes([0x0D, len(payload) + 3]) + bytes(payload)
    c = ref_crc(body)
    return body + bytes([c >> 8, c & 0xFF])


def ref_black(bev_id, qty, taste):
    extra = [] if bev_id == 4 else [0x1B, 0x04]
    return ref_frame([0x83, 0xF0, bev_id, 0x01, 0x01, 0x00, qty, 0x02, taste, *extra, 0x1C, 0x00, 0x06])


def ref_milk(bev_id, qty, taste, milk, inv=0):
    return ref_frame(
        [
            0x83,
            0xF0,
            bev_id,
            0x01,
            0x01,
            0x00,
            qty,
            0x09,
            (milk >> 8) & 0xFF,
            milk & 0xFF,
            0x02,
            taste,
            0x0C,
            inv,
            0x1B,
            0x04,
            0x1C,
            0x02,
            0x06,
        ]
    )


CATALOGUE = {
    "espresso": (1, 40, 20, 180, 0, 0, 0, 3, False),
    "espresso_2x": (4, 40, 20, 120, 0, 0, 0, 3, False),
    "coffee": (2, 180, 100, 240, 0, 0, 0, 3, False),
    "americano": (2, 180, 100, 240, 0, 0, 0, 3, False),
    "long_coffee": (3, 160, 115, 250, 0, 0, 0, 3, False),
    "doppio": (5, 120, 80, 180, 0, 0, 0, 1, False),
    "cappuccino": (7, 65, 20, 180, 190, 50, 700, 3, True),
    "latte_macchiato": (8, 60, 20, 180, 190, 50, 700, 3, True),
    "caffe_latte": (9, 60, 20, 180, 450, 150, 750, 2, True),
    "flat_white": (10, 20, 20, 180, 50, 30, 400, 5, True),
    "espresso_macchiato": (11, 30, 20, 180, 60, 20, 200, 3, True),
    "cappuccino_doppio": (13, 80, 20, 180, 50, 30, 400, 1, True),
    "cappuccino_mix": (15, 80, 20, 180, 160, 50, 700, 3, True),
}


class Link:
    """The coffee machine link: records every frame written."""

    def __init__(self, result=None, error=None):
        self.frames = []
        self.result = result
        self.error = error

    def write(self, frame):
        self.frames.append(frame)
        if self.error:
            raise self.error
        return self.result


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


def test_reference_crc_is_the_published_one():
    assert ref_crc(b"123456789") == 0xE5CC


# --- checksum and fixed frames ----------------------------------------------


def test_crc_check_value():
    assert bf.crc16_ccitt(b"123456789") == 0xE5CC
    assert bf.crc16_ccitt(data=b"123456789", init=0x1D0F) == 0xE5CC


@pytest.mark.parametrize("init", [0, 0xFFFF, 0x1D0F, 0x12345, -1, 2**90 + 7])
def test_crc_of_empty_data_is_init_unchanged(init):
    assert bf.crc16_ccitt(b"", init) == init


def test_crc_default_init_and_wide_init_is_masked_once_a_byte_is_processed():
    assert bf.crc16_ccitt(b"") == 0x1D0F
    for init in (0x1D0F + 0x10000, 0x1D0F + 2**80, 0x1D0F - 2**16):
        assert bf.crc16_ccitt(b"\xa5", init) == bf.crc16_ccitt(b"\xa5")
    assert bf.crc16_ccitt(b"\x00\xff\x10", 0x1234) == ref_crc(b"\x00\xff\x10", 0x1234)


def test_crc_over_all_byte_values_matches_reference():
    data = bytes(range(256)) * 3
    assert bf.crc16_ccitt(data) == ref_crc(data)


def test_fixed_frames_byte_for_byte():
    assert type(bf.CMD_POWER_ON) is bytes and type(bf.CMD_STATUS) is bytes
    assert bf.CMD_POWER_ON == bytes.fromhex("0d 07 84 0f 02 01 55 12")
    assert bf.CMD_STATUS == bytes.fromhex("0d 05 75 0f da 25")


def test_append_crc():
    assert bf.append_crc(bytes.fromhex("0d 05 75 0f")) == bf.CMD_STATUS
    assert bf.append_crc(packet=bytes.fromhex("0d 07 84 0f 02 01")) == bf.CMD_POWER_ON
    assert bf.append_crc(b"") == b"\x1d\x0f"
    # No check of the content: any bytes get their checksum appended.
    assert bf.append_crc(b"xyz") == b"xyz" + ref_crc(b"xyz").to_bytes(2, "big")


def test_module_constants_are_created_in_order():
    names = list(vars(bf))
    assert names.index("BEV_DEFAULTS") < names.index("CMD_STATUS") < names.index("CMD_POWER_ON")


# --- catalogue and recipe frames ---------------------------------------------


def test_catalogue_contents_and_order():
    assert type(bf.BEV_DEFAULTS) is dict
    assert list(bf.BEV_DEFAULTS) == list(CATALOGUE)
    for name, entry in CATALOGUE.items():
        got = bf.BEV_DEFAULTS[name]
        assert type(got) is tuple and got == entry
        assert all(type(v) is int for v in got[:8]) and type(got[8]) is bool


WORKED = [
    (bf.build_black_coffee, (1, 40, 3), "0D 11 83 F0 01 01 01 00 28 02 03 1B 04 1C 00 06 99 87"),
    (bf.build_black_coffee, (4, 40, 3), "0D 0F 83 F0 04 01 01 00 28 02 03 1C 00 06 EB E5"),
    (bf.build_black_coffee, (2, 180, 3), "0D 11 83 F0 02 01 01 00 B4 02 03 1B 04 1C 00 06 4D 9A"),
    (
        bf.build_milk_coffee,
        (7, 65, 3, 190),
        "0D 16 83 F0 07 01 01 00 41 09 00 BE 02 03 0C 00 1B 04 1C 02 06 DB 35",
    ),
    (
        bf.build_milk_coffee,
        (15, 80, 3, 160, 1),
        "0D 16 83 F0 0F 01 01 00 50 09 00 A0 02 03 0C 01 1B 04 1C 02 06 E7 30",
    ),
    (
        bf.build_milk_coffee,
        (9, 60, 2, 450, 0),
        "0D 16 83 F0 09 01 01 00 3C 09 01 C2 02 02 0C 00 1B 04 1C 02 06 B3 94",
    ),
]


@pytest.mark.parametrize("build,args,hexed", WORKED)
def test_worked_frames(build, args, hexed):
    frame = build(*args)
    assert type(frame) is bytes
    assert frame == bytes.fromhex(hexed)


@pytest.mark.parametrize("name", list(CATALOGUE))
def test_recipe_frame_of_every_catalogue_entry(name):
    bev_id, def_c, min_c, max_c, def_m, min_m, max_m, def_taste, has_milk = CATALOGUE[name]
    for qty in (min_c, def_c, max_c):
        for taste in (1, def_taste, 5):
            black = bf.build_black_coffee(bev_id, qty, taste)
            assert black == ref_black(bev_id, qty, taste)
            assert len(black) == (16 if bev_id == 4 else 18)
            for milk in (min_m, def_m, max_m):
                for inv in (0, 1):
                    milky = bf.build_milk_coffee(bev_id, qty, taste, milk, inv)
                    assert milky == ref_milk(bev_id, qty, taste, milk, inv)
                    assert len(milky) == 23
                    # A frame with its own CRC appended checks to zero.
                    assert ref_crc(milky) == 0


def test_builders_take_keywords():
    assert bf.build_black_coffee(taste=3, qty=40, bev_id=1) == bf.build_black_coffee(1, 40, 3)
    assert bf.build_milk_coffee(bev_id=7, coffee_qty=65, taste=3, milk_qty=190) == bf.build_milk_coffee(
        7, 65, 3, 190, 0
    )


@pytest.mark.parametrize(
    "milk,hi_lo",
    [
        (65536, b"\x00\x00"),
        (-1, b"\xff\xff"),
        (750, b"\x02\xee"),
        (2**80 + 5, b"\x00\x05"),
        (-(2**70) - 2, b"\xff\xfe"),
    ],
)
def test_milk_quantity_keeps_its_low_16_bits(milk, hi_lo):
    frame = bf.build_milk_coffee(7, 65, 3, milk)
    assert frame[10:12] == hi_lo
    assert frame == ref_milk(7, 65, 3, int.from_bytes(hi_lo, "big"))


@pytest.mark.parametrize(
    "build,args",
    [
        (bf.build_black_coffee, (1, 256, 3)),
        (bf.build_black_coffee, (1, -1, 3)),
        (bf.build_black_coffee, (256, 40, 3)),
        (bf.build_black_coffee, (1, 40, 2**70)),
        (bf.build_milk_coffee, (7, 65, 3, 190, 2**8)),
        (bf.build_milk_coffee, (7, 65, -3, 190)),
        (bf.build_milk_coffee, (-(2**70), 65, 3, 190)),
    ],
)
def test_byte_out_of_range_is_value_error(build, args):
    with pytest.raises(ValueError):
        build(*args)


def test_builders_accept_codes_outside_the_catalogue():
    assert bf.build_black_coffee(99, 40, 3) == ref_black(99, 40, 3)
    assert bf.build_black_coffee(0, 0, 0) == ref_black(0, 0, 0)


# --- exact argument checks ---------------------------------------------------

ARG_ERRORS = [
    (bf.crc16_ccitt, (None,), "data", "bytes", "NoneType"),
    (bf.crc16_ccitt, (bytearray(b"12"),), "data", "bytes", "bytearray"),
    (bf.crc16_ccitt, (MyBytes(b"12"),), "data", "bytes", "MyBytes"),
    (bf.crc16_ccitt, (b"1", True), "init", "int", "bool"),
    (bf.crc16_ccitt, (b"1", None), "init", "int", "NoneType"),
    (bf.crc16_ccitt, (b"1", MyInt(3)), "init", "int", "MyInt"),
    (bf.crc16_ccitt, (b"1", 3.0), "init", "int", "float"),
    (bf.append_crc, (bytearray(),), "packet", "bytes", "bytearray"),
    (bf.append_crc, ("0d05",), "packet", "bytes", "str"),
    (bf.build_black_coffee, (True, 40, 3), "bev_id", "int", "bool"),
    (bf.build_black_coffee, (1, None, 3), "qty", "int", "NoneType"),
    (bf.build_black_coffee, (1, 40, MyInt(3)), "taste", "int", "MyInt"),
    (bf.build_milk_coffee, (7, 65, 3, None), "milk_qty", "int", "NoneType"),
    (bf.build_milk_coffee, (7, 65, 3, 190, False), "inversion", "int", "bool"),
    (bf.build_milk_coffee, (7, 65.0, 3, 190), "coffee_qty", "int", "float"),
    (bf.start_brewing_process, (Link(), None, 40, 3), "menu_name", "str", "NoneType"),
    (bf.start_brewing_process, (Link(), MyStr("espresso"), 40, 3), "menu_name", "str", "MyStr"),
    (bf.start_brewing_process, (Link(), "espresso", True, 3), "user_qty", "int", "bool"),
    (bf.start_brewing_process, (Link(), "espresso", 40, None), "user_taste", "int", "NoneType"),
    (bf.start_brewing_process, (Link(), "cappuccino", 40, 3, MyInt(190)), "user_milk", "int", "MyInt"),
    (bf.start_brewing_process, (Link(), "cappuccino", 40, 3, "190"), "user_milk", "int", "str"),
    (bf.start_brewing_process, (Link(), {"espresso": 1}, 40, 3), "menu_name", "str", "dict"),
]


@pytest.mark.parametrize("func,args,name,expected,got", ARG_ERRORS)
def test_exact_type_errors(func, args, name, expected, got, capsys):
    with pytest.raises(TypeError) as info:
        func(*args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    for a in args:
        if isinstance(a, Link):
            assert a.frames == []
    assert capsys.readouterr().out == ""


def test_wrong_argument_count_is_type_error():
    with pytest.raises(TypeError):
        bf.build_black_coffee(1, 40)
    with pytest.raises(TypeError):
        bf.append_crc(b"", b"")
    with pytest.raises(TypeError):
        bf.crc16_ccitt(b"", nope=1)


ANNOTATIONS = {
    "crc16_ccitt": {"data": "bytes", "init": "int", "return": "int"},
    "append_crc": {"packet": "bytes", "return": "bytes"},
    "build_black_coffee": {"bev_id": "int", "qty": "int", "taste": "int", "return": "bytes"},
    "build_milk_coffee": {
        "bev_id": "int",
        "coffee_qty": "int",
        "taste": "int",
        "milk_qty": "int",
        "inversion": "int",
        "return": "bytes",
    },
    "start_brewing_process": {
        "menu_name": "str",
        "user_qty": "int",
        "user_taste": "int",
        "user_milk": "Optional[int]",
        "return": "bool",
    },
}


@pytest.mark.parametrize("name", list(ANNOTATIONS))
def test_annotations_are_text(name):
    func = getattr(bf, name)
    assert func.__annotations__ == ANNOTATIONS[name]
    assert func.__name__ == name
    assert callable(func)


# --- the brew request ----------------------------------------------------------


@pytest.fixture
def link():
    return Link()


def test_espresso_writes_its_frame_once_and_prints_nothing(link, capsys):
    assert bf.start_brewing_process(link, "espresso", 40, 3) is True
    assert link.frames == [bytes.fromhex("0D 11 83 F0 01 01 01 00 28 02 03 1B 04 1C 00 06 99 87")]
    assert type(link.frames[0]) is bytes
    assert capsys.readouterr().out == ""


REFUSALS = [
    (("latte", 40, 3), "  ❌ 존재하지 않는 메뉴 키카드입니다: 'latte'"),
    (("", 40, 3), "  ❌ 존재하지 않는 메뉴 키카드입니다: ''"),
    (("espresso", 19, 3), "  ❌ 커피 용량 범위 에러: 20~180ml (입력값: 19ml)"),
    (("espresso", 181, 3), "  ❌ 커피 용량 범위 에러: 20~180ml (입력값: 181ml)"),
    (("espresso", -(2**70), 3), f"  ❌ 커피 용량 범위 에러: 20~180ml (입력값: {-(2**70)}ml)"),
    (("espresso", 40, 0), "  ❌ 커피 농도 범위 에러: 1~5단계 (입력값: 0)"),
    (("espresso", 40, 6), "  ❌ 커피 농도 범위 에러: 1~5단계 (입력값: 6)"),
    (("espresso", 40, 2**64), f"  ❌ 커피 농도 범위 에러: 1~5단계 (입력값: {2**64})"),
    (("espresso", 19, 9), "  ❌ 커피 용량 범위 에러: 20~180ml (입력값: 19ml)"),
    (("cappuccino", 65, 3, 0), "  ❌ 우유 용량 범위 에러: 50~700ml (입력값: 0ml)"),
    (("caffe_latte", 60, 2, 751), "  ❌ 우유 용량 범위 에러: 150~750ml (입력값: 751ml)"),
    (("cappuccino", 200, 3, 0), "  ❌ 커피 용량 범위 에러: 20~180ml (입력값: 200ml)"),
]


@pytest.mark.parametrize("args,line", REFUSALS)
def test_refusals_print_one_line_and_write_nothing(args, line, link, capsys):
    assert bf.start_brewing_process(link, *args) is False
    assert capsys.readouterr().out == line + "\n"
    assert link.frames == []


@pytest.mark.parametrize(
    "menu,qty,taste", [("espresso", 20, 1), ("espresso", 180, 5), ("long_coffee", 250, 3), ("coffee", 100, 1)]
)
def test_bounds_are_inclusive(menu, qty, taste, link):
    assert bf.start_brewing_process(link, menu, qty, taste)
    assert link.frames == [ref_black(CATALOGUE[menu][0], qty, taste)]


def test_espresso_2x_writes_the_short_frame(link):
    assert bf.start_brewing_process(link, "espresso_2x", 40, 3)
    assert link.frames == [bytes.fromhex("0D 0F 83 F0 04 01 01 00 28 02 03 1C 00 06 EB E5")]


def test_americano_and_coffee_write_identical_frames():
    a, c = Link(), Link()
    bf.start_brewing_process(a, "americano", 180, 3)
    bf.start_brewing_process(c, "coffee", 180, 3)
    assert a.frames == c.frames and len(a.frames) == 1


@pytest.mark.parametrize("menu", [m for m, e in CATALOGUE.items() if e[8]])
def test_milk_beverage_default_milk_and_inversion(menu, link, capsys):
    bev_id, _, min_c, _, def_m, *_ = CATALOGUE[menu]
    assert bf.start_brewing_process(link, menu, min_c, 3) is True
    inv = 1 if menu == "cappuccino_mix" else 0
    assert link.frames == [ref_milk(bev_id, min_c, 3, def_m, inv)]
    assert link.frames[0][15] == inv
    assert capsys.readouterr().out == ""


def test_cappuccino_with_given_milk(link):
    assert bf.start_brewing_process(link, "cappuccino", 65, 3, user_milk=700)
    assert link.frames == [ref_milk(7, 65, 3, 700)]


@pytest.mark.parametrize("milk", [100, 0])
def test_milk_for_a_black_beverage_is_a_warning(milk, link, capsys):
    assert bf.start_brewing_process(link, "espresso", 40, 3, milk) is True
    assert (
        capsys.readouterr().out
        == f"  ⚠️  espresso은(는) 우유 음료가 아닙니다. 입력하신 우유량({milk}ml)은 무시됩니다.\n"
    )
    assert link.frames == [ref_black(1, 40, 3)]


@pytest.fixture
def stdout_in(monkeypatch):
    """sys.stdout re-opened in a code page, as Windows writes a redirected
    stdout (a service's log, a pipe): strict errors, no newline translation.
    Returns a function that reads what was printed."""

    def reopen(encoding):
        raw = io.BytesIO()
        stream = io.TextIOWrapper(raw, encoding=encoding, errors="strict", newline="\n")
        monkeypatch.setattr(sys, "stdout", stream)

        def printed():
            stream.flush()
            return raw.getvalue().decode(encoding)

        return printed

    return reopen


# (encoding, request, result, what the stream gets): the marks and, in cp1252,
# the Korean text come out as \u escapes; the line is printed all the same.
CODE_PAGES = [
    ("cp949", ("latte", 40, 3), False, "  \\u274c 존재하지 않는 메뉴 키카드입니다: 'latte'\n"),
    ("cp949", ("espresso", 19, 3), False, "  \\u274c 커피 용량 범위 에러: 20~180ml (입력값: 19ml)\n"),
    (
        "cp949",
        ("espresso", 40, 3, 100),
        True,
        "  \\u26a0\\ufe0f  espresso은(는) 우유 음료가 아닙니다. 입력하신 우유량(100ml)은 무시됩니다.\n",
    ),
    (
        "cp1252",
        ("latte", 40, 3),
        False,
        "  \\u274c \\uc874\\uc7ac\\ud558\\uc9c0 \\uc54a\\ub294 \\uba54\\ub274 \\ud0a4\\uce74\\ub4dc"
        "\\uc785\\ub2c8\\ub2e4: 'latte'\n",
    ),
    (
        "cp1252",
        ("espresso", 40, 3, 0),
        True,
        "  \\u26a0\\ufe0f  espresso\\uc740(\\ub294) \\uc6b0\\uc720 \\uc74c\\ub8cc\\uac00 "
        "\\uc544\\ub2d9\\ub2c8\\ub2e4. \\uc785\\ub825\\ud558\\uc2e0 \\uc6b0\\uc720\\ub7c9(0ml)"
        "\\uc740 \\ubb34\\uc2dc\\ub429\\ub2c8\\ub2e4.\n",
    ),
    # A stream that can encode them gets the exact texts.
    ("utf-8", ("latte", 40, 3), False, "  ❌ 존재하지 않는 메뉴 키카드입니다: 'latte'\n"),
    (
        "utf-8",
        ("espresso", 40, 3, 100),
        True,
        "  ⚠️  espresso은(는) 우유 음료가 아닙니다. 입력하신 우유량(100ml)은 무시됩니다.\n",
    ),
    # A name no stream can encode (a lone surrogate) is refused like any other.
    ("utf-8", ("\ud800", 40, 3), False, "  ❌ 존재하지 않는 메뉴 키카드입니다: '\\ud800'\n"),
]


@pytest.mark.parametrize(
    "encoding,args,result,line",
    CODE_PAGES,
    ids=[
        "cp949-refused-menu",
        "cp949-refused-quantity",
        "cp949-milk-warning",
        "cp1252-refused-menu",
        "cp1252-milk-warning",
        "utf8-refused-menu",
        "utf8-milk-warning",
        "utf8-lone-surrogate-name",
    ],
)
def test_a_stdout_that_cannot_encode_the_mark_costs_no_order(encoding, args, result, line, stdout_in, link):
    printed = stdout_in(encoding)
    assert bf.start_brewing_process(link, *args) is result
    assert printed() == line
    if result:
        assert link.frames == [ref_black(CATALOGUE[args[0]][0], args[1], args[2])]
    else:
        assert link.frames == []


def test_a_host_stdout_without_an_encoding_gets_plain_ascii(monkeypatch, link):
    class LogShim:
        """A host's stdout that only writes, to a cp949 log."""

        def __init__(self):
            self.data = b""

        def write(self, text):
            self.data += text.encode("cp949")

    shim = LogShim()
    monkeypatch.setattr(sys, "stdout", shim)
    assert bf.start_brewing_process(link, "latte", 40, 3) is False
    assert shim.data == "  ❌ 존재하지 않는 메뉴 키카드입니다: 'latte'\n".encode("ascii", "backslashreplace")


def test_write_result_is_not_looked_at():
    assert bf.start_brewing_process(Link(result=False), "espresso", 40, 3) is True


def test_write_error_reaches_the_caller():
    link = Link(error=OSError("serial port gone"))
    with pytest.raises(OSError, match="serial port gone"):
        bf.start_brewing_process(link, "espresso", 40, 3)
    assert len(link.frames) == 1


def test_comm_without_write_raises_attribute_error():
    with pytest.raises(AttributeError):
        bf.start_brewing_process(object(), "espresso", 40, 3)


def test_keywords(link):
    assert bf.start_brewing_process(
        comm=link, menu_name="cappuccino", user_qty=65, user_taste=3, user_milk=None
    )
    assert link.frames == [ref_milk(7, 65, 3, 190)]


def test_catalogue_is_looked_up_at_call_time(monkeypatch, link, capsys):
    monkeypatch.setitem(bf.BEV_DEFAULTS, "house", (42, 50, 30, 60, 0, 0, 0, 3, False))
    assert bf.start_brewing_process(link, "house", 30, 2)
    assert link.frames == [ref_black(42, 30, 2)]
    monkeypatch.setattr(bf, "BEV_DEFAULTS", {"only": (7, 65, 20, 180, 190, 50, 700, 3, True)})
    assert bf.start_brewing_process(link, "espresso", 40, 3) is False
    assert "'espresso'" in capsys.readouterr().out
    assert bf.start_brewing_process(link, "only", 40, 3)
    assert link.frames[-1] == ref_milk(7, 40, 3, 190)


def test_signature_is_inspectable():
    import inspect

    sig = inspect.signature(bf.build_milk_coffee)
    assert list(sig.parameters) == ["bev_id", "coffee_qty", "taste", "milk_qty", "inversion"]
    assert sig.parameters["inversion"].default == 0
    assert sig.parameters["taste"].annotation == "int"
    assert sig.return_annotation == "bytes"
    assert inspect.signature(bf.start_brewing_process).parameters["user_milk"].default is None


def test_stub_is_installed_beside_the_module():
    import ast
    import pathlib

    stub = pathlib.Path(bf.__file__).with_name("brewFrames.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    funcs = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert set(ANNOTATIONS) <= set(funcs)
    assert ast.unparse(funcs["start_brewing_process"].args.args[4].annotation) == "int | None"


@pytest.mark.parametrize(
    "wrap", [__import__("collections").OrderedDict, __import__("types").MappingProxyType]
)
def test_catalogue_may_be_any_mapping(wrap, monkeypatch, link, capsys):
    monkeypatch.setattr(bf, "BEV_DEFAULTS", wrap({"espresso": [1, 40, 20, 180, 0, 0, 0, 3, False]}))
    assert bf.start_brewing_process(link, "espresso", 40, 3)
    assert link.frames == [ref_black(1, 40, 3)]
    assert bf.start_brewing_process(link, "doppio", 100, 3) is False
    assert capsys.readouterr().out == "  ❌ 존재하지 않는 메뉴 키카드입니다: 'doppio'\n"
