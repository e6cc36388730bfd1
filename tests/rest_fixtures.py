"""Fixtures of the REST tests: the fake robot, the host's log and run flag,
and a recording event callback (a plugin of tests/conftest.py)."""

import gc

import pytest

from robot_server import FakeRobot
from TAVOK.pellutils.log import PellLog

# These tests read the log back from memory; links dropped between tests
# would otherwise write their last line to the terminal.
PellLog.echo = False


@pytest.fixture
def robot():
    r = FakeRobot()
    yield r
    r.close()


@pytest.fixture
def log():
    """The host log sink's lines, from an empty start."""
    gc.collect()  # links of earlier tests log their deletion now, not later
    PellLog.clear()
    yield PellLog
    gc.collect()
    PellLog.clear()


@pytest.fixture
def run_flag():
    """Sets the host's run flag for one test: run_flag(value)."""
    from TAVOK.data.mainData import MainData

    saved = MainData.isRunningTPMProgram

    def set_flag(value):
        MainData.isRunningTPMProgram = value

    yield set_flag
    MainData.isRunningTPMProgram = saved


class Events(list):
    """An event callback that records (code, detail)."""

    def __call__(self, code, detail):
        self.append((code, detail))


@pytest.fixture
def events():
    return Events()
