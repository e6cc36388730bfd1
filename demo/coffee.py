"""Simulated coffee machine behind a link object with `write`: checks each
frame's layout and checksum the way the machine would, and shows the order."""

import threading
import time

from TAVOK.pellutils.log import PellLog

# The machine's own beverage codes.
BEVERAGES = {
    1: "espresso",
    2: "coffee",
    3: "long coffee",
    4: "double espresso",
    5: "doppio",
    7: "cappuccino",
    8: "latte macchiato",
    9: "caffe latte",
    10: "flat white",
    11: "espresso macchiato",
    13: "cappuccino doppio",
    15: "cappuccino mix",
}


def crc16(data, crc=0x1D0F):
    """CRC-16/AUG-CCITT, bit by bit (the machine's own check)."""
    for byte in data:
        for bit in range(7, -1, -1):
            top = (crc >> 15) & 1
            crc = (crc << 1) & 0xFFFF
            if top ^ ((byte >> bit) & 1):
                crc ^= 0x1021
    return crc


class FrameError(ValueError):
    pass


def parse_frame(frame):
    """Check one frame and say what it asks for, as a dictionary."""
    if not isinstance(frame, bytes):
        raise FrameError(f"frame must be bytes, got {type(frame).__name__}")
    if len(frame) < 5:
        raise FrameError(f"frame too short ({len(frame)} bytes)")
    if frame[0] != 0x0D:
        raise FrameError(f"bad start byte 0x{frame[0]:02X}")
    if frame[1] != len(frame) - 1:
        raise FrameError(f"length byte {frame[1]} does not match {len(frame) - 1}")
    want = crc16(frame[:-2])
    got = (frame[-2] << 8) | frame[-1]
    if want != got:
        raise FrameError(f"checksum 0x{got:04X}, expected 0x{want:04X}")
    body = frame[2:-2]
    if body == bytes([0x84, 0x0F, 0x02, 0x01]):
        return {"kind": "power_on"}
    if body == bytes([0x75, 0x0F]):
        return {"kind": "status"}
    if body[:2] != bytes([0x83, 0xF0]):
        raise FrameError(f"unknown command 0x{body[0]:02X}")
    b = list(body)
    if len(b) == 19:  # with milk
        fixed = {
            0: 0x83,
            1: 0xF0,
            3: 0x01,
            4: 0x01,
            5: 0x00,
            7: 0x09,
            10: 0x02,
            12: 0x0C,
            14: 0x1B,
            15: 0x04,
            16: 0x1C,
            17: 0x02,
            18: 0x06,
        }
        _check_fixed(b, fixed)
        if b[13] not in (0, 1):
            raise FrameError(f"inversion flag {b[13]}")
        return {
            "kind": "recipe",
            "bev_id": b[2],
            "coffee_ml": b[6],
            "milk_ml": (b[8] << 8) | b[9],
            "taste": b[11],
            "inversion": b[13],
        }
    if len(b) in (12, 14):  # black; the double espresso has no 1B 04 pair
        tail = [0x1C, 0x00, 0x06] if len(b) == 12 else [0x1B, 0x04, 0x1C, 0x00, 0x06]
        fixed = {0: 0x83, 1: 0xF0, 3: 0x01, 4: 0x01, 5: 0x00, 7: 0x02}
        fixed.update({9 + i: v for i, v in enumerate(tail)})
        _check_fixed(b, fixed)
        if (b[2] == 4) != (len(b) == 12):
            raise FrameError(f"layout of {len(frame)} bytes does not fit beverage {b[2]}")
        return {
            "kind": "recipe",
            "bev_id": b[2],
            "coffee_ml": b[6],
            "milk_ml": 0,
            "taste": b[8],
            "inversion": 0,
        }
    raise FrameError(f"recipe body of {len(b)} bytes")


def _check_fixed(body, fixed):
    for off, val in fixed.items():
        if body[off] != val:
            raise FrameError(f"body byte {off} is 0x{body[off]:02X}, expected 0x{val:02X}")


class CoffeeMachineLink:
    """What the controller hands the brew request as `comm`."""

    def __init__(self, log=True):
        self._lock = threading.Lock()
        self._log = log
        self.frames = []  # every frame written, as bytes
        self.orders = []  # decoded recipe frames, newest last
        self.rejected = []  # (frame, reason)

    def write(self, frame):
        try:
            what = parse_frame(frame)
        except FrameError as exc:
            with self._lock:
                self.frames.append(frame)
                self.rejected.append((frame, str(exc)))
            if self._log:
                PellLog.print(f"[CoffeeSim] frame refused: {exc}")
            return False
        with self._lock:
            self.frames.append(frame)
            if what["kind"] == "recipe":
                what["name"] = BEVERAGES.get(what["bev_id"], f"beverage {what['bev_id']}")
                what["at"] = time.time()
                what["frame"] = frame.hex(" ")
                self.orders.append(what)
        if self._log:
            if what["kind"] == "recipe":
                milk = f", milk {what['milk_ml']} ml" if what["milk_ml"] else ""
                PellLog.print(
                    f"[CoffeeSim] brewing {what['name']}: coffee {what['coffee_ml']} ml{milk}, "
                    f"taste {what['taste']}"
                )
            else:
                PellLog.print(f"[CoffeeSim] {what['kind']} frame accepted")
        return True
