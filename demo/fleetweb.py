"""The fleet console's own web server: console/fleet.html, its modules and
the bundled libraries, and a config.json with the WebSocket URL of every
broker node (in the order a console tries them) and the presence topic.
Nothing it serves is secret. The page logs in to the brokers with the login
its operator types, and posts the same login once to /api/login, which
answers with the cameras of each station that user may watch (what the
brokers' rules give it, from the same fleet file), so that the page offers
those alone; it sets no cookie and keeps no session. HTTPS on 127.0.0.1
with the certificate of the fleet's tls/ folder (the nodes' own, from the
fleet's CA), and the station page server's request handling: the same
bounds, host and origin checks and headers."""

import errno
import ssl

from . import access, websession
from .httpserver import QuietServer
from .web import CONSOLE, STATIC, ServedPage, _Handler, _url_part

JS = "text/javascript; charset=utf-8"


def static_files():
    """What the page server serves, fixed when it starts: the fleet page, the
    console's modules (console/js/, the fleet's and the camera view's) and
    the bundled libraries. No path from a request reaches the disk."""
    files = {
        "/": ("fleet.html", "text/html; charset=utf-8"),
        "/fleet.html": ("fleet.html", "text/html; charset=utf-8"),
        "/console.css": ("console.css", "text/css; charset=utf-8"),
        "/fleet.css": ("fleet.css", "text/css; charset=utf-8"),
    }
    files.update({k: v for k, v in STATIC.items() if k.startswith("/vendor/")})
    for path in sorted((CONSOLE / "js").glob("*.js")):
        files[f"/js/{path.name}"] = (f"js/{path.name}", JS)
    return files


def content_policy(brokers):
    """The page's own files, and WebSockets to the fleet's brokers alone."""
    sockets = " ".join(url.rstrip("/") for url in brokers)
    return (
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:;"
        f" media-src 'self' blob:; worker-src blob:; connect-src 'self' {sockets}; base-uri 'none';"
        " form-action 'none'; frame-ancestors 'none'"
    )


class _FleetHandler(_Handler):
    server_version = "FleetConsole"

    def _send(self, status, data, ctype="application/json", headers=()):
        headers = [*headers, *self.server.app.headers]
        return super()._send(status, data, ctype, headers)

    def _get(self):
        if not self._host_ok():
            return self._send(403, {"error": "forbidden"})
        path = _url_part(self.path, "path")
        if path is None:
            self.close_connection = True
            return self._send(400, {"error": "not a request target"})
        app = self.server.app
        if path == "/config.json":
            return self._send(200, app.config)
        if path not in app.files:
            return self._send(404, {"error": "not found"})
        name, ctype = app.files[path]
        try:
            data = (CONSOLE / name).read_bytes()
        except OSError:
            return self._send(404, {"error": f"{name} missing (run tools/setup)"})
        return self._send(200, data, ctype)

    def _post(self, body):
        if _url_part(self.path, "path") != "/api/login":
            return self._send(404, {"error": "not found"})
        user, password = body.get("user"), body.get("password")
        if not isinstance(user, str) or not isinstance(password, str):
            return self._send(400, {"error": "user and password expected, both text"})
        app = self.server.app
        made = app.logins.log_in(user, password)
        if made is None:
            return self._send(401, {"error": "login refused: bad user name or password"})
        token, session = made
        # The answer is all the page needs: no session is kept.
        app.logins.log_out(token)
        return self._send(200, app.cameras_of(session.user))


class FleetConsoleServer(ServedPage):
    THREAD_NAME = "fleet-http"

    def __init__(self, fleet, certs, port=8090):
        """`fleet` (demo.fleet.Fleet): the brokers the page is told of, the
        nodes other than the first (the stations' hub) first; `certs`
        (demo.pki.Certificates): the fleet's, from its tls/ folder."""
        hub, *others = fleet.nodes
        brokers = [n.ws_url for n in others + [hub]]
        self.config = {"brokers": brokers, "presenceTopic": access.presence_topic("+")}
        self.files = static_files()
        self._fleet = fleet
        self.logins = websession.PageLogins([c.login for c in fleet.consoles])
        self.headers = [
            ("Content-Security-Policy", content_policy(brokers)),
            ("X-Frame-Options", "DENY"),
            ("Referrer-Policy", "no-referrer"),
        ]
        try:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.minimum_version = ssl.TLSVersion.TLSv1_2
            tls.load_cert_chain(certs.cert, certs.key)
        except (OSError, ssl.SSLError) as exc:
            raise RuntimeError(f"the certificate {certs.cert} cannot be used: {exc}") from None
        try:
            self._httpd = QuietServer(("127.0.0.1", port), _FleetHandler)
        except OSError as exc:
            why = "is not free" if exc.errno == errno.EADDRINUSE else "cannot be used"
            raise RuntimeError(
                f"port {port} on 127.0.0.1 (--port) {why}: {exc.strerror or exc}"
                " (give another, or 0 for any free one)"
            ) from None
        self._httpd.socket = tls.wrap_socket(
            self._httpd.socket, server_side=True, do_handshake_on_connect=False
        )
        self._httpd.daemon_threads = True
        self._httpd.app = self
        self._thread = None

    def cameras_of(self, user):
        """{"user", "stations": {station id: [device ids it may watch]}}: the
        devices of the fleet file that the brokers' rules let `user` watch."""
        console = next(c for c in self._fleet.consoles if c.login.user == user)
        stations = {s.id: console.devices_on(s) for s in self._fleet.stations}
        return {"user": user, "stations": {sid: devices for sid, devices in stations.items() if devices}}


def missing_page_files():
    """Files of the page that are not there (console/vendor/ comes from tools/setup)."""
    return sorted(name for name, _ in static_files().values() if not (CONSOLE / name).exists())
