"""Takes the README's picture of the fleet console: an example fleet on two
mosquitto nodes of its own (on free loopback ports, in a temporary folder),
two stations with two cameras each and a third that has gone, the fleet
console logged in as the operator with a camera of each live station open:
.venv/bin/python -m demo.fleetshot [docs/fleet-console.png]"""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

_root = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(_root / "host"))

from TAVOK.pellutils.log import PellLog  # noqa: E402

from demo import fleet, webrtc_env  # noqa: E402
from demo.access import Credentials  # noqa: E402
from demo.controller import Controller  # noqa: E402
from demo.fleetweb import FleetConsoleServer  # noqa: E402
from demo.pki import Certificates, write_private  # noqa: E402


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def _station(fl, folder, sid):
    login = Credentials.load(folder / "stations" / f"{sid}.json").station
    s = fl.station(sid)
    return Controller(
        fl.hub.tcp_url, s.devices, fps=30.0, login=login, ca_file=folder / "tls" / "ca.pem", station_id=sid
    ).start()


def main(out="docs/fleet-console.png"):
    from playwright.sync_api import sync_playwright

    PellLog.echo = False
    webrtc_env.arrange()
    work = pathlib.Path(tempfile.mkdtemp(prefix="fleetshot-"))
    data = fleet.example()
    for n in data["nodes"]:
        n.update(mqtt_port=_free_port(), ws_port=_free_port())
    data["stations"].append(
        {"id": "site-3", "user": "station-site-3", "password": os.urandom(12).hex(), "devices": ["s3-cam1"]}
    )
    fl = fleet.load(write_private(work / "fleet.json", json.dumps(data)))
    confs = fleet.write_brokers(fl, work / "brokers")
    nodes, logs, stations, server = [], [], [], None
    try:
        for node in reversed(fl.nodes):  # the bridged node first
            log = open(work / f"{node.name}.log", "wb")
            logs.append(log)
            nodes.append(subprocess.Popen(["mosquitto", "-c", str(confs[node.name])], stdout=log, stderr=log))
            deadline = time.monotonic() + 10
            while not (_listening(node.mqtt_port) and _listening(node.ws_port)):
                if time.monotonic() > deadline or nodes[-1].poll() is not None:
                    raise SystemExit(
                        f"mosquitto of node {node.name} did not start (see {work / node.name}.log)"
                    )
                time.sleep(0.05)
        stations = [_station(fl, work / "brokers", sid) for sid in ("site-1", "site-2", "site-3")]
        certs = Certificates(work / "brokers" / "tls")
        server = FleetConsoleServer(fl, certs, 0).start()
        operator = next(c.login for c in fl.consoles if c.login.user == "operator")
        with sync_playwright() as pw:
            args = webrtc_env.chromium_flags(certs) + (["--no-sandbox"] if os.geteuid() == 0 else [])
            browser = pw.chromium.launch(executable_path=shutil.which("chromium"), headless=True, args=args)
            page = browser.new_page(viewport={"width": 1500, "height": 1000})
            page.goto(server.url)
            page.fill("#login-user", operator.user)
            page.fill("#login-password", operator.password)
            page.click("#login-submit")
            page.wait_for_function(
                "() => window.fleetConsole && window.fleetConsole.rights !== null"
                " && window.fleetConsole.list.stations.size === 3",
                timeout=20000,
            )
            stations.pop().stop()  # site-3 goes while the page looks: the alarm
            page.wait_for_function(
                "() => document.querySelector('#stations tr.alarm') !== null", timeout=10000
            )
            for sid, device in (("site-1", "s1-cam1"), ("site-2", "s2-cam1")):
                page.click(f"#stations tr[data-station='{sid}'] .cam[data-device='{device}'] button")
            page.wait_for_function(
                "() => window.fleetConsole.views.length === 2 && window.fleetConsole.views.every("
                "v => v.view && v.view.state.status === 'live' && v.view.state.framesDecoded >= 60)",
                timeout=30000,
            )
            page.wait_for_timeout(3000)  # the charts fill, presence names the watchers
            pathlib.Path(out).parent.mkdir(parents=True, exist_ok=True)
            page.screenshot(path=out, full_page=True)
            browser.close()
    finally:
        if server is not None:
            server.stop()
        for s in stations:
            s.stop()
        for p in nodes:
            p.terminate()
            p.wait(5)
        for log in logs:
            log.close()
        webrtc_env.restore()
        shutil.rmtree(work, ignore_errors=True)
    print(out)


if __name__ == "__main__":
    main(*sys.argv[1:])
