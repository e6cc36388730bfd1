"""Stand-in for the controller's log sink (not shipped).

Every line goes to standard error with a time stamp and is kept in memory so
that tests (and the demo) can read back what was logged.
"""

import sys
import threading
import time


class PellLog:
    _lock = threading.Lock()
    _lines: list[str] = []
    echo = True  # write to standard error as well as keeping the line

    @staticmethod
    def print(text):
        with PellLog._lock:
            PellLog._lines.append(text)
        if PellLog.echo:
            now = time.time()
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now))
            sys.stderr.write(f"{stamp}.{int(now % 1 * 1000):03d} {text}\n")
            sys.stderr.flush()

    @staticmethod
    def lines():
        """A copy of every line logged since the last clear()."""
        with PellLog._lock:
            return list(PellLog._lines)

    @staticmethod
    def clear():
        with PellLog._lock:
            PellLog._lines.clear()
