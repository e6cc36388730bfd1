"""The demo's options as a new user gives them: each mistake answered with one
clear line and its exit code, never a traceback."""

import os
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from demo.access import Login
from demo.mqttlink import MqttLink
from test_demo import ROOT

pytestmark = pytest.mark.e2e

# A state folder of these runs' own: none of them writes into the tree's .station/.
STATE = tempfile.mkdtemp(prefix="demo-options-")
FREE = ["--port", "0", "--mqtt-port", "0", "--ws-port", "0", "--quiet", "--state-dir", STATE]

# (arguments, exit code, the one line it prints)
BAD_OPTIONS = [
    (["--port", "99999"], 2, "argument --port: '99999' is not a port number (0 to 65535)"),
    (["--ws-port", "-1"], 2, "argument --ws-port: '-1' is not a port number (0 to 65535)"),
    (["--mqtt-port", "x"], 2, "argument --mqtt-port: 'x' is not a port number (0 to 65535)"),
    (
        ["--device", ""],
        2,
        "argument --device: '' is not a device id (empty; one MQTT topic level without /, + or #)",
    ),
    (
        ["--device", "a/b"],
        2,
        "argument --device: 'a/b' is not a device id (contains '/'; one MQTT topic level",
    ),
    (["--device", "+"], 2, "argument --device: '+' is not a device id (contains '+'; one MQTT topic level"),
    (["--device", "#"], 2, "argument --device: '#' is not a device id (contains '#'; one MQTT topic level"),
    (["--device", "a", "--device", "a"], 2, "argument --device: ['a', 'a'] names a device twice"),
    (
        ["--device", "a b"],
        2,
        "argument --device: 'a b' is not a device id (contains ' '; one MQTT topic level",
    ),
    (
        ["--broker", "http://127.0.0.1:1883"],
        2,
        "argument --broker: 'http://127.0.0.1:1883' is not a broker URL we speak (use mqtts://HOST:PORT or wss://HOST:PORT/)",
    ),
    (
        ["--broker", "mqtts://127.0.0.1:99999"],
        2,
        "argument --broker: 'mqtts://127.0.0.1:99999' is not a broker URL (Port out of range",
    ),
    (["--broker", "wss:///"], 2, "argument --broker: 'wss:///' names no host"),
    (
        ["--broker", "mqtts://127.0.0.1:8883"],
        2,
        "argument --broker: an mqtts:// broker needs --console-broker wss://... for the console",
    ),
    (
        ["--broker", "mqtts://127.0.0.1:8883", "--console-broker", "mqtts://127.0.0.1:9001"],
        2,
        "argument --console-broker: 'mqtts://127.0.0.1:9001' is not a wss:// URL",
    ),
    (["--console-broker", "wss://127.0.0.1:9001/"], 2, "argument --console-broker: only with --broker"),
    # Plain MQTT would carry the login in the clear; a login never goes into a URL.
    (
        ["--broker", "mqtt://127.0.0.1:1883", "--console-broker", "wss://127.0.0.1:9001/"],
        2,
        "argument --broker: 'mqtt://127.0.0.1:1883' is a plain broker URL: the login needs TLS",
    ),
    (
        ["--broker", "ws://127.0.0.1:9001/"],
        2,
        "argument --broker: 'ws://127.0.0.1:9001/' is a plain broker URL",
    ),
    (
        ["--broker", "wss://station:pw@127.0.0.1:9001/"],
        2,
        "argument --broker: a broker URL with a user or password in it",
    ),
    (["--broker-ca", "/tmp/ca.pem"], 2, "argument --broker-ca: only with --broker"),
    (["--fps", "0"], 2, "argument --fps: '0' is not a frame rate (0.5 to 120)"),
    (["--fps", "nan"], 2, "argument --fps: 'nan' is not a frame rate (0.5 to 120)"),
    # The TURN options have a table of their own (tests/test_network.py); two of them as a user runs them.
    (
        ["--turn", "turn:127.0.0.1:3478", "--turn-user", "u", "--turn-credential", "pw"],
        2,
        "argument --turn-credential: no secret on the command line (every user of the machine sees it);"
        " use --turn-credential-file PATH or TURN_CREDENTIAL",
    ),
    (["--turn-lifetime", "60"], 2, "argument --turn-lifetime: only with --turn"),
]


@pytest.fixture(scope="module")
def taken_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run_all(arg_lists, timeout=60):
    """(exit code, everything printed) of `python -m demo` with each argument
    list; a few at a time, each a process of its own that exits at once."""
    results, width = [], max(2, min(8, os.cpu_count() or 2))
    for i in range(0, len(arg_lists), width):
        procs = [
            subprocess.Popen(
                [sys.executable, "-m", "demo", *FREE, *args],
                cwd=ROOT,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for args in arg_lists[i : i + width]
        ]
        for proc in procs:
            out, err = proc.communicate(timeout=timeout)
            results.append((proc.returncode, out + err))
    return results


def test_bad_options_are_refused_in_one_line_with_exit_code_2():
    results = _run_all([args for args, _, _ in BAD_OPTIONS])
    for (args, code, line), (rc, text) in zip(BAD_OPTIONS, results):
        assert (rc, text.count("\n")) == (code, 1), (args, text)
        assert text.startswith("python -m demo: " + line), (args, text)
        assert text.rstrip().endswith("(see --help)") and "Traceback" not in text


def test_failures_to_start_say_why_in_one_line(taken_port):
    refused = _free_port()  # nothing listens there
    cases = [
        (
            ["--port", str(taken_port)],
            f"port {taken_port} on 127.0.0.1 (--port) is not free: Address already in use",
        ),
        (["--robot-port", str(taken_port)], f"port {taken_port} on 127.0.0.1 (--robot-port) is not free"),
        (["--mqtt-port", str(taken_port)], f"port {taken_port} on 127.0.0.1 (--mqtt-port) is not free"),
        (["--ws-port", str(taken_port)], f"port {taken_port} on 127.0.0.1 (--ws-port) is not free"),
        (
            ["--broker", f"mqtts://127.0.0.1:{refused}", "--console-broker", f"wss://127.0.0.1:{refused}/"],
            f"MQTT broker mqtts://127.0.0.1:{refused} cannot be reached: Connection refused",
        ),
        (
            ["--broker", f"wss://127.0.0.1:{refused}/"],
            f"MQTT broker wss://127.0.0.1:{refused}/ cannot be reached",
        ),
    ]
    # The later option wins over FREE's "0".
    for (args, line), (rc, text) in zip(cases, _run_all([args for args, _ in cases])):
        assert rc == 1 and text.count("\n") == 1, (args, text)
        assert text.startswith("The station could not start: " + line), (args, text)
        assert "Traceback" not in text


@pytest.mark.parametrize("scheme", ["mqtts", "wss"])
def test_a_refused_broker_is_reported_at_once(scheme, station_access):
    # It took 10 s of the client's retries; the first attempt now tells.
    url = f"{scheme}://127.0.0.1:{_free_port()}/"
    t0 = time.monotonic()
    with pytest.raises(ConnectionError, match=f"^MQTT broker {url} cannot be reached: Connection refused$"):
        MqttLink(url, Login("station", "x"), station_access.certs.ca).connect([])
    assert time.monotonic() - t0 < 2.0


def test_help_shows_every_default():
    ((rc, text),) = _run_all([["--help"]])
    assert rc == 0
    options = [w for w in text.split() if w.startswith("--") and w != "--help"]
    helps = text.split("options:")[1]
    for opt in (
        "--broker",
        "--console-broker",
        "--port",
        "--mqtt-port",
        "--ws-port",
        "--robot-port",
        "--device",
        "--fps",
        "--quiet",
        "--broker-ca",
        "--state-dir",
        "--credentials",
        "--mosquitto-conf",
    ):
        assert opt in options
        block = helps.split("  " + opt)[1].split("\n  --")[0]
        assert "(default: " in " ".join(block.split()), (opt, block)
    joined = " ".join(helps.split())
    for default in (
        "(default: 8080)",
        "(default: 8883)",
        "(default: 9001)",
        "(default: 0)",
        "(default: cam1 and cam2)",
        "(default: 30.0)",
        "(default: the embedded broker)",
    ):
        assert default in joined


def test_a_broker_or_logins_that_do_not_fit_are_one_line_each(mosquitto, station_access, tmp_path):
    """A wrong station password, a broker certificate from another CA, a
    logins file open to others: one line, exit code 1, no password shown."""
    from demo.pki import Certificates

    mosquitto.allow("demo-cam1", ["cam1", "cam2"])
    other = Certificates(tmp_path / "other")
    other.ensure()
    loose = tmp_path / "loose.json"
    loose.write_text(station_access.path.read_text())
    loose.chmod(0o644)
    state = ["--state-dir", str(station_access.folder)]
    broker = ["--broker", mosquitto.ws_url]
    secret = station_access.login("station").password
    cases = [
        (
            broker + state,
            {"TAVOK_MQTT_USER": "station", "TAVOK_MQTT_PASSWORD": secret + "x"},
            f"MQTT broker {mosquitto.ws_url} refused the login of user 'station': not authorized",
        ),
        (
            broker + state + ["--broker-ca", str(other.ca)],
            {},
            f"MQTT broker {mosquitto.ws_url} is not trusted: its certificate unable to get local issuer certificate",
        ),
        (
            broker + state + ["--broker-ca", str(tmp_path / "none.pem")],
            {},
            f"CA certificate {tmp_path / 'none.pem'} for the broker cannot be used",
        ),
        (
            state + ["--credentials", str(loose)],
            {},
            f"credentials file {loose} is open to others (mode 0644): chmod 600 {loose}",
        ),
        (
            broker + state,
            {"TAVOK_MQTT_USER": "station"},
            "set both TAVOK_MQTT_USER and TAVOK_MQTT_PASSWORD, or neither",
        ),
    ]
    for args, env, line in cases:
        proc = subprocess.run(
            [sys.executable, "-m", "demo", *FREE, *args],
            cwd=ROOT,
            capture_output=True,
            text=True,
            timeout=60,
            env={**os.environ, **env},
        )
        text = proc.stdout + proc.stderr
        assert proc.returncode == 1 and text.count("\n") == 1, (args, text)
        assert text.startswith("The station could not start: " + line), (args, text)
        assert "Traceback" not in text and secret not in text


def test_the_mosquitto_configuration_is_written_from_the_same_rules(station_access, tmp_path):
    station_access.allow("demo-cam1", ["cam1", "cam2"])  # the viewer's first camera: cam1
    out = tmp_path / "mq"
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "demo",
            "--state-dir",
            str(station_access.folder),
            "--mosquitto-conf",
            str(out),
            "--device",
            "cam1",
            "--device",
            "cam2",
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    conf = (out / "mosquitto.conf").read_text()
    assert "allow_anonymous false" in conf and f"certfile {station_access.certs.cert}" in conf
    assert "listener 8883 127.0.0.1" in conf and "listener 9001 127.0.0.1\nprotocol websockets" in conf
    acl = (out / "acl").read_text()
    assert (
        "user viewer\ntopic readwrite tavok/cam1/webrtc/ice_candidate\ntopic read tavok/cam1/webrtc/answer\n"
        in acl
    )
    assert "tavok/cam2" not in acl.split("user viewer")[1]
    for name in ("mosquitto.conf", "passwd", "acl"):
        assert (out / name).stat().st_mode & 0o077 == 0
    passwd = (out / "passwd").read_text()
    assert all(p not in passwd for p in station_access.credentials.secrets())
    assert proc.stdout.startswith(
        f"mosquitto configuration for station demo-cam1 in {out / 'mosquitto.conf'}"
    )


def test_the_mosquitto_configuration_names_its_files_whatever_the_folder_mosquitto_starts_in(
    station_access, tmp_path
):
    # Relative folders on the command line: mosquitto would read relative
    # paths in its configuration from its own working folder.
    out = os.path.relpath(tmp_path / "mq", ROOT)
    state = os.path.relpath(station_access.folder, ROOT)
    proc = subprocess.run(
        [sys.executable, "-m", "demo", "--state-dir", state, "--mosquitto-conf", out],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    conf = (tmp_path / "mq" / "mosquitto.conf").read_text()
    paths = [line.split(" ", 1)[1] for line in conf.splitlines() if line.split(" ")[0].endswith("file")]
    assert len(paths) == 6 and all(os.path.isabs(p) and os.path.exists(p) for p in paths), conf
    assert f"run: mosquitto -c {tmp_path / 'mq' / 'mosquitto.conf'})" in proc.stdout
