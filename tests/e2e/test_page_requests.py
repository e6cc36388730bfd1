"""Malformed requests to the station's page server: each is answered with a
4xx at once, or closed within the server's bound on headers and bodies
(a client that trickles them holds no thread), and none leaves a traceback
in the station's log."""

import socket
import ssl
import time

import pytest

from demo.web import BODY_TIME, HEADER_TIME
from TAVOK.pellutils.log import PellLog

pytestmark = pytest.mark.e2e

AT_ONCE = 2.0  # s


def post(length_lines, body=b"{}", extra=b""):
    head = b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
    return head + b"".join(b"Content-Length: " + x + b"\r\n" for x in length_lines) + extra + b"\r\n" + body


CASES = [
    # name, bytes sent, bytes trickled after them (one every 0.3 s), status, bound
    ("length abc", post([b"abc"]), None, 400, AT_ONCE),
    ("length -1", post([b"-1"]), None, 400, AT_ONCE),
    ("length +5", post([b"+5"]), None, 400, AT_ONCE),
    ("length huge", post([b"99999999999"]), None, 413, AT_ONCE),
    ("length endless", post([b"9" * 40]), None, 400, AT_ONCE),
    ("two lengths", post([b"2", b"3"]), None, 400, AT_ONCE),
    ("chunked", post([], b"2\r\n{}\r\n0\r\n\r\n", b"Transfer-Encoding: chunked\r\n"), None, 411, AT_ONCE),
    ("bad request line", b"HELLO THERE\r\n\r\n", None, 400, AT_ONCE),
    ("bad version", b"GET / HTTP/9\r\nHost: 127.0.0.1:%d\r\n\r\n", None, 400, AT_ONCE),
    ("HTTP/2 request line", b"GET / HTTP/2.0\r\nHost: 127.0.0.1:%d\r\n\r\n", None, 505, AT_ONCE),
    ("unparsable path", b"GET http://[::1/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", None, 400, AT_ONCE),
    ("unparsable origin", post([b"2"], extra=b"Origin: http://[\r\n"), None, 403, AT_ONCE),
    ("header line too long", b"GET / HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n", None, 431, AT_ONCE),
    ("headers never finished", b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: ", b"a", None, HEADER_TIME),
    ("body shorter than declared", post([b"100"], b'{"user": '), b" ", 408, BODY_TIME),
]


def tls(web, access):
    ctx = ssl.create_default_context(cafile=str(access.certs.ca))
    raw = socket.create_connection(("127.0.0.1", web.port), timeout=5)
    return ctx.wrap_socket(raw, server_hostname="127.0.0.1")


def answer(sock, trickle, limit):
    """(status or None, seconds until the answer or the close)."""
    start = time.monotonic()
    got = b""
    sock.settimeout(0.3)
    while time.monotonic() - start < limit:
        try:
            data = sock.recv(65536)
        except TimeoutError:
            if trickle:
                try:
                    sock.sendall(trickle)
                except OSError:
                    break
            continue
        except OSError:
            break
        if not data:
            break
        got += data
        if b"\r\n\r\n" in got:
            break
    took = time.monotonic() - start
    return (int(got.split()[1]) if got.startswith(b"HTTP/1.") else None), took


def closes(sock, within):
    sock.settimeout(within)
    try:
        while sock.recv(65536):
            pass
    except TimeoutError:
        return False
    except OSError:  # reset, or the TLS stream cut short
        pass
    return True


@pytest.mark.parametrize("name, sent, trickle, status, bound", CASES, ids=[c[0] for c in CASES])
def test_a_malformed_request_is_answered_at_once_or_closed_within_the_bound(
    station, station_access, capsys, name, sent, trickle, status, bound
):
    PellLog.clear()
    web = station.web
    with tls(web, station_access) as s:
        s.sendall(sent.replace(b"%d", str(web.port).encode()))
        got, took = answer(s, trickle, bound + 5)
        assert got == status, (name, got)
        assert took <= bound + 1.5, (name, took)
        # Nothing after it is taken for a request: the server hangs up.
        assert closes(s, 3), name
    # The server goes on serving, and its log has no traceback.
    with tls(web, station_access) as s:
        s.sendall(b"GET /config.json HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % web.port)
        assert answer(s, None, 5)[0] == 200
    err = capsys.readouterr().err
    assert "Traceback" not in err and not [line for line in PellLog.lines() if "Traceback" in line], err
