"""Outside data into the REST link and the robot manager: map names of any
text stay one path segment, and robot replies of any JSON shape give a result
or one of the documented errors, never anything else."""

import json
from urllib.parse import unquote

import pytest
from hypothesis import given, strategies as st

from fuzzing import fuzz
from robot_server import FakeRobot, Reply
from TAVOK.manager.roverPilot import RoverPilot
from TAVOK.pellutils.log import PellLog

pytestmark = pytest.mark.portable

PREFIX = "/api/v3/map/content/name/"


@pytest.fixture(scope="module")
def robot():
    r = FakeRobot()
    yield r
    r.close()


@pytest.fixture(scope="module")
def pilot(robot):
    echo, PellLog.echo = PellLog.echo, False
    p = RoverPilot(None, "fuzz")
    p.connect("127.0.0.1", robot.port)
    yield p
    PellLog.echo = echo


names = st.one_of(
    st.text(max_size=30),
    st.text(alphabet="./?#%&=+ \\;:@!$'()*,~-_", max_size=12),
    st.sampled_from([".", "..", "...", "%2e", "%2E%2E", "a/../b", "?x=1", "#frag", "a%2Fb", "/"]),
)


@fuzz
@given(names)
def test_map_name_stays_one_segment(robot, pilot, name):
    robot.clear()
    robot.default = Reply(json={"code": 0, "data": {"name": "m"}})
    result = pilot.get_map_content_by_name(name)
    PellLog.clear()
    if name in (".", ".."):
        assert result is None and robot.requests == []
        return
    if not robot.requests:
        # requests refused the URL itself (e.g. a control character): no request, None.
        assert result is None
        return
    (req,) = robot.requests
    assert req.method == "GET"
    assert req.target.startswith(PREFIX)
    segment = req.target[len(PREFIX) :]
    assert "/" not in segment and "?" not in segment and "#" not in segment
    assert unquote(segment, errors="surrogatepass") == name
    assert result == {"code": 0, "data": {"name": "m"}}


json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=8),
    lambda inner: (
        st.lists(inner, max_size=4)
        | st.dictionaries(
            st.sampled_from(["code", "data", "battery", "percent", "pose", "error", "waypoint", "task", "x"]),
            inner,
            max_size=4,
        )
    ),
    max_leaves=12,
)

# What each operation may raise on a reply of the wrong shape, and nothing else.
OPERATIONS = [
    ("get_status", (), (TypeError,)),
    ("get_battery_percent", (), (TypeError, KeyError)),
    ("get_current_pose", (), (TypeError, KeyError)),
    ("get_errors", (), (TypeError, KeyError)),
    ("get_map_list", (), (TypeError,)),
    ("get_waypoints", (), (TypeError, KeyError)),
    ("get_task_list", (), (TypeError, KeyError)),
    ("go_to_point", (1.0, 2.0), (TypeError,)),
    ("set_state", ("pause",), (TypeError,)),
    ("move", (), (TypeError,)),
]


@fuzz
@given(json_values, st.sampled_from(OPERATIONS))
def test_any_reply_shape_gives_a_result_or_a_documented_error(robot, pilot, reply, operation):
    name, args, allowed = operation
    robot.default = Reply(raw=json.dumps(reply).encode())
    try:
        result = getattr(pilot, name)(*args)
    except allowed:
        return
    finally:
        PellLog.clear()
    if name in ("go_to_point", "set_state", "move"):
        assert result is None or type(result) is int
    elif name == "get_status" or name == "get_map_list":
        assert result is None or type(result) is dict
