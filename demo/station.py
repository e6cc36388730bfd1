"""The whole demo station on one machine, everything on 127.0.0.1: the
broker speaks TLS only and takes logins only, the console page is HTTPS."""

import argparse
import os
import pathlib
import socket
import signal
import sys
import threading
import urllib.parse

from TAVOK.data.mainData import MainData
from TAVOK.pellutils.log import PellLog

from . import access, webrtc_env
from .coffee import CoffeeMachineLink
from .controller import Controller, station_id
from .mqttlink import parse_broker_url
from .pki import Certificates, make_folder
from .robot import RobotServer
from .turn import DEFAULT_LIFETIME, SharedSecret, StaticCredential
from .web import ConsoleServer, missing_bundles


DEFAULT_DEVICES = ("cam1", "cam2")
MIN_LIFETIME, MAX_LIFETIME = 2, 86400  # s, of the TURN credentials made from a shared secret
MAX_SECRET = 4096  # characters of a secret file's one line
# Certificates and first-run logins; never committed (.gitignore).
DEFAULT_STATE = pathlib.Path(__file__).resolve().parent.parent / ".station"


class _Help(argparse.HelpFormatter):
    # Every option's default in its help line, said once.
    def _get_help_string(self, action):
        text = action.help or ""
        if (
            "(default" not in text
            and action.default not in (None, argparse.SUPPRESS)
            and action.default is not False
        ):
            text += " (default: %(default)s)"
        return text


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line and exit code 2, without the usage block above it.
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def _port(text):
    try:
        value = int(text, 10)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number (0 to 65535)")
    return value


def _fps(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0.5 <= value <= 120.0:  # also refuses nan and inf
        raise argparse.ArgumentTypeError(f"{text!r} is not a frame rate (0.5 to 120)")
    return value


def _device(text):
    # The id becomes one level of the signalling topics: an empty level, a
    # slash or a wildcard would break them or widen them to other devices.
    bad = [c for c in ("/", "+", "#", "\0") if c in text]
    bad += [c for c in text if c.isspace() or not c.isprintable()]
    if not text or bad or len(text.encode()) > 128:
        why = "empty" if not text else (f"contains {bad[0]!r}" if bad else "longer than 128 bytes")
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a device id ({why}; one MQTT topic level without /, + or #)"
        )
    return text


def _station(text):
    # One topic level too: "tavok/stations/<id>/presence".
    try:
        return _device(text)
    except argparse.ArgumentTypeError as exc:
        raise argparse.ArgumentTypeError(
            str(exc).replace("is not a device id", "is not a station id")
        ) from None


def _broker_url(kinds):
    def check(text):
        try:
            parse_broker_url(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None
        if urllib.parse.urlsplit(text).scheme not in kinds:
            raise argparse.ArgumentTypeError(
                f"{text!r} is not a wss:// URL (the console speaks MQTT over WebSockets over TLS)"
            )
        return text

    return check


def parse_args(argv=None):
    p = _Parser(prog="python -m demo", description="Run the demo station on loopback.", formatter_class=_Help)
    p.add_argument(
        "--broker",
        metavar="URL",
        type=_broker_url(("mqtts", "wss")),
        action="append",
        help="use this MQTT broker (mqtts://host:port or wss://host:port/) instead of the embedded one; "
        "the station logs in as the station user of --credentials (or TAVOK_MQTT_USER and "
        "TAVOK_MQTT_PASSWORD); once per node of a fleet's broker, in order of preference: a lost or "
        "unreachable one makes the station go on to the next (default: the embedded broker)",
    )
    p.add_argument(
        "--console-broker",
        metavar="URL",
        type=_broker_url(("wss",)),
        action="append",
        help="WebSocket URL of that broker for the console; once per node, in order of preference "
        "(default: the --broker URLs that are wss://)",
    )
    p.add_argument(
        "--broker-ca",
        metavar="FILE",
        help="CA certificate that the --broker's certificate is checked against "
        "(default: the station's own CA, ca.pem in --state-dir)",
    )
    p.add_argument(
        "--state-dir",
        metavar="DIR",
        default=str(DEFAULT_STATE),
        help="the station's certificates and first-run logins, made there on first run, readable by "
        "its owner only",
    )
    p.add_argument(
        "--credentials",
        metavar="FILE",
        help="the broker's logins (JSON, mode 0600), made there on first run "
        "(default: credentials.json in --state-dir)",
    )
    p.add_argument(
        "--mosquitto-conf",
        metavar="DIR",
        help="write a mosquitto configuration for this station into DIR (TLS listeners on --mqtt-port "
        "and --ws-port, password file, topic rules) and exit (default: run the station)",
    )
    p.add_argument("--port", type=_port, default=8080, help="console HTTPS port (0: any free port)")
    p.add_argument(
        "--mqtt-port", type=_port, default=8883, help="embedded broker's MQTT-over-TLS port (0: any)"
    )
    p.add_argument(
        "--ws-port", type=_port, default=9001, help="embedded broker's WebSocket-over-TLS port (0: any)"
    )
    p.add_argument("--robot-port", type=_port, default=0, help="simulated robot's HTTP port (0: any)")
    p.add_argument(
        "--device",
        dest="devices",
        metavar="ID",
        type=_device,
        action="append",
        help="a camera's device id in the signalling topics; once per camera "
        f"(default: {' and '.join(DEFAULT_DEVICES)})",
    )
    p.add_argument(
        "--station-id",
        metavar="ID",
        type=_station,
        help="the station's id in its presence topic (default: demo- and the first device id)",
    )
    p.add_argument("--fps", type=_fps, default=30.0, help="synthetic cameras' frame rate")
    p.add_argument(
        "--quiet", action="store_true", help="do not echo the log to standard error (default: echo it)"
    )
    p.add_argument(
        "--turn",
        nargs="?",
        const="embedded",
        metavar="URL",
        help="media through TURN only: alone, start coturn on loopback with a shared secret of its own; "
        "or a turn: URL, with --turn-secret-file (or TURN_SECRET in the environment) for servers that "
        "share a secret, or --turn-user and --turn-credential-file (or TURN_CREDENTIAL) for a fixed "
        "user (default: no TURN)",
    )
    p.add_argument(
        "--turn-user",
        metavar="NAME",
        help="with --turn URL: the fixed user; with a shared secret, the name in the time-limited "
        "user names (default: the station id)",
    )
    p.add_argument(
        "--turn-credential-file",
        metavar="PATH",
        help="file holding the --turn-user's password, readable by its owner only "
        "(default: TURN_CREDENTIAL in the environment)",
    )
    p.add_argument(
        "--turn-secret-file",
        metavar="PATH",
        help="file holding the secret that the --turn URL's servers share, readable by its owner only "
        "(default: TURN_SECRET in the environment)",
    )
    p.add_argument(
        "--turn-lifetime",
        metavar="SECONDS",
        type=_lifetime,
        help="lifetime of the TURN credentials that the station makes from a shared secret, "
        f"made afresh at half of it (default: {DEFAULT_LIFETIME})",
    )
    # The old way, a secret on the command line (any user sees it in ps):
    # refused by name, so that it is not taken as an abbreviation of the
    # file options either.
    for old, new in (
        ("--turn-credential", "--turn-credential-file PATH or TURN_CREDENTIAL"),
        ("--turn-secret", "--turn-secret-file PATH or TURN_SECRET"),
    ):
        p.add_argument(old, nargs="?", action=_OffTheCommandLine, use=new, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    _check_turn(p, args)
    args.devices = args.devices or list(DEFAULT_DEVICES)
    if len(set(args.devices)) != len(args.devices):
        p.error(f"argument --device: {args.devices!r} names a device twice")
    if args.console_broker and not args.broker:
        p.error("argument --console-broker: only with --broker (the embedded broker's URL is known)")
    if args.broker_ca and not args.broker:
        p.error(
            "argument --broker-ca: only with --broker (the embedded broker has the station's certificate)"
        )
    for option, urls in (("--broker", args.broker), ("--console-broker", args.console_broker)):
        if urls and len(set(urls)) != len(urls):
            p.error(f"argument {option}: {urls!r} names a broker twice")
    if args.broker and not args.console_broker:
        args.console_broker = [u for u in args.broker if u.startswith("wss://")]
        if not args.console_broker:
            p.error("argument --broker: an mqtts:// broker needs --console-broker wss://... for the console")
    if args.mosquitto_conf and args.broker:
        p.error("argument --mosquitto-conf: not with --broker (it configures the broker to use)")
    return args


class Hidden:
    """A secret that shows as *** wherever it is printed (the parsed options included)."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return "'***'"


class _OffTheCommandLine(argparse.Action):
    def __init__(self, option_strings, dest, use, **kw):
        super().__init__(option_strings, dest, **kw)
        self.use = use

    def __call__(self, parser, namespace, values, option_string=None):
        parser.error(
            f"argument {option_string}: no secret on the command line (every user of the machine"
            f" sees it); use {self.use}"
        )


def _lifetime(text):
    try:
        value = int(text, 10)
    except ValueError:
        value = 0
    if not MIN_LIFETIME <= value <= MAX_LIFETIME:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a credential lifetime ({MIN_LIFETIME} to {MAX_LIFETIME} seconds)"
        )
    return value


def _read_secret(p, option, path):
    """The one line of a secret file that only its owner can read."""
    try:
        if os.name == "posix" and os.stat(path).st_mode & 0o077:
            p.error(f"argument {option}: {path} is open to other users (chmod 600 {path})")
        with open(path, encoding="utf-8") as f:
            text = f.read(MAX_SECRET + 2)
    except FileNotFoundError:
        p.error(f"argument {option}: no file {path}")
    except UnicodeDecodeError:
        p.error(f"argument {option}: {path} is not UTF-8 text")
    except OSError as exc:
        p.error(f"argument {option}: {path} cannot be read ({exc.strerror or exc})")
    value = text.rstrip("\r\n")
    if not value:
        p.error(f"argument {option}: {path} is empty")
    if "\n" in value or "\r" in value or len(value) > MAX_SECRET:
        p.error(f"argument {option}: {path} holds more than one line of at most {MAX_SECRET} characters")
    return value


def _check_turn(p, args):
    """Sets args.turn_kind ("embedded", "secret" or "user", or None) and
    args.turn_secret or args.turn_credential (Hidden) from the TURN options."""
    args.turn_kind = args.turn_secret = args.turn_credential = None
    named = [
        option
        for option, value in (
            ("--turn-user", args.turn_user),
            ("--turn-credential-file", args.turn_credential_file),
            ("--turn-secret-file", args.turn_secret_file),
        )
        if value is not None
    ]
    if not args.turn:
        named += ["--turn-lifetime"] if args.turn_lifetime is not None else []
        if named:
            p.error(f"argument {', '.join(named)}: only with --turn")
        return
    lifetime = args.turn_lifetime
    args.turn_lifetime = lifetime or DEFAULT_LIFETIME
    if args.turn == "embedded":
        if named:
            p.error(
                f"argument {', '.join(named)}: only with --turn URL (the embedded coturn has a secret of its own)"
            )
        args.turn_kind = "embedded"
        return
    if not args.turn.startswith(("turn:", "turns:")):
        p.error("argument --turn: a turn: or turns: URL (or nothing, for an embedded coturn)")
    if args.turn_secret_file and args.turn_credential_file:
        p.error(
            "argument --turn-secret-file: not with --turn-credential-file (a shared secret or a fixed user)"
        )
    env_secret, env_credential = os.environ.get("TURN_SECRET"), os.environ.get("TURN_CREDENTIAL")
    if args.turn_secret_file:
        args.turn_kind, args.turn_secret = (
            "secret",
            _read_secret(p, "--turn-secret-file", args.turn_secret_file),
        )
    elif args.turn_credential_file:
        args.turn_kind = "user"
        args.turn_credential = _read_secret(p, "--turn-credential-file", args.turn_credential_file)
    elif env_secret and env_credential:
        p.error(
            "argument --turn: TURN_SECRET and TURN_CREDENTIAL are both set; choose with "
            "--turn-secret-file or --turn-credential-file"
        )
    elif env_secret:
        args.turn_kind, args.turn_secret = "secret", env_secret
    elif env_credential:
        args.turn_kind, args.turn_credential = "user", env_credential
    else:
        p.error(
            "argument --turn: a URL needs --turn-secret-file (or TURN_SECRET), or --turn-user with "
            "--turn-credential-file (or TURN_CREDENTIAL)"
        )
    if args.turn_kind == "user":
        args.turn_credential = Hidden(args.turn_credential)
        if not args.turn_user:
            p.error("argument --turn: a fixed user's password needs --turn-user NAME")
        if lifetime is not None:
            p.error(
                "argument --turn-lifetime: only with a shared secret (a fixed user's password does not expire)"
            )
    else:
        args.turn_secret = Hidden(args.turn_secret)
        if args.turn_user is not None and (":" in args.turn_user or not args.turn_user):
            p.error(
                f"argument --turn-user: {args.turn_user!r} is no name for time-limited user names"
                " (not empty, no ':')"
            )


def _check_ports_free(args):
    """Say which option names a port that is taken, before anything starts."""
    wanted = [("--port", args.port), ("--robot-port", args.robot_port)]
    if not args.broker:
        wanted += [("--mqtt-port", args.mqtt_port), ("--ws-port", args.ws_port)]
    for option, port in wanted:
        if port == 0:
            continue
        with socket.socket() as s:
            _reuse_like_the_servers(s)
            try:
                s.bind(("127.0.0.1", port))
            except OSError as exc:
                raise StartError(f"port {port} on 127.0.0.1 ({option}) is not free: {exc.strerror}") from None


def _reuse_like_the_servers(s):
    # The servers bind with SO_REUSEADDR (asyncio and socketserver do on
    # POSIX), so the old connections in TIME_WAIT after a restart do not
    # stop them; the check must not trip on those either. On Windows that
    # option would let the bind share a port that is really taken:
    # exclusive use is what tells a taken port there.
    if hasattr(socket, "SO_EXCLUSIVEADDRUSE"):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_EXCLUSIVEADDRUSE, 1)
    else:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)


class StartError(Exception):
    """An expected reason why the station cannot start: one line for the user."""


class StationAccess:
    """The station's certificates, its logins and the topic rules made from
    them; first run makes the certificates and the logins."""

    def __init__(self, args):
        folder = pathlib.Path(args.state_dir)
        try:
            make_folder(folder)
            self.certs = Certificates(folder)
            self.certs_made = self.certs.ensure()
        except OSError as exc:
            raise StartError(f"state folder {folder}: {exc.strerror or exc}") from None
        self.station_id = station_id(args.devices, args.station_id)
        self.devices = list(args.devices)
        path = pathlib.Path(args.credentials) if args.credentials else folder / "credentials.json"
        try:
            self.credentials, self.made = access.Credentials.load_or_make(path, self.devices)
            if args.broker:
                self.credentials = self.credentials.with_station_from_env()
            self.rules = access.topic_rules(self.credentials, self.station_id, self.devices)
        except access.AccessError as exc:
            raise StartError(str(exc)) from None
        except OSError as exc:
            raise StartError(f"credentials file {path}: {exc.strerror or exc}") from None
        self.path = path
        self.ca = pathlib.Path(args.broker_ca) if args.broker_ca else self.certs.ca

    def may_watch(self, user, device):
        """Whether console user `user` may watch `device` by these logins."""
        return any(c.user == user and c.may_watch(device) for c in self.credentials.consoles)

    def describe(self):
        """Who may log in, without a password."""
        users = []
        for c in self.credentials.consoles:
            seen = "every device" if c.devices == access.ALL_DEVICES else ", ".join(c.devices) or "no device"
            users.append(f"{c.user} ({seen})")
        return ", ".join(users)


def write_mosquitto_conf(args):
    """--mosquitto-conf: the files for a mosquitto that serves this station."""
    # mosquitto takes a relative path in its configuration from wherever it
    # is started: every path it is given is absolute.
    args.state_dir = os.path.abspath(args.state_dir)
    a = StationAccess(args)
    conf = access.write_mosquitto_config(
        os.path.abspath(args.mosquitto_conf), a.credentials, a.rules, a.certs, args.mqtt_port, args.ws_port
    )
    print(
        f"mosquitto configuration for station {a.station_id} in {conf}"
        f" (logins of {a.path}; run: mosquitto -c {conf})",
        flush=True,
    )


class Station:
    def __init__(self, args):
        self.args = args
        self.access = None
        self.broker = None
        self.robot = None
        self.controller = None
        self.console = None
        self.turn = None

    def start(self):
        a = self.args
        webrtc_env.arrange()
        # The station's program runs: communication failures are reported as events.
        MainData.isRunningTPMProgram = True
        _check_ports_free(a)
        for name in missing_bundles():
            PellLog.print(f"[Station] console/{name} is missing: run bash tools/setup")
        self.access = acc = StationAccess(a)
        if acc.certs_made:
            PellLog.print(f"[Station] new CA and server certificate for 127.0.0.1 in {acc.certs.folder}")
        if acc.made:
            PellLog.print(
                f"[Station] first-run logins in {acc.path} (readable by you only): {acc.describe()}"
            )
        if a.broker:
            broker_url, console_url = a.broker, a.console_broker
        else:
            from .broker import EmbeddedBroker

            self.broker = EmbeddedBroker(
                a.mqtt_port, a.ws_port, acc.certs, acc.credentials, acc.rules
            ).start()
            broker_url, console_url = self.broker.tcp_url, self.broker.ws_url
            PellLog.print(f"[Station] embedded MQTT broker on {self.broker.tcp_url} and {self.broker.ws_url}")
        turn = self._turn_credentials()
        self.robot = RobotServer(a.robot_port).start()
        PellLog.print(f"[Station] simulated robot on http://127.0.0.1:{self.robot.port}/api/v3")
        self.controller = Controller(
            broker_url,
            a.devices,
            a.fps,
            "127.0.0.1",
            self.robot.port,
            CoffeeMachineLink(),
            turn=turn,
            login=acc.credentials.station,
            ca_file=acc.ca,
            station_id=acc.station_id,
            may_watch=acc.may_watch,
        ).start()
        if a.broker and len(a.broker) > 1:
            PellLog.print(
                f"[Station] on MQTT broker {self.controller.mqtt.url} of {len(a.broker)}"
                f" ({', '.join(a.broker)}: when one is lost, the next)"
            )
        # Time-limited credentials reach the console on the controller's turn
        # topic; a fixed user's come with the page's login.
        fixed = turn.issue()["iceServers"] if isinstance(turn, StaticCredential) else None
        self.console = ConsoleServer(
            self.controller,
            console_url,
            a.port,
            ice_servers=fixed,
            relay_only=turn is not None,
            certs=acc.certs,
            logins=acc.credentials,
        ).start()
        old = acc.credentials.without_rights()
        if old:
            PellLog.print(
                f'[Station] logins without "rights" in {acc.path}: {", ".join(old)} may only watch'
                ' (add "rights": ["watch", "drive", "order"] to let them act)'
            )
        PellLog.print(f"[Station] console at {self.console.url}")
        return self

    def _turn_credentials(self):
        """What makes the TURN credentials of --turn (no secret or password is logged)."""
        a = self.args
        name = a.turn_user or station_id(a.devices, a.station_id)
        if a.turn_kind == "embedded":
            from .turn import Coturn

            self.turn = Coturn().start()
            PellLog.print(
                f"[Station] embedded TURN server (coturn) on {self.turn.url}, with a shared secret of"
                f" its own; credentials for {a.turn_lifetime} s"
            )
            return self.turn.credentials(name, a.turn_lifetime)
        if a.turn_kind == "secret":
            PellLog.print(
                f"[Station] TURN server {a.turn}, credentials from its shared secret for {a.turn_lifetime} s"
            )
            return SharedSecret(a.turn, a.turn_secret.value, name, a.turn_lifetime)
        if a.turn_kind == "user":
            PellLog.print(f"[Station] TURN server {a.turn}, user {a.turn_user}")
            return StaticCredential(a.turn, a.turn_user, a.turn_credential.value)
        return None

    def stop(self):
        for part in (self.console, self.controller, self.robot, self.broker, self.turn):
            if part is not None:
                try:
                    part.stop()
                except Exception as exc:  # noqa: BLE001 - keep stopping the rest
                    PellLog.print(f"[Station] stopping {type(part).__name__}: {exc!r}")
        webrtc_env.restore()
        MainData.isRunningTPMProgram = False
        PellLog.print("[Station] stopped")


def main(argv=None):
    args = parse_args(argv)
    if args.mosquitto_conf:
        try:
            write_mosquitto_conf(args)
        except (StartError, OSError) as exc:
            print(f"The mosquitto configuration could not be written: {_one_line(exc)}", file=sys.stderr)
            return 1
        return 0
    PellLog.echo = not args.quiet
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    station = Station(args)
    try:
        try:
            station.start()
        except (StartError, OSError, RuntimeError) as exc:  # ConnectionError is an OSError
            print(f"The station could not start: {_one_line(exc)}", file=sys.stderr, flush=True)
            return 1
        print(
            f"Console: {station.console.url}  (log in with a user of {station.access.path};"
            " Ctrl-C stops the station)",
            flush=True,
        )
        while not done.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        station.stop()
    return 0


def _one_line(exc):
    if isinstance(exc, OSError) and exc.strerror and not isinstance(exc, ConnectionError):
        where = f" ({exc.filename})" if exc.filename else ""
        return f"{exc.strerror}{where}; a port in use? see --port, --mqtt-port, --ws-port and --robot-port"
    return " ".join(str(exc).split()) or type(exc).__name__


if __name__ == "__main__":
    sys.exit(main())
