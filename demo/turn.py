"""TURN for the demo and the tests: Debian's coturn on loopback, on free
ports, and the credentials that the station hands to its streamers and to the
console.

coturn runs with a shared secret (its time-limited credentials: the user
name is "<expiry unix time>:<name>", the password base64(HMAC-SHA1(secret,
user name))), so what the station hands out stops working by itself; the
long-term mode with one fixed user stays for testing the --turn URL form of
a server with static users. No secret and no password is put on a command
line or written to a log line (coturn's own log included): coturn reads them
from a file that only its owner can read."""

import base64
import hashlib
import hmac
import os
import pathlib
import secrets
import shutil
import socket
import subprocess
import tempfile
import time

from .procs import end_process

REALM = "station.test"
DEFAULT_LIFETIME = 600  # s, of the credentials that the station makes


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


def timed_credential(secret, name, expires):
    """(user name, password) that a TURN server sharing `secret` accepts
    until the unix time `expires`."""
    username = f"{int(expires)}:{name}"
    key = secret.encode() if isinstance(secret, str) else secret
    digest = hmac.new(key, username.encode(), hashlib.sha1).digest()
    return username, base64.b64encode(digest).decode("ascii")


class SharedSecret:
    """Fresh time-limited credentials for TURN servers that share one secret
    (one server or a pool behind the same URLs)."""

    def __init__(self, urls, secret, name="station", lifetime=DEFAULT_LIFETIME):
        if not secret:
            raise ValueError("an empty TURN secret")
        if ":" in name:
            raise ValueError(f"{name!r}: a TURN user name part without ':'")
        self.urls = urls
        self._secret = secret
        self.name = name
        self.lifetime = lifetime

    def issue(self, now=None):
        """{"iceServers": [...], "expires": unix time}, valid for `lifetime` from now."""
        expires = int((time.time() if now is None else now) + self.lifetime)
        username, password = timed_credential(self._secret, self.name, expires)
        return {
            "iceServers": [{"urls": self.urls, "username": username, "credential": password}],
            "expires": expires,
        }

    def __repr__(self):
        return f"SharedSecret({self.urls!r}, name={self.name!r}, lifetime={self.lifetime!r})"


class StaticCredential:
    """One fixed user and password (a server with long-term users): nothing to refresh."""

    lifetime = None

    def __init__(self, urls, username, password):
        self.urls = urls
        self.username = username
        self._password = password

    def issue(self, now=None):
        return {
            "iceServers": [{"urls": self.urls, "username": self.username, "credential": self._password}],
            "expires": None,
        }

    def __repr__(self):
        return f"StaticCredential({self.urls!r}, username={self.username!r})"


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
    """coturn listening on 127.0.0.1:port, relaying from 127.0.0.1 only.

    By default it takes time-limited credentials signed with a fresh shared
    secret (`credentials()` makes them); with `username` it takes that one
    long-term user instead (password made up unless given)."""

    def __init__(self, workdir=None, username=None, password=None, secret=None):
        exe = shutil.which("turnserver") or "/usr/bin/turnserver"
        if not os.path.exists(exe):
            raise TurnError("coturn is not installed (bash tools/setup installs it)")
        self.exe = exe
        self.username = username
        if username is None:
            self.mode = "secret"
            self.secret = secret or secrets.token_urlsafe(32)
            self.password = None
        else:
            self.mode = "long-term"
            self.secret = None
            self.password = password or secrets.token_urlsafe(18)
        self._own_dir = workdir is None
        self.workdir = pathlib.Path(workdir or tempfile.mkdtemp(prefix="coturn-"))
        self.port = None
        self.proc = None
        self.log_path = self.workdir / "turnserver.log"

    def start(self, timeout=10.0, attempts=3):
        """Ports are chosen free, then bound by coturn: another program may
        take one in between, so a failed start is tried again on new ones."""
        for attempt in range(attempts):
            try:
                return self._start(timeout)
            except TurnError:
                if attempt == attempts - 1:
                    self.stop()
                    raise

    def _start(self, timeout):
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
            why = self._last_log_line()
            self._end()
            raise TurnError(f"coturn did not start on 127.0.0.1:{self.port}" + (f": {why}" if why else ""))
        return self

    def _last_log_line(self):
        try:
            lines = self.log_path.read_text(errors="replace").strip().splitlines()
        except OSError:
            return ""
        return lines[-1][:200] if lines else ""

    def _private_config(self):
        """The secret (or the user and its password) in a file only we can
        read: on the command line every user of the machine would see it in ps."""
        path = self.workdir / "turnserver.conf"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            if self.mode == "secret":
                f.write(f"use-auth-secret\nstatic-auth-secret={self.secret}\n")
            else:
                f.write(f"lt-cred-mech\nuser={self.username}:{self.password}\n")
        return path

    @property
    def url(self):
        return f"turn:127.0.0.1:{self.port}?transport=udp"

    def _url(self, port):
        return self.url if port is None else f"turn:127.0.0.1:{port}?transport=udp"

    def credentials(self, name="station", lifetime=DEFAULT_LIFETIME, port=None):
        """What makes this server's credentials: a SharedSecret (secret mode)
        or its one StaticCredential. port: reach the server through another
        port (an impairment relay)."""
        if self.mode == "secret":
            return SharedSecret(self._url(port), self.secret, name, lifetime)
        return StaticCredential(self._url(port), self.username, self.password)

    def ice_servers(self, port=None, lifetime=DEFAULT_LIFETIME):
        """The entry for the streamer's iceServers and the console's, valid
        for `lifetime` from now in secret mode."""
        return self.credentials(lifetime=lifetime, port=port).issue()["iceServers"]

    def log_text(self):
        """coturn's log file and whatever it printed."""
        texts = []
        for path in (self.log_path, self.workdir / "turnserver.out"):
            try:
                texts.append(path.read_text(errors="replace"))
            except OSError:
                pass
        return "".join(texts)

    def stop(self):
        self._end()
        if self._own_dir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def _end(self):
        if self.proc is not None:
            end_process(self.proc)
        if getattr(self, "_out", None):
            self._out.close()
            self._out = None
