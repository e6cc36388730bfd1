"""Stand-in for the controller's MQTT object: subscribes to the topics it is
given, queues received packets for the controller's loop to read one by one,
and publishes dictionaries as JSON."""
import json
import queue
import threading
import urllib.parse
import uuid

import paho.mqtt.client as mqtt

from TAVOK.pellutils.log import PellLog


def parse_broker_url(url):
    """mqtt://host:port or ws://host:port/path -> (transport, host, port, path)."""
    u = urllib.parse.urlsplit(url)
    if u.scheme in ("mqtt", "tcp"):
        return "tcp", u.hostname or "127.0.0.1", u.port or 1883, None
    if u.scheme == "ws":
        return "websockets", u.hostname or "127.0.0.1", u.port or 80, u.path or "/"
    raise ValueError(f"unsupported broker URL {url!r} (use mqtt:// or ws://)")


class MqttLink:
    def __init__(self, url, client_id=None):
        self.url = url
        transport, self._host, self._port, path = parse_broker_url(url)
        self._client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2,
                                   client_id=client_id or f"station-{uuid.uuid4().hex[:8]}",
                                   transport=transport)
        if path is not None:
            self._client.ws_set_options(path=path)
        self._client.on_connect = self._onConnect
        self._client.on_message = self._onMessage
        self._topics = []
        self._packets = queue.Queue()
        self.connected = threading.Event()

    def connect(self, topics, timeout=10.0):
        self._topics = list(topics)
        self._client.connect_async(self._host, self._port, keepalive=30)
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

    def write(self, topic, payload):
        info = self._client.publish(topic, json.dumps(payload), qos=1)
        return info.rc == mqtt.MQTT_ERR_SUCCESS

    def close(self):
        try:
            self._client.disconnect()
        finally:
            self._client.loop_stop()
