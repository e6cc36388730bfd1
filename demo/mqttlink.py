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
import time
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
    RECONNECT_MIN, RECONNECT_MAX = 1, 4  # s between tries while the broker is away

    def __init__(self, url, login, ca_file, client_id=None, retained=True):
        """`url`: the broker's URL, or a list of them (nodes of one fleet) in
        the order of preference; a lost or unreachable one makes the link try
        the next, round the list. `login` (demo.access.Login) is who the
        station is on the broker; the broker's certificate is checked against
        the CA in `ca_file`. With `retained` false, a retained message is
        dropped, with a log line."""
        self.urls = [url] if isinstance(url, str) else list(url)
        if not self.urls:
            raise ValueError("no broker URL")
        self._retained = retained
        self._user = login.user
        self._targets = [parse_broker_url(u) for u in self.urls]
        client_id = client_id or f"station-{uuid.uuid4().hex[:8]}"
        # One client for each URL (its transport is fixed when made); the
        # same client id and will on every node.
        self._clients = [self._make_client(t, client_id, login, ca_file) for t in self._targets]
        self._at = 0
        self._client = self._clients[0]
        self.url = self.urls[0]  # the broker of the current (or last) connection
        self._lost = False  # the broker connection dropped and is not back yet
        self.losses = 0  # how often the broker connection dropped
        self._closing = False
        self._stopped = threading.Event()
        self._down = threading.Event()  # the current connection ended: the watcher moves on
        self._watcher = None
        self._timeout = 5.0
        self._topics = []
        self._births = {}
        self._births_lock = threading.Lock()  # a replaced birth never overtaken by the old one
        self._packets = queue.Queue()
        self._gather = None  # (topic filter, {topic: payload}) while retained messages are read
        self.connected = threading.Event()
        self._refused = None  # the broker's reason when it refused the login
        self._answered = threading.Event()

    def _make_client(self, target, client_id, login, ca_file):
        transport, _, _, path = target
        # Reconnecting is the watcher's: it chooses the next broker of the list.
        client = mqtt.Client(
            mqtt.CallbackAPIVersion.VERSION2,
            client_id=client_id,
            transport=transport,
            reconnect_on_failure=False,
        )
        if path is not None:
            client.ws_set_options(path=path)
        try:
            client.tls_set(ca_certs=str(ca_file))
        except (OSError, ValueError) as exc:
            raise ConnectionError(
                f"CA certificate {ca_file} for the broker cannot be used: {_why(exc)}"
            ) from None
        client.username_pw_set(login.user, login.password)
        client.on_connect = self._onConnect
        client.on_message = self._onMessage
        client.on_disconnect = self._onDisconnect
        client.on_socket_open = self._onSocketOpen
        return client

    def will(self, topic, payload):
        """What the broker publishes (retained) if this link ends unannounced;
        set for the connection to every broker of the list."""
        for c in self._clients:
            c.will_set(topic, json.dumps(payload), qos=1, retain=True)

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
        """Connect to the first broker of the list that takes the login; one
        that cannot be reached or refuses is logged and the next one tried.
        ConnectionError (one line) when none does."""
        self._topics = list(topics)
        self._timeout = timeout
        for c in self._clients:  # paho takes it only while a client is not connected
            c.connect_timeout = timeout
        errors = []
        for i in range(len(self.urls)):
            try:
                self._open(i)
                break
            except ConnectionError as exc:
                errors.append(str(exc))
                if i + 1 < len(self.urls):
                    PellLog.print(f"[Station] {exc}; trying {self.urls[i + 1]}")
        else:
            if len(errors) == 1:
                raise ConnectionError(errors[0])
            raise ConnectionError(
                f"no MQTT broker of the {len(errors)} given took the station: " + "; ".join(errors)
            )
        self._watcher = threading.Thread(target=self._watch, name="station-mqtt-failover", daemon=True)
        self._watcher.start()

    def _open(self, i):
        """One connection to broker `i` of the list, in the foreground: a
        refused or unreachable broker, a certificate that is not trusted or a
        refused login is reported at once (ConnectionError)."""
        self._at, self._client, self.url = i, self._clients[i], self.urls[i]
        _, host, port, _ = self._targets[i]
        client = self._client
        self._refused = None
        self._answered.clear()
        try:
            client.connect(host, port, keepalive=self.KEEPALIVE)
        except ssl.SSLCertVerificationError as exc:
            raise ConnectionError(
                f"MQTT broker {self.url} is not trusted: its certificate {exc.verify_message}"
                " (checked against the station's CA)"
            ) from None
        except (OSError, ValueError) as exc:
            raise ConnectionError(f"MQTT broker {self.url} cannot be reached: {_why(exc)}") from None
        client.loop_start()
        if not self._answered.wait(self._timeout):
            self._end(client)
            raise ConnectionError(f"MQTT broker {self.url} did not answer")
        if self._refused is not None:
            self._end(client)
            raise ConnectionError(
                f"MQTT broker {self.url} refused the login of user {self._user!r}: {self._refused}"
            )

    @staticmethod
    def _end(client):
        with contextlib.suppress(Exception):
            client.disconnect()
        client.loop_stop()

    def _watch(self):
        # After a loss: the next broker of the list (the same one when there
        # is one), after 1, 2, 4, 4 ... s, until one takes the station again.
        delay = None
        while True:
            self._down.wait()
            if self._closing:
                return
            self._clients[self._at].loop_stop()  # its loop ends with the connection
            delay = self.RECONNECT_MIN if delay is None else min(delay * 2, self.RECONNECT_MAX)
            if self._stopped.wait(delay):
                return
            self._down.clear()
            try:
                self._open((self._at + 1) % len(self.urls))
            except ConnectionError:
                self._down.set()
                continue
            except Exception as exc:  # noqa: BLE001 - the station must keep trying
                PellLog.print(f"[Station] MQTT reconnect to {self.url} failed: {exc!r}")
                self._down.set()
                continue
            delay = None

    def _onConnect(self, client, userdata, flags, reason, properties):
        if client is not self._client:
            return
        if reason.is_failure:
            if self._lost:
                PellLog.print(f"[Station] MQTT connect refused: {reason}")
            self._refused = str(reason).lower()
            self._answered.set()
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
        if client is not self._client:
            return
        # Signalling stops; the streamers and their media go on.
        with self._births_lock:
            self.connected.clear()
            self.losses += 1
        self._down.set()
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
        gather = self._gather
        if gather is not None and mqtt.topic_matches_sub(gather[0], msg.topic):
            gather[1][msg.topic] = msg.payload
            return
        if msg.retain and not self._retained:
            PellLog.print(
                f"[Station] dropped a retained packet on {msg.topic}: signalling counts only when sent"
            )
            return
        self._packets.put((msg.topic, msg.payload))

    def retained(self, topic_filter, quiet=0.3, limit=2.0):
        """{topic: decoded payload} of the retained messages on `topic_filter`,
        read once: subscribed until `quiet` s pass without one (at most `limit`
        s), then unsubscribed. A payload that is not a JSON object is left out."""
        got = {}
        subscribed = threading.Event()
        granted = []
        client = self._client
        self._gather = (topic_filter, got)

        def on_subscribe(client, userdata, mid, reasons, properties):
            granted.extend(reasons)
            subscribed.set()

        client.on_subscribe = on_subscribe
        try:
            client.subscribe(topic_filter, qos=1)
            deadline = time.monotonic() + limit
            if not subscribed.wait(limit) or any(r.is_failure for r in granted):
                why = "no answer" if not granted else str(granted[0]).lower()
                PellLog.print(f"[Station] retained messages on {topic_filter} not read: {why}")
            seen = -1
            while len(got) != seen and time.monotonic() < deadline:
                seen = len(got)
                time.sleep(min(quiet, max(0.0, deadline - time.monotonic())))
            client.unsubscribe(topic_filter)
        finally:
            client.on_subscribe = None
            self._gather = None
        out = {}
        for topic, raw in got.items():
            with contextlib.suppress(ValueError):
                payload = json.loads(raw) if raw else None
                if isinstance(payload, dict):
                    out[topic] = payload
        return out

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
        """Disconnect; `last` = (topic, payload) is published (retained) first.
        A clean end: the broker does not publish the will."""
        self._closing = True
        self._stopped.set()
        self._down.set()
        if self._watcher is not None:
            self._watcher.join(self._timeout + 2.0)
        client = self._client
        try:
            if last is not None:
                info = client.publish(last[0], json.dumps(last[1]), qos=1, retain=True)
                with contextlib.suppress(Exception):
                    info.wait_for_publish(2.0)
            client.disconnect()
        finally:
            client.loop_stop()


def _why(exc):
    if isinstance(exc, ssl.SSLError):
        return exc.reason or str(exc)
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
