"""Serves the console page and the controller's small local HTTP API on
127.0.0.1, over HTTPS with the station's certificate. Only same-origin JSON
requests may change anything."""

import json
import pathlib
import ssl
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

from .httpserver import QuietServer
from .robot import CODE_MEANINGS

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONSOLE = ROOT / "console"

# Fixed map of what is served: no path from the request reaches the disk.
STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/console.js": ("console.js", "text/javascript; charset=utf-8"),
    "/console.css": ("console.css", "text/css; charset=utf-8"),
    "/vendor/mqtt.min.js": ("vendor/mqtt.min.js", "text/javascript; charset=utf-8"),
    "/vendor/uPlot.iife.min.js": ("vendor/uPlot.iife.min.js", "text/javascript; charset=utf-8"),
    "/vendor/uPlot.min.css": ("vendor/uPlot.min.css", "text/css; charset=utf-8"),
}


def mqtt_bundle():
    """The bundled mqtt.js that tools/setup puts into console/vendor/."""
    return CONSOLE / "vendor" / "mqtt.min.js"


def missing_bundles():
    """The bundled browser libraries (console/vendor/) that are not there."""
    return [
        name for name, _ in STATIC.values() if name.startswith("vendor/") and not (CONSOLE / name).exists()
    ]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StationConsole"
    timeout = 60  # s; a client that holds a connection silent (or its TLS handshake) is let go

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, data, ctype="application/json"):
        if not isinstance(data, bytes):
            data = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        self.wfile.write(data)

    def _host_ok(self):
        # Refuse other host names (DNS rebinding) and foreign origins.
        port = self.server.server_address[1]
        allowed = {f"127.0.0.1:{port}", f"localhost:{port}"}
        if self.headers.get("Host") not in allowed:
            return False
        origin = self.headers.get("Origin")
        return origin is None or urllib.parse.urlsplit(origin).netloc in allowed

    def do_GET(self):
        with self.server.at_work() as admitted:
            if not admitted:
                return self._send(503, {"error": "stopping"})
            return self._get()

    def do_POST(self):
        with self.server.at_work() as admitted:
            if not admitted:
                return self._send(503, {"error": "stopping"})
            return self._post()

    def _get(self):
        if not self._host_ok():
            return self._send(403, {"error": "forbidden"})
        path = urllib.parse.urlsplit(self.path).path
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
        if path == "/api/robot":
            return self._send(200, app.controller.robot_snapshot())
        if path == "/api/coffee":
            return self._send(200, app.controller.coffee_menu())
        if path == "/api/station":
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
        return self._send(404, {"error": "not found"})

    def _post(self):
        if not self._host_ok():
            return self._send(403, {"error": "forbidden"})
        # A JSON content type cannot be sent cross-site without a preflight,
        # which this server never grants.
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self._send(415, {"error": "application/json expected"})
        length = int(self.headers.get("Content-Length") or 0)
        if length > 65536:
            return self._send(413, {"error": "too large"})
        try:
            body = json.loads(self.rfile.read(length) or b"null")
        except ValueError:
            return self._send(400, {"error": "invalid JSON"})
        if not isinstance(body, dict):
            return self._send(400, {"error": "a JSON object expected"})
        path = urllib.parse.urlsplit(self.path).path
        c = self.server.app.controller
        if path.startswith("/api/robot/"):
            code, err = c.robot_command(path[len("/api/robot/") :], body)
            if err:
                return self._send(400, {"error": err})
            return self._send(200, {"code": code, "meaning": CODE_MEANINGS.get(code, "robot's own code")})
        if path == "/api/coffee/order":
            ok, message, order, err = c.coffee_order(body)
            if err:
                return self._send(400, {"error": err})
            return self._send(200, {"ok": ok, "message": message, "order": order})
        return self._send(404, {"error": "not found"})


class ConsoleServer:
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
    ):
        """`certs` (demo.pki.Certificates): the page is served over HTTPS
        with the station's server certificate."""
        self.controller = controller
        self.config = {
            "broker": console_broker_url,
            "deviceId": controller.device_id,
            "devices": list(controller.device_ids),
            "presenceTopic": controller.presence_topic,
            "loopbackOnly": loopback_only,
        }
        # The console's own TURN servers (with their credential: the page
        # needs it, and the server answers loopback only) and its policy.
        if ice_servers:
            self.config["iceServers"] = ice_servers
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

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def url(self):
        return f"https://127.0.0.1:{self.port}/"

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="console-http", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
