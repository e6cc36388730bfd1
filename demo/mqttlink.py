"""Stand-in for the controller's MQTT object: subscribes to the topics it is
given, queues received packets for the controller's loop to read one by one,
and publishes dictionaries as JSON."""

import contextlib
import json
import queue
import threading
import urllib.parse
import uuid

import paho.mqtt.client as mqtt

from TAVOK.pellutils.log import PellLog


def parse_broker_url(url):
    """mqtt://host:port or ws://host:port/path -> (transport, host, port, path).
    Anything else is a ValueError whose text says what is wrong, in one line."""
    try:
        u = urllib.parse.urlsplit(url)
        port = u.port
    except ValueError as exc:  # a port that is no number or out of range
        raise ValueError(f"{url!r} is not a broker URL ({exc})") from None
    if u.scheme not in ("mqtt", "tcp", "ws"):
        raise ValueError(f"{url!r} is not a broker URL we speak (use mqtt://HOST:PORT or ws://HOST:PORT/)")
    if not u.hostname:
        raise ValueError(f"{url!r} names no host (use mqtt://HOST:PORT or ws://HOST:PORT/)")
    if u.scheme == "ws":
        return "websockets", u.hostname, port or 80, u.path or "/"
    return "tcp", u.hostname, port or 1883, None


class MqttLink:
    KEEPALIVE = 5  # s; a hung station counts as gone after 1.5 times this

    def __init__(self, url, client_id=None):
        self.url = url
        transport, self._host, self._port, path = parse_broker_url(url)
        self._client = mqtt.Client(
            mqtt.CallbackAPIVersion.VERSION2,
            client_id=client_id or f"station-{uuid.uuid4().hex[:8]}",
            transport=transport,
        )
        if path is not None:
            self._client.ws_set_options(path=path)
        self._client.on_connect = self._onConnect
        self._client.on_message = self._onMessage
        self._topics = []
        self._births = {}
        self._births_lock = threading.Lock()  # a replaced birth never overtaken by the old one
        self._packets = queue.Queue()
        self.connected = threading.Event()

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
        # The first attempt in the foreground: a refused or unreachable broker
        # is reported at once, not after the loop's retries.
        self._client.connect_timeout = timeout
        try:
            self._client.connect(self._host, self._port, keepalive=self.KEEPALIVE)
        except OSError as exc:
            raise ConnectionError(
                f"MQTT broker {self.url} cannot be reached: {exc.strerror or exc}"
            ) from None
        self._client.loop_start()
        if not self.connected.wait(timeout):
            self._client.loop_stop()
            raise ConnectionError(f"MQTT broker {self.url} did not answer")

    def _onConnect(self, client, userdata, flags, reason, properties):
        if reason.is_failure:
            PellLog.print(f"[Station] MQTT connect refused: {reason}")
            return
        # Subscribing here also restores the subscriptions after a reconnect.
        for t in self._topics:
            client.subscribe(t, qos=1)
        with self._births_lock:
            for topic, payload in self._births.items():
                client.publish(topic, payload, qos=1, retain=True)
        self.connected.set()

    def _onMessage(self, client, userdata, msg):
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
        try:
            if last is not None:
                info = self._client.publish(last[0], json.dumps(last[1]), qos=1, retain=True)
                with contextlib.suppress(Exception):
                    info.wait_for_publish(2.0)
            self._client.disconnect()
        finally:
            self._client.loop_stop()
