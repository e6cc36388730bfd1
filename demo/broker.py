"""The demo's embedded MQTT broker: MQTT over TLS and WebSockets over TLS on
loopback, logins from a password file and the station's topic rules (no
anonymous clients), run on a thread of its own so the rest of the demo stays
synchronous."""

import asyncio
import dataclasses
import logging
import os
import pathlib
import shutil
import ssl
import sys
import tempfile
import threading

# amqtt imports the deprecated `crypt` module for the old password hashes
# this broker never writes (its are argon2); under the sanitizer run (tools/sanitize) crypt's import-time
# self-test crashes in the ASan runtime's interceptor, so keep it out there.
if os.environ.get("TAVOK_SANITIZER_PRELOAD") and "crypt" not in sys.modules:
    sys.modules["crypt"] = None

from amqtt.broker import Broker
from amqtt.mqtt.protocol.broker_handler import BrokerProtocolHandler
from amqtt.plugins.authentication import FileAuthPlugin
from amqtt.plugins.topic_checking import TopicAccessControlListPlugin

from . import access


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


class _Subscriptions(dict):
    """amqtt's table of subscriptions. Its broadcast walks the table while it
    awaits the topic rules for each subscriber, and a client that subscribes
    or leaves meanwhile changes it: the walk fails ("dictionary changed size
    during iteration") and the rest of the subscribers lose that message.
    The walk gets a copy."""

    def items(self):
        return [(topic, list(subs)) for topic, subs in super().items()]


class _Broker(Broker):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._subscriptions = _Subscriptions(self._subscriptions)

    @staticmethod
    def _create_ssl_context(listener):
        # amqtt asks every client for a certificate of its own (optional);
        # Chromium then waits for someone to pick one, and its WebSocket
        # never opens. The login is the user's password, not a certificate.
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_2
        tls.load_cert_chain(listener["certfile"], listener["keyfile"])
        return tls


class StationLogins(FileAuthPlugin):
    """amqtt's password file check, and a will only on a topic that the user
    may write: amqtt itself publishes any will unchecked, so a user could
    leave a bye for a device it may not use, or a false presence."""

    @dataclasses.dataclass
    class Config:
        password_file: str | pathlib.Path | None = None
        publish_acl: dict[str, list[str]] = dataclasses.field(default_factory=dict)

    async def authenticate(self, *, session):
        ok = await super().authenticate(session=session)
        if ok and session.will_flag:
            allowed = self.context.config.publish_acl.get(session.username, [])
            if not any(TopicAccessControlListPlugin.topic_ac(session.will_topic, a) for a in allowed):
                self.context.logger.info(f"{session.client_id}: will on a topic its user may not write")
                return False
        return ok


class StationTopics(TopicAccessControlListPlugin):
    """amqtt's topic access lists, with the receive list too: its own
    configuration takes only the publish and subscribe lists."""

    @dataclasses.dataclass
    class Config:
        publish_acl: dict[str, list[str]] = dataclasses.field(default_factory=dict)
        subscribe_acl: dict[str, list[str]] = dataclasses.field(default_factory=dict)
        receive_acl: dict[str, list[str]] = dataclasses.field(default_factory=dict)


class EmbeddedBroker:
    """The broker on `host`: MQTT over TLS on tcp_port, WebSockets over TLS
    on ws_port, with the certificates `certs` (demo.pki), the logins of
    `credentials` and the topic rules `rules` (demo.access.topic_rules)."""

    def __init__(self, tcp_port, ws_port, certs, credentials, rules, host="127.0.0.1"):
        self._host = host
        self._want = {"default": ("tcp", tcp_port), "ws": ("ws", ws_port)}
        self._certs = certs
        self._credentials = credentials
        self._rules = rules
        self._loop = None
        self._thread = None
        self._broker = None
        self._dir = None
        self.tcp_port = None
        self.ws_port = None

    @property
    def tcp_url(self):
        return f"mqtts://{self._host}:{self.tcp_port}"

    @property
    def ws_url(self):
        return f"wss://{self._host}:{self.ws_port}/"

    def _plugins(self):
        # The password file lives in a folder of this run's own, readable by
        # its owner alone, and goes with the broker.
        self._dir = pathlib.Path(tempfile.mkdtemp(prefix="station-broker-"))
        passwd = access.amqtt_password_file(self._dir / "passwd", self._credentials)
        acls = access.amqtt_acls(self._rules)
        return {
            f"{__name__}.StationLogins": {"password_file": str(passwd), "publish_acl": acls["publish_acl"]},
            f"{__name__}.StationTopics": acls,
        }

    def set_rules(self, credentials, rules):
        """New logins and rules for the running broker (the tests' stations
        come and go on one broker)."""
        self._credentials, self._rules = credentials, rules
        acls = access.amqtt_acls(rules)
        access.amqtt_password_file(self._dir / "passwd", credentials)

        async def swap():
            # On the broker's loop, in one go: no login sees half of it.
            for plugin in self._broker.plugins_manager._plugins:
                if isinstance(plugin, StationTopics):
                    for key, value in acls.items():
                        setattr(plugin.context.config, key, value)
                elif isinstance(plugin, StationLogins):
                    plugin.context.config.publish_acl = acls["publish_acl"]
                    plugin._users.clear()
                    plugin._read_password_file()

        asyncio.run_coroutine_threadsafe(swap(), self._loop).result(10)

    def start(self, timeout=10.0):
        # amqtt logs every packet at INFO; the demo's own log is enough. While
        # it starts, a failure is reported by start() in one line, so its own
        # traceback of the same failure is kept out.
        log = logging.getLogger("amqtt")
        log.setLevel(logging.CRITICAL)
        self._loop = asyncio.new_event_loop()
        self._loop.set_exception_handler(_quiet_disconnects)
        ready = threading.Event()
        failure = []
        plugins = self._plugins()

        async def boot():
            tls = {"ssl": True, "certfile": str(self._certs.cert), "keyfile": str(self._certs.key)}
            config = {
                "listeners": {
                    name: {"type": kind, "bind": f"{self._host}:{port}", "max_connections": 64, **tls}
                    for name, (kind, port) in self._want.items()
                },
                # A client silent for its keepalive and this many seconds more
                # is gone (amqtt's own default waits the keepalive alone, which
                # a client that pings on time can just miss).
                "timeout_disconnect_delay": 2,
                # Logins and topic rules only; no $SYS chatter, no packet log
                # (a CONNECT packet's text would hold the password).
                "plugins": plugins,
            }
            self._broker = _Broker(config, loop=self._loop)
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
                _close_loop(self._loop)
                return
            log.setLevel(logging.WARNING)
            ready.set()
            self._loop.run_forever()
            _close_loop(self._loop)

        self._thread = threading.Thread(target=run, name="mqtt-broker", daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise RuntimeError("embedded MQTT broker did not start")
        if failure:
            self._remove_dir()
            raise RuntimeError(f"embedded MQTT broker failed to start: {_why(failure[0])}")
        return self

    def _remove_dir(self):
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)

    def stop(self, timeout=5.0):
        if self._loop is None or not self._thread.is_alive():
            self._remove_dir()
            return
        fut = asyncio.run_coroutine_threadsafe(self._broker.shutdown(), self._loop)
        try:
            fut.result(timeout)
        except Exception:  # noqa: BLE001 - stopping anyway: the loop goes next
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout)
        self._remove_dir()


def _close_loop(loop, timeout=2.0):
    # Closed on its own thread once it has stopped: a loop left to the
    # collector can lose its wake-up socket before its own finaliser runs,
    # which then prints a traceback at exit.
    tasks = [t for t in asyncio.all_tasks(loop) if not t.done()]
    for t in tasks:
        t.cancel()
    if tasks:
        loop.run_until_complete(asyncio.wait(tasks, timeout=timeout))
    loop.run_until_complete(loop.shutdown_asyncgens())
    loop.close()


def _quiet_disconnects(loop, context):
    # A client that goes while it is refused, or that hangs up in the TLS
    # handshake (it does not trust the certificate), is no error worth a
    # traceback; the client side says what went wrong.
    exc = context.get("exception")
    if isinstance(exc, (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError)):
        return
    loop.default_exception_handler(context)


def _why(exc):
    # amqtt wraps the cause (a port in use, an unreadable key) in its own errors.
    while exc.__cause__ is not None and not isinstance(exc, OSError):
        exc = exc.__cause__
    return repr(exc)
