"""The demo station's logins, topic rules and certificates on their own: the
rules both brokers are configured from, the password file forms, the checks
on a credentials file, and a certificate that verifies for 127.0.0.1."""

import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import threading

import pytest

from demo import access
from demo.access import ALL_DEVICES, AccessError, Credentials, Login
from demo.pki import Certificates


@pytest.fixture
def creds():
    return Credentials(
        Login("station", "pw-station"),
        [
            Login("operator", "pw-op", ALL_DEVICES),
            Login("viewer", "pw-view", ["cam1"]),
            Login("nobody", "pw-n", []),
        ],
    )


def test_each_user_gets_its_own_devices_topics_and_nothing_more(creds):
    rules = access.topic_rules(creds, "demo-cam1", ["cam1", "cam2"])
    t = "tavok/{}/webrtc/{}".format
    assert rules["station"] == {
        "read": [
            t("cam1", "offer"),
            t("cam1", "ice_candidate"),
            t("cam1", "bye"),
            t("cam2", "offer"),
            t("cam2", "ice_candidate"),
            t("cam2", "bye"),
            # Other stations' presence: no device id is announced twice.
            "tavok/stations/+/presence",
        ],
        "write": [
            t("cam1", "answer"),
            t("cam1", "ice_candidate"),
            t("cam2", "answer"),
            t("cam2", "ice_candidate"),
            "tavok/stations/demo-cam1/presence",
            "tavok/stations/demo-cam1/turn",
        ],
    }
    assert rules["viewer"] == {
        "read": [
            t("cam1", "answer"),
            t("cam1", "ice_candidate"),
            "tavok/stations/+/presence",
            "tavok/stations/demo-cam1/turn",
        ],
        "write": [t("cam1", "offer"), t("cam1", "ice_candidate"), t("cam1", "bye")],
    }
    assert set(rules["operator"]["write"]) == {
        t(d, k) for d in ("cam1", "cam2") for k in ("offer", "ice_candidate", "bye")
    }
    # No device: the presence topics only, not even the station's TURN credentials.
    assert rules["nobody"] == {"read": ["tavok/stations/+/presence"], "write": []}
    # mosquitto's ACL and amqtt's lists say the same.
    acl = access.mosquitto_acl(rules)
    assert (
        "user viewer\ntopic readwrite tavok/cam1/webrtc/ice_candidate\ntopic read tavok/cam1/webrtc/answer\n"
        in acl
    )
    lists = access.amqtt_acls(rules)
    assert lists["publish_acl"]["viewer"] == rules["viewer"]["write"]
    assert lists["subscribe_acl"]["viewer"] == lists["receive_acl"]["viewer"] == rules["viewer"]["read"]


@pytest.mark.parametrize("device", ["a b", "a\nuser station", "a/b", "+", "#", ""])
def test_a_device_id_that_could_change_the_rules_is_refused(creds, device):
    with pytest.raises(AccessError, match="is not a device id"):
        access.topic_rules(creds, "demo-x", [device])


@pytest.mark.skipif(shutil.which("mosquitto_passwd") is None, reason="mosquitto_passwd is not installed")
def test_the_mosquitto_hash_is_mosquittos_own(tmp_path):
    f = tmp_path / "pw"
    # mosquitto_passwd reads the password from its terminal prompt twice, or from -b;
    # a throwaway password on its command line is no secret.
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(f), "u", "throwaway"], check=True)
    _, _, iterations, salt, digest = f.read_text().strip().split(":", 1)[1].split("$")
    ours = access.mosquitto_hash("throwaway", int(iterations), base64.b64decode(salt))
    assert ours == f"$7${iterations}${salt}${digest}"
    assert hashlib.pbkdf2_hmac(
        "sha512", b"throwaway", base64.b64decode(salt), int(iterations)
    ) == base64.b64decode(digest)


def test_the_amqtt_password_file_verifies_and_holds_no_password(tmp_path, creds):
    from pwdlib import PasswordHash
    from pwdlib.hashers.argon2 import Argon2Hasher

    path = access.amqtt_password_file(tmp_path / "passwd", creds)
    assert os.stat(path).st_mode & 0o077 == 0
    lines = dict(line.split(":", 1) for line in path.read_text().splitlines())
    assert set(lines) == {"station", "operator", "viewer", "nobody"}
    h = PasswordHash((Argon2Hasher(),))
    assert h.verify("pw-view", lines["viewer"]) and not h.verify("pw-op", lines["viewer"])
    assert not [p for p in creds.secrets() if p in path.read_text()]


def test_first_run_rights_let_the_operator_do_everything_and_the_viewer_only_watch(tmp_path):
    Credentials.load_or_make(tmp_path / "c.json", ["cam1", "cam2"])
    data = json.loads((tmp_path / "c.json").read_text())
    assert [(c["user"], c["rights"]) for c in data["consoles"]] == [
        ("operator", ["watch", "drive", "order"]),
        ("viewer", ["watch"]),
    ]
    again = Credentials.load(tmp_path / "c.json")
    assert [c.page_rights() for c in again.consoles] == [["watch", "drive", "order"], ["watch"]]
    assert again.without_rights() == []


def test_an_older_logins_file_without_rights_may_only_watch_and_stays_as_it_was(tmp_path):
    f = tmp_path / "c.json"
    old = {
        "station": {"user": "station", "password": "x"},
        "consoles": [
            {"user": "operator", "password": "y", "devices": "*"},
            {"user": "viewer", "password": "z", "devices": ["cam1"], "rights": []},
        ],
    }
    f.write_text(json.dumps(old))
    f.chmod(0o600)
    creds = Credentials.load(f)
    assert [c.page_rights() for c in creds.consoles] == [["watch"], []]
    assert creds.without_rights() == ["operator"]
    # Saved again, the old entry still names no rights: the file says what its owner wrote.
    creds.save(f)
    assert [c.get("rights") for c in json.loads(f.read_text())["consoles"]] == [None, []]


def test_first_run_logins_are_saved_for_their_owner_alone(tmp_path):
    made, new = Credentials.load_or_make(tmp_path / "c.json", ["cam1", "cam2"])
    assert new and os.stat(tmp_path / "c.json").st_mode & 0o777 == 0o600
    again, new = Credentials.load_or_make(tmp_path / "c.json", ["cam1", "cam2"])
    assert not new and again.secrets() == made.secrets()
    assert [(c.user, c.devices) for c in again.consoles] == [("operator", ALL_DEVICES), ("viewer", ["cam1"])]
    assert "pw" not in repr(again.station) and again.station.password not in repr(again.station)


@pytest.mark.parametrize(
    "content, mode, why",
    [
        (
            '{"station": {"user": "station", "password": "x"}, "consoles": []}',
            0o644,
            "is open to others (mode 0644)",
        ),
        ("not json", 0o600, "is not usable"),
        ('{"station": {"user": "st ation", "password": "x"}, "consoles": []}', 0o600, "is not a user name"),
        ('{"station": {"user": "s", "password": ""}, "consoles": []}', 0o600, "a name and a password"),
        (
            '{"station": {"user": "s", "password": "x"}, "consoles": [{"user": "v", "password": "y", "devices": ["a b"]}]}',
            0o600,
            "is not a device id",
        ),
        (
            '{"station": {"user": "s", "password": "x"}, "consoles": [{"user": "s", "password": "y"}]}',
            0o600,
            "names a user twice",
        ),
        (
            '{"station": {"user": "s", "password": "x"}, "consoles": [{"user": "v", "password": "y", "rights": "all"}]}',
            0o600,
            """rights of 'v': a list of 'watch', 'drive', 'order'""",
        ),
        (
            '{"station": {"user": "s", "password": "x"}, "consoles": [{"user": "v", "password": "y", "rights": ["fly"]}]}',
            0o600,
            """rights of 'v': a list of 'watch', 'drive', 'order'""",
        ),
    ],
)
def test_a_credentials_file_that_cannot_be_used_is_one_line(tmp_path, content, mode, why):
    f = tmp_path / "c.json"
    f.write_text(content)
    f.chmod(mode)
    with pytest.raises(AccessError) as err:
        Credentials.load(f)
    assert why in str(err.value) and "\n" not in str(err.value)


def test_the_station_login_may_come_from_the_environment(creds):
    got = creds.with_station_from_env({access.ENV_USER: "robot", access.ENV_PASSWORD: "s3"})
    assert (got.station.user, got.station.password) == ("robot", "s3") and got.consoles == creds.consoles
    assert creds.with_station_from_env({}) is creds
    with pytest.raises(AccessError, match="set both"):
        creds.with_station_from_env({access.ENV_PASSWORD: "s3"})


def test_the_server_certificate_verifies_for_loopback_against_the_ca(tmp_path):
    certs = Certificates(tmp_path)
    assert certs.ensure() is True and certs.ensure() is False  # made once, then kept
    assert os.stat(certs.key).st_mode & 0o077 == 0
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(certs.cert, certs.key)
    for host in ("127.0.0.1", "localhost"):
        with socket.socket() as lsock:
            lsock.bind(("127.0.0.1", 0))
            lsock.listen()

            def serve():
                conn, _ = lsock.accept()
                with server.wrap_socket(conn, server_side=True) as s:
                    s.recv(1)

            t = threading.Thread(target=serve)
            t.start()
            client = ssl.create_default_context(cafile=str(certs.ca))
            with socket.create_connection(lsock.getsockname()) as raw:
                with client.wrap_socket(raw, server_hostname=host) as s:
                    s.sendall(b"x")
            t.join(5)
    # Chromium's switch: the base64 SHA-256 of the key, 32 bytes.
    assert len(base64.b64decode(certs.spki_sha256())) == 32
    assert certs.chromium_flag().startswith("--ignore-certificate-errors-spki-list=")
    # A damaged certificate is made anew.
    certs.cert.write_text("junk")
    assert certs.ensure() is True
