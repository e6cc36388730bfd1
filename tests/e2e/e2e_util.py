"""Waiting on conditions with a deadline, for the end-to-end runs."""

import time

import pytest


def wait_until(check, timeout, what, interval=0.05):
    """Poll `check` until it returns a true value; fail after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)
