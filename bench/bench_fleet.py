"""A fleet on two bridged mosquitto nodes: signalling, presence, wills and a
node failure at 10, 50 and 100 stations.

    .venv/bin/python bench/bench_fleet.py [--stations 10,50,100] [--rate 5,20] [--seconds 20]
    .venv/bin/python bench/bench_fleet.py --quick      # 3 stations, a few offers: does it run

For each number of stations: a fleet file (stations of two cameras, one
console user), each node's configuration written from it by demo.fleet, and
two mosquitto processes bridged over TLS, all on loopback with free ports.
The stations (demo.controller.Controller: real CamCast streamers, each
station its own login, MQTT link and relay) run --per-worker to a process on
node A. Consoles (aiortc peers, one MQTT link over wss each, URL list B, A)
run one to a process on node B and offer at a steady fleet-wide rate to
random cameras; every --live-every-th offer is also connected and waits for
a few frames. The baseline is one more console on node A itself, in the same
run: the same offers without the bridge.

Then: stations restarted (time until every console sees them online again),
consoles that vanish (their will at the station's node, and the video it
ends), and node B stopped under live views, each on an MQTT link of its own
as a page's camera view, every other one with the page's will (time until
every console on B signals again on node A, and whether each view's video
stayed up or had to be offered again). Broker CPU is read from
/proc/<pid>/stat of the two mosquitto processes this script started, memory
from their VmRSS.

    .venv/bin/python bench/bench_fleet.py --from RUN.json [--markdown] [--plot PNG]

prints a run saved with --json again (--markdown: as docs/performance.md has it).
"""

import argparse
import asyncio
import json
import math
import multiprocessing
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import traceback
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _p in (os.path.join(ROOT, "host"), ROOT):
    if _p not in sys.path:
        sys.path.insert(0, _p)

AIMS = {
    "p50_ms": 30.0,
    "p99_ms": 100.0,
    "growth": 1.5,
    "presence_s": 1.0,
    "will_s": 1.0,
    "signalling_s": 5.0,
    "video_s": 10.0,
}
ANSWER_TIMEOUT = 10.0  # s; an offer not answered by then counts as unanswered
FRAMES = 3  # frames a media check waits for


def topics(device):
    return {k: f"tavok/{device}/webrtc/{k}" for k in ("offer", "answer", "ice_candidate", "bye")}


def pct(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, max(0, math.ceil(q / 100 * len(s)) - 1))]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User + system CPU of a process, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def _quiet_process():
    # Ctrl-C is the orchestrator's: it stops the workers in turn.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # The workers' own log lines would cost more than what is measured.
    from TAVOK.pellutils.log import PellLog

    PellLog.echo = False
    from demo import webrtc_env

    webrtc_env.arrange()  # candidates on 127.0.0.1 only


def _serve(conn, handle):
    """A worker's command loop: one reply per command, an exception as one line."""
    while True:
        try:
            msg = conn.recv()
        except (EOFError, OSError):
            return
        if msg["cmd"] == "quit":
            return
        try:
            reply = handle(msg)
        except Exception as exc:  # noqa: BLE001 - reported to the orchestrator, which stops
            reply = {"error": f"{msg['cmd']}: {type(exc).__name__}: {exc}", "trace": traceback.format_exc()}
        conn.send(reply)


# --- station worker: several stations in one process ------------------------------------


def station_worker(conn, entries, broker_url, ca, fps):
    _quiet_process()
    from demo.access import Credentials
    from demo.controller import Controller

    stations = {}

    def start(entry):
        sid, cred, devices = entry
        login = Credentials.load(cred).station
        ctl = Controller(broker_url, devices, fps=fps, login=login, ca_file=ca, station_id=sid)
        for f in ctl.feeds:
            f.ended = []
            orig = f._onDisconnected

            def ended(f=f, orig=orig):
                f.ended.append(time.monotonic())
                orig()

            f._onDisconnected = ended  # our own relay's callback, stamped
        ctl.start()
        for f in ctl.feeds:
            # A flat picture costs the camera thread next to nothing; the
            # streamers encode it as any other.
            f.camera.set_solid((40 + 40 * f.index, 90, 160))
        stations[sid] = (entry, ctl)
        return ctl

    by_device = {}
    try:
        for entry in entries:
            start(entry)
            for d in entry[2]:
                by_device[d] = entry[0]
    except ConnectionError as exc:
        conn.send({"error": str(exc)})
        return
    conn.send({"ready": len(stations)})

    def handle(msg):
        cmd = msg["cmd"]
        if cmd == "restart":
            entry, ctl = stations[msg["station"]]
            t0 = time.monotonic()
            ctl.stop()
            t1 = time.monotonic()
            start(entry)
            return {"stopped": t1 - t0, "t_start": t1, "t_up": time.monotonic()}
        if cmd == "ended_since":
            _, ctl = stations[by_device[msg["device"]]]
            feed = ctl.feed(msg["device"])
            deadline = time.monotonic() + msg["within"]
            while time.monotonic() < deadline:
                later = [t for t in feed.ended if t > msg["since"]]
                if later:
                    return {"t": later[0]}
                time.sleep(0.005)
            return {"t": None}
        raise ValueError(f"unknown command {cmd!r}")

    try:
        _serve(conn, handle)
    finally:
        for _, ctl in stations.values():
            ctl.stop()


# --- console worker: one console (aiortc, MQTT over wss with a URL list) -----------------


class Link:
    """A console's MQTT link over wss: the first of its URLs that takes it, and
    on a loss the next one (round again), as a console page with a list of
    broker URLs does. `ready` is the time of the SUBACK on the current node."""

    def __init__(self, cfg, topics, on_answer, will=None):
        import paho.mqtt.client as mqtt

        self.mqtt = mqtt
        self.cfg, self.topics, self.on_answer, self.will = cfg, list(topics), on_answer, will
        self.ready = None
        self.node = None
        self.losses = []  # monotonic times of the losses
        self.presence = {}  # station id -> (online, since)
        self.transitions = {}  # station id -> [(monotonic time, online)]
        self.lock = threading.Lock()
        self.closing = False
        self.client = None
        self.dropped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _client(self):
        from demo.mqttlink import set_nodelay

        mqtt = self.mqtt
        c = mqtt.Client(
            mqtt.CallbackAPIVersion.VERSION2,
            client_id=f"{self.cfg['user']}-{uuid.uuid4().hex[:8]}",
            transport="websockets",
        )
        c.ws_set_options(path="/")
        c.tls_set(ca_certs=self.cfg["ca"])
        c.username_pw_set(self.cfg["user"], self.cfg["password"])
        if self.will:
            c.will_set(self.will[0], json.dumps(self.will[1]), qos=1)
        c.on_connect = lambda cl, u, f, rc, p: (
            None if rc.is_failure else cl.subscribe([(t, 1) for t in self.topics])
        )
        c.on_subscribe = lambda cl, u, mid, rcs, p: setattr(self, "ready", time.monotonic())
        c.on_message = self._message
        c.on_socket_open = lambda cl, u, sock: set_nodelay(sock)
        # Only the current client's loss counts: an old one's comes late.
        c.on_disconnect = lambda cl, *a: cl is self.client and self.dropped.set()
        return c

    def _run(self):
        while not self.closing:
            for node, (host, port) in enumerate(self.cfg["urls"]):
                if self.closing:
                    return
                c = self._client()
                try:
                    c.connect(host, port, keepalive=5)
                except OSError:
                    continue
                self.client, self.node = c, node
                self.dropped.clear()
                c.loop_start()
                self.dropped.wait()
                if self.closing:
                    return
                self.ready = None
                self.losses.append(time.monotonic())
                # No reconnecting to the same node by paho: the next URL is ours to try.
                self.client = None
                c.disconnect()
                threading.Thread(target=c.loop_stop, daemon=True).start()
            time.sleep(0.1)

    def _message(self, client, userdata, m):
        at = time.monotonic()
        if m.topic.startswith("tavok/stations/"):
            sid = m.topic.split("/")[2]
            try:
                online = json.loads(m.payload).get("online") is True
            except (ValueError, AttributeError):
                return
            with self.lock:
                if self.presence.get(sid, (None,))[0] != online:
                    self.presence[sid] = (online, at)
                    self.transitions.setdefault(sid, []).append((at, online))
            return
        if m.topic.endswith("/answer"):
            self.on_answer(m.topic.split("/")[1], json.loads(m.payload), at)

    def publish(self, topic, message):
        c = self.client
        if c is None or self.ready is None:
            return False
        return c.publish(topic, json.dumps(message), qos=1).rc == self.mqtt.MQTT_ERR_SUCCESS

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while self.ready is None:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def vanish(self):
        """Its socket closed without DISCONNECT, as a killed browser's."""
        self.closing = True
        self.dropped.set()
        self.thread.join(5)
        c = self.client
        if c is not None:
            c.loop_stop()  # waits out the loop's select (up to 1 s)
            if c.socket() is not None:
                c.socket().close()

    def close(self):
        self.closing = True
        self.dropped.set()
        self.thread.join(5)
        c = self.client
        if c is not None:
            try:
                c.disconnect()
            except Exception:  # noqa: BLE001 - closing anyway
                pass
            c.loop_stop()


class View:
    """One camera watched: its peer connection and the frames it received."""

    def __init__(self, pc):
        self.pc = pc
        self.frames = 0
        self.first = None
        self.last = None


class ConsoleWorker:
    def __init__(self, loop, cfg):
        from aiortc import RTCPeerConnection, RTCSessionDescription

        self.RTCPeerConnection, self.RTCSessionDescription = RTCPeerConnection, RTCSessionDescription
        self.loop, self.cfg = loop, cfg
        self.session = uuid.uuid4().hex
        self.devices = cfg["devices"]
        self.pending = {}
        self.busy = set()
        self.held = []  # (device, view, link) kept open for the failover
        self.random = random.Random(cfg["seed"])
        answer_topics = [topics(d)["answer"] for d in self.devices]
        self.link = Link(cfg, ["tavok/stations/+/presence", *answer_topics], self._answer)

    def _answer(self, device, message, at):
        def resolve():
            fut = self.pending.pop(device, None)
            if fut is not None and not fut.done():
                fut.set_result((message, at))

        self.loop.call_soon_threadsafe(resolve)

    async def _read(self, track, view):
        from aiortc.mediastreams import MediaStreamError

        while True:
            try:
                await track.recv()
            except MediaStreamError:
                return
            now = time.monotonic()
            view.frames += 1
            view.first = view.first or now
            view.last = now

    async def offer(self, device, link=None, session=None, live=False, hold=False):
        """One offer; its answer time in ms (None if unanswered), the time to
        the FRAMES-th frame for a live one, and the view if held."""
        link = link or self.link
        pc = self.RTCPeerConnection()
        pc.addTransceiver("video", direction="recvonly")
        view = View(pc)
        pc.on("track", lambda track: asyncio.ensure_future(self._read(track, view)))
        await pc.setLocalDescription(await pc.createOffer())
        fut = self.loop.create_future()
        self.pending[device] = fut
        t = topics(device)
        out = {"device": device, "ms": None, "media_ms": None}
        session = session or self.session
        sent = time.monotonic()
        offer = {
            "sdp": pc.localDescription.sdp,
            "type": "offer",
            "session": session,
            "user": self.cfg["user"],
        }
        if link.publish(t["offer"], offer):
            try:
                answer, at = await asyncio.wait_for(fut, ANSWER_TIMEOUT)
                out["ms"] = (at - sent) * 1000
            except TimeoutError:
                answer = None
        else:
            answer = None
        self.pending.pop(device, None)
        if answer is not None and live:
            await pc.setRemoteDescription(self.RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
            deadline = time.monotonic() + 10
            while view.frames < FRAMES and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            if view.frames >= FRAMES:
                out["media_ms"] = (view.last - sent) * 1000
        if hold and out["ms"] is not None:
            out["view"] = view
            return out
        link.publish(t["bye"], {"session": session})
        await pc.close()
        return out

    async def handle(self, msg):
        cmd = msg["cmd"]
        if cmd == "status":
            with self.link.lock:
                online = sum(1 for on, _ in self.link.presence.values() if on)
            return {"ready": self.link.ready is not None, "online": online, "node": self.link.node}
        if cmd == "rate":
            return await self.rate(msg["per_s"], msg["seconds"], msg["live_every"])
        if cmd == "seen_online":
            with self.link.lock:
                seen = [
                    t for t, on in self.link.transitions.get(msg["station"], []) if on and t > msg["since"]
                ]
            return {"t": seen[0] if seen else None}
        if cmd == "will":
            return await self.will(msg["device"])
        if cmd == "vanish":
            # Its peer connection stays as it was: a killed browser sends nothing more.
            self.will_link.vanish()
            return {"t": time.monotonic()}
        if cmd == "drop_will":
            await self.will_view.pc.close()
            return {}
        if cmd == "hold":
            return await self.hold(msg["n"])
        if cmd == "failover":
            return await self.failover(msg["since"], msg["within"])
        raise ValueError(f"unknown command {cmd!r}")

    async def rate(self, per_s, seconds, live_every):
        period = 1.0 / per_s
        start = self.loop.time() + self.random.random() * period
        tasks, skipped = [], 0
        for i in range(max(1, int(per_s * seconds))):
            await asyncio.sleep(max(0.0, start + i * period - self.loop.time()))
            free = [d for d in self.devices if d not in self.busy]
            if not free:
                skipped += 1
                continue
            device = self.random.choice(free)
            self.busy.add(device)
            tasks.append(asyncio.ensure_future(self._busy(device, live_every and i % live_every == 0)))
        results = await asyncio.gather(*tasks)
        return {
            "ms": [r["ms"] for r in results if r["ms"] is not None],
            "unanswered": sum(1 for r in results if r["ms"] is None),
            "media_ms": [r["media_ms"] for r in results if r["media_ms"] is not None],
            "media_checked": sum(1 for r in results if r.get("live")),
            "skipped": skipped,
        }

    async def _busy(self, device, live):
        try:
            out = await self.offer(device, live=live)
            out["live"] = live
            return out
        finally:
            self.busy.discard(device)

    async def will(self, device):
        """A page of its own on this console's node, with its will on the
        camera's bye; watching the camera."""
        session = uuid.uuid4().hex
        t = topics(device)
        link = Link(
            self.cfg, [t["answer"]], self._answer, will=(t["bye"], {"session": session, "will": True})
        )
        if not await asyncio.to_thread(link.wait_ready, 10):
            return {"error": "the will console did not connect"}
        out = await self.offer(device, link=link, session=session, live=True, hold=True)
        if out.get("media_ms") is None:
            return {"error": f"no video on {device} for the will console"}
        self.will_link, self.will_view = link, out["view"]
        return {"ready": True}

    async def hold(self, n):
        """n live views kept open, each with its own link as a page's view;
        every other one without a will on its camera's bye, as the baseline."""
        free = [d for d in self.devices if d not in self.busy]
        for i, device in enumerate(free[: min(n, len(free) - 1)]):  # one left for a new offer
            session = uuid.uuid4().hex
            t = topics(device)
            will = (t["bye"], {"session": session, "will": True}) if i % 2 == 0 else None
            link = Link(self.cfg, [t["answer"]], self._answer, will=will)
            if not await asyncio.to_thread(link.wait_ready, 10):
                continue
            out = await self.offer(device, link=link, session=session, live=True, hold=True)
            if out.get("media_ms") is not None:
                self.busy.add(device)
                self.held.append((device, out["view"], link, session, will is not None))
        return {"held": len(self.held), "bare": sum(1 for h in self.held if not h[4])}

    async def failover(self, since, timeout):
        """After the console's node stopped: when the link signalled again on
        the next node (SUBACK, then an offer answered), and per held view
        whether its video stayed up or came back after a new offer."""
        deadline = time.monotonic() + timeout
        while self.link.ready is None or self.link.ready < since:
            if time.monotonic() > deadline:
                return {"error": "no node took the console again"}
            await asyncio.sleep(0.01)
        ready = self.link.ready
        free = [d for d in self.devices if d not in self.busy]
        answered = None
        for device in free[:3]:
            out = await self.offer(device)
            if out["ms"] is not None:
                answered = time.monotonic()
                break
        # A view whose connection ends is offered again at once; one still
        # receiving after the station's grace for wills (0.5 s) and a margin stayed up.
        kept, back, failed, seen = {True: 0, False: 0}, [], 0, []
        todo = list(self.held)
        while todo:
            now = time.monotonic()
            for item in list(todo):
                device, view, link, session, willed = item
                if view.pc.connectionState not in ("connected", "connecting", "new"):
                    todo.remove(item)
                    seen.append((view.pc.connectionState, None if view.last is None else view.last - since))
                    await view.pc.close()
                    out = await self.offer(device, session=session, live=True)
                    if out["media_ms"] is not None:
                        back.append(time.monotonic() - since)
                    else:
                        failed += 1
                elif now > since + 2.5:
                    todo.remove(item)
                    seen.append((view.pc.connectionState, None if view.last is None else view.last - since))
                    if view.last and now - view.last < 0.5:
                        kept[willed] += 1
                    else:
                        failed += 1
            await asyncio.sleep(0.02)
        for item in self.held:
            item[2].close()
        return {
            "lost": self.link.losses[-1] if self.link.losses else None,
            "ready": ready,
            "answered": answered,
            "kept": kept[True] + kept[False],
            "kept_without_will": kept[False],
            "back": back,
            "failed": failed,
            "seen": seen,
            "node": self.link.node,
        }


def console_worker(conn, cfg):
    _quiet_process()
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    worker = asyncio.run_coroutine_threadsafe(_make_console(loop, cfg), loop).result(30)

    def handle(msg):
        return asyncio.run_coroutine_threadsafe(worker.handle(msg), loop).result(600)

    try:
        _serve(conn, handle)
    finally:
        worker.link.close()


async def _make_console(loop, cfg):
    return ConsoleWorker(loop, cfg)


# --- the orchestrator --------------------------------------------------------------------


class Broker:
    """One mosquitto node on the configuration demo.fleet wrote for it."""

    def __init__(self, conf, name, log_dir):
        self.name = name
        with open(conf, "a") as f:
            f.write(
                "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nconnection_messages true\n"
            )
        self.log_path = os.path.join(log_dir, f"mosquitto-{name}.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf],
            stdout=self.log,
            stderr=subprocess.STDOUT,
            # A sanitizer run preloads its runtime into our interpreter; not into the broker.
            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
        )
        if not wait(lambda: self.proc.poll() is not None or " running" in self.log_text(), 10):
            self.stop()
            raise SystemExit(f"bench_fleet: mosquitto of node {name} did not start (log {self.log_path})")
        if self.proc.poll() is not None:
            raise SystemExit(
                f"bench_fleet: mosquitto of node {name} exited: {self.log_text().strip()[-300:]}"
            )

    def log_text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def rss(self):
        return rss_mib(self.proc.pid)

    def stop(self):
        from demo.procs import end_process

        end_process(self.proc)
        self.log.close()


def wait(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


class Worker:
    def __init__(self, ctx, target, *args):
        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=target, args=(child, *args), daemon=True)
        self.proc.start()
        child.close()

    def send(self, cmd, **kw):
        self.conn.send({"cmd": cmd, **kw})

    def recv(self, timeout=120):
        if not self.conn.poll(timeout):
            raise SystemExit(f"bench_fleet: a worker (pid {self.proc.pid}) did not answer in {timeout} s")
        reply = self.conn.recv()
        if "error" in reply:
            raise SystemExit(f"bench_fleet: {reply['error']}")
        return reply

    def ask(self, cmd, timeout=120, **kw):
        self.send(cmd, **kw)
        return self.recv(timeout)

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def quit(self):
        if self.proc.is_alive():
            try:
                self.send("quit")
            except (BrokenPipeError, OSError):
                pass

    def stop(self):
        self.quit()
        self.proc.join(20)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()


def ask_all(workers, cmd, timeout=120, **kw):
    for w in workers:
        w.send(cmd, **kw)
    return [w.recv(timeout) for w in workers]


def make_fleet(n):
    import secrets

    from demo.access import ALL_DEVICES, RIGHTS

    def pw():
        return secrets.token_urlsafe(18)

    return {
        "about": "bench_fleet: a generated fleet on loopback",
        "nodes": [
            {"name": "a", "host": "127.0.0.1", "mqtt_port": free_port(), "ws_port": free_port()},
            {"name": "b", "host": "127.0.0.1", "mqtt_port": free_port(), "ws_port": free_port()},
        ],
        "bridge": {"user": "bridge", "password": pw()},
        "stations": [
            {
                "id": f"st{i:03d}",
                "user": f"station-st{i:03d}",
                "password": pw(),
                "devices": [f"st{i:03d}-cam1", f"st{i:03d}-cam2"],
            }
            for i in range(1, n + 1)
        ],
        "consoles": [{"user": "operator", "password": pw(), "devices": ALL_DEVICES, "rights": list(RIGHTS)}],
    }


def observer(fl, station, ca, node):
    """The station's own login on node A, a second client: sees the station's
    bye topics as the station does."""
    import paho.mqtt.client as mqtt

    got = []
    c = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"observer-{uuid.uuid4().hex[:8]}")
    c.tls_set(ca_certs=ca)
    c.username_pw_set(station.login.user, station.login.password)
    subscribed = threading.Event()
    c.on_connect = lambda cl, u, f, rc, p: cl.subscribe([(topics(d)["bye"], 1) for d in station.devices])
    c.on_subscribe = lambda *a: subscribed.set()
    c.on_message = lambda cl, u, m: got.append((time.monotonic(), m.topic, json.loads(m.payload or b"{}")))
    c.connect("127.0.0.1", node.mqtt_port)
    c.loop_start()
    if not subscribed.wait(10):
        raise SystemExit("bench_fleet: the observer on node A did not subscribe")
    return c, got


def run_fleet(n, args, work, ctx):
    from demo import fleet
    from demo.pki import write_private

    out = {"stations": n, "rates": []}
    work = os.path.join(work, f"n{n}")
    os.makedirs(work, exist_ok=True)
    path = write_private(os.path.join(work, "fleet.json"), json.dumps(make_fleet(n)))
    fl = fleet.load(path)
    confs = fleet.write_brokers(fl, os.path.join(work, "brokers"))
    ca = os.path.join(work, "brokers", "tls", "ca.pem")
    if args.bridge_qos0:
        # The experiment only: no PUBACK on the bridge's own socket for an
        # answer to wait behind (Nagle), at the price of QoS 0 across it.
        with open(confs["a"]) as f:
            text = f.read()
        with open(confs["a"], "w") as f:
            f.write(text.replace(" both 1\n", " both 0\n"))
    a_cfg, b_cfg = fl.nodes
    brokers, stations, consoles = [], [], []
    try:
        # B first: A's bridge connects to it at once.
        b = Broker(str(confs["b"]), "b", work)
        brokers.append(b)
        a = Broker(str(confs["a"]), "a", work)
        brokers.append(a)
        if not wait(lambda: "bridge-a-to-b" in b.log_text(), 15):
            raise SystemExit("bench_fleet: the bridge did not log in to node B")
        out["rss_idle"] = {x.name: x.rss() for x in brokers}
        t0 = time.monotonic()
        per = args.per_worker
        for i in range(0, n, per):
            entries = [
                (s.id, os.path.join(work, "brokers", "stations", s.id + ".json"), s.devices)
                for s in fl.stations[i : i + per]
            ]
            stations.append(Worker(ctx, station_worker, entries, a_cfg.tcp_url, ca, args.fps))
        for w in stations:
            w.recv(300)
        out["start_s"] = time.monotonic() - t0
        user = fl.consoles[0].login
        devices = [d for s in fl.stations for d in s.devices]
        # Console 0 is the baseline on node A; the others on B, with A as their next URL.
        count = args.consoles + 1
        for i in range(count):
            urls = (
                [("127.0.0.1", a_cfg.ws_port)]
                if i == 0
                else [("127.0.0.1", b_cfg.ws_port), ("127.0.0.1", a_cfg.ws_port)]
            )
            cfg = {
                "urls": urls,
                "ca": ca,
                "user": user.user,
                "password": user.password,
                "devices": devices[i::count],
                "seed": 1000 * n + i,
            }
            consoles.append(Worker(ctx, console_worker, cfg))
        if not wait(
            lambda: all(r["ready"] and r["online"] == n for r in ask_all(consoles, "status")), 60, 0.2
        ):
            got = ask_all(consoles, "status")
            raise SystemExit(f"bench_fleet: consoles see {[r['online'] for r in got]} of {n} stations online")
        out["rss_loaded"] = {x.name: x.rss() for x in brokers}
        # Offers at a steady fleet-wide rate, shared by the consoles.
        for rate in args.rate:
            cpu0 = {x.name: x.cpu() for x in brokers}
            st0 = sum(w.cpu() for w in stations)
            t0 = time.monotonic()
            got = ask_all(
                consoles,
                "rate",
                timeout=args.seconds + 60,
                per_s=rate / count,
                seconds=args.seconds,
                live_every=args.live_every,
            )
            dt = time.monotonic() - t0
            cpu = {x.name: 100 * (x.cpu() - cpu0[x.name]) / dt for x in brokers}
            across = [ms for r in got[1:] for ms in r["ms"]]
            direct = got[0]["ms"]
            out["rates"].append(
                {
                    "rate": rate,
                    "across": across,
                    "direct": direct,
                    "unanswered": sum(r["unanswered"] for r in got),
                    "skipped": sum(r["skipped"] for r in got),
                    "media_ms": [ms for r in got for ms in r["media_ms"]],
                    "media_checked": sum(r["media_checked"] for r in got),
                    "broker_cpu": cpu,
                    "stations_cpu": 100 * (sum(w.cpu() for w in stations) - st0) / dt,
                    "rss": {x.name: x.rss() for x in brokers},
                }
            )
        # Restarted stations: every console on B (and the baseline on A) sees them online again.
        fan = []
        rnd = random.Random(n)
        for sid in rnd.sample([s.id for s in fl.stations], min(args.restarts, n)):
            w = stations[[s.id for s in fl.stations].index(sid) // per]
            r = w.ask("restart", station=sid)
            seen = []

            def all_seen(sid=sid, r=r, seen=seen):
                seen[:] = [x["t"] for x in ask_all(consoles, "seen_online", station=sid, since=r["t_start"])]
                return all(t is not None for t in seen)

            if not wait(all_seen, 15, 0.05):
                fan.append({"across": None, "direct": None, "startup": r["t_up"] - r["t_start"]})
                continue
            fan.append(
                {
                    "across": max(seen[1:]) - r["t_start"],
                    "direct": seen[0] - r["t_start"],
                    "startup": r["t_up"] - r["t_start"],
                }
            )
        out["restarts"] = fan
        # Consoles on B that vanish while watching: their will at node A, and the video it ends.
        wills = []
        b_consoles = consoles[1:]
        for k in range(args.wills):
            con = b_consoles[k % len(b_consoles)]
            device = devices[1 + k % len(b_consoles) :: count][k // len(b_consoles)]
            station = next(s for s in fl.stations if device in s.devices)
            obs, got = observer(fl, station, ca, a_cfg)
            try:
                con.ask("will", device=device)
                gone = con.ask("vanish")["t"]
                seen = wait(
                    lambda got=got, device=device: any(t == topics(device)["bye"] for _, t, _ in got), 10
                )
                at = next((t for t, tp, _ in got if tp == topics(device)["bye"]), None) if seen else None
                w = stations[[s.id for s in fl.stations].index(station.id) // per]
                ended = w.ask("ended_since", device=device, since=gone, within=10)["t"]
                con.ask("drop_will")
                wills.append(
                    {
                        "at_a": None if at is None else at - gone,
                        "ended": None if ended is None else ended - gone,
                    }
                )
            finally:
                obs.loop_stop()
                obs.disconnect()
        out["wills"] = wills
        # Node B stops: its consoles move to A.
        if args.hold:
            held = ask_all(b_consoles, "hold", n=args.hold, timeout=120)
            out["held"] = sum(r["held"] for r in held)
            out["held_without_will"] = sum(r["bare"] for r in held)
            stopped = time.monotonic()
            b.stop()
            got = ask_all(b_consoles, "failover", since=stopped, within=30)
            out["failover"] = {
                "ready": [r["ready"] - stopped for r in got],
                "answered": [None if r["answered"] is None else r["answered"] - stopped for r in got],
                "kept": sum(r["kept"] for r in got),
                "kept_without_will": sum(r["kept_without_will"] for r in got),
                "back": [x for r in got for x in r["back"]],
                "failed": sum(r["failed"] for r in got),
                "nodes": [r["node"] for r in got],
                "seen": [x for r in got for x in r["seen"]],
            }
    finally:
        for w in consoles + stations:
            w.quit()  # all at once: each stops its stations in turn
        for w in consoles + stations:
            w.stop()
        for x in brokers:
            x.stop()
    return out


# --- printing ------------------------------------------------------------------------------


def fmt(v, digits=1):
    return "-" if v is None or (isinstance(v, float) and math.isnan(v)) else f"{v:.{digits}f}"


def summary(results):
    lines = []
    lines.append(
        "| stations | offers/s | offers | unanswered | across p50 ms | across p99 ms | direct p50 ms"
        " | direct p99 ms | media checks ok | node A CPU % | node B CPU % | stations CPU % |"
    )
    lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for res in results:
        for r in res["rates"]:
            offers = len(r["across"]) + len(r["direct"]) + r["unanswered"]
            lines.append(
                f"| {res['stations']} | {r['rate']:g} | {offers} | {r['unanswered']} | {fmt(pct(r['across'], 50))}"
                f" | {fmt(pct(r['across'], 99))} | {fmt(pct(r['direct'], 50))} | {fmt(pct(r['direct'], 99))}"
                f" | {len(r['media_ms'])}/{r['media_checked']} | {fmt(r['broker_cpu']['a'])}"
                f" | {fmt(r['broker_cpu']['b'])} | {fmt(r['stations_cpu'], 0)} |"
            )
    lines.append("")
    lines.append(
        "| stations | node A RSS MiB | node B RSS MiB | restart to online at every console on B, p50 / max s"
        " | on A (direct) p50 s | will at node A p50 / max s | video ended p50 s"
        " | B stopped: signalling on A, max s | first answer on A, max s | live views kept | re-offered, back max s |"
    )
    lines.append("|---:|---:|---:|---|---:|---|---:|---:|---:|---:|---|")
    for res in results:
        rss = res["rss_loaded"]
        fan = [x["across"] for x in res["restarts"] if x["across"] is not None]
        fan_a = [x["direct"] for x in res["restarts"] if x["direct"] is not None]
        missed = sum(1 for x in res["restarts"] if x["across"] is None)
        wills = [x["at_a"] for x in res["wills"] if x["at_a"] is not None]
        ended = [x["ended"] for x in res["wills"] if x["ended"] is not None]
        fo = res.get("failover")
        if fo:
            ready = fmt(max(fo["ready"]), 2)
            answered = "-" if None in fo["answered"] else fmt(max(fo["answered"]), 2)
            willed = res["held"] - res["held_without_will"]
            kept = (
                f"{fo['kept'] - fo['kept_without_will']}/{willed} with a will,"
                f" {fo['kept_without_will']}/{res['held_without_will']} without"
            )
            back = f"{len(fo['back'])}, {fmt(max(fo['back']), 2)}" if fo["back"] else "0"
            if fo["failed"]:
                back += f" ({fo['failed']} without video)"
        else:
            ready = answered = kept = back = "-"
        lines.append(
            f"| {res['stations']} | {fmt(rss['a'])} | {fmt(rss['b'])}"
            f" | {fmt(pct(fan, 50), 3)} / {fmt(max(fan) if fan else None, 3)}"
            + (f" ({missed} not seen)" if missed else "")
            + f" | {fmt(pct(fan_a, 50), 3)}"
            f" | {fmt(pct(wills, 50), 3)} / {fmt(max(wills) if wills else None, 3)} | {fmt(pct(ended, 50), 2)}"
            f" | {ready} | {answered} | {kept} | {back} |"
        )
    return lines


def _verdict(ok):
    return "met" if ok else "not met"


def against_aims(results):
    lines = []
    big, small = results[-1], results[0]
    for r in big["rates"]:
        p50, p99 = pct(r["across"], 50), pct(r["across"], 99)
        lines.append(
            f"- Offer to answer across nodes at {big['stations']} stations, {r['rate']:g} offers/s:"
            f" p50 {fmt(p50)} ms (aim {AIMS['p50_ms']:g}): {_verdict(p50 <= AIMS['p50_ms'])};"
            f" p99 {fmt(p99)} ms (aim {AIMS['p99_ms']:g}): {_verdict(p99 <= AIMS['p99_ms'])}."
        )
    if len(results) > 1:
        cpu, span = [], f"from {small['stations']} to {big['stations']} stations"
        for rb in big["rates"]:
            rs = next((x for x in small["rates"] if x["rate"] == rb["rate"]), None)
            if rs is None:
                continue
            g50 = pct(rb["across"], 50) / pct(rs["across"], 50)
            g99 = pct(rb["across"], 99) / pct(rs["across"], 99)
            ok = g50 <= AIMS["growth"] and g99 <= AIMS["growth"]
            lines.append(
                f"- Growth {span} at {rb['rate']:g} offers/s: p50 x {g50:.2f}, p99 x {g99:.2f}"
                f" (aim {AIMS['growth']:g}): {_verdict(ok)}."
            )
            for node in ("a", "b"):
                c0, c1 = rs["broker_cpu"][node], rb["broker_cpu"][node]
                grew = f" (x {c1 / c0:.2f})" if c0 else ""
                cpu.append(f"node {node.upper()} {fmt(c0)} to {fmt(c1)} at {rb['rate']:g} offers/s{grew}")
        rss = []
        for node in ("a", "b"):
            m0, m1 = small["rss_loaded"][node], big["rss_loaded"][node]
            rss.append(f"node {node.upper()} {fmt(m0)} to {fmt(m1)} MiB (x {m1 / m0:.2f})")
        lines.append(
            f"- Brokers {span} (no aim): CPU (% of one core) {', '.join(cpu)}; RSS {', '.join(rss)}."
        )
    fans = [x["across"] for res in results for x in res["restarts"]]
    worst = None if None in fans or not fans else max(fans)
    lines.append(
        f"- A restarted station's presence at every console: max {fmt(worst, 3)} s over {len(fans)} restarts"
        f" (aim {AIMS['presence_s']:g} s): {'met' if worst is not None and worst <= AIMS['presence_s'] else 'not met'}."
    )
    wills = [x["at_a"] for res in results for x in res["wills"]]
    worst = None if None in wills or not wills else max(wills)
    lines.append(
        f"- A vanished console's will at its station's node: max {fmt(worst, 3)} s over {len(wills)}"
        f" (aim {AIMS['will_s']:g} s): {'met' if worst is not None and worst <= AIMS['will_s'] else 'not met'}."
    )
    fos = [res["failover"] for res in results if res.get("failover")]
    if fos:
        sig = [x for fo in fos for x in fo["answered"]]
        worst = None if None in sig else max(sig)
        lines.append(
            f"- Node B stopped: every console signalling (an offer answered) on A after max {fmt(worst, 2)} s"
            f" (aim {AIMS['signalling_s']:g} s): {'met' if worst is not None and worst <= AIMS['signalling_s'] else 'not met'}."
        )
        back = [x for fo in fos for x in fo["back"]]
        failed = sum(fo["failed"] for fo in fos)
        kept = sum(fo["kept"] for fo in fos)
        held = sum(res.get("held", 0) for res in results)
        bare = sum(fo["kept_without_will"] for fo in fos)
        bare_held = sum(res.get("held_without_will", 0) for res in results)
        worst = max(back) if back else None
        verdict = "met" if not failed and (worst is None or worst <= AIMS["video_s"]) else "not met"
        lines.append(
            f"- Video: {kept} of {held} live views stayed up ({bare} of the {bare_held} without a will);"
            f" {len(back)} re-offered, back after max"
            f" {fmt(worst, 2)} s, {failed} without video (aim {AIMS['video_s']:g} s): {verdict}."
        )
    return lines


def _cmd(a):
    cmd = f".venv/bin/python bench/bench_fleet.py --stations {','.join(map(str, a['stations']))}"
    cmd += f" --rate {','.join(f'{r:g}' for r in a['rate'])} --seconds {a['seconds']:g}"
    return cmd + (" --bridge-qos0" if a.get("bridge_qos0") else "")


def markdown(saved, experiment=None, png="perf_fleet.png"):
    """The section of docs/performance.md for a saved run (and the saved
    --bridge-qos0 run beside it, if any)."""
    from demo.controller import WILL_GRACE

    a, results = saved["args"], saved["results"]
    minutes = sum(r["seconds"] for r in results) / 60
    md = [
        "## A fleet: stations on one broker node, consoles on the other",
        "",
        f"`{_cmd(a)} --plot docs/{png}` (about {minutes:.0f} minutes; `--quick` is the 10-second form"
        " the tests run, `--help` lists the rest; the plot needs matplotlib, which `bash tools/perf_report`"
        " installs).",
        "",
        "For each number of stations the benchmark writes a fleet file (stations of two cameras, one console"
        " user with every camera), has `demo.fleet` write both nodes' configuration from it, and starts the"
        " two mosquitto nodes, node A bridged to node B over TLS, on loopback with free ports. The stations"
        " are the demo's relay (`demo.controller.Controller`: real `CamCast` streamers, each station its own"
        f" login from its own credentials file, its own MQTT link and presence), {a['per_worker']} to a process,"
        f" all on node A; their cameras push a flat 640 x 480 picture {a['fps']:g} times a second."
        f" {a['consoles']} console(s) on node B (aiortc peers, one process each, one MQTT link over wss with"
        " the URL list B, A, as a page has) and, as the baseline in the same run, one more console on node A"
        " itself offer at a steady fleet-wide rate to random cameras, each console to cameras of its own;"
        f" every {a['live_every']}th offer is also connected and waits for {FRAMES} frames, the others are"
        " ended by a bye after their answer. Offer to answer is from the console's publish to the answer"
        f" arriving at that console. Then, one after another: {a['restarts']} stations restarted (from"
        f" `start()` of the new station to its online presence at every console), {a['wills']} consoles on B"
        " that vanish while watching (socket closed without DISCONNECT; from the close to their will at"
        " node A, seen by a second client of the station's own login, and to the video the station ends),"
        " and node B stopped under"
        f" {a['hold']} live views per console on B, each with its own MQTT link as a page's camera view, every"
        " other one with the page's will on its camera's bye. Broker CPU is the two mosquitto processes' own"
        " (/proc/<pid>/stat) over each offer window, as % of one core; RSS is taken once stations and"
        " consoles are connected.",
        "",
        f"Load average of the machine (shared with other work) {saved['load'][0]:.1f} at the start,"
        f" {saved['load'][1]:.1f} at the end, {os.cpu_count()} cores.",
        "",
        *summary(results),
        "",
        f"![fleet]({png})",
        "",
        "This run against the aims:",
        "",
        *against_aims(results),
        "",
        "What this says:",
        "",
    ]
    rates = [r for res in results for r in res["rates"]]
    offers = sum(len(r["across"]) + len(r["direct"]) + r["unanswered"] for r in rates)
    md.append(
        f"- {sum(r['unanswered'] for r in rates)} of {offers} offers went unanswered;"
        f" {sum(len(r['media_ms']) for r in rates)} of {sum(r['media_checked'] for r in rates)} media"
        " checks received their frames."
    )
    across = [pct(r["across"], 50) for r in rates]
    direct = [pct(r["direct"], 50) for r in rates]
    gap = statistics.median(x - y for x, y in zip(across, direct, strict=True))
    md.append(
        f"- The bridge adds about {gap:.0f} ms: the baseline console on node A has its answer in"
        f" {min(direct):.0f}-{max(direct):.0f} ms (p50), the consoles on node B in {min(across):.0f}-"
        f"{max(across):.0f} ms, at every fleet size and rate."
        + (
            " That is the size of a delayed acknowledgement held against Nagle's algorithm, and the bridge's"
            " own outgoing socket, from node A to node B, is the one socket of the path without TCP_NODELAY"
            " (mosquitto 2.0 has no option for it; docs/deployment.md): the answer goes out on it right"
            " behind node A's PUBACK of the offer, still unacknowledged."
            if gap > 25
            else ""
        )
    )
    if experiment:
        lines = []
        for res in experiment["results"]:
            for r in res["rates"]:
                lines.append(
                    f"{pct(r['across'], 50):.1f} ms across against {pct(r['direct'], 50):.1f} ms direct"
                    f" at {res['stations']} stations and {r['rate']:g} offers/s"
                )
        md.append(
            "- The experiment beside it, `--bridge-qos0` (the bridge's topics at QoS 0, so that no PUBACK"
            " crosses the bridge; not what demo.fleet writes, and it gives up QoS 1 across the bridge),"
            f" `{_cmd(experiment['args'])} --restarts 2 --wills 1 --hold 0`, p50: "
            + "; ".join(lines)
            + ". Where the p50 across nodes comes down to the baseline's, nothing else was in flight on the"
            " bridge's socket; at the higher rate the other traffic on it (presence, byes, other answers) is"
            " unacknowledged often enough to hold the answer back again. TCP_NODELAY on the bridge's socket,"
            ' or bridges that each carry their topics "in" only, so that every message crosses on a socket'
            " that a node accepted (those have TCP_NODELAY), would keep QoS 1; neither is tried here."
        )
    g = [
        pct(big["across"], 50) / pct(small["across"], 50)
        for small, big in zip(results[0]["rates"], results[-1]["rates"], strict=True)
    ]
    md.append(
        f"- The fleet's size itself costs little: p50 across nodes x {min(g):.2f}-{max(g):.2f} from"
        f" {results[0]['stations']} to {results[-1]['stations']} stations. Presence and wills cross the bridge"
        " within milliseconds (the presence figure includes the restarted station's own TLS login); the"
        f" station hands a will to its streamer after its {WILL_GRACE:g} s grace for wills that come as a"
        " broker goes down."
    )
    fos = [(res, res["failover"]) for res in results if res.get("failover")]
    willed = sum(res["held"] - res["held_without_will"] for res, _ in fos)
    kept_willed = sum(fo["kept"] - fo["kept_without_will"] for _, fo in fos)
    bare = sum(res["held_without_will"] for res, _ in fos)
    kept_bare = sum(fo["kept_without_will"] for _, fo in fos)
    if willed and kept_willed < willed:
        md.append(
            f"- Node B stopped: {willed - kept_willed} of the {willed} live views with a page's will lost their"
            f" video, {kept_bare} of the {bare} without a will kept it. A node that stops publishes the wills"
            " of its clients as it goes; a page's will for a camera crosses the bridge to the station, whose"
            " own broker link (to node A) is unaffected, so its grace does not hold the will back and the"
            " video ends, although the media never went through node B: for a view with a will there, a"
            " signalling outage on one node is a media outage."
        )
    return md


def plot(results, path):
    try:
        import matplotlib
    except ImportError:
        print("bench_fleet: no plot, matplotlib is not installed (pip install '.[report]')")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(10, 4))
    ns = [r["stations"] for r in results]
    for i, rate in enumerate(r["rate"] for r in results[0]["rates"]):
        rows = [next(x for x in res["rates"] if x["rate"] == rate) for res in results]
        colour = f"C{i}"
        ax1.plot(
            ns, [pct(x["across"], 50) for x in rows], "o-", color=colour, label=f"{rate:g}/s across, p50"
        )
        ax1.plot(
            ns, [pct(x["across"], 99) for x in rows], "o--", color=colour, label=f"{rate:g}/s across, p99"
        )
        ax1.plot(
            ns, [pct(x["direct"], 50) for x in rows], "x:", color=colour, label=f"{rate:g}/s direct, p50"
        )
        for node, mark in (("a", "o-"), ("b", "s--")):
            ax2.plot(
                ns,
                [x["broker_cpu"][node] for x in rows],
                mark,
                color=colour,
                label=f"node {node.upper()}, {rate:g}/s",
            )
    ax1.axhline(AIMS["p50_ms"], color="grey", lw=0.8, label="aim, p50")
    ax1.axhline(AIMS["p99_ms"], color="grey", lw=0.8, ls="--", label="aim, p99")
    ax1.set(xlabel="stations (2 cameras each)", ylabel="offer to answer, ms", title="Signalling")
    ax2.set(xlabel="stations (2 cameras each)", ylabel="% of one core", title="Broker CPU")
    ax1.legend(fontsize=7)
    ax2.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    print(f"plot: {path}", file=sys.stderr)


def report(results, args, load):
    print()
    print(
        f"== Fleet: {', '.join(str(r['stations']) for r in results)} stations of 2 cameras on node A,"
        f" {args['consoles']} console(s) on node B and the baseline console on node A;"
        f" {args['seconds']:g} s per rate; load average {load[0]:.1f} at the start, {load[1]:.1f} at the end"
        + ("; EXPERIMENT: the bridge's topics at QoS 0" if args.get("bridge_qos0") else "")
    )
    for line in summary(results) + [""] + against_aims(results):
        print(line)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--stations", default="10,50,100", help="station counts, comma-separated")
    p.add_argument("--rate", default="5,20", help="fleet-wide offers per second, comma-separated")
    p.add_argument("--seconds", type=float, default=20.0, help="seconds of offers per rate")
    p.add_argument("--per-worker", type=int, default=20, help="stations per process")
    p.add_argument("--consoles", type=int, default=3, help="console processes on node B")
    p.add_argument("--live-every", type=int, default=5, help="every n-th offer also waits for frames")
    p.add_argument("--restarts", type=int, default=5, help="stations restarted per count")
    p.add_argument("--wills", type=int, default=3, help="vanishing consoles per count")
    p.add_argument("--hold", type=int, default=2, help="live views per console when node B stops")
    p.add_argument("--fps", type=float, default=5.0, help="camera frames per second")
    p.add_argument(
        "--bridge-qos0",
        action="store_true",
        help="an experiment: the bridge's topics at QoS 0, not as written",
    )
    p.add_argument("--quick", action="store_true", help="3 stations, a few offers: a smoke run")
    p.add_argument("--json", help="write the figures here")
    p.add_argument("--plot", help="write the plot (PNG) here")
    p.add_argument("--work", help="folder for the fleet's files and broker logs (default: a new one in /tmp)")
    p.add_argument("--from", dest="saved", metavar="JSON", help="print (and --plot) a run saved with --json")
    p.add_argument("--markdown", action="store_true", help="with --from: the section of docs/performance.md")
    p.add_argument(
        "--experiment", metavar="JSON", help="with --markdown: a saved --bridge-qos0 run beside it"
    )
    args = p.parse_args(argv)
    if args.saved:
        try:
            with open(args.saved) as f:
                saved = json.load(f)
            experiment = None
            if args.experiment:
                with open(args.experiment) as f:
                    experiment = json.load(f)
            if args.markdown:
                png = os.path.basename(args.plot) if args.plot else "perf_fleet.png"
                print("\n".join(markdown(saved, experiment, png)))
            else:
                report(saved["results"], saved["args"], saved["load"])
        except (OSError, ValueError, KeyError) as exc:
            p.exit(1, f"bench_fleet: {args.saved} is no saved run ({exc})\n")
        if args.plot:
            plot(saved["results"], args.plot)
        return 0
    if args.quick:
        args.stations, args.rate, args.seconds = "3", "4", 2.0
        args.consoles, args.restarts, args.wills, args.hold, args.live_every = 1, 1, 1, 2, 2
    try:
        args.stations = [int(x) for x in args.stations.split(",")]
        args.rate = [float(x) for x in args.rate.split(",")]
        if min(args.stations) < 1 or min(args.rate) <= 0 or args.seconds <= 0 or args.consoles < 1:
            raise ValueError
    except ValueError:
        p.exit(2, "bench_fleet: --stations and --rate take positive numbers, comma-separated\n")
    if not shutil.which("mosquitto") and not os.path.exists("/usr/sbin/mosquitto"):
        p.exit(1, "bench_fleet: mosquitto is not installed (bash tools/setup installs it)\n")
    if not os.path.isdir("/proc/self"):
        p.exit(1, "bench_fleet: broker CPU and memory are read from /proc (Linux only)\n")
    try:
        import TAVOK.variable.camCast  # noqa: F401
    except ImportError as exc:
        p.exit(1, f"bench_fleet: camCast is not built ({exc}); run bash tools/setup\n")
    import tempfile

    work = args.work or tempfile.mkdtemp(prefix="bench-fleet-")
    load = os.getloadavg()
    print(f"load average at the start: {load[0]:.1f} ({os.cpu_count()} cores); files in {work}", flush=True)
    ctx = multiprocessing.get_context("spawn")
    results = []
    for n in args.stations:
        t0 = time.monotonic()
        res = run_fleet(n, args, work, ctx)
        res["seconds"] = time.monotonic() - t0
        results.append(res)
        print(
            f"{n} stations: {res['seconds']:.0f} s (stations started in {res['start_s']:.1f} s)", flush=True
        )
    load_end = os.getloadavg()
    report(results, vars(args), [load[0], load_end[0]])
    if args.json:
        with open(args.json, "w") as f:
            json.dump(
                {
                    "args": vars(args),
                    "load": [load[0], load_end[0]],
                    "results": results,
                },
                f,
                indent=1,
            )
    if args.plot:
        plot(results, args.plot)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
