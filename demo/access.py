"""Who may log in to the station's broker, and which topics each may use.

One credentials file (JSON, mode 0600) holds the station's own login and the
console users with the devices each may watch. `topic_rules` turns it into
the topic rules, and both brokers' configurations come from those rules: the
embedded broker's (amqtt: password file and access lists) and mosquitto's
(`password_file`, `acl_file`, `allow_anonymous false`). Passwords are never
put on a command line, in a URL or in a log line."""

import base64
import hashlib
import json
import os
import pathlib
import re
import secrets
import stat

from .pki import write_private

# Environment variables that give the station its own login instead of the file.
ENV_USER = "TAVOK_MQTT_USER"
ENV_PASSWORD = "TAVOK_MQTT_PASSWORD"

ALL_DEVICES = "*"
# What a console user may do on the station's page, besides the video that
# the topic rules decide: see its panels, drive the robot, order coffee.
RIGHTS = {"watch": "watch the station", "drive": "drive the robot", "order": "order coffee"}
# An entry of an older logins file has no "rights": it may look, not act.
DEFAULT_RIGHTS = ("watch",)
_NAME = re.compile(r"[A-Za-z0-9_.@-]{1,64}")
# A device id goes verbatim into topics and into mosquitto's ACL lines.
_DEVICE_BAD = re.compile(r"[/+#\x00-\x20\x7f]")


class AccessError(ValueError):
    """A credentials file or environment that cannot be used: one line."""


def signalling_topics(device):
    base = f"tavok/{device}/webrtc/"
    return {k: base + k for k in ("offer", "answer", "ice_candidate", "bye")}


def is_signalling_topic(topic):
    """Whether `topic` is one of some device's signalling topics."""
    parts = topic.split("/")
    return len(parts) == 4 and parts[0] == "tavok" and parts[2] == "webrtc" and bool(parts[1])


def presence_topic(station_id):
    return f"tavok/stations/{station_id}/presence"


def turn_topic(station_id):
    return f"tavok/stations/{station_id}/turn"


def read_private(path, what, error):
    """The text of a file of secrets, refused (`error`, one line naming `what`)
    when it cannot be read or when its group or others may read it."""
    try:
        mode = os.stat(path).st_mode
        text = path.read_text(encoding="utf-8")
    except OSError as exc:
        raise error(f"{what} {path}: {exc.strerror}") from None
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise error(f"{what} {path} is open to others (mode {stat.S_IMODE(mode):04o}): chmod 600 {path}")
    return text


class Login:
    """One user of the broker: name, password and, for a console user, the
    devices it may watch (a list, or ALL_DEVICES)."""

    def __init__(self, user, password, devices=None, rights=None):
        self.user = user
        self.password = password
        self.devices = devices
        self.rights = rights  # None: not in the file (DEFAULT_RIGHTS)

    def __repr__(self):  # never the password
        return f"Login({self.user!r})"

    def may_watch(self, device):
        return self.devices == ALL_DEVICES or device in (self.devices or ())

    def page_rights(self):
        return list(DEFAULT_RIGHTS if self.rights is None else self.rights)


class Credentials:
    """The station's login and the console users, from the credentials file."""

    def __init__(self, station, consoles, path=None):
        self.station = station
        self.consoles = list(consoles)
        self.path = path

    def console(self, user):
        return next(c for c in self.consoles if c.user == user)

    def logins(self):
        return [self.station, *self.consoles]

    def without_rights(self):
        """The console users whose entry names no rights (DEFAULT_RIGHTS)."""
        return [c.user for c in self.consoles if c.rights is None]

    def secrets(self):
        """Every password, for the tests that look for them in logs."""
        return [login.password for login in self.logins()]

    @classmethod
    def first_run(cls, devices, path=None):
        """A station login, an operator allowed every device and every right,
        and a viewer allowed only the first camera and only to watch (to show
        the refusals)."""

        def pw():
            return secrets.token_urlsafe(18)

        return cls(
            Login("station", pw()),
            [
                Login("operator", pw(), ALL_DEVICES, list(RIGHTS)),
                Login("viewer", pw(), [devices[0]], ["watch"]),
            ],
            path,
        )

    def to_json(self):
        return json.dumps(
            {
                "about": "Logins of the station's MQTT broker; the console asks for a user and password. "
                "Keep this file to yourself (mode 0600).",
                "station": {"user": self.station.user, "password": self.station.password},
                "consoles": [_entry(c) for c in self.consoles],
            },
            indent=2,
        )

    def save(self, path):
        write_private(path, self.to_json() + "\n")
        self.path = pathlib.Path(path)
        return self

    @classmethod
    def load(cls, path):
        path = pathlib.Path(path)
        text = read_private(path, "credentials file", AccessError)
        try:
            data = json.loads(text)
            station = _login(data["station"], console=False)
            consoles = [_login(c, console=True) for c in data["consoles"]]
        except (ValueError, KeyError, TypeError) as exc:
            why = exc.args[0] if isinstance(exc, AccessError) else f"{type(exc).__name__}: {exc}"
            raise AccessError(f"credentials file {path} is not usable ({why})") from None
        names = [station.user] + [c.user for c in consoles]
        if len(set(names)) != len(names):
            raise AccessError(f"credentials file {path} names a user twice")
        return cls(station, consoles, path)

    @classmethod
    def load_or_make(cls, path, devices):
        """The file's credentials; on first run new ones, written to it."""
        path = pathlib.Path(path)
        if not path.exists():
            return cls.first_run(devices).save(path), True
        return cls.load(path), False

    def with_station_from_env(self, environ=os.environ):
        """The station's own login from the environment, where both are set."""
        user, password = environ.get(ENV_USER), environ.get(ENV_PASSWORD)
        if user is None and password is None:
            return self
        if not user or not password:
            raise AccessError(f"set both {ENV_USER} and {ENV_PASSWORD}, or neither")
        check_name(user)
        return Credentials(Login(user, password), self.consoles, self.path)


def _entry(c):
    entry = {"user": c.user, "password": c.password, "devices": c.devices}
    if c.rights is not None:
        entry["rights"] = list(c.rights)
    return entry


def _login(entry, console):
    user, password = entry["user"], entry["password"]
    if not isinstance(user, str) or not isinstance(password, str) or not password:
        raise AccessError("a user needs a name and a password, both text")
    check_name(user)
    if not console:
        return Login(user, password)
    devices = entry.get("devices", [])
    if devices != ALL_DEVICES:
        if not isinstance(devices, list) or not all(isinstance(d, str) for d in devices):
            raise AccessError(f'devices of {user!r}: a list of device ids, or "{ALL_DEVICES}"')
        for d in devices:
            check_device(d)
    return Login(user, password, devices, _rights(user, entry))


def _rights(user, entry):
    if "rights" not in entry:
        return None
    rights = entry["rights"]
    if not isinstance(rights, list) or not all(isinstance(r, str) and r in RIGHTS for r in rights):
        raise AccessError(f"rights of {user!r}: a list of {', '.join(map(repr, RIGHTS))}")
    return list(dict.fromkeys(rights))


def check_name(user):
    if not _NAME.fullmatch(user):
        raise AccessError(f"{user!r} is not a user name (letters, digits and _ . @ -, up to 64)")
    return user


def check_device(device):
    if not device or _DEVICE_BAD.search(device) or len(device.encode()) > 128:
        raise AccessError(f"{device!r} is not a device id (one topic level, no spaces or control characters)")
    return device


# --- the rules --------------------------------------------------------------------


def topic_rules(credentials, station_id, devices):
    """{user: {"read": [...], "write": [...]}}: the one source of both brokers'
    access rules. Nothing is allowed that is not listed; no rule has a
    wildcard but the presence topics, which every user may read."""
    rules = {}
    st = {"read": [], "write": []}
    for d in devices:
        check_device(d)
        t = signalling_topics(d)
        st["read"] += [t["offer"], t["ice_candidate"], t["bye"]]
        st["write"] += [t["answer"], t["ice_candidate"]]
    st["write"] += [presence_topic(station_id), turn_topic(station_id)]
    # Every station's presence, read at start: a device id that another
    # station announces is not taken twice. Read only; no other station's
    # TURN credentials or signalling.
    st["read"].append(presence_topic("+"))
    rules[credentials.station.user] = st
    for c in credentials.consoles:
        mine = [d for d in devices if c.may_watch(d)]
        r = {"read": [], "write": []}
        for d in mine:
            t = signalling_topics(d)
            r["write"] += [t["offer"], t["ice_candidate"], t["bye"]]
            r["read"] += [t["answer"], t["ice_candidate"]]
        r["read"].append(presence_topic("+"))
        if mine:
            r["read"].append(turn_topic(station_id))
        rules[c.user] = r
    return rules


# --- mosquitto --------------------------------------------------------------------


def mosquitto_hash(password, iterations=101, salt=None):
    """mosquitto's own password file form ($7$: PBKDF2-SHA512), as mosquitto_passwd writes it."""
    salt = salt or secrets.token_bytes(12)
    digest = hashlib.pbkdf2_hmac("sha512", password.encode(), salt, iterations)
    return f"$7${iterations}${base64.b64encode(salt).decode()}${base64.b64encode(digest).decode()}"


def mosquitto_acl(rules):
    lines = ["# Made from the station's credentials file; nothing else is allowed."]
    for user, r in rules.items():
        lines += ["", f"user {user}"]
        both = [t for t in r["read"] if t in r["write"]]
        lines += [f"topic readwrite {t}" for t in both]
        lines += [f"topic read {t}" for t in r["read"] if t not in both]
        lines += [f"topic write {t}" for t in r["write"] if t not in both]
    return "\n".join(lines) + "\n"


def merge_rules(*rule_sets):
    """One set of rules for a broker that serves several stations."""
    out = {}
    for rules in rule_sets:
        for user, r in rules.items():
            mine = out.setdefault(user, {"read": [], "write": []})
            for key in ("read", "write"):
                mine[key] += [t for t in r[key] if t not in mine[key]]
    return out


def write_mosquitto_logins(folder, credentials, rules):
    """passwd and acl in `folder`; mosquitto reads them again on SIGHUP."""
    folder = pathlib.Path(folder)
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    passwd = write_private(
        folder / "passwd",
        "".join(f"{login.user}:{mosquitto_hash(login.password)}\n" for login in credentials.logins()),
    )
    acl = write_private(folder / "acl", mosquitto_acl(rules))
    return passwd, acl


def write_mosquitto_config(folder, credentials, rules, certs, tcp_port, ws_port):
    """mosquitto.conf, passwd and acl in `folder` (made for mosquitto 2.0):
    MQTT over TLS on tcp_port and WebSockets over TLS on ws_port, on
    127.0.0.1, logins from the password file, the topic rules
    (topic_rules), no anonymous clients. Returns the path of mosquitto.conf."""
    folder = pathlib.Path(folder)
    passwd, acl = write_mosquitto_logins(folder, credentials, rules)
    lines = [
        "# The station's broker: TLS only, logins only, per-device topic rules.",
        "per_listener_settings false",
        "allow_anonymous false",
        f"password_file {passwd}",
        f"acl_file {acl}",
        "persistence false",
        # Signalling messages are small: Nagle against the client's delayed
        # ACK would hold each one back about 40 ms.
        "set_tcp_nodelay true",
    ]
    # mosquitto started as root drops to the user "mosquitto", who could not
    # read these 0600 files: it stays the user who owns them.
    lines.append(f"user {_user_name()}")
    for port, websockets in ((tcp_port, False), (ws_port, True)):
        lines += ["", f"listener {port} 127.0.0.1"]
        if websockets:
            lines.append("protocol websockets")
        lines += [f"certfile {certs.cert}", f"keyfile {certs.key}"]
    conf = folder / "mosquitto.conf"
    write_private(conf, "\n".join(lines) + "\n")
    return conf


def _user_name():
    import pwd

    return pwd.getpwuid(os.getuid()).pw_name


# --- the embedded broker (amqtt) ------------------------------------------------------


def amqtt_password_file(path, credentials):
    """amqtt's FileAuthPlugin form: user:argon2 hash, one a line."""
    from pwdlib import PasswordHash
    from pwdlib.hashers.argon2 import Argon2Hasher

    hasher = PasswordHash((Argon2Hasher(),))
    return write_private(
        path, "".join(f"{login.user}:{hasher.hash(login.password)}\n" for login in credentials.logins())
    )


def amqtt_acls(rules):
    """publish, subscribe and receive lists of amqtt's topic access plugin."""
    return {
        "publish_acl": {u: list(r["write"]) for u, r in rules.items()},
        "subscribe_acl": {u: list(r["read"]) for u, r in rules.items()},
        "receive_acl": {u: list(r["read"]) for u, r in rules.items()},
    }
