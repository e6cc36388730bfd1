"""The impairment relay of the network tests, on its own: it must do what it
counts, repeatably for a seed, and stay on loopback."""

import socket
import threading
import time

import pytest

from impair import ImpairRelay, Impairment


class Echo:
    """A UDP echo server on loopback: the far end of the relay."""

    def __init__(self, reply=True):
        self.reply = reply
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.seen = []

    def serve(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data, addr = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            self.seen.append(int.from_bytes(data[:4], "big"))
            if self.reply:
                self.sock.sendto(data, addr)


@pytest.fixture
def echo():
    e = Echo()
    yield e
    e.sock.close()


def pump(relay, echo, n, gap=0.0, size=100):
    """Sends n numbered datagrams through the relay; what came back, in order."""
    server = threading.Thread(target=echo.serve, args=(1.5 + n * gap,), daemon=True)
    server.start()
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(0.05)
    client.bind(("127.0.0.1", 0))
    got = []
    sending = threading.Event()

    def receive():  # alongside the sending, or the socket's buffer overflows
        deadline = None
        while deadline is None or time.monotonic() < deadline:
            if deadline is None and sending.is_set():
                deadline = time.monotonic() + 1.0
            try:
                got.append(int.from_bytes(client.recv(2048)[:4], "big"))
            except socket.timeout:
                pass

    receiver = threading.Thread(target=receive, daemon=True)
    receiver.start()
    try:
        for i in range(n):
            client.sendto(i.to_bytes(4, "big") + bytes(size - 4), relay.address)
            if gap:
                time.sleep(gap)
        sending.set()
        receiver.join()
    finally:
        sending.set()
        receiver.join()
        client.close()
        server.join()
    return got


def run(echo, impairment, n=400, seed=1, gap=0.0):
    # A gap between sends keeps the far socket's buffer from overflowing.
    relay = ImpairRelay(("127.0.0.1", echo.port), impairment, seed=seed).start()
    try:
        got = pump(relay, echo, n, gap)
        return got, relay.snapshot()
    finally:
        relay.stop()


def test_a_clean_relay_forwards_everything_both_ways_in_order(echo):
    got, counts = run(echo, Impairment(), n=200)
    assert got == list(range(200))
    assert counts["received"] == counts["forwarded"] == 400  # 200 up, 200 down
    assert counts["lost"] == counts["reordered"] == counts["duplicated"] == 0


def test_loss_is_counted_each_way(echo):
    got, counts = run(echo, Impairment(loss=0.2), n=500, seed=5, gap=0.001)
    # Each way 20%: about 64% of the round trips survive.
    assert 0.55 < len(got) / 500 < 0.73
    assert counts["lost"] == counts["received"] - counts["forwarded"]


def test_the_same_seed_drops_the_same_datagrams():
    # One way only, so the order of arrival (and of the draws) is fixed.
    seen = []
    for _ in range(2):
        sink = Echo(reply=False)
        try:
            run(sink, Impairment(loss=0.3), n=300, seed=11, gap=0.001)
            seen.append(sink.seen)
        finally:
            sink.sock.close()
    assert seen[0] == seen[1] and 150 < len(seen[0]) < 260


def test_duplicates_and_reordering_happen_and_are_counted(echo):
    got, counts = run(echo, Impairment(duplicate=0.1, reorder=0.1, reorder_extra=0.01), n=300, gap=0.001)
    assert counts["duplicated"] > 0 and len(got) > 300
    assert counts["reordered"] > 0 and got != sorted(got)


def test_delay_and_jitter_hold_datagrams_back(echo):
    relay = ImpairRelay(("127.0.0.1", echo.port), Impairment(delay=0.1, jitter=0.02)).start()
    try:
        t0 = time.monotonic()
        assert pump(relay, echo, 1) == [0]
        # Not measured here: the delay is counted for every datagram it held.
        assert relay.snapshot()["delayed"] == 2
        assert time.monotonic() - t0 >= 0.16  # 2 x (100 - 20) ms at least
    finally:
        relay.stop()


def test_the_bandwidth_cap_drops_what_its_queue_cannot_hold(echo):
    # 100 kbit/s with 0.1 s of queue: a burst of 400 datagrams of 100 bytes cannot all pass.
    got, counts = run(echo, Impairment(rate_bps=100_000, queue_s=0.1), n=400)
    assert counts["overflow_dropped"] > 300 and 0 < len(got) < 40


def test_a_blackout_drops_everything_until_it_ends(echo):
    relay = ImpairRelay(("127.0.0.1", echo.port)).start()
    try:
        relay.blackout(0.5)
        assert pump(relay, echo, 20) == []
        assert relay.snapshot()["blackout_dropped"] == 20
        time.sleep(0.1)
        assert pump(relay, echo, 5) == list(range(5))
    finally:
        relay.stop()


@pytest.mark.parametrize("target", ["10.0.0.1", "192.168.1.1", "8.8.8.8", "localhost.example"])
def test_it_forwards_to_loopback_only(target):
    with pytest.raises(ValueError, match="loopback only"):
        ImpairRelay((target, 3478))


@pytest.mark.parametrize("kw", [{"loss": 1.5}, {"duplicate": -0.1}, {"delay": -1.0}])
def test_nonsense_impairments_are_refused(kw):
    with pytest.raises(ValueError):
        Impairment(**kw)
