"""A TURN server for the demo and the tests: Debian's coturn on loopback, on
free ports, with one long-term credential made up at start.

The credential goes to the streamer as its ICE servers and to the console;
it is never written to a log line (coturn's own log included) nor put on a
command line: coturn reads it from a file that only its owner can read."""

import os
import pathlib
import secrets
import shutil
import socket
import subprocess
import tempfile
import time

REALM = "station.test"


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _free_port_range(count=40):
    """A run of ports that are free now, for coturn's relay allocations
    (coturn skips any that another program takes meanwhile)."""
    for _ in range(50):
        base = 20000 + secrets.randbelow(30000)
        ok = True
        for port in range(base, base + count):
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.bind(("127.0.0.1", port))
            except OSError:
                ok = False
                break
        if ok:
            return base, base + count - 1
    raise RuntimeError("no free run of UDP ports for the TURN relays")


class TurnError(RuntimeError):
    pass


def _allocates(port, timeout):
    """True once the server answers a STUN binding request on its port."""
    request = b"\x00\x01\x00\x00\x21\x12\xa4\x42" + secrets.token_bytes(12)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                s.sendto(request, ("127.0.0.1", port))
                data = s.recv(2048)
                if data[:2] == b"\x01\x01":
                    return True
            except OSError:
                time.sleep(0.1)
    return False


class Coturn:
    """coturn listening on 127.0.0.1:port, relaying from 127.0.0.1 only."""

    def __init__(self, workdir=None, username="station", password=None):
        exe = shutil.which("turnserver") or "/usr/bin/turnserver"
        if not os.path.exists(exe):
            raise TurnError("coturn is not installed (bash tools/setup installs it)")
        self.exe = exe
        self.username = username
        self.password = password or secrets.token_urlsafe(18)
        self._own_dir = workdir is None
        self.workdir = pathlib.Path(workdir or tempfile.mkdtemp(prefix="coturn-"))
        self.port = None
        self.proc = None
        self.log_path = self.workdir / "turnserver.log"

    def start(self, timeout=10.0):
        self.port = _free_udp_port()
        low, high = _free_port_range()
        args = [
            self.exe,
            "--no-cli",
            "--no-tls",
            "--no-dtls",
            "--fingerprint",
            "--listening-ip=127.0.0.1",
            "--relay-ip=127.0.0.1",
            f"--listening-port={self.port}",
            f"--min-port={low}",
            f"--max-port={high}",
            # Both peers live on this machine: the relay must reach loopback.
            "--allow-loopback-peers",
            "--relay-threads=2",
            "--lt-cred-mech",
            f"--realm={REALM}",
            "-c",
            str(self._private_config()),
            f"--userdb={self.workdir / 'turndb'}",
            f"--pidfile={self.workdir / 'turnserver.pid'}",
            f"--log-file={self.log_path}",
            "--simple-log",
            "--no-stdout-log",
        ]
        self._out = open(self.workdir / "turnserver.out", "wb")
        env = dict(os.environ)
        if env.get("TAVOK_SANITIZER_PRELOAD"):
            env.pop("LD_PRELOAD", None)  # the sanitizer run's runtime is for our modules only
        self.proc = subprocess.Popen(
            args, stdout=self._out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env
        )
        if not _allocates(self.port, timeout) or self.proc.poll() is not None:
            self.stop()
            raise TurnError(f"coturn did not start on 127.0.0.1:{self.port}")
        return self

    def _private_config(self):
        """The user and its password in a file only we can read: on the
        command line every user of the machine would see it in ps."""
        path = self.workdir / "turnserver.conf"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"user={self.username}:{self.password}\n")
        return path

    @property
    def url(self):
        return f"turn:127.0.0.1:{self.port}?transport=udp"

    def ice_servers(self, port=None):
        """The entry for the streamer's iceServers and the console's; port:
        reach the server through another port (an impairment relay)."""
        url = self.url if port is None else f"turn:127.0.0.1:{port}?transport=udp"
        return [{"urls": url, "username": self.username, "credential": self.password}]

    def log_text(self):
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "_out", None):
            self._out.close()
            self._out = None
        if self._own_dir:
            shutil.rmtree(self.workdir, ignore_errors=True)
