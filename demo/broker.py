"""The demo's embedded MQTT broker: MQTT over TLS and WebSockets over TLS on
loopback, logins from a password file and the station's topic rules (no
anonymous clients), run on a thread of its own so the rest of the demo stays
synchronous. It refuses and contains what mosquitto does with the
configuration the demo writes for it (access.write_mosquitto_config)."""

import asyncio
import contextlib
import dataclasses
import hashlib
import inspect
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
from amqtt.contexts import Action
from amqtt.errors import AMQTTError, BrokerError, MQTTError, NoDataError
from amqtt.events import BrokerEvents
from amqtt.mqtt.constants import QOS_1, QOS_2
from amqtt.mqtt.protocol.broker_handler import BrokerProtocolHandler
from amqtt.mqtt.protocol.handler import ProtocolHandler
from amqtt.plugins.authentication import FileAuthPlugin
from amqtt.plugins.topic_checking import TopicAccessControlListPlugin
from amqtt.utils import gen_client_id
from transitions import MachineError

from . import access

# From the end of the TLS handshake to a CONNECT: a connection that has not
# logged in by then is dropped.
LOGIN_TIMEOUT = 5.0  # s

# amqtt has no hook for when a login is checked, which retained messages a
# client gets, or how a broadcast walks the subscriptions, so _Broker below
# replaces or calls these internals of the amqtt it was checked against
# (amqtt's own methods of these names are what the rest of amqtt calls):
_PRIVATE = {
    Broker: (
        "_client_connected",
        "_run_broadcast",
        "_publish_retained_messages_for_subscription",
        "_create_ssl_context",
        "_authenticate",
        "_delete_session",
        "_publish_session_retained_messages",
        "_client_message_loop",
        "_topic_filtering",
        "_matches",
        "_get_handler",
        "_retain_broadcast_message",
    ),
    ProtocolHandler: ("_reader_loop",),
    FileAuthPlugin: ("_read_password_file",),
}
# ... and what they do, and the attributes they use (_servers, _sessions,
# _subscriptions, _retained_messages, _broadcast_queue, _users), is pinned by
# the source of the classes and methods that hold them: the first 16 hex
# digits of its SHA-256.
_FINGERPRINTS = {
    "amqtt.broker.Broker": "33f709515af1d8de",
    "amqtt.mqtt.protocol.broker_handler.BrokerProtocolHandler": "515cb3f4bad141ac",
    "amqtt.mqtt.protocol.handler.ProtocolHandler._reader_loop": "93f3b8e4483040d0",
    "amqtt.plugins.authentication.FileAuthPlugin": "33e21c5c5b5ba25b",
}
_FOUND = {
    "amqtt.broker.Broker": Broker,
    "amqtt.mqtt.protocol.broker_handler.BrokerProtocolHandler": BrokerProtocolHandler,
    "amqtt.mqtt.protocol.handler.ProtocolHandler._reader_loop": getattr(
        ProtocolHandler, "_reader_loop", None
    ),
    "amqtt.plugins.authentication.FileAuthPlugin": FileAuthPlugin,
}


def fingerprint(obj):
    try:
        return hashlib.sha256(inspect.getsource(obj).encode()).hexdigest()[:16]
    except (OSError, TypeError):
        return None


def amqtt_mismatch():
    """None where the installed amqtt is the one this broker layer was
    checked against; otherwise one line saying what differs."""
    for cls, names in _PRIVATE.items():
        missing = [n for n in names if not hasattr(cls, n)]
        if missing:
            return f"amqtt is not the version this broker was checked against ({cls.__name__} has no {', '.join(missing)})"
    changed = [name for name, digest in _FINGERPRINTS.items() if fingerprint(_FOUND[name]) != digest]
    if changed:
        return f"amqtt is not the version this broker was checked against (changed: {', '.join(changed)})"
    return None


_MISMATCH = amqtt_mismatch()


class _Handler(BrokerProtocolHandler):
    def handle_read_timeout(self):
        # amqtt's broker handler ignores a read time-out, so a client that falls
        # silent (a frozen browser, a lost network) stays connected for ever and
        # its will never goes out. MQTT says it is gone once its keepalive (and
        # the grace of timeout_disconnect_delay) passes without a packet. amqtt calls this from its
        # reader task: ending that task closes the connection as abnormal and
        # publishes the will.
        task = asyncio.current_task()
        if task is not None:
            task.cancel()


class _Broker(Broker):
    """amqtt's broker, holding the line that mosquitto holds: a login is
    checked before any session is looked at, a connection that does not log
    in is dropped, retained messages go out on SUBSCRIBE only and only where
    the read rule allows, none is kept on the signalling topics, and a
    broadcast is not broken off by a client that subscribes meanwhile."""

    @staticmethod
    def _create_ssl_context(listener):
        # amqtt asks every client for a certificate of its own (optional);
        # Chromium then waits for someone to pick one, and its WebSocket
        # never opens. The login is the user's password, not a certificate.
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_2
        tls.load_cert_chain(listener["certfile"], listener["keyfile"])
        return tls

    async def _client_connected(self, listener_name, reader, writer):
        server = self._servers.get(listener_name)
        if not server:
            raise BrokerError(f"Invalid listener name '{listener_name}'")
        await server.acquire_connection()
        try:
            session, handler = await self._log_in(listener_name, reader, writer)
            if session is not None:
                await self._serve(session, handler, reader, writer)
        except (AMQTTError, MQTTError, NoDataError) as exc:
            self.logger.warning(f"Error while handling client session: {exc}")
        finally:
            server.release_connection()

    async def _log_in(self, listener_name, reader, writer):
        """(session, handler) of a client that has logged in, or (None, None)
        once a connection without a usable, accepted CONNECT is closed."""
        peer = writer.get_peer_info()
        if peer is None:
            await _close(writer)
            return None, None
        where = f"{peer[0]}:{peer[1]}"
        try:
            handler, incoming = await asyncio.wait_for(
                _Handler.init_from_connect(reader, writer, self.plugins_manager), LOGIN_TIMEOUT
            )
        except asyncio.TimeoutError:
            self.logger.info(f"{where}: no CONNECT within {LOGIN_TIMEOUT:g} s, dropped")
            await _close(writer)
            return None, None
        except Exception as exc:  # noqa: BLE001 - whatever a peer sends before its login ends only its connection
            self.logger.info(f"{where}: no usable CONNECT ({type(exc).__name__}: {exc})")
            await _close(writer)
            return None, None
        if not await self._authenticate(incoming, self.listeners_config[listener_name]):
            # Refused before any session is looked at: a client id in use
            # changes nobody's session, and the will goes with the connection.
            self.logger.info(f"{where}: login of {incoming.username!r} refused")
            incoming.parent = 0
            handler.attach(incoming, reader, writer)
            await handler.mqtt_connack_authorize(False)
            await _close(writer)
            return None, None
        return await self._session_for(incoming), handler

    async def _session_for(self, incoming):
        """amqtt's choice of session for a CONNECT, made after its login."""
        if incoming.clean_session:
            if incoming.client_id:
                # MQTT's take-over: the connection that held the id is closed
                # first (amqtt left it open, its subscriptions gone).
                held = self._sessions.get(incoming.client_id)
                if held is not None and held[0].transitions.is_connected():
                    await held[1].handle_connection_closed()
                    await held[1].stop()
                await self._delete_session(incoming.client_id)
            else:
                incoming.client_id = gen_client_id()
            incoming.parent = 0
            session = incoming
        elif incoming.client_id in self._sessions:
            session, _ = self._sessions[incoming.client_id]
            for name in ("will_flag", "will_message", "will_topic", "will_qos", "will_retain"):
                setattr(session, name, getattr(incoming, name))
            for name in ("keep_alive", "username", "password"):
                setattr(session, name, getattr(incoming, name))
            session.parent = 1
        else:
            incoming.parent = 0
            session = incoming
        delay = self.config.get("timeout-disconnect-delay", 0)
        if session.keep_alive > 0 and isinstance(delay, int):
            session.keep_alive += delay
        return session

    async def _serve(self, session, handler, reader, writer):
        while True:
            try:
                session.transitions.connect()
                break
            except (MachineError, ValueError):
                if session.transitions.is_connected():
                    self.logger.warning(
                        f"Client {session.client_id} is already connected, performing take-over."
                    )
                    _, old = self._sessions[session.client_id]
                    await old.handle_connection_closed()
                    await old.stop()
                    break
                await asyncio.sleep(1)
        handler.attach(session, reader, writer)
        self._sessions[session.client_id] = (session, handler)
        await handler.mqtt_connack_authorize(True)
        await self.plugins_manager.fire_event(
            BrokerEvents.CLIENT_CONNECTED, client_id=session.client_id, client_session=session
        )
        await handler.start()
        # What was queued for a persistent session while it was away. Retained
        # messages go out on SUBSCRIBE only: amqtt also sent each client, on
        # connect, every retained message that matched anybody's subscription.
        await self._publish_session_retained_messages(session)
        await self._client_message_loop(session, handler)

    async def _publish_retained_messages_for_subscription(self, subscription, session):
        # Only what the read rule lets this client receive (amqtt checks the
        # subscription's filter alone), from a copy of the table.
        topic_filter, qos = subscription
        handler = self._get_handler(session)
        if handler is None:
            return
        sends = []
        for topic, retained in list(self._retained_messages.items()):
            if not retained.data or not self._matches(topic, topic_filter):
                continue
            if not await self._topic_filtering(session, topic=topic, action=Action.RECEIVE):
                continue
            sends.append(
                asyncio.ensure_future(
                    handler.mqtt_publish(topic, retained.data, min(qos, retained.qos or qos), retain=True)
                )
            )
        if sends:
            await asyncio.wait(sends)

    async def _run_broadcast(self, running_tasks):
        broadcast = await self._broadcast_queue.get()
        topic = broadcast["topic"]
        # Over a copy of the table and of its lists: checking the rules waits,
        # and a client that subscribed meanwhile broke amqtt's own walk off
        # ("dictionary changed size during iteration"), so every subscriber
        # after that point lost the message.
        table = [(f, list(subs)) for f, subs in self._subscriptions.items()]
        for topic_filter, subscriptions in table:
            if not self._matches(topic, topic_filter):
                continue
            for target, sub_qos in subscriptions:
                qos = broadcast.get("qos", sub_qos)
                if not await self._topic_filtering(target, topic=topic, action=Action.RECEIVE):
                    continue
                connected = target.transitions.state == "connected"
                if (
                    not connected
                    and not target.clean_session
                    and qos in (QOS_1, QOS_2)
                    and not target.is_anonymous
                ):
                    await self._retain_broadcast_message(broadcast, qos, target)
                    continue
                handler = self._get_handler(target) if connected else None
                if handler:
                    running_tasks.append(
                        asyncio.ensure_future(
                            handler.mqtt_publish(topic, broadcast["data"], qos, retain=False)
                        )
                    )

    async def retain_message(self, source_session, topic_name, data, qos=None):
        # An offer, candidate or bye counts when it is sent, never later: none
        # is kept on the signalling topics (a retained one clears what is there).
        if topic_name is not None and access.is_signalling_topic(topic_name):
            data = b""
        await super().retain_message(source_session, topic_name, data, qos)


async def _close(writer):
    with contextlib.suppress(Exception):
        await asyncio.wait_for(writer.close(), 2.0)


class StationLogins(FileAuthPlugin):
    """amqtt's password file, checked off the broker's event loop, and a will
    only on a topic that the user may write: amqtt itself publishes any will
    unchecked, so a user could leave a bye for a device it may not use, or a
    false presence."""

    @dataclasses.dataclass
    class Config:
        password_file: str | pathlib.Path | None = None
        publish_acl: dict[str, list[str]] = dataclasses.field(default_factory=dict)

    async def authenticate(self, *, session):
        # amqtt checks the argon2 hash (some 80 ms of work) on the broker's one
        # event loop, so a flood of wrong passwords stalled every client.
        known = self._users.get(session.username) if session.username else None
        ok = known is not None and await asyncio.to_thread(
            self.pwd_hasher.verify, session.password or "", known
        )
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
            for plugin in self._broker.plugins_manager.plugins:
                if isinstance(plugin, StationTopics):
                    for key, value in acls.items():
                        setattr(plugin.context.config, key, value)
                elif isinstance(plugin, StationLogins):
                    plugin.context.config.publish_acl = acls["publish_acl"]
                    plugin._users.clear()
                    plugin._read_password_file()

        asyncio.run_coroutine_threadsafe(swap(), self._loop).result(10)

    def start(self, timeout=10.0):
        if _MISMATCH:
            raise RuntimeError(
                f"embedded MQTT broker not started: {_MISMATCH}; use a broker of your own with --broker"
                " (--mosquitto-conf DIR writes a mosquitto configuration)"
            )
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
                    # No cap on connections, as mosquitto has none: a cap is
                    # slots that peers which never log in can hold; they are
                    # dropped after LOGIN_TIMEOUT instead.
                    name: {"type": kind, "bind": f"{self._host}:{port}", **tls}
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
