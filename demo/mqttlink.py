"""Stand-in for the controller's MQTT object: logs in to the broker over TLS
(checking the broker's certificate), subscribes to the topics it is given,
queues received packets for the controller's loop to read one by one, and
publishes dictionaries as JSON."""

import contextlib
import json
import queue
import socket
import ssl
import threading
import urllib.parse
import uuid

import paho.mqtt.client as mqtt

from TAVOK.pellutils.log import PellLog


def parse_broker_url(url):
    """mqtts://host:port or wss://host:port/path -> (transport, host, port, path).
    Anything else is a ValueError whose text says what is wrong, in one line.
    Plain mqtt:// and ws:// are refused: the login would cross in the clear."""
    try:
        u = urllib.parse.urlsplit(url)
        port = u.port
    except ValueError as exc:  # a port that is no number or out of range
        raise ValueError(f"{url!r} is not a broker URL ({exc})") from None
    if u.scheme in ("mqtt", "tcp", "ws"):
        raise ValueError(
            f"{url!r} is a plain broker URL: the login needs TLS (use mqtts://HOST:PORT or wss://HOST:PORT/)"
        )
    if u.scheme not in ("mqtts", "wss"):
        raise ValueError(f"{url!r} is not a broker URL we speak (use mqtts://HOST:PORT or wss://HOST:PORT/)")
    if not u.hostname:
        raise ValueError(f"{url!r} names no host (use mqtts://HOST:PORT or wss://HOST:PORT/)")
    if u.username is not None or u.password is not None:
        # Never in a URL: it would be on the command line and in log lines.
        raise ValueError(
            "a broker URL with a user or password in it (the login comes from the credentials file)"
        )
    if u.scheme == "wss":
        return "websockets", u.hostname, port or 443, u.path or "/"
    return "tcp", u.hostname, port or 8883, None


def set_nodelay(sock):
    """TCP_NODELAY on a connected socket (also one wrapped by TLS or
    WebSockets): a signalling message is small, and Nagle against the peer's
    delayed ACK holds each one back about 40 ms."""
    with socket.fromfd(sock.fileno(), socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class MqttLink:
    KEEPALIVE = 5  # s; a hung station counts as gone after 1.5 times this
    RECONNECT_MAX = 4  # s between tries while the broker is away

    def __init__(self, url, login, ca_file, client_id=None, retained=True):
        """`login` (demo.access.Login) is who the station is on the broker;
        the broker's certificate is checked against the CA in `ca_file`.
        With `retained` false, a retained message is dropped, with a log line."""
        self._retained = retained
        self.url = url
        self._user = login.user
        transport, self._host, self._port, path = parse_broker_url(url)
        self._client = mqtt.Client(
            mqtt.CallbackAPIVersion.VERSION2,
            client_id=client_id or f"station-{uuid.uuid4().hex[:8]}",
            transport=transport,
        )
        if path is not None:
            self._client.ws_set_options(path=path)
        try:
            self._client.tls_set(ca_certs=str(ca_file))
        except (OSError, ValueError) as exc:
            raise ConnectionError(
                f"CA certificate {ca_file} for the broker cannot be used: {_why(exc)}"
            ) from None
        self._client.username_pw_set(login.user, login.password)
        self._client.on_connect = self._onConnect
        self._client.on_message = self._onMessage
        self._client.on_disconnect = self._onDisconnect
        self._client.on_socket_open = self._onSocketOpen
        self._client.reconnect_delay_set(1, self.RECONNECT_MAX)
        self._lost = False  # the broker connection dropped and is not back yet
        self.losses = 0  # how often the broker connection dropped
        self._closing = False
        self._topics = []
        self._births = {}
        self._births_lock = threading.Lock()  # a replaced birth never overtaken by the old one
        self._packets = queue.Queue()
        self.connected = threading.Event()
        self._refused = None  # the broker's reason when it refused the login
        self._answered = threading.Event()

    def will(self, topic, payload):
        """What the broker publishes (retained) if this link ends unannounced."""
        self._client.will_set(topic, json.dumps(payload), qos=1, retain=True)

    def birth(self, topic, payload):
        """What this link publishes (retained) at every connect, reconnects too:
        a broker that restarted has lost it. One per topic: a new one for the
        same topic replaces it, and goes out at once while connected."""
        with self._births_lock:
            self._births[topic] = json.dumps(payload)
            if self.connected.is_set():
                self._client.publish(topic, self._births[topic], qos=1, retain=True)

    def forget(self, topic):
        """No more birth on `topic`, and its retained message cleared on the broker."""
        with self._births_lock:
            self._births.pop(topic, None)
        info = self._client.publish(topic, b"", qos=1, retain=True)
        with contextlib.suppress(Exception):
            info.wait_for_publish(2.0)

    def connect(self, topics, timeout=5.0):
        self._topics = list(topics)
        # The first attempt in the foreground: a refused or unreachable broker,
        # a certificate that is not trusted or a refused login is reported at
        # once, not after the loop's retries.
        self._client.connect_timeout = timeout
        try:
            self._client.connect(self._host, self._port, keepalive=self.KEEPALIVE)
        except ssl.SSLCertVerificationError as exc:
            raise ConnectionError(
                f"MQTT broker {self.url} is not trusted: its certificate {exc.verify_message}"
                " (checked against the station's CA)"
            ) from None
        except (OSError, ValueError) as exc:
            raise ConnectionError(f"MQTT broker {self.url} cannot be reached: {_why(exc)}") from None
        self._client.loop_start()
        if not self._answered.wait(timeout):
            self._client.loop_stop()
            raise ConnectionError(f"MQTT broker {self.url} did not answer")
        if self._refused is not None:
            self._client.disconnect()
            self._client.loop_stop()
            raise ConnectionError(
                f"MQTT broker {self.url} refused the login of user {self._user!r}: {self._refused}"
            )

    def _onConnect(self, client, userdata, flags, reason, properties):
        if reason.is_failure:
            if not self._answered.is_set():
                self._refused = str(reason).lower()
                self._answered.set()
                return
            PellLog.print(f"[Station] MQTT connect refused: {reason}")
            return
        # Subscribing here also restores the subscriptions after a reconnect.
        for t in self._topics:
            client.subscribe(t, qos=1)
        with self._births_lock:
            for topic, payload in self._births.items():
                client.publish(topic, payload, qos=1, retain=True)
            self.connected.set()
        self._answered.set()
        if self._lost:
            self._lost = False
            PellLog.print(f"[Station] MQTT broker connection back ({self.url})")

    def _onDisconnect(self, client, userdata, flags, reason, properties):
        # Signalling stops; the streamers and their media go on.
        with self._births_lock:
            self.connected.clear()
            self.losses += 1
        if self._closing or self._lost or not self._answered.is_set() or self._refused is not None:
            return
        self._lost = True
        why = "" if reason is None or not reason.is_failure else f": {str(reason).lower()}"
        PellLog.print(f"[Station] MQTT broker connection lost ({self.url}{why}); reconnecting, video goes on")

    def _onSocketOpen(self, client, userdata, sock):
        try:
            set_nodelay(sock)
        except OSError as exc:
            PellLog.print(f"[Station] TCP_NODELAY not set on the broker connection: {_why(exc)}")

    def _onMessage(self, client, userdata, msg):
        if msg.retain and not self._retained:
            PellLog.print(
                f"[Station] dropped a retained packet on {msg.topic}: signalling counts only when sent"
            )
            return
        self._packets.put((msg.topic, msg.payload))

    def readFirstPacket(self, timeout=None):
        """(topic, decoded payload) of the oldest packet, or None on time-out.
        A payload that is not a JSON object is logged and given as None."""
        try:
            topic, raw = self._packets.get(timeout=timeout)
        except queue.Empty:
            return None
        try:
            payload = json.loads(raw) if raw else {}
        except ValueError:
            payload = None
        if not isinstance(payload, dict):
            PellLog.print(f"[Station] dropped a packet on {topic}: not a JSON object")
            return topic, None
        return topic, payload

    def write(self, topic, payload, retain=False):
        info = self._client.publish(topic, json.dumps(payload), qos=1, retain=retain)
        return info.rc == mqtt.MQTT_ERR_SUCCESS

    def close(self, last=None):
        """Disconnect; `last` = (topic, payload) is published (retained) first."""
        self._closing = True
        try:
            if last is not None:
                info = self._client.publish(last[0], json.dumps(last[1]), qos=1, retain=True)
                with contextlib.suppress(Exception):
                    info.wait_for_publish(2.0)
            self._client.disconnect()
        finally:
            self._client.loop_stop()


def _why(exc):
    if isinstance(exc, ssl.SSLError):
        return exc.reason or str(exc)
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
