"""A fleet's brokers from one fleet file.

The fleet file (JSON, mode 0600, like the station's credentials file) lists
the broker nodes, the stations with their ids, logins and devices, the
console users with their passwords and rights per station and device, and
the login that bridges the nodes. From it, `--write-brokers DIR` writes

- DIR/<node>/mosquitto.conf, passwd and acl for each node: TLS listeners,
  no anonymous client, every user's topic rules (demo.access.topic_rules of
  each station, merged) on every node; the first node bridges to each of
  the others over TLS, exact topics only (no wildcard but presence), and
  the bridge's login is on the node it logs in to, with exactly the topics
  it carries;
- DIR/stations/<station>.json: each station's own login and nothing else,
  a credentials file for `bash tools/demo --credentials`;
- DIR/tls: the fleet's CA and the nodes' certificate, for loopback.

    python -m demo.fleet --new FLEET.json              # an example fleet, fresh passwords
    python -m demo.fleet FLEET.json --write-brokers DIR
"""

import argparse
import json
import os
import pathlib
import secrets
import sys

from . import access
from .access import ALL_DEVICES, RIGHTS, AccessError, Credentials, Login
from .pki import Certificates, make_folder, write_private


class FleetError(ValueError):
    """A fleet file that cannot be used: one line."""


class Station:
    def __init__(self, station_id, login, devices):
        self.id = station_id
        self.login = login
        self.devices = list(devices)


class Console:
    """A console user: its login and, per station id, the devices it may
    watch there (a list, or ALL_DEVICES) and its page rights there."""

    def __init__(self, login, grants):
        self.login = login
        self.grants = grants  # {station id: (devices, rights)}

    def devices_on(self, station):
        devices, _ = self.grants.get(station.id, ([], []))
        return (
            list(station.devices) if devices == ALL_DEVICES else [d for d in station.devices if d in devices]
        )


class Node:
    def __init__(self, name, host, mqtt_port, ws_port):
        self.name, self.host, self.mqtt_port, self.ws_port = name, host, mqtt_port, ws_port

    @property
    def tcp_url(self):
        return f"mqtts://{self.host}:{self.mqtt_port}"

    @property
    def ws_url(self):
        return f"wss://{self.host}:{self.ws_port}/"


class _Logins:
    # What access.write_mosquitto_logins needs of a credentials object.
    def __init__(self, logins):
        self._logins = list(logins)

    def logins(self):
        return self._logins


class Fleet:
    def __init__(self, nodes, stations, consoles, bridge, path=None):
        self.nodes = nodes
        self.stations = stations
        self.consoles = consoles
        self.bridge = bridge  # a Login, or None for one node
        self.path = path

    @property
    def hub(self):
        """The node that bridges to each of the others (a star has no loop)."""
        return self.nodes[0]

    def station(self, station_id):
        return next(s for s in self.stations if s.id == station_id)

    def station_credentials(self, station):
        """The station's own login only (no console user's password)."""
        return Credentials(station.login, [])

    def rules(self):
        """Every user's rules, the same on every node."""
        sets = []
        for s in self.stations:
            consoles = [Login(c.login.user, c.login.password, c.devices_on(s)) for c in self.consoles]
            sets.append(access.topic_rules(Credentials(s.login, consoles), s.id, s.devices))
        if not sets:  # no station yet: the console users may still read presence
            sets.append(
                {c.login.user: {"read": [access.presence_topic("+")], "write": []} for c in self.consoles}
            )
        return access.merge_rules(*sets)

    def bridge_topics(self):
        """What the bridge carries, both ways: exact topics of every device and
        station; the presence topics by their one wildcard level."""
        topics = []
        for s in self.stations:
            for d in s.devices:
                t = access.signalling_topics(d)
                topics += [t["offer"], t["answer"], t["ice_candidate"], t["bye"]]
            topics.append(access.turn_topic(s.id))
        topics.append(access.presence_topic("+"))
        return topics

    def node_rules(self, node):
        rules = self.rules()
        if self.bridge is not None and node is not self.hub:
            topics = self.bridge_topics()
            rules[self.bridge.user] = {"read": list(topics), "write": list(topics)}
        return rules

    def node_logins(self, node):
        logins = [s.login for s in self.stations] + [c.login for c in self.consoles]
        if self.bridge is not None and node is not self.hub:
            logins.append(self.bridge)
        return _Logins(logins)


# --- reading the fleet file -------------------------------------------------------------


def load(path):
    path = pathlib.Path(path)
    text = access.read_private(path, "fleet file", FleetError)
    try:
        data = json.loads(text)
        return _fleet(data, path)
    except (ValueError, KeyError, TypeError, AttributeError) as exc:
        if isinstance(exc, AccessError | FleetError):
            why = exc.args[0]
        elif isinstance(exc, KeyError):
            why = f"missing {exc.args[0]!r}"
        else:
            why = f"{type(exc).__name__}: {exc}"
        raise FleetError(f"fleet file {path} is not usable ({why})") from None


def _fleet(data, path):
    if not isinstance(data, dict):
        raise FleetError("a JSON object expected")
    nodes = [_node(n) for n in _list(data, "nodes")]
    if not nodes:
        raise FleetError("no broker node")
    _unique([n.name for n in nodes], "names node")
    _unique([(n.host, p) for n in nodes for p in (n.mqtt_port, n.ws_port)], "gives a port twice:")
    stations = [_station(s) for s in _list(data, "stations")]
    _unique([s.id for s in stations], "lists station")
    owner = {}
    for s in stations:
        for d in s.devices:
            if d in owner:
                where = f"station {s.id!r}" if owner[d] == s.id else f"stations {owner[d]!r} and {s.id!r}"
                raise FleetError(f"device {d!r} is listed twice ({where}): device ids are unique in a fleet")
            owner[d] = s.id
    known = {s.id: s for s in stations}
    consoles = [_console(c, known, owner) for c in _list(data, "consoles")]
    bridge = None
    if len(nodes) > 1:
        if "bridge" not in data:
            raise FleetError('several nodes and no "bridge" login for the bridges between them')
        bridge = access._login(data["bridge"], console=False)
    users = [s.login.user for s in stations] + [c.login.user for c in consoles]
    users += [bridge.user] if bridge else []
    _unique(users, "names user")
    return Fleet(nodes, stations, consoles, bridge, path)


def _list(data, key):
    value = data[key]
    if not isinstance(value, list) or not all(isinstance(v, dict) for v in value):
        raise FleetError(f'"{key}": a list of objects')
    return value


def _unique(names, what):
    seen = set()
    for n in names:
        if n in seen:
            shown = ":".join(map(str, n)) if isinstance(n, tuple) else repr(n)
            raise FleetError(f"{what} {shown} twice")
        seen.add(n)


def _port(node, key):
    port = node[key]
    if type(port) is not int or not 1 <= port <= 65535:
        raise FleetError(f"{key} of node {node.get('name')!r}: a port number (1 to 65535)")
    return port


def _node(entry):
    name = entry["name"]
    if not isinstance(name, str):
        raise FleetError("a node's name: text")
    access.check_name(name)
    host = entry.get("host", "127.0.0.1")
    if not isinstance(host, str) or not host or any(c.isspace() for c in host):
        raise FleetError(f"host of node {name!r}: a host name or address")
    return Node(name, host, _port(entry, "mqtt_port"), _port(entry, "ws_port"))


def _station(entry):
    sid = entry["id"]
    if not isinstance(sid, str):
        raise FleetError("a station's id: text")
    try:
        access.check_device(sid)  # one topic level, as a device id
    except AccessError:
        raise FleetError(
            f"{sid!r} is not a station id (one topic level, no spaces or control characters)"
        ) from None
    login = access._login(entry, console=False)
    devices = entry["devices"]
    if not isinstance(devices, list) or not devices or not all(isinstance(d, str) for d in devices):
        raise FleetError(f"devices of station {sid!r}: a list of device ids, at least one")
    for d in devices:
        access.check_device(d)
    return Station(sid, login, devices)


def _console(entry, stations, owner):
    """A console user, in the logins file's form ("devices" of the whole
    fleet and one "rights") or per station ("stations": {id: {"devices",
    "rights"}})."""
    if "stations" not in entry:
        login = access._login(entry, console=True)
        rights = login.page_rights()
        if login.devices == ALL_DEVICES:
            return Console(login, {sid: (ALL_DEVICES, rights) for sid in stations})
        grants = {}
        for d in login.devices:
            if d not in owner:
                raise FleetError(f"console user {login.user!r}: device {d!r} is no station's")
            grants.setdefault(owner[d], ([], rights))[0].append(d)
        return Console(login, grants)
    per = entry["stations"]
    if "devices" in entry or "rights" in entry:
        raise FleetError(
            f'console user {entry.get("user")!r}: "devices" and "rights" go inside "stations" there'
        )
    base = access._login({k: v for k, v in entry.items() if k != "stations"}, console=False)
    if not isinstance(per, dict):
        raise FleetError(f'stations of {base.user!r}: an object of station id: {{"devices", "rights"}}')
    grants = {}
    for sid, grant in per.items():
        if sid not in stations:
            raise FleetError(f"console user {base.user!r}: no station {sid!r} in the fleet")
        if not isinstance(grant, dict):
            raise FleetError(f'console user {base.user!r}, station {sid!r}: {{"devices", "rights"}}')
        one = access._login({"user": base.user, "password": base.password, **grant}, console=True)
        if one.devices != ALL_DEVICES:
            for d in one.devices:
                if owner.get(d) != sid:
                    raise FleetError(f"console user {base.user!r}: device {d!r} is not of station {sid!r}")
        grants[sid] = (one.devices, one.page_rights())
    return Console(Login(base.user, base.password, None, None), grants)


# --- writing the brokers' files -----------------------------------------------------------


def write_brokers(fleet, folder):
    """Every node's mosquitto.conf, passwd and acl, and each station's own
    credentials file, under `folder`. Returns {node name: mosquitto.conf}."""
    # mosquitto takes a relative path from wherever it is started.
    folder = make_folder(os.path.abspath(folder))
    certs = Certificates(folder / "tls")
    certs.ensure()
    confs = {}
    for node in fleet.nodes:
        where = folder / node.name
        passwd, acl = access.write_mosquitto_logins(where, fleet.node_logins(node), fleet.node_rules(node))
        confs[node.name] = write_private(where / "mosquitto.conf", node_conf(fleet, node, certs, passwd, acl))
    made = make_folder(folder / "stations")
    for s in fleet.stations:
        fleet.station_credentials(s).save(made / f"{s.id}.json")
    return confs


def node_conf(fleet, node, certs, passwd, acl):
    lines = [
        f"# Broker node {node.name} of the fleet: TLS only, logins only, the fleet's topic rules.",
        "per_listener_settings false",
        "allow_anonymous false",
        f"password_file {passwd}",
        f"acl_file {acl}",
        "persistence false",
        # Signalling is many small messages: Nagle's delay against the peer's
        # delayed ACK costs about 40 ms an offer otherwise.
        "set_tcp_nodelay true",
        f"user {access._user_name()}",
    ]
    for port, websockets in ((node.mqtt_port, False), (node.ws_port, True)):
        lines += ["", f"listener {port} {node.host}"]
        if websockets:
            lines.append("protocol websockets")
        lines += [f"certfile {certs.cert}", f"keyfile {certs.key}"]
    if node is fleet.hub:
        for other in fleet.nodes[1:]:
            lines += _bridge(fleet, node, other, certs)
    return "\n".join(lines) + "\n"


def _bridge(fleet, node, other, certs):
    lines = [
        "",
        f"# To node {other.name}, as {fleet.bridge.user} (a login of that node's passwd alone).",
        f"connection {node.name}-to-{other.name}",
        f"address {other.host}:{other.mqtt_port}",
        f"remote_clientid bridge-{node.name}-to-{other.name}",
        f"remote_username {fleet.bridge.user}",
        f"remote_password {fleet.bridge.password}",
        f"bridge_cafile {certs.ca}",
        "bridge_insecure false",
        "bridge_protocol_version mqttv311",
        # The other node knows it for a bridge: no loop, retained flags kept.
        "try_private true",
        # A fresh subscription at each reconnect: the retained presence again.
        "cleansession true",
        "notifications false",
        "restart_timeout 1 5",
        "keepalive_interval 5",
    ]
    lines += [f"topic {t} both 1" for t in fleet.bridge_topics()]
    return lines


# --- an example fleet -------------------------------------------------------------------


def example():
    """Two nodes on loopback, two stations of two cameras, an operator of
    every camera and a viewer of one; fresh passwords."""

    def pw():
        return secrets.token_urlsafe(18)

    return {
        "about": "One fleet: broker nodes, stations, console users. Keep this file to yourself (mode 0600).",
        "nodes": [
            {"name": "a", "host": "127.0.0.1", "mqtt_port": 18883, "ws_port": 19001},
            {"name": "b", "host": "127.0.0.1", "mqtt_port": 18884, "ws_port": 19002},
        ],
        "bridge": {"user": "bridge", "password": pw()},
        "stations": [
            {"id": "site-1", "user": "station-site-1", "password": pw(), "devices": ["s1-cam1", "s1-cam2"]},
            {"id": "site-2", "user": "station-site-2", "password": pw(), "devices": ["s2-cam1", "s2-cam2"]},
        ],
        "consoles": [
            {"user": "operator", "password": pw(), "devices": ALL_DEVICES, "rights": list(RIGHTS)},
            {
                "user": "viewer",
                "password": pw(),
                "stations": {"site-1": {"devices": ["s1-cam1"], "rights": ["watch"]}},
            },
        ],
    }


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line and exit code 2, without the usage block above it.
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def _parser():
    p = _Parser(prog="python -m demo.fleet", description="A fleet's brokers from one fleet file.")
    p.add_argument("fleet", metavar="FLEET", nargs="?", help="the fleet file (JSON, mode 0600)")
    p.add_argument("--new", metavar="FILE", help="write an example fleet file with fresh passwords, and exit")
    p.add_argument(
        "--write-brokers",
        metavar="DIR",
        help="write each node's mosquitto.conf, passwd and acl, and each station's credentials, into DIR",
    )
    return p


def main(argv=None):
    p = _parser()
    args = p.parse_args(argv)
    try:
        if args.new:
            new = pathlib.Path(args.new)
            if new.exists():
                raise FleetError(f"{new} is there already: remove it, or name another file")
            make_folder(new.parent)
            write_private(new, json.dumps(example(), indent=2) + "\n")
            print(f"example fleet file {new} (readable by you only)")
            return 0
        if not args.fleet or not args.write_brokers:
            p.error("give the fleet file and --write-brokers DIR (or --new FILE)")
        fleet = load(args.fleet)
        confs = write_brokers(fleet, args.write_brokers)
    except (FleetError, AccessError) as exc:
        print(f"python -m demo.fleet: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"python -m demo.fleet: {exc.strerror or exc} ({exc.filename})", file=sys.stderr)
        return 1
    _describe(fleet, args.write_brokers, confs)
    return 0


def _describe(fleet, folder, confs):
    folder = pathlib.Path(os.path.abspath(folder))
    print(f"broker nodes of {fleet.path}, in {folder}:")
    for node in fleet.nodes:
        print(f"  node {node.name} ({node.tcp_url}, {node.ws_url}): mosquitto -c {confs[node.name]}")
    # Every node, the first one first: a station that loses its node goes on to the next.
    brokers = "".join(f" --broker {n.tcp_url}" for n in fleet.nodes)
    brokers += "".join(f" --console-broker {n.ws_url}" for n in fleet.nodes)
    for s in fleet.stations:
        print(
            f"  station {s.id}: bash tools/demo{brokers} --broker-ca {folder / 'tls' / 'ca.pem'}"
            f" --credentials {folder / 'stations' / (s.id + '.json')} --station-id {s.id} --port 0"
            + "".join(f" --device {d}" for d in s.devices)
        )


if __name__ == "__main__":
    sys.exit(main())
