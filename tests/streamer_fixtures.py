"""Fixtures of the streamer tests: a clean log, the live path switched on,
and a started streamer with its test host, stopped at the end."""

import pytest

from console_peer import Host, eventually, stop_worker
from TAVOK.pellutils.log import PellLog
from TAVOK.variable import camCast
from TAVOK.variable.camCast import CamCast


@pytest.fixture
def clean_log():
    PellLog.clear()
    yield
    PellLog.clear()


@pytest.fixture
def live(monkeypatch):
    monkeypatch.setattr(camCast, "LIVE_VIDEO", True)


@pytest.fixture
def streamer():
    host = Host()
    cam = CamCast(
        host.event, host.publish, "cam1", onConnected=host.on_connected, onDisconnected=host.on_disconnected
    )
    cam.start()
    eventually(lambda: cam._loop is not None and cam._loop.is_running(), what="worker loop")
    yield cam, host
    stop_worker(cam)
