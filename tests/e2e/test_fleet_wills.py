"""A broker node that stops publishes the wills of all its clients: a
console on it whose video goes on (the media path does not cross the
broker) says so from the next node of its list, and its will then ends
nobody's video; a console that does not come back is ended by its will."""

import time
import uuid

import pytest

from e2e_util import wait_until
from fleet_nodes import console, start_station, topics, watch
from TAVOK.pellutils.log import PellLog

pytestmark = pytest.mark.e2e

BACK = "[Station] will of the console watching s1-cam1 ignored: the console is back"


@pytest.fixture(scope="module")
def station(nodes):
    yield from start_station(nodes)


def node_b_up(nodes):
    b = nodes["b"]
    if b.proc.poll() is None:
        return
    before = b.log_text().count("as bridge-a-to-b")
    b.start()
    wait_until(lambda: b.log_text().count("as bridge-a-to-b") > before, 15, "the bridge to log in again")


@pytest.mark.parametrize("comes_back", [True, False])
def test_a_node_that_stops_ends_no_video_of_a_console_that_moves_on(nodes, station, comes_back):
    from demo.controller import WILL_GRACE

    node_b_up(nodes)
    session = uuid.uuid4().hex
    t = topics("s1-cam1")
    page = console(nodes, on=("b",), will=t["bye"], will_message={"session": session, "will": True})
    peer, _ = watch(page, station, "s1-cam1", session=session)
    feed = station.feed("s1-cam1")
    byes, ended = feed.routed["bye"], feed.disconnected_calls
    moved = None
    PellLog.clear()
    try:
        stopped = time.monotonic()
        nodes["b"].stop()  # it publishes the page's will, which crosses the bridge
        if comes_back:
            moved = console(nodes, on=("b", "a"))  # the same page, on the next node of its list
            moved.publish(t["ice_candidate"], {"session": session, "resume": True})
            wait_until(lambda: BACK in PellLog.lines(), 5, "the will to be void")
            print(
                f"node B stopped: the console said it is back from node A {time.monotonic() - stopped:.2f} s later"
            )
            time.sleep(WILL_GRACE + 0.5)
            frames = peer.frames
            peer.frames_after(frames + 15, 5)
            assert feed.disconnected_calls == ended and feed.routed["bye"] == byes and feed.is_streaming()
            assert feed.routed["ice"] > 0 and peer.state() == "connected"
        else:
            wait_until(lambda: feed.disconnected_calls > ended, WILL_GRACE + 5, "the will to end the video")
            took = time.monotonic() - stopped
            print(f"node B stopped, the console gone with it: its video ended {took:.2f} s later")
            assert took >= WILL_GRACE and feed.routed["bye"] == byes + 1 and BACK not in PellLog.lines()
    finally:
        peer.close()
        page.close()
        if moved is not None:
            moved.close()


def test_a_resume_from_another_session_voids_no_will(nodes, station):
    """Only the session that holds the camera may void its will."""
    node_b_up(nodes)
    session = uuid.uuid4().hex
    t = topics("s1-cam2")
    page = console(nodes, on=("a",), will=t["bye"], will_message={"session": session, "will": True})
    peer, _ = watch(page, station, "s1-cam2", session=session)
    feed = station.feed("s1-cam2")
    ended = feed.disconnected_calls
    other = console(nodes, on=("a",))
    PellLog.clear()
    try:
        page.vanish()
        time.sleep(0.3)  # the will is held
        other.publish(t["ice_candidate"], {"session": uuid.uuid4().hex, "resume": True})
        other.publish(t["ice_candidate"], {"resume": True})
        wait_until(lambda: feed.disconnected_calls > ended, 10, "the will to end the video")
        assert not [ln for ln in PellLog.lines() if "the console is back" in ln]
    finally:
        peer.close()
        page.close()
        other.close()
