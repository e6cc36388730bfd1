"""Serves the console page and the controller's small local HTTP API on
127.0.0.1, over HTTPS with the station's certificate. Only same-origin JSON
requests may change anything, and the panels answer a logged-in page only
(a session cookie), each as its user's rights allow."""

import io
import json
import pathlib
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from . import websession
from .httpserver import QuietServer, body_length
from .robot import CODE_MEANINGS

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONSOLE = ROOT / "console"

# Fixed map of what is served: no path from the request reaches the disk.
STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/console.css": ("console.css", "text/css; charset=utf-8"),
    "/vendor/mqtt.min.js": ("vendor/mqtt.min.js", "text/javascript; charset=utf-8"),
    "/vendor/uPlot.iife.min.js": ("vendor/uPlot.iife.min.js", "text/javascript; charset=utf-8"),
    "/vendor/uPlot.min.css": ("vendor/uPlot.min.css", "text/css; charset=utf-8"),
}
# The page's own scripts, ES modules: each file of console/js/ by its name
# (a module script is run only when served with a JavaScript type).
STATIC.update(
    {
        f"/js/{p.name}": (f"js/{p.name}", "text/javascript; charset=utf-8")
        for p in sorted((CONSOLE / "js").glob("*.js"))
    }
)


def mqtt_bundle():
    """The bundled mqtt.js that tools/setup puts into console/vendor/."""
    return CONSOLE / "vendor" / "mqtt.min.js"


def missing_bundles():
    """The bundled browser libraries (console/vendor/) that are not there."""
    return [
        name for name, _ in STATIC.values() if name.startswith("vendor/") and not (CONSOLE / name).exists()
    ]


# Bounds on a request (loopback: every honest client is far quicker), so a
# client that trickles its headers or its body holds no thread for long.
HEADER_TIME = 10.0  # s: the request line and headers (and the TLS handshake)
BODY_TIME = 10.0  # s: the body
WRITE_TIME = 10.0  # s: a reply the client does not read
MAX_BODY = 65536


class _BoundedReads(io.RawIOBase):
    """The connection's reads, each allowed only what is left until `deadline`."""

    def __init__(self, sock):
        self._sock = sock
        self.deadline = time.monotonic() + HEADER_TIME

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the request took too long")
        self._sock.settimeout(left)
        try:
            return self._sock.recv_into(buffer)
        finally:
            self._sock.settimeout(WRITE_TIME)


def _url_part(url, part):
    """A part of a URL; None for one that does not parse (as "http://[::1/")."""
    try:
        return getattr(urllib.parse.urlsplit(url), part)
    except ValueError:
        return None


class _Refused(Exception):
    """A request refused while its body was taken in: answered, then the connection closed."""

    def __init__(self, status, error):
        super().__init__(error)
        self.status = status


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StationConsole"
    # A refused request line is answered with a status line too (HTTP/0.9 has none).
    default_request_version = "HTTP/1.0"
    timeout = WRITE_TIME

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.rfile.close()
        self._reads = _BoundedReads(self.connection)
        self.rfile = io.BufferedReader(self._reads)

    def handle_one_request(self):
        self._reads.deadline = time.monotonic() + HEADER_TIME
        super().handle_one_request()

    def _send(self, status, data, ctype="application/json", headers=()):
        if not isinstance(data, bytes):
            data = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for name, value in headers:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def _host_ok(self):
        # Refuse other host names (DNS rebinding) and foreign origins.
        port = self.server.server_address[1]
        allowed = {f"127.0.0.1:{port}", f"localhost:{port}"}
        if self.headers.get("Host") not in allowed:
            return False
        origin = self.headers.get("Origin")
        return origin is None or _url_part(origin, "netloc") in allowed

    def _has_body(self):
        return "Transfer-Encoding" in self.headers or self.headers.get("Content-Length", "0").strip() != "0"

    def do_GET(self):
        # A GET's body is never read: what follows it cannot be a request.
        if self._has_body():
            self.close_connection = True
        with self.server.at_work() as admitted:
            if not admitted:
                return self._send(503, {"error": "stopping"})
            return self._get()

    def do_POST(self):
        try:
            body = self._body()
        except _Refused as refusal:
            self.close_connection = True
            return self._send(refusal.status, {"error": str(refusal)})
        with self.server.at_work() as admitted:
            if not admitted:
                return self._send(503, {"error": "stopping"})
            return self._post(body)

    def _body(self):
        """The request's JSON object, read within BODY_TIME."""
        if not self._host_ok():
            raise _Refused(403, "forbidden")
        # A JSON content type cannot be sent cross-site without a preflight,
        # which this server never grants.
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            raise _Refused(415, "application/json expected")
        length, refusal = body_length(self.headers, MAX_BODY)
        if refusal:
            raise _Refused(*refusal)
        self._reads.deadline = time.monotonic() + BODY_TIME
        try:
            data = self.rfile.read(length)
        except TimeoutError:
            raise _Refused(408, f"the body did not arrive within {BODY_TIME:g} s") from None
        if len(data) < length:
            raise _Refused(400, "the body is shorter than its Content-Length")
        try:
            body = json.loads(data or b"null")
        except (ValueError, RecursionError):
            raise _Refused(400, "invalid JSON") from None
        if not isinstance(body, dict):
            raise _Refused(400, "a JSON object expected")
        return body

    # --- logins -------------------------------------------------------------------

    def _token(self):
        return websession.cookie_token(self.headers.get("Cookie"))

    def _session(self, right=None):
        """The request's Session, or None once its refusal has been sent:
        401 without a valid login, 403 without `right`."""
        session, why = self.server.app.logins.session(self._token())
        if session is None:
            self._send(401, {"error": why}, headers=[("WWW-Authenticate", 'Cookie realm="station"')])
            return None
        missing = right and session.lacks(right)
        if missing:
            self._send(403, {"error": missing, "missing": right})
            return None
        return session

    def _log_in(self, body):
        user, password = body.get("user"), body.get("password")
        if not isinstance(user, str) or not isinstance(password, str):
            return self._send(400, {"error": "user and password expected, both text"})
        made = self.server.app.logins.log_in(user, password)
        if made is None:
            return self._send(401, {"error": "login refused: bad user name or password"})
        token, session = made
        cookie = websession.set_cookie(token)
        return self._send(200, self.server.app.session_info(session), headers=[("Set-Cookie", cookie)])

    def _log_out(self):
        self.server.app.logins.log_out(self._token())
        return self._send(200, {"ok": True}, headers=[("Set-Cookie", websession.clear_cookie())])

    # --- requests -----------------------------------------------------------------

    def _get(self):
        if not self._host_ok():
            return self._send(403, {"error": "forbidden"})
        path = _url_part(self.path, "path")
        if path is None:
            self.close_connection = True
            return self._send(400, {"error": "not a request target"})
        app = self.server.app
        if path in STATIC:
            name, ctype = STATIC[path]
            try:
                data = (CONSOLE / name).read_bytes()
            except OSError:
                return self._send(404, {"error": f"{name} missing (run tools/setup)"})
            return self._send(200, data, ctype)
        if path == "/config.json":
            return self._send(200, app.config)
        if path == "/api/session":
            session = self._session()
            if session is None:
                return None
            return self._send(200, app.session_info(session))
        if path not in ("/api/robot", "/api/coffee", "/api/station"):
            return self._send(404, {"error": "not found"})
        if self._session("watch") is None:
            return None
        if path == "/api/robot":
            return self._send(200, app.controller.robot_snapshot())
        if path == "/api/coffee":
            return self._send(200, app.controller.coffee_menu())
        c = app.controller
        return self._send(
            200,
            {
                "deviceId": c.device_id,
                "streaming": c.is_streaming(),
                "connected": c.connected_calls,
                "disconnected": c.disconnected_calls,
                "video": c.video_error is None,
                "videoReason": c.video_error,
                "cameras": [
                    {
                        "deviceId": f.device_id,
                        "streaming": f.is_streaming(),
                        "connected": f.connected_calls,
                        "disconnected": f.disconnected_calls,
                    }
                    for f in c.feeds
                ],
            },
        )

    def _post(self, body):
        path = _url_part(self.path, "path")
        if path is None:
            self.close_connection = True
            return self._send(400, {"error": "not a request target"})
        if path == "/api/login":
            return self._log_in(body)
        if path == "/api/logout":
            return self._log_out()
        c = self.server.app.controller
        if path.startswith("/api/robot/"):
            if self._session("drive") is None:
                return None
            code, err = c.robot_command(path[len("/api/robot/") :], body)
            if err:
                return self._send(400, {"error": err})
            return self._send(200, {"code": code, "meaning": CODE_MEANINGS.get(code, "robot's own code")})
        if path == "/api/coffee/order":
            if self._session("order") is None:
                return None
            ok, message, order, err = c.coffee_order(body)
            if err:
                return self._send(400, {"error": err})
            return self._send(200, {"ok": ok, "message": message, "order": order})
        return self._send(404, {"error": "not found"})


class ServedPage:
    """A page's HTTPS server on 127.0.0.1 (self._httpd), served from a thread."""

    THREAD_NAME = "page-http"

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def url(self):
        return f"https://127.0.0.1:{self.port}/"

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, name=self.THREAD_NAME, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()


class ConsoleServer(ServedPage):
    THREAD_NAME = "console-http"

    def __init__(
        self,
        controller,
        console_broker_url,
        port=8080,
        loopback_only=True,
        ice_servers=None,
        relay_only=False,
        *,
        certs,
        logins=(),
        session_lifetime=websession.DEFAULT_LIFETIME,
    ):
        """`certs` (demo.pki.Certificates): the page is served over HTTPS
        with the station's server certificate. `logins`: the console users
        who may log in to the page (demo.access.Login, or the Credentials).
        `console_broker_url`: the broker's wss:// URL, or a list of them in
        the order the page tries them."""
        self.controller = controller
        brokers = [console_broker_url] if isinstance(console_broker_url, str) else list(console_broker_url)
        consoles = logins.consoles if hasattr(logins, "consoles") else logins
        self.logins = websession.PageLogins(consoles, session_lifetime)
        self.config = {
            # "broker" stays for a page that knows one URL only.
            "broker": brokers[0],
            "brokers": brokers,
            "deviceId": controller.device_id,
            "devices": list(controller.device_ids),
            "presenceTopic": controller.presence_topic,
            "loopbackOnly": loopback_only,
        }
        # The console's own TURN servers, with their credential: for a
        # logged-in page only, never in the configuration anyone may read.
        self._ice_servers = list(ice_servers or ())
        if relay_only:
            self.config["iceTransportPolicy"] = "relay"
        # Time-limited TURN credentials come on the station's turn topic instead.
        if getattr(controller, "turn_topic", None):
            self.config["turnTopic"] = controller.turn_topic
        try:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.minimum_version = ssl.TLSVersion.TLSv1_2
            tls.load_cert_chain(certs.cert, certs.key)
        except (OSError, ssl.SSLError) as exc:
            raise RuntimeError(f"the console's certificate {certs.cert} cannot be used: {exc}") from None
        self._httpd = QuietServer(("127.0.0.1", port), _Handler)
        # The handshake happens in each request's own thread (on its first
        # read), so a slow or failing client holds up no other.
        self._httpd.socket = tls.wrap_socket(
            self._httpd.socket, server_side=True, do_handshake_on_connect=False
        )
        self._httpd.daemon_threads = True
        self._httpd.app = self
        self._thread = None

    def session_info(self, session):
        """What a logged-in page learns of its login: user, rights, expiry,
        and the TURN servers when it may watch a camera of this station."""
        info = {"user": session.user, "rights": session.rights(), "expires": int(session.expires)}
        if any(session.login.may_watch(d) for d in self.controller.device_ids):
            info["iceServers"] = self._ice_servers
        return info
