"""The whole demo station on one machine, everything on 127.0.0.1."""
import argparse
import signal
import sys
import threading

from TAVOK.data.mainData import MainData
from TAVOK.pellutils.log import PellLog

from . import webrtc_env
from .coffee import CoffeeMachineLink
from .controller import Controller
from .robot import RobotServer
from .web import ConsoleServer, mqtt_bundle


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="python -m demo", description="Run the demo station on loopback.")
    p.add_argument("--broker", metavar="URL",
                   help="use this MQTT broker (mqtt://host:port or ws://host:port/) instead of the embedded one")
    p.add_argument("--console-broker", metavar="URL",
                   help="WebSocket URL of that broker for the console (default: --broker when it is ws://)")
    p.add_argument("--port", type=int, default=8080, help="console HTTP port (0: any free port)")
    p.add_argument("--mqtt-port", type=int, default=1883, help="embedded broker's MQTT port (0: any)")
    p.add_argument("--ws-port", type=int, default=9001, help="embedded broker's WebSocket port (0: any)")
    p.add_argument("--robot-port", type=int, default=0, help="simulated robot's HTTP port (0: any)")
    p.add_argument("--device", default="cam1", help="camera device id in the signalling topics")
    p.add_argument("--fps", type=float, default=30.0, help="synthetic camera frame rate")
    p.add_argument("--quiet", action="store_true", help="do not echo the log to standard error")
    args = p.parse_args(argv)
    if args.broker and not args.console_broker:
        if not args.broker.startswith("ws://"):
            p.error("--console-broker ws://... is needed when --broker is not a ws:// URL")
        args.console_broker = args.broker
    return args


class Station:
    def __init__(self, args):
        self.args = args
        self.broker = None
        self.robot = None
        self.controller = None
        self.console = None

    def start(self):
        a = self.args
        webrtc_env.arrange()
        # The station's program runs: communication failures are reported as events.
        MainData.isRunningTPMProgram = True
        if not mqtt_bundle().exists():
            PellLog.print("[Station] console/vendor/mqtt.min.js is missing: run bash tools/setup")
        if a.broker:
            broker_url, console_url = a.broker, a.console_broker
        else:
            from .broker import EmbeddedBroker
            self.broker = EmbeddedBroker(a.mqtt_port, a.ws_port).start()
            broker_url, console_url = self.broker.tcp_url, self.broker.ws_url
            PellLog.print(f"[Station] embedded MQTT broker on {self.broker.tcp_url} and {self.broker.ws_url}")
        self.robot = RobotServer(a.robot_port).start()
        PellLog.print(f"[Station] simulated robot on http://127.0.0.1:{self.robot.port}/api/v3")
        self.controller = Controller(broker_url, a.device, a.fps, "127.0.0.1", self.robot.port,
                                     CoffeeMachineLink()).start()
        self.console = ConsoleServer(self.controller, console_url, a.port).start()
        PellLog.print(f"[Station] console at {self.console.url}")
        return self

    def stop(self):
        for part in (self.console, self.controller, self.robot, self.broker):
            if part is not None:
                try:
                    part.stop()
                except Exception as exc:  # keep stopping the rest
                    PellLog.print(f"[Station] stopping {type(part).__name__}: {exc!r}")
        webrtc_env.restore()
        MainData.isRunningTPMProgram = False
        PellLog.print("[Station] stopped")


def main(argv=None):
    args = parse_args(argv)
    PellLog.echo = not args.quiet
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    station = Station(args)
    try:
        try:
            station.start()
        except (OSError, RuntimeError, ConnectionError) as exc:
            print(f"The station could not start: {exc}\n(a port in use? see --port, --mqtt-port, "
                  "--ws-port and --broker)", file=sys.stderr, flush=True)
            return 1
        print(f"Console: {station.console.url}  (Ctrl-C stops the station)", flush=True)
        while not done.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        station.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
