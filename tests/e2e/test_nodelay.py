"""TCP_NODELAY wherever we own or configure the socket: signalling messages
are small, and Nagle's algorithm against the peer's delayed ACK holds each
one back about 40 ms."""

import socket
import subprocess
import sys

import pytest

from demo.mqttlink import MqttLink
from test_demo import ROOT

pytestmark = pytest.mark.e2e


def nodelay(sock):
    with socket.fromfd(sock.fileno(), socket.AF_INET, socket.SOCK_STREAM) as s:
        return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0


@pytest.mark.parametrize("broker", ["mosquitto", "embedded"])
@pytest.mark.parametrize("url", ["tcp_url", "ws_url"])
def test_the_stations_broker_link_sends_without_delay(request, broker, url, station_access):
    b = request.getfixturevalue({"mosquitto": "mosquitto", "embedded": "embedded_broker"}[broker])
    link = MqttLink(getattr(b, url), station_access.credentials.station, station_access.certs.ca)
    link.connect([])
    try:
        assert nodelay(link._client.socket())
    finally:
        link.close()


def test_the_mosquitto_configuration_turns_nagle_off(station_access, tmp_path, mosquitto):
    out = tmp_path / "mq"
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "demo",
            "--state-dir",
            str(station_access.folder),
            "--mosquitto-conf",
            str(out),
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert "set_tcp_nodelay true" in (out / "mosquitto.conf").read_text().splitlines()
    # The tests' own mosquitto runs on a configuration written the same way:
    # it would not have started on an option it does not know.
    assert "set_tcp_nodelay true" in (mosquitto._conf_dir / "mosquitto.conf").read_text().splitlines()
    assert mosquitto.proc.poll() is None
