"""A short controller loop, as the station's engineers write one, using every
module. It is not run: the type checker reads it (tests/test_stubs.py) to
show that the stubs let correct code through and make it handle None."""

from typing import Any

import numpy as np

from TAVOK.const.event import Event
from TAVOK.data import brewFrames
from TAVOK.data.mainData import MainData
from TAVOK.manager.roverPilot import RoverPilot
from TAVOK.pellutils.log import PellLog
from TAVOK.variable.camCast import CamCast, FrameVideoTrack
from TAVOK.variable.httpLink import HttpLink, rest_lock


class SerialLink:
    def write(self, frame: bytes) -> int:
        return len(frame)


class Mqtt:
    def publish(self, topic: str, payload: dict[str, Any]) -> bool:
        return True

    def subscribe(self, topic: str) -> None:
        pass


def on_event(code: int, detail: Any) -> None:
    if code == Event.COMM_VAR_DISCONNECTED:
        PellLog.print(f"disconnected: {detail!r}")


def main() -> None:
    mqtt = Mqtt()
    cam = CamCast(
        on_event,
        mqtt.publish,
        "station-1",
        iceServers=[{"urls": "stun:127.0.0.1:3478"}],
        onConnected=lambda: None,
        topics={"offer": "site/offer"},
    )
    for topic in cam.getSubscribeTopics():
        mqtt.subscribe(topic)
    cam.start()
    cam.pushFrame(np.zeros((480, 640, 3), np.uint8))
    cam.handleOfferPacket({"sdp": "v=0", "type": "offer"})
    frame = cam._getLatestFrame()
    if frame is not None:
        height: int = frame.shape[0]
        PellLog.print(f"{height} rows")
    track = FrameVideoTrack(cam._getLatestFrame)
    PellLog.print(str(track.kind))
    streaming: bool = cam.isStreaming()
    if streaming:
        cam.setIceServers([])
    cam.stop()

    link = HttpLink(None, name="plc")
    link.connect("http://127.0.0.1:8000", timeout=2, probePath=None)
    with rest_lock:
        pass
    reply = link.read("/status", params={"verbose": 1})
    if reply is not None:
        PellLog.print(str(reply.get("state")))
    link.write("/command", {"go": True})

    robot = RoverPilot(on_event, "rover")
    robot.connect("127.0.0.1", 8081)
    percent = robot.get_battery_percent()
    if percent is not None and percent < 20.0:
        robot.run_task("dock")
    code = robot.go_to_point(1.0, 2, rz=0.5)
    if code != 0:
        robot.set_state("stop")
    for waypoint in robot.get_waypoints() or []:
        PellLog.print(str(waypoint))

    MainData.isRunningTPMProgram = True
    serial = SerialLink()
    serial.write(brewFrames.CMD_POWER_ON)
    if not brewFrames.start_brewing_process(serial, "cappuccino", 65, 3, user_milk=None):
        PellLog.print("refused")
    frame_bytes: bytes = brewFrames.build_milk_coffee(7, 65, 3, 190)
    crc: int = brewFrames.crc16_ccitt(frame_bytes)
    PellLog.print(f"{crc:04x} {brewFrames.BEV_DEFAULTS['espresso'][0]}")
