"""Ending a child process that we started (a broker node, coturn, a browser)."""

import subprocess


def end_process(proc, grace=5.0):
    """SIGTERM, then SIGKILL if it has not ended within `grace` seconds."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
