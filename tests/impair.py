"""A UDP impairment relay for loopback: what a cellular or site link does to
the media, without the kernel's netem (these machines have none).

It listens on 127.0.0.1 and forwards every datagram to one target (a TURN
server, or a peer), giving each client address an upstream socket of its own,
as a NAT would. Both directions go through the same impairments: loss,
delay with jitter, reordering, duplication, a bandwidth cap with a bounded
queue, and blackouts. Every decision is drawn from one seeded generator in
the order the datagrams arrive, and everything it does is counted, so a test
can show that the impairment really happened.

Bounded: at most MAX_FLOWS client addresses and MAX_QUEUED datagrams in
flight; it only ever binds and sends on loopback, and it stops with stop()."""

import heapq
import ipaddress
import random
import selectors
import socket
import threading
import time

MAX_FLOWS = 64
MAX_QUEUED = 20000
MAX_DATAGRAM = 65535


def _loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class Impairment:
    """What happens to each datagram, in each direction.

    loss, duplicate, reorder: probabilities (0..1); delay and jitter in
    seconds (each datagram waits delay plus a uniform draw in +-jitter);
    a reordered datagram waits reorder_extra more; rate_bps caps the
    bandwidth, with at most queue_s seconds of backlog (tail drop beyond)."""

    def __init__(
        self,
        loss=0.0,
        delay=0.0,
        jitter=0.0,
        duplicate=0.0,
        reorder=0.0,
        reorder_extra=0.02,
        rate_bps=None,
        queue_s=0.25,
    ):
        for name, p in (("loss", loss), ("duplicate", duplicate), ("reorder", reorder)):
            if not 0.0 <= p <= 1.0:
                raise ValueError(f"{name} must be a probability, got {p}")
        if delay < 0 or jitter < 0 or jitter > delay + 1.0:
            raise ValueError("delay and jitter must be small non-negative times")
        self.loss, self.delay, self.jitter = loss, delay, jitter
        self.duplicate, self.reorder, self.reorder_extra = duplicate, reorder, reorder_extra
        self.rate_bps, self.queue_s = rate_bps, queue_s

    def __repr__(self):
        parts = [f"{k}={v}" for k, v in vars(self).items() if v not in (0, 0.0, None)]
        return "Impairment(" + ", ".join(parts) + ")"


class ImpairRelay:
    def __init__(self, target, impairment=None, seed=0):
        host, port = target
        if not _loopback(host):
            raise ValueError(f"the impairment relay forwards to loopback only, not {host}")
        self.target = (host, port)
        self.impairment = impairment or Impairment()
        self._rng = random.Random(seed)
        self._sel = selectors.DefaultSelector()
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._listen.bind(("127.0.0.1", 0))
        self._listen.setblocking(False)
        self.port = self._listen.getsockname()[1]
        self._sel.register(self._listen, selectors.EVENT_READ, None)
        self._flows = {}  # client address -> upstream socket
        self._queue = []  # heap of (due, seq, direction, sock, data, addr)
        self._seq = 0
        self._link_free = {"up": 0.0, "down": 0.0}
        self._last_sent = {"up": -1, "down": -1}
        self._blackout_until = 0.0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.counts = {
            k: 0
            for k in (
                "received",
                "forwarded",
                "lost",
                "blackout_dropped",
                "overflow_dropped",
                "duplicated",
                "reordered",
                "delayed",
                "flows_refused",
                "bytes_forwarded",
            )
        }
        self.counts_by_direction = {"up": 0, "down": 0}  # forwarded datagrams each way
        self._thread = threading.Thread(target=self._run, name="impair-relay", daemon=True)

    @property
    def address(self):
        return ("127.0.0.1", self.port)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        for s in [self._listen, *self._flows.values()]:
            s.close()
        self._sel.close()

    def set(self, impairment):
        """Changes the impairment from now on (datagrams in flight keep theirs)."""
        with self._lock:
            self.impairment = impairment

    def blackout(self, seconds):
        """Drops everything, both ways, for the next `seconds`; returns its end (monotonic)."""
        with self._lock:
            self._blackout_until = time.monotonic() + seconds
            return self._blackout_until

    def snapshot(self):
        with self._lock:
            return dict(self.counts)

    # --- the loop ---------------------------------------------------------
    def _run(self):
        while not self._stop.is_set():
            with self._lock:
                wait = self._queue[0][0] - time.monotonic() if self._queue else 0.05
            for key, _ in self._sel.select(timeout=min(max(wait, 0.0), 0.05)):
                self._receive(key)
            self._send_due()

    def _receive(self, key):
        sock = key.fileobj
        while True:
            try:
                data, addr = sock.recvfrom(MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return  # an ICMP error of an earlier send: nothing to forward
            if key.data is None:
                up = self._upstream(addr)
                if up is not None:
                    self._admit("up", up, data, self.target)
            else:
                self._admit("down", self._listen, data, key.data)

    def _upstream(self, client):
        sock = self._flows.get(client)
        if sock is None:
            if len(self._flows) >= MAX_FLOWS or not _loopback(client[0]):
                self.counts["flows_refused"] += 1
                return None
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.0.0.1", 0))
            sock.setblocking(False)
            self._sel.register(sock, selectors.EVENT_READ, client)
            self._flows[client] = sock
        return sock

    def _admit(self, direction, sock, data, addr):
        now = time.monotonic()
        with self._lock:
            c, imp, rng = self.counts, self.impairment, self._rng
            c["received"] += 1
            # The draws are made for every datagram, so a seed gives the same
            # decisions whatever the blackout or the queue did.
            lost = rng.random() < imp.loss
            dup = rng.random() < imp.duplicate
            late = rng.random() < imp.reorder
            jitter = rng.uniform(-imp.jitter, imp.jitter) if imp.jitter else 0.0
            if now < self._blackout_until:
                c["blackout_dropped"] += 1
                return
            if lost:
                c["lost"] += 1
                return
            delay = max(0.0, imp.delay + jitter) + (imp.reorder_extra if late else 0.0)
            if imp.rate_bps:
                start = max(now, self._link_free[direction])
                if start - now > imp.queue_s or len(self._queue) >= MAX_QUEUED:
                    c["overflow_dropped"] += 1
                    return
                self._link_free[direction] = start + len(data) * 8 / imp.rate_bps
                delay += self._link_free[direction] - now
            elif len(self._queue) >= MAX_QUEUED:
                c["overflow_dropped"] += 1
                return
            if delay > 0:
                c["delayed"] += 1
            for copy in range(2 if dup else 1):
                self._seq += 1
                heapq.heappush(
                    self._queue, (now + delay + copy * 0.001, self._seq, direction, sock, data, addr)
                )
            if dup:
                c["duplicated"] += 1

    def _send_due(self):
        while True:
            with self._lock:
                if not self._queue or self._queue[0][0] > time.monotonic():
                    return
                _, seq, direction, sock, data, addr = heapq.heappop(self._queue)
                if seq < self._last_sent[direction]:
                    self.counts["reordered"] += 1
                self._last_sent[direction] = max(seq, self._last_sent[direction])
                self.counts["forwarded"] += 1
                self.counts["bytes_forwarded"] += len(data)
                self.counts_by_direction[direction] += 1
            try:
                sock.sendto(data, addr)
            except OSError:
                pass  # the receiver went away: as a network would, drop it
