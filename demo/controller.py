"""Stand-in for the site controller: owns the camera, the MQTT link, the robot
manager and the coffee machine link, and drives the station modules the way
the real controller does."""

import asyncio
import contextlib
import hashlib
import io
import sys
import threading
import time

from TAVOK.const.event import Event
from TAVOK.pellutils.log import PellLog

from .camera import SyntheticCamera
from .mqttlink import MqttLink


def _import_error(modname):
    try:
        __import__(modname)
    except ImportError as exc:
        return f"{modname} is not available ({exc})"
    return None


class CameraFeed:
    """One camera of the station: its own streamer, device id and picture."""

    def __init__(self, controller, device_id, index, fps):
        self.controller = controller
        self.device_id = device_id
        self.index = index
        self.fps = fps
        self.cam = None
        self.camera = None
        self.connected_calls = 0
        self.disconnected_calls = 0
        self.routed = {"offer": 0, "ice": 0, "bye": 0}
        self.dropped = {"ice": 0, "bye": 0}
        # The console that holds this camera: the one whose offer came last.
        self.holder = None

    # Host callbacks; they run on the streamer's worker thread.
    def _onConnected(self):
        self.connected_calls += 1
        self.controller._count("connected_calls")
        PellLog.print(f"[Station] console connected to {self.device_id}")

    def _onDisconnected(self):
        self.disconnected_calls += 1
        self.controller._count("disconnected_calls")
        PellLog.print(f"[Station] console disconnected from {self.device_id}")

    def start(self, cls, publish, on_event, ice_servers):
        self.cam = cls(
            on_event, publish, self.device_id, ice_servers, self._onConnected, self._onDisconnected
        )
        return self

    def run(self):
        self.cam.start()
        self.camera = SyntheticCamera(self.cam.pushFrame, self.fps, style=self.index).start()

    def stop(self):
        if self.camera is not None:
            self.camera.stop()
        if self.cam is None:
            return
        # End a live connection first, so the console sees it go and the
        # worker has nothing left in flight when its loop stops.
        if self.cam.isStreaming():
            before = self.disconnected_calls
            self.cam.handleByePacket({})
            deadline = time.monotonic() + 3.0
            while self.disconnected_calls == before and time.monotonic() < deadline:
                time.sleep(0.02)
        self.cam.stop()
        worker = getattr(self.cam, "_thread", None)
        if worker is not None:
            worker.join(3.0)
            if not worker.is_alive():
                _close_stopped_loop(getattr(self.cam, "_loop", None))

    def is_streaming(self):
        return bool(self.cam is not None and self.cam.isStreaming())


def _close_stopped_loop(loop, timeout=2.0):
    # The streamer's worker ends without closing its loop. Left to the
    # collector at exit, the loop can lose its wake-up socket before its own
    # finaliser runs, which then prints a traceback; and a task still pending
    # in it (a connection that was being set up) says it was destroyed.
    # Its worker has ended, so it is finished on a thread of its own here
    # (the caller's thread may be running a loop of its own).
    if loop is None or loop.is_closed() or loop.is_running():
        return

    def finish():
        asyncio.set_event_loop(loop)
        try:
            tasks = [t for t in asyncio.all_tasks(loop) if not t.done()]
            for t in tasks:
                t.cancel()
            if tasks:
                loop.run_until_complete(asyncio.wait(tasks, timeout=timeout))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()
            asyncio.set_event_loop(None)

    closer = threading.Thread(target=finish, name="streamer-loop-close", daemon=True)
    closer.start()
    closer.join(timeout + 1.0)


def station_id(device_ids, given=None):
    """The station's id: the one it is given (--station-id), else after its first camera."""
    return given or "demo-" + device_ids[0]


_station_id = station_id  # Controller's parameter of that name hides it there


def presence_topic(station_id):
    """Where the station says it is up (retained; its last will says it is gone)."""
    return f"tavok/stations/{station_id}/presence"


def turn_topic(station_id):
    """Where the station keeps its current TURN credentials for the console
    (retained): {"iceServers": [...], "expires": unix time}."""
    return f"tavok/stations/{station_id}/turn"


MAX_SESSION_ID = 128  # characters of a console session id


class Holder:
    """Who watches a camera: the console session whose offer came last, the
    user it names and since when (unix time). The session id itself stays
    here; presence shows only its tag, which lets a page know itself."""

    __slots__ = ("session", "user", "since")

    def __init__(self, session, user, since):
        self.session, self.user, self.since = session, user, since

    def public(self):
        return {"user": self.user, "since": int(self.since), "tag": session_tag(self.session)}


def session_tag(session):
    """A console session's public name in presence: a hash, so that reading
    presence gives nobody a session id to send a bye with."""
    if session is None:
        return None
    return hashlib.sha256(session.encode()).hexdigest()[:16]


def _text_field(payload, key, limit=MAX_SESSION_ID):
    value = payload.get(key)
    return value if type(value) is str and 0 < len(value) <= limit and value.isprintable() else None


# How long a console's will is held before it ends that console's video. A
# broker node that shuts down publishes the wills of all its clients first,
# although their video goes on without it: the will is void when the
# station's own broker connection drops meanwhile (its node went down), or
# when the console says it is back on a broker (it was on the node that
# went down, and moved to another of its list).
WILL_GRACE = 2.0  # s

# Fresh TURN credentials when this share of their lifetime has passed: an
# offer made just before the refresh still has half of it to allocate.
TURN_REFRESH_AT = 0.5


# The bounded read of the other stations' retained presence at start: it
# ends once no message came for PRESENCE_QUIET s, and after PRESENCE_WAIT s.
PRESENCE_QUIET, PRESENCE_WAIT = 0.15, 2.0  # s


class DeviceTaken(RuntimeError):
    """Another station that is online announces a device id of this one."""


class Controller:
    def __init__(
        self,
        broker_url,
        device_id="cam1",
        fps=30.0,
        robot_addr=None,
        robot_port=None,
        coffee_link=None,
        ice_servers=None,
        streamer_class=None,
        turn=None,
        login=None,
        ca_file=None,
        station_id=None,
        may_watch=None,
    ):
        # One device id, or a list of them: one camera each.
        self.device_ids = [device_id] if isinstance(device_id, str) else list(device_id)
        self.device_id = self.device_ids[0]
        self.station_id = _station_id(self.device_ids, station_id)
        self.presence_topic = presence_topic(self.station_id)
        # What makes the TURN credentials (demo.turn): fixed ones go to the
        # streamers as they are; time-limited ones are made afresh on a
        # schedule, for the streamers and, on turn_topic, for the console.
        self._turn = turn
        self.turn_topic = turn_topic(self.station_id) if turn and turn.lifetime else None
        self.turn_refreshes = 0
        self._turn_due = None
        self._turn_message = None
        self.broker_url = broker_url
        # The station's own login on the broker, and the CA its certificate is checked against.
        self._login, self._ca_file = login, ca_file
        # may_watch(user, device): whether a console user named in an offer
        # is one that the broker's rules let watch that device.
        self._may_watch = may_watch
        self._robot_target = (robot_addr, robot_port)
        self._ice_servers = ice_servers
        self._stop = threading.Event()
        self._router = None
        self._lock = threading.Lock()
        self.mqtt = None
        self.feeds = [CameraFeed(self, d, i, fps) for i, d in enumerate(self.device_ids)]
        self._routes = {}
        self._wills = []  # (due, broker losses then, feed, will), oldest first
        self.rover = None
        self.coffee_link = coffee_link
        self._streamer_class = streamer_class  # the benchmark's baseline; CamCast otherwise
        self.video_error = None if streamer_class else _import_error("TAVOK.variable.camCast")
        self.robot_error = _import_error("TAVOK.manager.roverPilot")
        self.coffee_error = _import_error("TAVOK.data.brewFrames")
        # What the host's callbacks saw, over all cameras, for the console and the tests.
        self.connected_calls = 0
        self.disconnected_calls = 0
        self.events = []
        self.routed = {"offer": 0, "ice": 0, "bye": 0}
        self.dropped = {"ice": 0, "bye": 0}

    # The first camera, as a one-camera station has it.
    @property
    def cam(self):
        return self.feeds[0].cam

    @property
    def camera(self):
        return self.feeds[0].camera

    def feed(self, device_id):
        return next(f for f in self.feeds if f.device_id == device_id)

    def _count(self, name):
        with self._lock:
            setattr(self, name, getattr(self, name) + 1)

    # --- host callbacks (they run on the streamers' worker threads) --------
    def _onEvent(self, code, detail):
        with self._lock:
            self.events.append((code, detail))
        name = {
            Event.COMM_VAR_FAILED_TO_CONNECT: "COMM_VAR_FAILED_TO_CONNECT",
            Event.COMM_VAR_DISCONNECTED: "COMM_VAR_DISCONNECTED",
        }.get(code, str(code))
        PellLog.print(f"[Station] event {name} from {type(detail).__name__}")

    def _presence(self, online):
        message = {"online": online, "devices": list(self.device_ids)}
        if online:
            # When it came up: a console tells a restart from a change of watchers.
            message["up"] = int(self._up)
            message["watchers"] = {f.device_id: f.holder.public() for f in self.feeds if f.holder}
        return message

    # --- life ---------------------------------------------------------------
    def start(self):
        topics = []
        self._up = time.time()
        if self._turn is not None:
            self._ice_servers = self._issue_turn()
        if self.video_error is None:
            cls = self._streamer_class
            if cls is None:
                from TAVOK.variable.camCast import CamCast as cls
            for f in self.feeds:
                f.start(cls, self._publish, self._onEvent, self._ice_servers)
                offer, ice, bye = f.cam.getSubscribeTopics()
                self._routes.update({offer: (f, "offer"), ice: (f, "ice"), bye: (f, "bye")})
                topics += [offer, ice, bye]
        else:
            PellLog.print(f"[Station] video off: {self.video_error}")
        # Signalling counts only when it is sent: an offer, candidate or bye that
        # a broker kept (retained, from a console long gone) would be acted on
        # again at every start and reconnect.
        self.mqtt = MqttLink(self.broker_url, self._login, self._ca_file, retained=False)
        self.mqtt.will(self.presence_topic, self._presence(False))
        self.mqtt.connect(topics)
        # Presence only once no other station announces a device of ours.
        try:
            self._check_devices_free()
        except DeviceTaken:
            mqtt, self.mqtt = self.mqtt, None
            mqtt.close()  # a clean end: no will, nothing of ours announced
            raise
        self.mqtt.birth(self.presence_topic, self._presence(True))
        if self.turn_topic:
            self.mqtt.birth(self.turn_topic, self._turn_message)
        if self.video_error is None:
            for f in self.feeds:
                f.run()
            self._router = threading.Thread(target=self._route, name="station-mqtt-loop", daemon=True)
            self._router.start()
        if self.robot_error is None and self._robot_target[0] is not None:
            from TAVOK.manager.roverPilot import RoverPilot

            self.rover = RoverPilot(self._onEvent, "rover")
            self.rover.connect(self._robot_target[0], self._robot_target[1])
        elif self.robot_error:
            PellLog.print(f"[Station] robot off: {self.robot_error}")
        return self

    def _check_devices_free(self):
        """DeviceTaken when another station that is online announces one of
        our device ids in its retained presence. Our own station id's
        presence (a previous run) and a gone station's are no conflict. Two
        stations starting at the same moment may both pass: each reads
        before the other announces."""
        presences = self.mqtt.retained(presence_topic("+"), quiet=PRESENCE_QUIET, limit=PRESENCE_WAIT)
        for topic, message in sorted(presences.items()):
            if topic == self.presence_topic or message.get("online") is not True:
                continue
            theirs = message.get("devices")
            theirs = theirs if isinstance(theirs, list) else []
            for d in self.device_ids:
                if d in theirs:
                    other = topic.split("/")[2]
                    raise DeviceTaken(f"device {d} is already announced by station {other} ({topic})")

    def _publish(self, topic, payload):
        return self.mqtt.write(topic, payload)

    # --- TURN credentials ------------------------------------------------------
    def _issue_turn(self):
        """New credentials from self._turn; the ICE servers for the streamers."""
        message = self._turn.issue()
        self._turn_message = message
        if self.turn_topic:
            self._turn_due = time.monotonic() + self._turn.lifetime * TURN_REFRESH_AT
            until = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(message["expires"]))
            users = sorted({s.get("username") or "-" for s in message["iceServers"]})
            # The user name is no secret (the server logs it too); the password stays out.
            PellLog.print(
                f"[Station] TURN credentials for {', '.join(self.device_ids)}: user {', '.join(users)},"
                f" valid until {until}"
            )
        return message["iceServers"]

    def _refresh_turn(self):
        # Later offers use the new ones; a running session keeps its allocation.
        try:
            servers = self._issue_turn()
            for f in self.feeds:
                f.cam.setIceServers(servers)
            self.mqtt.birth(self.turn_topic, self._turn_message)
            self.turn_refreshes += 1
        except Exception as exc:  # noqa: BLE001 - the loop must go on; tried again shortly
            self._turn_due = time.monotonic() + 1.0
            PellLog.print(f"[Station] TURN credentials not refreshed: {type(exc).__name__}")

    def _route(self):
        # The controller's loop: one packet at a time, routed by its topic,
        # and the TURN credentials refreshed when they are due.
        while not self._stop.is_set():
            if self._turn_due is not None and time.monotonic() >= self._turn_due:
                self._refresh_turn()
            self._due_wills()
            got = self.mqtt.readFirstPacket(timeout=0.1 if self._wills else 0.2)
            if got is None:
                continue
            topic, payload = got
            if payload is None or topic not in self._routes:
                continue
            feed, kind = self._routes[topic]
            if kind == "offer":
                self._take(feed, payload)
            elif kind == "bye" and payload.get("will") is True and self._holds(feed, payload):
                # Held back a moment: see _due_wills.
                self._wills.append((time.monotonic() + WILL_GRACE, self.mqtt.losses, feed, payload))
                continue
            elif kind == "ice" and payload.get("resume") is True:
                self._resume(feed, payload)  # for the relay only, never a candidate
                continue
            elif not self._from_holder(feed, kind, payload):
                continue
            self._hand(feed, kind, payload)

    def _hand(self, feed, kind, payload):
        feed.routed[kind] += 1
        with self._lock:
            self.routed[kind] += 1
        if kind == "offer":
            feed.cam.handleOfferPacket(payload)
        elif kind == "ice":
            feed.cam.handleIcePacket(payload)
        else:
            feed.cam.handleByePacket(payload)

    # --- who holds a camera -------------------------------------------------
    # The streamer keeps one connection and a new offer replaces it, so the
    # relay decides whose bye, candidate or will may reach it: only the
    # console session that sent the last offer. An offer without a session
    # id (an older console) makes a holder without one, which only packets
    # without one match.
    def _take(self, feed, payload):
        session = _text_field(payload, "session")
        user = _text_field(payload, "user")
        if user is not None and self._may_watch is not None and not self._may_watch(user, feed.device_id):
            user = None  # a name the rules do not give this device: shown as nobody's
        old = feed.holder
        if old is not None and old.session == session and old.user == user:
            return  # the same console offering again
        feed.holder = Holder(session, user, time.time())
        who = user or "a console that names no user"
        was = f" (taken over from {old.user or 'a console that names no user'})" if old else ""
        PellLog.print(f"[Station] {feed.device_id} now watched by {who}{was}")
        self._announce()

    def _holds(self, feed, payload):
        holder = feed.holder
        return holder is None or _text_field(payload, "session") == holder.session

    def _resume(self, feed, payload):
        # The console whose will is held is on a broker again (another node
        # of its list): the will came from the node it was on, not from it.
        session = _text_field(payload, "session")
        held = [w for w in self._wills if w[2] is feed and _text_field(w[3], "session") == session]
        if not held or feed.holder is None or feed.holder.session != session:
            return
        self._wills = [w for w in self._wills if w not in held]
        PellLog.print(f"[Station] will of the console watching {feed.device_id} ignored: the console is back")

    def _due_wills(self):
        # A broker that shuts down publishes the wills of all its clients
        # and then drops the station too: such a will says nothing about the
        # console, whose video goes on without the broker. A console's will
        # is handed on only once the station's own broker connection has
        # outlived it by WILL_GRACE, and the console has not said it is back
        # (see _resume).
        while self._wills and self._wills[0][0] <= time.monotonic():
            _, losses, feed, payload = self._wills.pop(0)
            if self.mqtt.losses != losses or not self.mqtt.connected.is_set():
                PellLog.print(
                    f"[Station] will of the console watching {feed.device_id} ignored:"
                    " it came as the broker went down"
                )
            elif self._from_holder(feed, "bye", payload):
                self._hand(feed, "bye", payload)

    def _from_holder(self, feed, kind, payload):
        holder = feed.holder
        if holder is None:
            return True  # nothing to end, or to add a candidate to
        if _text_field(payload, "session") == holder.session:
            if kind == "bye":
                feed.holder = None
                self._announce()
            return True
        feed.dropped[kind] += 1
        with self._lock:
            self.dropped[kind] += 1
        if kind == "bye":
            PellLog.print(f"[Station] bye for {feed.device_id} ignored: not from the console that watches it")
        return False

    def _announce(self):
        self.mqtt.birth(self.presence_topic, self._presence(True))

    def stop(self):
        self._stop.set()
        # The loop ends first: a packet routed to a streamer that is stopping
        # would be queued on a worker loop that closes without running it.
        if self._router is not None:
            self._router.join(2.0)
        for f in self.feeds:
            f.stop()
        if self.mqtt is not None:
            if self.turn_topic:
                self.mqtt.forget(self.turn_topic)  # no credentials of a stopped station stay behind
            self.mqtt.close(last=(self.presence_topic, self._presence(False)))

    def is_streaming(self, device_id=None):
        feeds = self.feeds if device_id is None else [self.feed(device_id)]
        return any(f.is_streaming() for f in feeds)

    # --- robot, for the console's robot panel -------------------------------
    def robot_snapshot(self):
        if self.rover is None:
            return {"available": False, "reason": self.robot_error or "no robot configured"}
        r = self.rover
        status = r.get_status()
        return {
            "available": True,
            "online": status is not None,
            "status": None if status is None else status.get("data"),
            "battery": r.get_battery_percent(),
            "pose": r.get_current_pose(),
            "errors": r.get_errors(),
            "maps": _data(r.get_map_list()),
            "mapSize": _data(r.get_map_size()),
            "waypoints": r.get_waypoints(),
            "tasks": r.get_task_list(),
        }

    def robot_command(self, name, body):
        """One robot command from the console; (result code or None, error)."""
        if self.rover is None:
            return None, self.robot_error or "no robot configured"
        r = self.rover
        try:
            if name == "go":
                code = r.go_to_point(_num(body, "x"), _num(body, "y"), _num(body, "rz", 0.0))
            elif name == "task":
                code = r.run_task(_typed(body, "name", str))
            elif name == "state":
                code = r.set_state(_typed(body, "state", str))
            elif name == "cart":
                code = r.set_cart_mode(_typed(body, "enable", bool))
            elif name == "move":
                code = r.move(_num(body, "linear", 0.0), _num(body, "angular", 0.0))
            else:
                return None, f"unknown robot command {name!r}"
        except (TypeError, ValueError, AssertionError, KeyError) as exc:
            return None, str(exc) or type(exc).__name__
        return code, None

    # --- coffee, for the console's coffee panel ------------------------------
    def coffee_menu(self):
        if self.coffee_error is not None:
            return {"available": False, "reason": self.coffee_error}
        from TAVOK.data import brewFrames

        menu = []
        for name, (
            _bev,
            def_c,
            min_c,
            max_c,
            def_m,
            min_m,
            max_m,
            def_t,
            milk,
        ) in brewFrames.BEV_DEFAULTS.items():
            menu.append(
                {
                    "name": name,
                    "coffee": [min_c, def_c, max_c],
                    "milk": [min_m, def_m, max_m],
                    "taste": def_t,
                    "hasMilk": bool(milk),
                }
            )
        return {
            "available": True,
            "menu": menu,
            "orders": self.coffee_link.orders[-10:] if self.coffee_link else [],
        }

    _brew_lock = threading.Lock()

    def coffee_order(self, body):
        """(accepted, printed messages, decoded order or None, error)."""
        if self.coffee_error is not None or self.coffee_link is None:
            return False, "", None, self.coffee_error or "no coffee machine"
        from TAVOK.data import brewFrames

        try:
            menu = _typed(body, "menu", str)
            qty = _typed(body, "qty", int)
            taste = _typed(body, "taste", int)
            milk = body.get("milk")
            if milk is not None and (type(milk) is not int):
                raise TypeError("milk must be an integer or null")
        except (TypeError, KeyError) as exc:
            return False, "", None, str(exc)
        before = len(self.coffee_link.orders)
        out = io.StringIO()
        # The brew request prints its refusals; show them in the panel too.
        with self._brew_lock, contextlib.redirect_stdout(out):
            ok = brewFrames.start_brewing_process(self.coffee_link, menu, qty, taste, milk)
        text = out.getvalue()
        if text:
            sys.stdout.write(text)
        order = self.coffee_link.orders[-1] if len(self.coffee_link.orders) > before else None
        return bool(ok), text.strip(), order, None


def _data(reply):
    return None if not isinstance(reply, dict) or reply.get("code") != 0 else reply.get("data")


def _typed(body, key, kind):
    if key not in body:
        raise KeyError(f"missing {key!r}")
    value = body[key]
    if type(value) is not kind:
        raise TypeError(f"{key!r} must be {kind.__name__}")
    return value


def _num(body, key, default=None):
    value = body.get(key, default)
    if value is None or isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{key!r} must be a number")
    return float(value)
