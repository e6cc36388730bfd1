"""Shared test setup."""

import os
import pathlib
import sys

import aioice.ice

from TAVOK.pellutils.log import PellLog

# The REST tests' fixtures (fake robot, log, run flag, events) and the
# streamer tests' (clean log, live path, a started streamer), for every
# test module that asks for them by name.
pytest_plugins = ["rest_fixtures", "streamer_fixtures"]


def _loopback_host_addresses(use_ipv4, use_ipv6):
    # aioice leaves 127.0.0.1 out of its host candidates. The console peer of
    # the tests and the streamer talk over loopback only: that one address,
    # and nothing of the machine's other interfaces.
    return ["127.0.0.1"] if use_ipv4 else []


aioice.ice.get_host_addresses = _loopback_host_addresses

PellLog.echo = False

# The test-only extensions (tests/ext), built by tools/build_test_ext.
_ext = "test-ext-asan" if os.environ.get("TAVOK_SANITIZER_PRELOAD") else "test-ext"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "build" / _ext / "modules"))
