"""The HTTP server of the demo's robot simulator and console."""

import contextlib
import re
import ssl
import sys
import threading
from http.server import ThreadingHTTPServer

_LENGTH = re.compile(r"[0-9]{1,12}")


def body_length(headers, limit):
    """(bytes of the request's body, None), or (None, (4xx status, why)) for a
    body this server does not read: chunked, a Content-Length that is not
    one number, or more than `limit` bytes."""
    if "Transfer-Encoding" in headers:
        return None, (411, "a Content-Length is required (no chunked bodies)")
    lengths = headers.get_all("Content-Length") or ["0"]
    if len(lengths) != 1 or not _LENGTH.fullmatch(lengths[0].strip()):
        return None, (400, "Content-Length is not one number of bytes")
    length = int(lengths[0])
    if length > limit:
        return None, (413, "too large")
    return length, None


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args, **kwargs):
        # Before the base constructor: when its bind fails it calls
        # server_close, which needs these.
        self._work = threading.Condition()
        self._busy = 0
        self._closing = False
        super().__init__(*args, **kwargs)

    def handle_error(self, request, client_address):
        # A browser that leaves mid-reply, or one that does not trust the
        # certificate and hangs up in the TLS handshake, is no error worth a
        # traceback.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    @contextlib.contextmanager
    def at_work(self):
        """Around a request's use of the controller; yields False once closing."""
        with self._work:
            admitted = not self._closing
            if admitted:
                self._busy += 1
        try:
            yield admitted
        finally:
            if admitted:
                with self._work:
                    self._busy -= 1
                    self._work.notify_all()

    def server_close(self, timeout=5.0):
        # Handler threads are daemons: one still inside the controller's
        # modules when the interpreter exits would be ended in mid-call. Work
        # under way finishes first, and none starts after this.
        with self._work:
            self._closing = True
            self._work.wait_for(lambda: self._busy == 0, timeout)
        super().server_close()
