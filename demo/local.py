"""The station's safe setup for the benchmarks and scripts that run their own
stations: the embedded broker (TLS, logins, topic rules) with certificates
and logins in a temporary folder of their own, stations added as they come,
and the login typed into the console page."""

import secrets
import shutil
import tempfile

from . import access, webrtc_env
from .access import ALL_DEVICES, RIGHTS, Credentials, Login
from .broker import EmbeddedBroker
from .controller import Controller
from .pki import Certificates
from .web import ConsoleServer


class LocalStations:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="station-local-")
        self.certs = Certificates(self.folder)
        self.certs.ensure()
        self.credentials = Credentials(
            Login("station", secrets.token_urlsafe(18)),
            [Login("operator", secrets.token_urlsafe(18), ALL_DEVICES, list(RIGHTS))],
        )
        self._stations = {}
        self.broker = None

    def start(self):
        self.broker = EmbeddedBroker(0, 0, self.certs, self.credentials, self._rules()).start()
        return self

    def _rules(self):
        return access.merge_rules(
            *(access.topic_rules(self.credentials, sid, devs) for sid, devs in self._stations.items())
        )

    @property
    def tcp_url(self):
        return self.broker.tcp_url

    @property
    def ws_url(self):
        return self.broker.ws_url

    def controller(self, devices, *args, **kwargs):
        """A Controller (args as its own) logged in as the station, its rules on the broker."""
        devices = [devices] if isinstance(devices, str) else list(devices)
        self._stations["demo-" + devices[0]] = devices
        self.broker.set_rules(self.credentials, self._rules())
        return Controller(
            self.tcp_url, devices, *args, login=self.credentials.station, ca_file=self.certs.ca, **kwargs
        )

    def console(self, controller, *args, **kwargs):
        return ConsoleServer(
            controller, self.ws_url, 0, *args, certs=self.certs, logins=self.credentials, **kwargs
        )

    def chromium_flags(self):
        return webrtc_env.chromium_flags(self.certs)

    def log_in(self, page, user="operator"):
        page.wait_for_function("window.stationConsole !== undefined", timeout=10000)
        page.fill("#login-user", user)
        page.fill("#login-password", self.credentials.console(user).password)
        page.click("#login-submit")
        page.wait_for_function(f"window.stationConsole.user === {user!r}", timeout=10000)

    def stop(self):
        if self.broker is not None:
            self.broker.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
