"""A small fake robot on loopback: records every request and answers from a
table, with scripted faults. Real sockets, real HTTP/1.1 with keep-alive."""

import json
import logging
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

NULL = object()  # a reply of JSON null


log = logging.getLogger("robot_server")


class _QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that gives up mid-answer (a time-out, a dropped link) is
        # what many tests do on purpose. Anything else goes to the log, which
        # pytest shows with a failing test only (socketserver would print it
        # to standard error between two lines of dashes).
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        log.error("request from %s failed", client_address, exc_info=True)


@dataclass
class Reply:
    status: int = 200
    json: object = field(default_factory=lambda: {"code": 0})
    raw: bytes = None  # a body sent as it is (e.g. undecodable)
    hold: bool = False  # wait for FakeRobot.release before answering
    drop: bool = False  # close the connection without an answer
    delay: float = 0.0  # server-side processing time
    trickle: float = 0.0  # seconds between single bytes of the body (a slow link)
    trickle_head: float = 0.0  # the same for the status line and headers
    size: int = 0  # a JSON body of this many bytes, made as it is sent
    chunked: bool = False  # no Content-Length: chunked transfer encoding

    def body(self):
        if self.raw is not None:
            return self.raw
        return json.dumps(None if self.json is NULL else self.json).encode()

    def pieces(self, piece=1 << 16):
        """The body in pieces, without ever holding a large one whole."""
        if not self.size:
            yield self.body()
            return
        head, tail = b'{"pad": "', b'"}'
        yield head
        left = self.size - len(head) - len(tail)
        while left > 0:
            yield b"a" * min(piece, left)
            left -= piece
        yield tail

    def length(self):
        return self.size if self.size else len(self.body())


def deep_json(depth):
    """A JSON reply nested `depth` arrays deep inside an object."""
    return b'{"a": ' + b"[" * depth + b"]" * depth + b"}"


@dataclass
class Request:
    method: str
    target: str  # the request target exactly as sent
    path: str
    query: dict
    body: bytes

    def json(self, **kw):
        return json.loads(self.body, **kw) if self.body else None


class FakeRobot:
    def __init__(self):
        self.routes = {}
        self.default = Reply()
        self.requests = []
        self.connections = 0  # connections accepted, over the server's life
        self.release = threading.Event()
        self.in_flight = 0
        self.max_in_flight = 0
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        robot = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # One segment per answer, sent at once: no delayed-ACK stalls.
            wbufsize = 1 << 16
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with robot._lock:
                    robot.connections += 1

            # The client may drop the connection (time-out, reply too large)
            # with an answer still buffered here.
            def handle(self):
                try:
                    super().handle()
                except ConnectionError:
                    pass

            def finish(self):
                try:
                    super().finish()
                except ConnectionError:
                    pass

            def do_GET(self):
                robot._serve(self)

            def do_POST(self):
                robot._serve(self)

        self.server = _QuietServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self._thread.start()

    def on(self, path, reply=None, method=None, **kw):
        """Answer requests of `path` (the path part, without query) with `reply`."""
        self.routes[(method, path)] = reply if reply is not None else Reply(**kw)

    def _serve(self, h):
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        parts = urlsplit(h.path)
        req = Request(h.command, h.path, parts.path, parse_qs(parts.query), body)
        reply = (
            self.routes.get((h.command, parts.path)) or self.routes.get((None, parts.path)) or self.default
        )
        with self._changed:
            self.requests.append(req)
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
            self._changed.notify_all()
        finished = False

        def finish():
            # Counted as done before the answer leaves: once the client has it,
            # its next request may arrive before this thread runs again.
            nonlocal finished
            if not finished:
                finished = True
                with self._changed:
                    self.in_flight -= 1
                    self._changed.notify_all()

        try:
            if reply.hold:
                self.release.wait(30)
            if reply.delay:
                time.sleep(reply.delay)
            if reply.drop:
                finish()
                h.close_connection = True
                return
            finish()
            try:
                if reply.trickle_head:
                    self._trickle_head(h, reply)
                    return
                h.send_response(reply.status)
                h.send_header("Content-Type", "application/json")
                if reply.chunked:
                    h.send_header("Transfer-Encoding", "chunked")
                else:
                    h.send_header("Content-Length", str(reply.length()))
                h.end_headers()
                if reply.trickle:
                    data = reply.body()
                    for i in range(len(data)):
                        if self.release.is_set():
                            break
                        h.wfile.write(data[i : i + 1])
                        h.wfile.flush()
                        time.sleep(reply.trickle)
                else:
                    for piece in reply.pieces():
                        if reply.chunked:
                            piece = b"%x\r\n%s\r\n" % (len(piece), piece)
                        h.wfile.write(piece)
                    if reply.chunked:
                        h.wfile.write(b"0\r\n\r\n")
                h.wfile.flush()
            except OSError:
                pass  # the client gave up (time-out)
        finally:
            finish()

    def _trickle_head(self, h, reply):
        # Status line and headers one byte at a time, then the body at once.
        head = (
            f"HTTP/1.1 {reply.status} OK\r\nContent-Type: application/json\r\n"
            f"Content-Length: {reply.length()}\r\n\r\n"
        ).encode()
        for i in range(len(head)):
            if self.release.is_set():
                return
            h.wfile.write(head[i : i + 1])
            h.wfile.flush()
            time.sleep(reply.trickle_head)
        h.wfile.write(reply.body())
        h.wfile.flush()

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(self) holds; False at the deadline."""
        with self._changed:
            return self._changed.wait_for(lambda: predicate(self), timeout)

    def clear(self):
        with self._lock:
            self.requests.clear()
            self.max_in_flight = 0

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def unused_port():
    """A loopback port with nothing listening on it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, step=0.005):
    """Polls predicate() until it holds; False at the deadline."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
