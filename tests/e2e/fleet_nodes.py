"""Two bridged mosquitto nodes configured by `python -m demo.fleet` from one
fleet file, on loopback with free ports, and a station of that fleet on
node A (the fixtures fleet_nodes and fleet_station of conftest.py)."""

import json
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import free_port, without_sanitizer_preload
from demo import fleet
from demo.access import Credentials
from demo.controller import Controller
from demo.pki import write_private
from e2e_util import wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]


class Node:
    """One mosquitto of the fleet, on the configuration the fleet command wrote."""

    def __init__(self, conf, cfg, workdir):
        self.conf, self.cfg = conf, cfg
        with open(conf, "a") as f:
            f.write("log_type all\nconnection_messages true\n")
        self.log_path = workdir / f"mosquitto-{cfg.name}.log"
        self.log = open(self.log_path, "wb")
        self.start()

    def start(self):
        with without_sanitizer_preload():
            self.proc = subprocess.Popen(
                [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", str(self.conf)],
                stdout=self.log,
                stderr=subprocess.STDOUT,
            )
        wait_until(lambda: self.proc.poll() is not None or " running" in self.log_text(), 10, "mosquitto")
        if self.proc.poll() is not None:
            pytest.fail(f"mosquitto of node {self.cfg.name} exited: {self.log_text()}")

    def log_text(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_nodes(work):
    """The fleet example with free ports, its nodes started (B first); yields
    {fleet, a, b, dir, ca} and stops them."""
    data = fleet.example()
    for n in data["nodes"]:
        n.update(mqtt_port=free_port(), ws_port=free_port())
    path = write_private(work / "fleet.json", json.dumps(data))
    out = subprocess.run(
        [sys.executable, "-m", "demo.fleet", str(path), "--write-brokers", str(work / "brokers")],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    fl = fleet.load(path)
    a_cfg, b_cfg = fl.nodes
    # B first: A's bridge connects to it at once.
    b = Node(work / "brokers" / "b" / "mosquitto.conf", b_cfg, work)
    a = Node(work / "brokers" / "a" / "mosquitto.conf", a_cfg, work)
    wait_until(lambda: "bridge-a-to-b" in b.log_text(), 15, "the bridge to log in to node B")
    yield {"fleet": fl, "a": a, "b": b, "dir": work / "brokers", "ca": work / "brokers" / "tls" / "ca.pem"}
    for node in (a, b):
        node.stop()
        node.log.close()


def start_station(nodes):
    """site-1 on node A, with its own login from its own credentials file;
    yields the Controller and stops it."""
    pytest.importorskip("TAVOK.variable.camCast", reason="camCast is not built on this branch yet")
    fl = nodes["fleet"]
    s = fl.station("site-1")
    login = Credentials.load(nodes["dir"] / "stations" / "site-1.json").station
    ctl = Controller(
        nodes["a"].cfg.tcp_url, s.devices, fps=30.0, login=login, ca_file=nodes["ca"], station_id=s.id
    ).start()
    yield ctl
    ctl.stop()
