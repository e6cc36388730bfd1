"""The demo's embedded MQTT broker: TCP and WebSocket listeners on loopback,
run on a thread of its own so the rest of the demo stays synchronous."""

import asyncio
import logging
import os
import sys
import threading

# amqtt imports the deprecated `crypt` module for password files this broker
# never uses; under the sanitizer run (tools/sanitize) crypt's import-time
# self-test crashes in the ASan runtime's interceptor, so keep it out there.
if os.environ.get("TAVOK_SANITIZER_PRELOAD") and "crypt" not in sys.modules:
    sys.modules["crypt"] = None

from amqtt.broker import Broker
from amqtt.mqtt.protocol.broker_handler import BrokerProtocolHandler


def _drop_silent_client(handler):
    # amqtt's broker handler ignores a read time-out, so a client that falls
    # silent (a frozen browser, a lost network) stays connected for ever and
    # its will never goes out. MQTT says it is gone once its keepalive (and
    # the grace below) passes without a packet: end its reader, which closes
    # the connection as abnormal and publishes the will.
    task = handler._reader_task
    if task is not None and not task.done():
        task.cancel()


BrokerProtocolHandler.handle_read_timeout = _drop_silent_client


class EmbeddedBroker:
    def __init__(self, tcp_port=1883, ws_port=9001, host="127.0.0.1"):
        self._host = host
        self._want = {"default": ("tcp", tcp_port), "ws": ("ws", ws_port)}
        self._loop = None
        self._thread = None
        self._broker = None
        self.tcp_port = None
        self.ws_port = None

    @property
    def tcp_url(self):
        return f"mqtt://{self._host}:{self.tcp_port}"

    @property
    def ws_url(self):
        return f"ws://{self._host}:{self.ws_port}/"

    def start(self, timeout=10.0):
        # amqtt logs every packet at INFO; the demo's own log is enough. While
        # it starts, a failure is reported by start() in one line, so its own
        # traceback of the same failure is kept out.
        log = logging.getLogger("amqtt")
        log.setLevel(logging.CRITICAL)
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()
        failure = []

        async def boot():
            config = {
                "listeners": {
                    name: {"type": kind, "bind": f"{self._host}:{port}", "max_connections": 64}
                    for name, (kind, port) in self._want.items()
                },
                # A client silent for its keepalive and this many seconds more
                # is gone (amqtt's own default waits the keepalive alone, which
                # a client that pings on time can just miss).
                "timeout_disconnect_delay": 2,
                # Anonymous on loopback only; no $SYS chatter, no packet log.
                "plugins": {"amqtt.plugins.authentication.AnonymousAuthPlugin": {"allow_anonymous": True}},
            }
            self._broker = Broker(config, loop=self._loop)
            await self._broker.start()
            ports = {}
            for name, server in self._broker._servers.items():
                ports[name] = server.instance.sockets[0].getsockname()[1]
            self.tcp_port, self.ws_port = ports["default"], ports["ws"]

        def run():
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(boot())
            except BaseException as exc:  # noqa: BLE001 - reported to start()
                failure.append(exc)
                ready.set()
                return
            log.setLevel(logging.WARNING)
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="mqtt-broker", daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise RuntimeError("embedded MQTT broker did not start")
        if failure:
            raise RuntimeError(f"embedded MQTT broker failed to start: {failure[0]!r}")
        return self

    def stop(self, timeout=5.0):
        if self._loop is None or not self._thread.is_alive():
            return
        fut = asyncio.run_coroutine_threadsafe(self._broker.shutdown(), self._loop)
        try:
            fut.result(timeout)
        except Exception:  # noqa: BLE001 - stopping anyway: the loop goes next
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout)
