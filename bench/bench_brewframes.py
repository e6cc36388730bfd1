"""Frame builders and the brew request against a plain-Python version of the same steps.

Run: .venv/bin/python bench/bench_brewframes.py
Both versions run in the same process, interleaved, and the best of several
repeats is compared, so machine drift affects both alike.
"""

from benchlib import Report, best_per_call

import TAVOK.data.brewFrames as bf


# --- the same steps in plain Python ------------------------------------------


def py_crc16_ccitt(data, init=0x1D0F):
    crc = init
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def py_append_crc(packet):
    crc = py_crc16_ccitt(packet)
    return packet + bytes([crc >> 8, crc & 0xFF])


def py_build_black_coffee(bev_id, qty, taste):
    if bev_id == 4:
        body = bytes([0x0D, 0x0F, 0x83, 0xF0, bev_id, 1, 1, 0, qty, 2, taste, 0x1C, 0, 6])
    else:
        body = bytes([0x0D, 0x11, 0x83, 0xF0, bev_id, 1, 1, 0, qty, 2, taste, 0x1B, 4, 0x1C, 0, 6])
    return py_append_crc(body)


def py_build_milk_coffee(bev_id, coffee_qty, taste, milk_qty, inversion=0):
    payload = bytes(
        [
            0x83,
            0xF0,
            bev_id,
            1,
            1,
            0,
            coffee_qty,
            9,
            (milk_qty >> 8) & 0xFF,
            milk_qty & 0xFF,
            2,
            taste,
            0x0C,
            inversion,
            0x1B,
            4,
            0x1C,
            2,
            6,
        ]
    )
    return py_append_crc(bytes([0x0D, len(payload) + 3]) + payload)


PY_DEFAULTS = dict(bf.BEV_DEFAULTS)


def py_start_brewing_process(comm, menu_name, user_qty, user_taste, user_milk=None):
    for name, value, tp in (
        ("menu_name", menu_name, str),
        ("user_qty", user_qty, int),
        ("user_taste", user_taste, int),
    ):
        if type(value) is not tp:
            raise TypeError(name)
    if user_milk is not None and type(user_milk) is not int:
        raise TypeError("user_milk")
    if menu_name not in PY_DEFAULTS:
        print(f"  ❌ 존재하지 않는 메뉴 키카드입니다: '{menu_name}'")
        return False
    bev_id, def_c, min_c, max_c, def_m, min_m, max_m, def_taste, has_milk = PY_DEFAULTS[menu_name]
    if not (min_c <= user_qty <= max_c):
        print(f"  ❌ 커피 용량 범위 에러: {min_c}~{max_c}ml (입력값: {user_qty}ml)")
        return False
    if not (1 <= user_taste <= 5):
        print(f"  ❌ 커피 농도 범위 에러: 1~5단계 (입력값: {user_taste})")
        return False
    if has_milk:
        final_milk = user_milk if user_milk is not None else def_m
        if not (min_m <= final_milk <= max_m):
            print(f"  ❌ 우유 용량 범위 에러: {min_m}~{max_m}ml (입력값: {final_milk}ml)")
            return False
        pkt = py_build_milk_coffee(
            bev_id, user_qty, user_taste, final_milk, 1 if menu_name == "cappuccino_mix" else 0
        )
    else:
        pkt = py_build_black_coffee(bev_id, user_qty, user_taste)
    comm.write(pkt)
    return True


class NullLink:
    def write(self, frame):
        pass


def main():
    link = NullLink()
    assert py_build_milk_coffee(7, 65, 3, 190) == bf.build_milk_coffee(7, 65, 3, 190)
    assert py_build_black_coffee(1, 40, 3) == bf.build_black_coffee(1, 40, 3)
    cases = [
        (
            "build_milk_coffee(7, 65, 3, 190)",
            lambda: bf.build_milk_coffee(7, 65, 3, 190),
            lambda: py_build_milk_coffee(7, 65, 3, 190),
        ),
        (
            "build_black_coffee(1, 40, 3)",
            lambda: bf.build_black_coffee(1, 40, 3),
            lambda: py_build_black_coffee(1, 40, 3),
        ),
        (
            "start_brewing_process(cappuccino)",
            lambda: bf.start_brewing_process(link, "cappuccino", 65, 3),
            lambda: py_start_brewing_process(link, "cappuccino", 65, 3),
        ),
        (
            "start_brewing_process(espresso)",
            lambda: bf.start_brewing_process(link, "espresso", 40, 3),
            lambda: py_start_brewing_process(link, "espresso", 40, 3),
        ),
    ]
    report = Report("Coffee machine frames: C++ module against plain Python", "C++", "Python")
    for name, cpp, py in cases:
        t_cpp = best_per_call(cpp, 20000)
        t_py = best_per_call(py, 2000)
        report.row(name, t_cpp * 1e6, t_py * 1e6, "us")
    report.print()
    for r in report.rows:
        print(f"  {r['name']}: the C++ build is {1 / r['ratio']:.1f} times faster")
    report.save()


if __name__ == "__main__":
    main()
