"""The fleet file and what `python -m demo.fleet --write-brokers` makes of it:
a refusal in one line for a fleet that cannot work, and for one that can,
each node's files with the same rules for every user, the bridge's login on
the node it logs in to only, and each station's own login alone."""

import copy
import json
import os
import pathlib
import stat
import subprocess
import sys

import pytest

from demo import access, fleet
from demo.access import Credentials
from demo.pki import write_private

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _save(tmp_path, data, name="fleet.json"):
    return write_private(tmp_path / name, json.dumps(data))


def _run(*args):
    return subprocess.run(
        [sys.executable, "-m", "demo.fleet", *map(str, args)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.fixture
def example():
    return fleet.example()


def _broken(change):
    def apply(data):
        change(data)
        return data

    return apply


BAD = {
    "a device twice across stations": (
        _broken(lambda d: d["stations"][1]["devices"].append("s1-cam2")),
        "device 's1-cam2' is listed twice (stations 'site-1' and 'site-2'): device ids are unique in a fleet",
    ),
    "a device twice in one station": (
        _broken(lambda d: d["stations"][0]["devices"].append("s1-cam1")),
        "device 's1-cam1' is listed twice (station 'site-1')",
    ),
    "a station twice": (
        _broken(lambda d: d["stations"][1].update(id="site-1")),
        "lists station 'site-1' twice",
    ),
    "a user twice": (_broken(lambda d: d["consoles"][1].update(user="station-site-2")), "names user"),
    "the bridge as a console": (
        _broken(lambda d: d["consoles"][1].update(user="bridge")),
        "names user 'bridge'",
    ),
    "a port twice": (
        _broken(lambda d: d["nodes"][1].update(mqtt_port=19001)),
        "gives a port twice: 127.0.0.1:19001",
    ),
    "no bridge login": (_broken(lambda d: d.pop("bridge")), 'no "bridge" login'),
    "an unknown station": (
        _broken(lambda d: d["consoles"][1]["stations"].update({"site-9": {"devices": "*"}})),
        "no station 'site-9' in the fleet",
    ),
    "another station's device": (
        _broken(lambda d: d["consoles"][1]["stations"]["site-1"].update(devices=["s2-cam1"])),
        "device 's2-cam1' is not of station 'site-1'",
    ),
    "a device of no station": (
        _broken(lambda d: d["consoles"][0].update(devices=["cam9"])),
        "device 'cam9' is no station's",
    ),
    "a wildcard device": (
        _broken(lambda d: d["stations"][0]["devices"].append("cam/#")),
        "'cam/#' is not a device id",
    ),
    "a wildcard station id": (_broken(lambda d: d["stations"][0].update(id="+")), "'+' is not a station id"),
    "an unknown right": (
        _broken(lambda d: d["consoles"][1]["stations"]["site-1"].update(rights=["root"])),
        "rights of 'viewer'",
    ),
    "a port out of range": (_broken(lambda d: d["nodes"][0].update(ws_port=70000)), "ws_port of node 'a'"),
    "no password": (_broken(lambda d: d["stations"][0].pop("password")), "missing 'password'"),
}


@pytest.mark.parametrize("case", list(BAD))
def test_a_fleet_that_cannot_work_is_refused_in_one_line(tmp_path, example, case):
    change, why = BAD[case]
    path = _save(tmp_path, change(copy.deepcopy(example)))
    with pytest.raises(fleet.FleetError) as err:
        fleet.load(path)
    assert str(err.value).startswith(f"fleet file {path} is not usable (") and why in str(err.value)
    assert "\n" not in str(err.value)


def test_the_command_refuses_a_duplicate_device_and_a_file_open_to_others(tmp_path, example):
    example["stations"][0]["devices"].append("s2-cam1")
    path = _save(tmp_path, example)
    out = _run(path, "--write-brokers", tmp_path / "brokers")
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr == (
        f"python -m demo.fleet: fleet file {path} is not usable (device 's2-cam1' is listed twice"
        " (stations 'site-1' and 'site-2'): device ids are unique in a fleet)\n"
    )
    assert not (tmp_path / "brokers").exists()
    example["stations"][0]["devices"].pop()
    path = _save(tmp_path, example)
    os.chmod(path, 0o644)
    out = _run(path, "--write-brokers", tmp_path / "brokers")
    assert out.returncode == 1
    assert (
        out.stderr
        == f"python -m demo.fleet: fleet file {path} is open to others (mode 0644): chmod 600 {path}\n"
    )


def _acl(text):
    """{user: {(access, topic), ...}} of a mosquitto acl file."""
    out, user = {}, None
    for line in text.splitlines():
        if line.startswith("user "):
            user = line.split()[1]
            out[user] = set()
        elif line.startswith("topic "):
            _, kind, topic = line.split()
            out[user].add((kind, topic))
    return out


def _grants(acl, user):
    read = {t for k, t in acl[user] if k in ("read", "readwrite")}
    write = {t for k, t in acl[user] if k in ("write", "readwrite")}
    return read, write


@pytest.fixture
def written(tmp_path, example):
    path = _save(tmp_path, example)
    out = _run(path, "--write-brokers", tmp_path / "brokers")
    assert out.returncode == 0, out.stderr
    return tmp_path / "brokers", example, out.stdout


def test_every_node_has_every_users_rules_and_the_bridge_login_is_on_the_receiving_node_only(written):
    folder, data, _ = written
    acl_a, acl_b = (_acl((folder / n / "acl").read_text()) for n in "ab")
    users = [s["user"] for s in data["stations"]] + [c["user"] for c in data["consoles"]]
    assert sorted(acl_a) == sorted(users)
    assert sorted(acl_b) == sorted(users + ["bridge"])
    assert {u: acl_b[u] for u in users} == acl_a
    for node in "ab":
        names = [line.split(":")[0] for line in (folder / node / "passwd").read_text().splitlines()]
        assert names == users + (["bridge"] if node == "b" else [])
    t = "tavok/{}/webrtc/{}".format
    read, write = _grants(acl_a, "station-site-1")
    assert read == {t(d, k) for d in ("s1-cam1", "s1-cam2") for k in ("offer", "ice_candidate", "bye")} | {
        "tavok/stations/+/presence"
    }
    assert write == {t(d, k) for d in ("s1-cam1", "s1-cam2") for k in ("answer", "ice_candidate")} | {
        "tavok/stations/site-1/presence",
        "tavok/stations/site-1/turn",
    }
    read, write = _grants(acl_a, "viewer")
    assert read == {
        t("s1-cam1", "answer"),
        t("s1-cam1", "ice_candidate"),
        "tavok/stations/+/presence",
        "tavok/stations/site-1/turn",
    }
    assert write == {t("s1-cam1", k) for k in ("offer", "ice_candidate", "bye")}
    read, write = _grants(acl_a, "operator")
    assert {"tavok/stations/site-1/turn", "tavok/stations/site-2/turn"} <= read
    # Exact topics everywhere, but the presence topics' one level.
    for acl in (acl_a, acl_b):
        for user, grants in acl.items():
            for _, topic in grants:
                assert "#" not in topic
                assert "+" not in topic or topic == "tavok/stations/+/presence", (user, topic)


def test_the_bridge_carries_exact_topics_over_tls_and_its_topics_are_its_rule(written):
    folder, data, _ = written
    conf_a = (folder / "a" / "mosquitto.conf").read_text().splitlines()
    conf_b = (folder / "b" / "mosquitto.conf").read_text().splitlines()
    for conf in (conf_a, conf_b):
        for line in ("allow_anonymous false", "set_tcp_nodelay true", "per_listener_settings false"):
            assert line in conf
        assert sum(line.startswith("certfile ") for line in conf) == 2  # both listeners speak TLS
        assert "protocol websockets" in conf
    assert not any(line.startswith("connection ") for line in conf_b)
    node_b = data["nodes"][1]
    bridge = conf_a[conf_a.index("connection a-to-b") :]
    assert f"address 127.0.0.1:{node_b['mqtt_port']}" in bridge
    assert f"bridge_cafile {folder / 'tls' / 'ca.pem'}" in bridge and "bridge_insecure false" in bridge
    assert "remote_username bridge" in bridge
    topics = [line.split()[1] for line in bridge if line.startswith("topic ")]
    assert all(line.endswith(" both 1") for line in bridge if line.startswith("topic "))
    devices = [d for s in data["stations"] for d in s["devices"]]
    assert len(topics) == 4 * len(devices) + len(data["stations"]) + 1
    read, write = _grants(_acl((folder / "b" / "acl").read_text()), "bridge")
    assert read == write == set(topics)
    assert [t for t in topics if "+" in t or "#" in t] == ["tavok/stations/+/presence"]


def test_each_station_gets_its_own_login_alone_in_files_for_their_owner_only(written):
    folder, data, stdout = written
    for s in data["stations"]:
        path = folder / "stations" / f"{s['id']}.json"
        creds = Credentials.load(path)
        assert (creds.station.user, creds.station.password) == (s["user"], s["password"])
        assert creds.consoles == []
        others = [x["password"] for x in data["stations"] + data["consoles"] + [data["bridge"]] if x is not s]
        assert not any(pw in path.read_text() for pw in others)
        assert f"--credentials {path} --station-id {s['id']}" in stdout
    # Each station is given every node, the first one first.
    a, b = data["nodes"]
    urls = f"--broker mqtts://{a['host']}:{a['mqtt_port']} --broker mqtts://{b['host']}:{b['mqtt_port']}"
    assert stdout.count(f"bash tools/demo {urls} --console-broker wss://{a['host']}:{a['ws_port']}/") == 2
    for f in folder.rglob("*"):
        if f.is_file() and f.name != "ca.pem" and f.name != "server.pem":
            assert stat.S_IMODE(f.stat().st_mode) == 0o600, f
    # The bridge's password is in the bridging node's configuration alone, and no password is printed.
    secrets = [x["password"] for x in data["stations"] + data["consoles"] + [data["bridge"]]]
    assert not any(pw in stdout for pw in secrets)
    assert data["bridge"]["password"] in (folder / "a" / "mosquitto.conf").read_text()
    assert data["bridge"]["password"] not in (folder / "b" / "mosquitto.conf").read_text()


def test_a_console_in_the_logins_files_form_gets_the_same_rules_as_per_station(tmp_path, example):
    per_station = copy.deepcopy(example)
    flat = copy.deepcopy(example)
    flat["consoles"][1] = {
        "user": "viewer",
        "password": example["consoles"][1]["password"],
        "devices": ["s1-cam1"],
        "rights": ["watch"],
    }
    a = fleet.load(_save(tmp_path, per_station, "a.json"))
    b = fleet.load(_save(tmp_path, flat, "b.json"))
    assert a.rules() == b.rules()
    assert a.consoles[1].grants == b.consoles[1].grants == {"site-1": (["s1-cam1"], ["watch"])}


def test_new_writes_an_example_fleet_that_the_command_takes_and_keeps_an_existing_one(tmp_path):
    path = tmp_path / "new" / "fleet.json"
    out = _run("--new", path)
    assert out.returncode == 0, out.stderr
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    before = path.read_text()
    out = _run("--new", path)
    assert out.returncode == 1 and "is there already" in out.stderr and path.read_text() == before
    assert isinstance(fleet.load(path), fleet.Fleet)
    assert access.topic_rules  # the rules come from the station's own function


@pytest.mark.parametrize(
    "given, line",
    [
        ("a/b", "'a/b' is not a station id (contains '/'"),
        ("site+", "'site+' is not a station id (contains '+'"),
        ("", "'' is not a station id (empty"),
    ],
)
def test_the_demo_refuses_a_station_id_that_is_no_topic_level(given, line):
    out = subprocess.run(
        [sys.executable, "-m", "demo", "--station-id", given],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.returncode == 2 and out.stderr.count("\n") == 1
    assert out.stderr.startswith(f"python -m demo: argument --station-id: {line}"), out.stderr


def test_the_station_id_is_the_given_one_or_after_the_first_camera():
    from demo.controller import station_id
    from demo.station import parse_args

    args = parse_args(["--device", "front", "--device", "back"])
    assert station_id(args.devices, args.station_id) == "demo-front"
    args = parse_args(["--device", "front", "--station-id", "site-1"])
    assert station_id(args.devices, args.station_id) == "site-1"


def test_the_command_without_its_arguments_says_so_in_one_line():
    out = _run()
    assert out.returncode == 2
    assert out.stderr == (
        "python -m demo.fleet: give the fleet file and --write-brokers DIR (or --new FILE) (see --help)\n"
    )
