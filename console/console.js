// Monitoring console: WebRTC video from the station's cameras over MQTT
// signalling, plus the robot and coffee panels of the station's local API.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);

  const ANSWER_WAIT_MS = 5000;   // no answer by then: say the station is not answering
  const STALL_MS = 3000;         // no new frame for this long while live: say so
  const KEEPALIVE_S = 3;         // the broker ends (and wills a bye for) a vanished page after 1.5 times this
  const CHART_SPAN_S = 60;
  const PRESENCE = "tavok/stations/+/presence";
  const TURN_WAIT_MS = 5000;     // an offer waits this long for the station's TURN credentials

  let cfg = null;
  // The login typed into the page: kept in this closure (and mqtt.js's
  // options) only, never in the address, storage or a log line.
  let login = null;
  const views = [];               // one per camera
  const badDevices = [];          // device ids of the address that cannot be topics
  // The station's current TURN credentials, from its turn topic (retained):
  // {iceServers, expires}; each new offer takes the latest. Never logged.
  let turn = null;
  let turnUpdates = 0;
  const turnWaiters = [];
  let refusedBroker = null;       // a broker of the address that the login may not go to
  // This page's console session id, in every signalling message it sends:
  // the station hands a bye, candidate or will to a camera only from the
  // session that holds it. Its tag (a hash) is how presence names a holder.
  const sessionId = randomHex(16);
  let sessionTag = null;

  function randomHex(bytes) {
    const a = new Uint8Array(bytes);
    crypto.getRandomValues(a);
    return Array.from(a, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  async function tagOf(session) {
    if (!crypto.subtle) return null;  // not a secure page: holders cannot be told apart
    const d = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(session)));
    return Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("").slice(0, 16);
  }

  function logError(view, what, err) {
    const text = what + ": " + (err && err.message ? err.message : String(err));
    (view ? view.state.errors : []).push(text);
    console.error(text);
  }

  async function loadConfig() {
    const q = new URLSearchParams(location.search);
    let base = {};
    try {
      const r = await fetch("config.json", { cache: "no-store" });
      if (r.ok) base = await r.json();
    } catch (e) { /* page opened without the station's server */ }
    // A device id is one topic level: an empty one, a slash or a wildcard
    // would break the topics or widen them to other devices.
    const given = q.getAll("device");
    const devices = given.filter((d) => d && !/[/+#\s]/.test(d));
    for (const d of given) if (!devices.includes(d)) badDevices.push(d);
    // The typed password goes to this broker: one named by the address is
    // taken only over TLS and on the station's own host, so a link cannot
    // send it elsewhere.
    let broker = base.broker || "wss://127.0.0.1:9001/";
    const asked = q.get("broker");
    if (asked) {
      let u = null;
      try { u = new URL(asked); } catch (e) { /* not a URL */ }
      if (u && u.protocol === "wss:" && !u.username && !u.password && u.hostname === location.hostname) broker = asked;
      else refusedBroker = asked;
    }
    return {
      broker,
      devices: devices.length ? devices : (base.devices || [base.deviceId || "cam1"]),
      loopbackOnly: q.has("loopback") ? q.get("loopback") !== "0" : base.loopbackOnly !== false,
      autostart: q.get("autostart") !== "0",
      panels: q.get("panels") !== "0",
      iceServers: base.iceServers || [],
      turnTopic: base.turnTopic || null,
      // relay=1 (or the station's setting) sends the media through TURN only.
      iceTransportPolicy: q.has("relay") ? (q.get("relay") !== "0" ? "relay" : "all")
        : (base.iceTransportPolicy || "all"),
      recover: q.get("recover") !== "0",
    };
  }

  // --- one camera: its view, its MQTT connection, its peer -------------------
  // Each camera has an MQTT connection of its own, because its last will is
  // the bye for that camera's device.
  function newState() {
    return {
      mqtt: "disconnected", pc: "new", ice: "new", status: "idle", statusText: "idle", station: "unknown",
      framesDecoded: 0, width: 0, height: 0, fps: 0, latencyMs: null, latencies: [], kbps: null,
      offers: 0, answers: 0, offerToAnswerMs: null, offerToAnswer: [], ownEchoesIgnored: 0,
      remoteCandidates: 0, localCandidates: 0, reconnects: 0, errors: [],
      // The media path and how it fares (from the peer connection's stats).
      icePath: null,          // local candidate type of the selected pair: host, srflx, prflx or relay
      remotePath: null,       // the station's side of it
      freezeCount: 0, totalFreezesDuration: 0, nackCount: 0, pliCount: 0, packetsLost: 0,
      recoveries: 0,          // offers made again by the page after the media path failed
      turnUsers: [],          // TURN user names of the current connection (no credential)
      framesShown: 0,         // frames painted, across connections (for outage timings)
    };
  }

  function makeView(deviceId, index) {
    const el = $("camera-template").content.firstElementChild.cloneNode(true);
    el.dataset.device = deviceId;
    el.id = "camera-" + index;
    $("cameras").appendChild(el);
    const q = (sel) => el.querySelector(sel);
    el.querySelector(".cam-name").textContent = deviceId;
    const prefix = "tavok/" + deviceId + "/webrtc/";
    const view = {
      deviceId, index, el, q, video: q("video"), state: newState(), client: null, peer: null,
      wanted: false, answerTimer: null, lastFrameAt: 0,
      topics: { offer: prefix + "offer", answer: prefix + "answer", ice: prefix + "ice_candidate", bye: prefix + "bye" },
      ownCandidates: new Set(),  // every candidate line this view published
      presence: new Map(),       // presence topic -> {online, devices}
      series: { t: [], fps: [], latency: [], kbps: [] }, charts: null,
    };
    q(".btn-start").onclick = () => startVideo(view);
    q(".btn-stop").onclick = () => stopVideo(view);
    q(".btn-takeover").onclick = () => takeOver(view);
    view.charts = makeCharts(view);
    if (view.video.requestVideoFrameCallback) view.video.requestVideoFrameCallback((n, m) => onVideoFrame(view, n, m));
    return view;
  }

  function setStatus(view, status, text) {
    view.state.status = status;
    view.state.statusText = text || status;
    const p = view.q(".status");
    p.textContent = view.state.statusText;
    // With MQTT 3.1.1 a broker drops a publish that the user may not make
    // without a word: an unanswered offer may be that too.
    const hint = view.q(".status-hint");
    hint.hidden = status !== "not-answering";
    hint.textContent = status === "not-answering" && login
      ? "the station may be down, or user " + login.user + " may not watch " + view.deviceId +
        " (the broker drops an offer that its user may not send)" : "";
    p.classList.toggle("live", status === "live");
    p.classList.toggle("bad", ["not-answering", "station-gone", "broker-down", "failed", "stalled", "not-allowed",
      "taken", "signalling-offline"].includes(status));
    view.q(".btn-takeover").hidden = status !== "taken";
  }

  // --- MQTT -----------------------------------------------------------------
  function connectBroker(view) {
    const t = view.topics;
    view.client = mqtt.connect(cfg.broker, {
      clientId: "console-" + Math.random().toString(16).slice(2, 10),
      username: login.user,
      password: login.password,
      reconnectPeriod: 1000,
      connectTimeout: 5000,
      keepalive: KEEPALIVE_S,
      will: { topic: t.bye, payload: JSON.stringify({ session: sessionId, will: true }), qos: 1, retain: false },
    });
    view.client.on("connect", () => onBrokerUp(view));
    view.client.on("reconnect", () => setMqtt(view, "reconnecting"));
    view.client.on("close", () => onBrokerDown(view));
    view.client.on("error", (e) => {
      // The login itself was accepted: a refused connection is the broker
      // refusing this camera's topics (its will is the device's bye).
      if (isRefusal(e)) notAllowed(view, "the broker refused the connection for it");
      else logError(view, "mqtt", e);
    });
    view.client.on("message", (topic, payload, packet) => onMessage(view, topic, payload, packet));
  }

  function onBrokerUp(view) {
    const again = view.state.mqtt !== "new-connection";
    setMqtt(view, "connected");
    if (again) view.state.reconnects += 1;
    const client = view.client;
    const topics = [view.topics.answer, view.topics.ice, PRESENCE];
    if (cfg.turnTopic) topics.push(cfg.turnTopic);
    client.subscribe(topics, { qos: 1 }, (err, granted) => {
      if (view.client !== client) return;
      // A broker that refuses a subscription grants it 128: this user may
      // not read the device's answers, so an offer would go unanswered.
      const refused = (granted || []).filter((g) => g.qos === 128 && g.topic !== PRESENCE);
      if (err || refused.length) {
        notAllowed(view, "the broker refused its answer topic " + (refused.length ? refused[0].topic : ""));
        return;
      }
      if (!view.wanted) return;
      // Media does not go through the broker: a connection that lived through
      // the outage goes on as it is.
      if (again && mediaLive(view)) setStatus(view, "live", "live from " + view.deviceId);
      else offerAgain(view, again ? "broker connection back" : null);
    });
  }

  function mediaLive(view) {
    return !!view.peer && view.peer.answered && view.peer.pc.connectionState === "connected";
  }

  // --- login ------------------------------------------------------------------
  // A CONNACK refusal: 4 bad user name or password, 5 not authorised (MQTT
  // 3.1.1), 134 and 135 for the same in MQTT 5.
  function isRefusal(e) {
    return !!e && [4, 5, 134, 135].includes(e.code);
  }

  function notAllowed(view, why) {
    view.wanted = false;
    view.refused = true;
    if (view.peer) closePeer(view, view.peer);
    resetMedia(view, "closed");
    setStatus(view, "not-allowed", "not allowed: user " + login.user + " may not watch " + view.deviceId + " (" + why.trim() + ")");
    if (view.client) view.client.end(true);
    showMqtt();
    showStation();
  }

  function showLoginMessage(text, bad) {
    const m = $("login-message");
    m.textContent = text;
    m.classList.toggle("bad", !!bad);
  }

  // One connection without a will first: it tells a refused login apart
  // from a camera that this user may not watch.
  function tryLogin(user, password) {
    showLoginMessage("logging in to " + cfg.broker + " as " + user + " ...");
    $("login-submit").disabled = true;
    let settled = false;
    const probe = mqtt.connect(cfg.broker, {
      clientId: "console-login-" + Math.random().toString(16).slice(2, 10),
      username: user, password, reconnectPeriod: 0, connectTimeout: 5000,
    });
    const done = (ok, text) => {
      if (settled) return;
      settled = true;
      probe.end(true);
      if (!ok) { $("login-submit").disabled = false; showLoginMessage(text, true); return; }
      // The same login for the page's panels; the video goes on without them.
      logInToPage(user, password).then(() => {
        $("login-submit").disabled = false;
        login = { user, password };
        loggedIn();
      });
    };
    probe.on("connect", () => done(true));
    probe.on("error", (e) => done(false, isRefusal(e)
      ? "login refused by the broker: bad user name or password, or not authorised (" + e.message + ")"
      : "cannot reach the broker " + cfg.broker + ": " + (e && e.message ? e.message : String(e))));
    probe.on("close", () => done(false, "cannot reach the broker " + cfg.broker + " (connection closed)"));
  }

  function loggedIn() {
    $("login").hidden = true;
    showLoginMessage("");
    const pill = $("login-state");
    pill.textContent = "user: " + login.user;
    pill.classList.add("ok");
    for (const v of views) {
      v.state.mqtt = "new-connection";
      v.wanted = cfg.autostart;
      connectBroker(v);
    }
  }

  function wireLogin() {
    $("login-broker").textContent = cfg.broker + (refusedBroker
      ? " (the address asked for " + refusedBroker + ": not wss:// on this page's host, not used)" : "");
    $("login").addEventListener("submit", (ev) => {
      ev.preventDefault();
      const user = $("login-user").value.trim();
      const pw = $("login-password");
      const password = pw.value;
      pw.value = "";  // not left in the page
      if (!user || !password) return;
      if (login) logInAgainToPage(user, password);
      else tryLogin(user, password);
    });
  }

  // The broker connection is the signalling path only: live video goes on
  // without it. An offer in flight is lost with it, and of a station without
  // video nothing can be known until the broker is back.
  function onBrokerDown(view) {
    const was = view.state.mqtt;
    setMqtt(view, "disconnected");
    if (was !== "connected" || view.refused) return;
    const lost = "signalling offline: the broker connection (" + cfg.broker + ") is lost; reconnecting";
    if (mediaLive(view)) {
      setStatus(view, "signalling-offline", lost + " (the video goes on)");
      return;
    }
    if (view.peer) closePeer(view, view.peer);
    resetMedia(view, "closed");
    if (view.state.status !== "taken") setStatus(view, "broker-down", lost);
    view.state.station = "unknown";
    showStation();
  }

  function setMqtt(view, s) {
    view.state.mqtt = s;
    showMqtt();
  }

  // The header speaks for the cameras this user may watch; when the broker
  // refuses every one of them (a login revoked), there is no connection.
  function showMqtt() {
    const usable = views.filter((v) => !v.refused);
    const el = $("broker-state");
    const worst = !usable.length && views.length ? "refused"
      : usable.map((v) => v.state.mqtt).find((x) => x !== "connected") || "connected";
    el.textContent = "MQTT: " + worst;
    el.classList.toggle("ok", worst === "connected");
    el.classList.toggle("bad", worst === "refused");
  }

  // Every signalling message names this page's console session.
  function publish(view, topic, obj) {
    view.client.publish(topic, JSON.stringify({ ...obj, session: sessionId }), { qos: 1 });
  }

  function onMessage(view, topic, payload, packet) {
    let msg = null;
    try { msg = payload.length ? JSON.parse(payload.toString()) : null; } catch (e) { return; }
    if (topic === cfg.turnTopic) { onTurn(msg); return; }
    if (topic.startsWith("tavok/stations/")) { onPresence(view, topic, msg, !!(packet && packet.retain)); return; }
    if (!msg || typeof msg !== "object") return;
    if (topic === view.topics.answer) onAnswer(view, msg);
    else if (topic === view.topics.ice) onRemoteCandidate(view, msg);
  }

  // --- TURN credentials ---------------------------------------------------------
  // Every camera's connection hears them; the last to arrive wins (a station
  // that restarted may have a new secret and a shorter lifetime). An empty
  // message (the station stopped) leaves none until the next.
  function onTurn(msg) {
    if (!msg || typeof msg !== "object") { turn = null; return; }
    if (!Array.isArray(msg.iceServers) || typeof msg.expires !== "number") return;
    const key = JSON.stringify([msg.iceServers, msg.expires]);
    if (turn && turn.key === key) return;  // the same, heard on another camera's connection
    turn = { iceServers: msg.iceServers, expires: msg.expires, key };
    turnUpdates += 1;
    for (const w of turnWaiters.splice(0)) w();
  }

  // The ICE servers for a new offer: the station's latest TURN credentials
  // when it hands them out (waited for a while), otherwise the configured ones.
  async function iceServersNow(view) {
    if (!cfg.turnTopic) return cfg.iceServers;
    if (!turn) {
      setStatus(view, "connecting", "waiting for the station's TURN credentials (" + cfg.turnTopic + ")");
      await new Promise((resolve) => {
        const t = setTimeout(resolve, TURN_WAIT_MS);
        turnWaiters.push(() => { clearTimeout(t); resolve(); });
      });
      if (!turn) console.info("no TURN credentials on " + cfg.turnTopic + " within " + TURN_WAIT_MS / 1000 + " s");
    }
    return turn ? turn.iceServers : cfg.iceServers;
  }

  // What the page shows of them: the user names and the expiry, never a credential.
  function turnInfo() {
    return {
      topic: cfg ? cfg.turnTopic : null, updates: turnUpdates, expires: turn ? turn.expires : null,
      users: turn ? turn.iceServers.map((x) => x && x.username) : [],
    };
  }

  // --- station presence -------------------------------------------------------
  // The station publishes {online, devices} on its presence topic (retained;
  // its last will says offline). A device is served while an online station
  // lists it. Each view hears it on its own connection and minds only itself.
  function stationOf(view) {
    let seen = "unknown";
    for (const p of view.presence.values()) {
      if (!p || !Array.isArray(p.devices) || !p.devices.includes(view.deviceId)) continue;
      if (p.online) return "online";
      seen = "gone";
    }
    return seen;
  }

  function onPresence(view, topic, msg, retained) {
    const prev = view.presence.get(topic);
    if (msg && typeof msg === "object") view.presence.set(topic, msg); else view.presence.delete(topic);
    const before = view.state.station;
    const now = view.state.station = stationOf(view);
    if (now === "gone" && before !== "gone") {
      if (view.peer) closePeer(view, view.peer);
      resetMedia(view, "closed");
      setStatus(view, "station-gone", "station gone: it announced it is offline (device " + view.deviceId + ")");
    } else if (now === "online" && view.wanted) {
      const lost = ["station-gone", "not-answering", "broker-down"].includes(view.state.status);
      // A live (not retained) announcement of a station that was not up, or
      // came up anew: whatever was sent to it before is lost. One that only
      // says who watches what changes nothing of that.
      const restarted = before !== "online" || !prev || prev.up !== msg.up;
      const unanswered = !retained && restarted && view.peer && !view.peer.answered;
      if (lost || unanswered) offerAgain(view, "station back");
    }
    if (now === "online") onWatcher(view, msg);
    showStation();
  }

  // --- who watches a camera ---------------------------------------------------
  // The station keeps one connection per camera: another console's offer
  // takes it. Its presence names who holds each camera; a view whose answered
  // connection is taken says so and stays quiet (no offer of its own until
  // the user takes the camera back). Before its answer a view's own offer is
  // still on its way, and an older holder is no news.
  function onWatcher(view, msg) {
    if (!msg || !Array.isArray(msg.devices) || !msg.devices.includes(view.deviceId)) return;
    const w = (msg.watchers && msg.watchers[view.deviceId]) || null;
    view.watcher = w;
    if (!w || !sessionTag || w.tag === sessionTag) return;
    if (!view.wanted || !view.peer || !view.peer.answered) return;
    view.wanted = false;
    stopRecovery(view);
    closePeer(view, view.peer);
    resetMedia(view, "closed");
    setStatus(view, "taken", watchedBy(view, w));
  }

  function watchedBy(view, w) {
    const since = typeof w.since === "number" ? new Date(w.since * 1000) : null;
    const hhmm = since ? " since " + String(since.getHours()).padStart(2, "0") + ":" +
      String(since.getMinutes()).padStart(2, "0") : "";
    return view.deviceId + " is now watched by " + (w.user || "another console") + hhmm;
  }

  // The user's explicit choice: this console's offer replaces the other's.
  function takeOver(view) {
    console.info("taking " + view.deviceId + " over");
    return startVideo(view);
  }

  // A camera the broker refuses this user hears no presence: it says
  // nothing about the station.
  function showStation() {
    const states = views.filter((v) => !v.refused).map((v) => v.state.station);
    const el = $("station-state");
    const shown = !states.length ? "unknown"
      : states.includes("gone") ? "gone" : states.includes("unknown") ? "unknown" : "online";
    el.textContent = "station: " + shown;
    el.classList.toggle("ok", shown === "online");
  }

  // --- WebRTC ---------------------------------------------------------------
  function isLoopback(candidate) {
    const p = candidate.split(" ");
    return p.length > 5 && (p[4].startsWith("127.") || p[4] === "::1");
  }

  function filterSdp(sdp) {
    if (!cfg.loopbackOnly) return sdp;
    return sdp.split("\r\n").filter((l) => !l.startsWith("a=candidate:") || isLoopback(l.slice(2))).join("\r\n");
  }

  // Without a camera grant Chromium offers only candidates on the default
  // route; a granted (fake) camera unlocks the others, loopback included.
  let unlocked = null;
  function unlockCandidates() {
    if (!unlocked) {
      unlocked = (async () => {
        if (!navigator.mediaDevices) return;
        try {
          const s = await navigator.mediaDevices.getUserMedia({ video: true });
          s.getTracks().forEach((t) => t.stop());
        } catch (e) { /* no camera at all: default-route candidates only */ }
      })();
    }
    return unlocked;
  }

  function waitGathered(pc, ms) {
    if (pc.iceGatheringState === "complete") return Promise.resolve();
    return new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      pc.addEventListener("icegatheringstatechange", () => {
        if (pc.iceGatheringState === "complete") { clearTimeout(t); resolve(); }
      });
    });
  }

  // Offers again on the same device: a new offer replaces the old connection
  // (the station closes its side when the offer arrives, so no bye is sent).
  // Whatever needs a fresh connection (broker back, station back, a media
  // outage) comes through here.
  function offerAgain(view, why) {
    if (why) console.info("offering again on " + view.deviceId + ": " + why);
    return startVideo(view);
  }

  async function startVideo(view) {
    view = view || views[0];
    if (view.refused) return;
    view.wanted = true;
    if (!view.client || view.state.mqtt !== "connected") {
      setStatus(view, "broker-down", "waiting for the broker (" + cfg.broker + ")");
      return;
    }
    await unlockCandidates();
    // A later start overtakes one still waiting for TURN credentials.
    const attempt = view.attempt = (view.attempt || 0) + 1;
    const iceServers = await iceServersNow(view);
    if (attempt !== view.attempt || !view.wanted) return;
    if (view.peer) closePeer(view, view.peer);
    const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: cfg.iceTransportPolicy });
    view.state.turnUsers = iceServers.map((x) => x && x.username).filter(Boolean);
    const s = { pc, answered: false, pendingRemote: [], pendingLocal: [], offerAt: 0, prevFrames: 0, prevBytes: 0, prevAt: 0 };
    view.peer = s;
    watchMediaPath(view, s);
    resetMedia(view, "connecting");
    setStatus(view, "connecting", "connecting to " + view.deviceId);
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.ontrack = (ev) => {
      const v = view.video;
      v.srcObject = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
      v.play().catch(() => {});
    };
    pc.onicecandidate = (ev) => {
      if (!ev.candidate || !ev.candidate.candidate) return;
      const c = ev.candidate;
      if (cfg.loopbackOnly && !isLoopback(c.candidate)) return;
      const msg = { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex };
      view.ownCandidates.add(c.candidate);
      if (s.answered) sendCandidate(view, msg); else s.pendingLocal.push(msg);
    };
    pc.onconnectionstatechange = () => {
      if (view.peer !== s) return;
      onPcState(view, pc.connectionState);
      onMediaPathState(view, s, pc.connectionState);
    };
    pc.oniceconnectionstatechange = () => { if (view.peer === s) setIce(view, pc.iceConnectionState); };
    try {
      await pc.setLocalDescription(await pc.createOffer());
      // The offer carries what was gathered; candidates also go out one by one
      // once the answer is in.
      await waitGathered(pc, 2000);
      if (view.peer !== s) return;
      s.offerAt = performance.now();
      view.state.offers += 1;
      publish(view, view.topics.offer, { sdp: filterSdp(pc.localDescription.sdp), type: pc.localDescription.type, user: login.user });
      clearTimeout(view.answerTimer);
      view.answerTimer = setTimeout(() => {
        if (view.peer !== s || s.answered) return;
        setStatus(view, "not-answering", "station not answering: no answer for device " + view.deviceId +
                  " on " + view.topics.answer + " within " + ANSWER_WAIT_MS / 1000 + " s");
      }, ANSWER_WAIT_MS);
    } catch (e) {
      logError(view, "offer", e);
    }
  }

  function onPcState(view, s) {
    setPcState(view, s);
    if (s === "connected") {
      view.lastFrameAt = performance.now();  // the stall clock starts with the connection
      setStatus(view, "live", "live from " + view.deviceId);
    }
    else if (s === "failed") setStatus(view, "failed", "connection to " + view.deviceId + " failed");
    else if (s === "disconnected") setStatus(view, "stalled", "connection to " + view.deviceId + " interrupted");
  }

  function sendCandidate(view, msg) {
    view.state.localCandidates += 1;
    publish(view, view.topics.ice, msg);
  }

  async function onAnswer(view, msg) {
    const s = view.peer;
    if (!s || s.answered || typeof msg.sdp !== "string") return;
    s.answered = true;
    clearTimeout(view.answerTimer);
    const st = view.state;
    st.answers += 1;
    st.offerToAnswerMs = performance.now() - s.offerAt;
    st.offerToAnswer.push(st.offerToAnswerMs);
    view.q(".offer-answer").textContent = st.offerToAnswerMs.toFixed(0) + " ms";
    if (st.status === "not-answering") setStatus(view, "connecting", "connecting to " + view.deviceId + " (answered late)");
    try {
      await s.pc.setRemoteDescription({ type: msg.type || "answer", sdp: msg.sdp });
    } catch (e) {
      logError(view, "answer", e);
      return;
    }
    for (const c of s.pendingRemote.splice(0)) addRemote(view, s, c);
    for (const c of s.pendingLocal.splice(0)) sendCandidate(view, c);
  }

  function onRemoteCandidate(view, msg) {
    if (typeof msg.candidate !== "string") return;
    // Both directions share the topic: our own candidates come back to us.
    if (view.ownCandidates.has(msg.candidate)) { view.state.ownEchoesIgnored += 1; return; }
    const s = view.peer;
    if (!s) return;
    if (!s.answered) { s.pendingRemote.push(msg); return; }
    addRemote(view, s, msg);
  }

  function addRemote(view, s, msg) {
    view.state.remoteCandidates += 1;
    s.pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid, sdpMLineIndex: msg.sdpMLineIndex })
      .catch((e) => logError(view, "remote candidate", e));
  }

  function closePeer(view, s) {
    try { s.pc.close(); } catch (e) { /* already closed */ }
    if (view.peer === s) view.peer = null;
    clearTimeout(view.answerTimer);
  }

  // The bye alone ends the station's side; the page keeps its own peer until
  // stopVideo, so that a script can watch the video stop arriving.
  function sendBye(view) {
    view = view || views[0];
    if (view.client && !view.refused) publish(view, view.topics.bye, {});
  }

  function stopVideo(view) {
    view = view || views[0];
    view.wanted = false;
    stopRecovery(view);
    sendBye(view);
    if (view.peer) closePeer(view, view.peer);
    resetMedia(view, "closed");
    setStatus(view, "stopped", "stopped (bye sent to " + view.deviceId + ")");
  }

  // Nothing of an ended connection stays on show.
  function resetMedia(view, pcState) {
    const st = view.state;
    st.fps = 0; st.framesDecoded = 0; st.width = 0; st.height = 0; st.latencyMs = null; st.kbps = null;
    st.icePath = st.remotePath = null;
    st.offerToAnswerMs = null;
    view.q(".offer-answer").textContent = "-";
    const path = view.q(".ice-path");
    if (path) path.textContent = "-";
    view.lastFrameAt = 0;
    view.video.srcObject = null;
    setPcState(view, pcState);
    setIce(view, pcState === "connecting" ? "new" : "closed");
    showStats(view);
  }

  function setPcState(view, s) {
    view.state.pc = s;
    view.q(".pc-state").textContent = s;
  }

  function setIce(view, s) {
    view.state.ice = s;
    view.q(".ice-state").textContent = s;
  }

  // --- media path: which way it goes, and a new offer when it fails ----------
  // The station drops a connection whose ICE has failed (a link outage past
  // consent); the page then offers again by itself, with a growing pause,
  // until video flows. An answered offer that never gets connected counts as
  // failed. A station known gone, or a lost broker, ends the peer instead.
  const CONNECT_DEADLINE_MS = 15000;

  function recoveryOf(view) {
    if (!view.recovery) view.recovery = { timer: null, watchdog: null, attempt: 0 };
    return view.recovery;
  }

  function watchMediaPath(view, s) {
    const rec = recoveryOf(view);
    clearTimeout(rec.watchdog);
    if (!cfg.recover) return;
    rec.watchdog = setTimeout(() => {
      // Unanswered offers are the station's presence to settle, not this.
      if (view.peer === s && s.answered && s.pc.connectionState !== "connected") scheduleRecovery(view, s, "no connection");
    }, CONNECT_DEADLINE_MS);
  }

  function onMediaPathState(view, s, st) {
    const rec = recoveryOf(view);
    if (st === "connected") {
      clearTimeout(rec.watchdog);
      rec.attempt = 0;
    } else if (st === "failed") {
      scheduleRecovery(view, s, "ICE failed");
    }
  }

  function scheduleRecovery(view, s, why) {
    const rec = recoveryOf(view);
    if (!cfg.recover || rec.timer || view.peer !== s || !view.wanted) return;
    const delay = Math.min(1000 * 2 ** rec.attempt, 8000);
    rec.attempt += 1;
    rec.timer = setTimeout(() => {
      rec.timer = null;
      if (view.peer !== s || !view.wanted) return;  // offered or stopped meanwhile
      view.state.recoveries += 1;
      offerAgain(view, "media path lost (" + why + ")");
    }, delay);
  }

  function stopRecovery(view) {
    const rec = recoveryOf(view);
    clearTimeout(rec.timer);
    clearTimeout(rec.watchdog);
    rec.timer = rec.watchdog = null;
    rec.attempt = 0;
  }

  function showIcePath(view, report) {
    let pair = null;
    report.forEach((r) => {
      if (r.type === "transport" && r.selectedCandidatePairId) pair = report.get(r.selectedCandidatePairId);
    });
    if (!pair) report.forEach((r) => { if (!pair && r.type === "candidate-pair" && r.nominated && r.state === "succeeded") pair = r; });
    const local = pair && report.get(pair.localCandidateId);
    const remote = pair && report.get(pair.remoteCandidateId);
    view.state.icePath = local ? local.candidateType : null;
    view.state.remotePath = remote ? remote.candidateType : null;
    const el = view.q(".ice-path");
    if (el) el.textContent = view.state.icePath ? view.state.icePath + " \u2192 " + (view.state.remotePath || "?") : "-";
  }

  // --- statistics -------------------------------------------------------------
  async function pollStats(view) {
    const s = view.peer;
    const st = view.state;
    if (s) {
      try {
        const report = await s.pc.getStats();
        report.forEach((r) => {
          if (r.type === "inbound-rtp" && r.kind === "video" && view.peer === s) {
            const now = performance.now();
            const frames = r.framesDecoded || 0;
            const bytes = r.bytesReceived || 0;
            if (s.prevAt && now > s.prevAt) {
              st.fps = (frames - s.prevFrames) * 1000 / (now - s.prevAt);
              st.kbps = (bytes - s.prevBytes) * 8 / (now - s.prevAt);
            }
            if (frames !== st.framesDecoded) view.lastFrameAt = now;
            s.prevFrames = frames; s.prevBytes = bytes; s.prevAt = now;
            st.framesDecoded = frames;
            st.width = r.frameWidth || 0;
            st.height = r.frameHeight || 0;
            st.freezeCount = r.freezeCount || 0;
            st.totalFreezesDuration = r.totalFreezesDuration || 0;
            st.nackCount = r.nackCount || 0;
            st.pliCount = r.pliCount || 0;
            st.packetsLost = r.packetsLost || 0;
          }
        });
        if (view.peer === s) showIcePath(view, report);
      } catch (e) { /* connection closed meanwhile */ }
      if (st.status === "live" && view.lastFrameAt && performance.now() - view.lastFrameAt > STALL_MS) {
        setStatus(view, "stalled", "no video from " + view.deviceId + " for " +
                  ((performance.now() - view.lastFrameAt) / 1000).toFixed(0) + " s");
      } else if (st.status === "stalled" && st.pc === "connected" && performance.now() - view.lastFrameAt < 1000) {
        setStatus(view, "live", "live from " + view.deviceId);
      }
    }
    showStats(view);
    addSample(view);
  }

  function showStats(view) {
    const st = view.state;
    const live = !!view.peer;
    view.q(".fps").textContent = live && st.fps ? st.fps.toFixed(1) : "-";
    view.q(".frames").textContent = String(st.framesDecoded);
    view.q(".resolution").textContent = live && st.width ? st.width + " x " + st.height : "-";
    view.q(".latency").textContent = live && st.latencyMs != null ? st.latencyMs.toFixed(0) + " ms" : "-";
    view.q(".bitrate").textContent = live && st.kbps != null ? st.kbps.toFixed(0) + " kbit/s" : "-";
  }

  // --- charts (uPlot): the last minute of frame rate, latency and bitrate -----
  const CHARTS = [["fps", "chart-fps", "#7fd48b"], ["latency", "chart-latency", "#f0b050"], ["kbps", "chart-bitrate", "#7fb3ff"]];

  function makeCharts(view) {
    if (typeof uPlot === "undefined") return null;
    const axis = { stroke: "#aab", grid: { stroke: "#333a44", width: 1 }, ticks: { stroke: "#333a44" }, font: "10px DejaVu Sans" };
    return CHARTS.map(([key, cls, colour]) => new uPlot({
      width: 156, height: 90, legend: { show: false }, cursor: { show: false },
      scales: { x: { time: false }, y: { range: (u, min, max) => [0, Math.max(1, max * 1.15)] } },
      axes: [{ ...axis, show: false }, { ...axis, size: 34 }],
      series: [{}, { stroke: colour, width: 2, points: { show: false }, spanGaps: false }],
    }, [[], []], view.q("." + cls)));
  }

  function addSample(view) {
    const st = view.state, sr = view.series;
    const t = performance.now() / 1000;
    const live = !!view.peer && st.pc === "connected";
    sr.t.push(t);
    sr.fps.push(live ? st.fps : null);
    sr.latency.push(live ? st.latencyMs : null);
    sr.kbps.push(live ? st.kbps : null);
    while (sr.t.length && sr.t[0] < t - CHART_SPAN_S) { sr.t.shift(); sr.fps.shift(); sr.latency.shift(); sr.kbps.shift(); }
    if (!view.charts) return;
    // Seconds before now, newest at the right; the axis grows to a minute.
    const xs = sr.t.map((x) => x - t);
    const span = { min: Math.min(-1, xs[0]), max: 0 };
    CHARTS.forEach(([key], i) => {
      view.charts[i].setData([xs, sr[key]], false);
      view.charts[i].setScale("x", span);
    });
  }

  // Glass-to-glass latency: the camera paints its capture time (ms, low 32
  // bits) as 32 black/white blocks in the bottom 16 rows.
  const grab = document.createElement("canvas");
  const grabCtx = grab.getContext("2d", { willReadFrequently: true });

  function drawFrame(v) {
    const w = v.videoWidth, h = v.videoHeight;
    if (!w || !h) return null;
    if (grab.width !== w || grab.height !== h) { grab.width = w; grab.height = h; }
    grabCtx.drawImage(v, 0, 0, w, h);
    return { w, h };
  }

  function readStamp(w, h) {
    const strip = grabCtx.getImageData(0, h - 16, w, 16).data;
    const block = Math.floor(w / 32);
    let value = 0;
    for (let i = 0; i < 32; i++) {
      const x = i * block + (block >> 1), y = 8;
      const o = (y * w + x) * 4;
      const lum = (strip[o] + strip[o + 1] + strip[o + 2]) / 3;
      value = value * 2 + (lum > 127 ? 1 : 0);
    }
    return value;
  }

  function onVideoFrame(view, now, meta) {
    view.state.framesShown += 1;
    const v = view.video;
    const size = drawFrame(v);
    if (size && view.peer) {
      const stamp = readStamp(size.w, size.h);
      const shown = performance.timeOrigin + (meta && meta.expectedDisplayTime ? meta.expectedDisplayTime : performance.now());
      const age = (Math.floor(shown) - stamp) % 4294967296;
      const lat = age < 0 ? age + 4294967296 : age;
      if (lat < 10000) {  // a solid picture or a misread gives nonsense
        view.state.latencyMs = lat;
        view.state.latencies.push(lat);
        if (view.state.latencies.length > 2000) view.state.latencies.splice(0, 1000);
      }
    }
    v.requestVideoFrameCallback((n, m) => onVideoFrame(view, n, m));
  }

  // Mean colour (RGB) of a small square of the current picture, by default
  // in its middle; x and y in the picture's own pixels.
  function sampleAt(view, x, y, radius) {
    const r = radius || 4;
    const size = drawFrame(view.video);
    if (!size) return null;
    const cx = x == null ? size.w >> 1 : x, cy = y == null ? size.h >> 1 : y;
    const d = grabCtx.getImageData(cx - r, cy - r, 2 * r, 2 * r).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) { sum[0] += d[i]; sum[1] += d[i + 1]; sum[2] += d[i + 2]; }
    const n = d.length / 4;
    return sum.map((c) => Math.round(c / n));
  }

  // --- the page's own login, for the robot and coffee panels -------------------
  // The login typed once goes to the broker (video) and to the page server,
  // whose session cookie the panels' requests carry (pagelogin.js).
  let panelTimer = null;

  function panelNote(text) {
    for (const id of ["robot-unavailable", "coffee-unavailable"]) {
      $(id).hidden = !text;
      $(id).textContent = text || "";
    }
  }

  async function logInToPage(user, password) {
    try {
      const info = await pageLogin.logIn(user, password);
      if (Array.isArray(info.iceServers) && info.iceServers.length) cfg.iceServers = info.iceServers;
      startPanels();
      return true;
    } catch (e) {
      panelNote("the station's page refused the login of " + user + ": " + e.message);
      return false;
    }
  }

  // After the page's session ended (it expires): the panels only.
  async function logInAgainToPage(user, password) {
    if (user !== login.user) {
      showLoginMessage("log in as " + login.user + " (the video's user); reload the page for another user", true);
      return;
    }
    showLoginMessage("logging in to the station's page as " + user + " ...");
    if (await logInToPage(user, password)) {
      $("login").hidden = true;
      showLoginMessage("");
    } else {
      showLoginMessage($("robot-unavailable").textContent, true);
    }
  }

  function startPanels() {
    if (!cfg.panels) return;
    panelNote("");
    refreshRobot();
    loadCoffee();
    clearInterval(panelTimer);
    panelTimer = setInterval(refreshRobot, 1000);
  }

  // A panel request without a valid session: stop asking, and ask for the login.
  function pageLoginLost(e) {
    clearInterval(panelTimer);
    panelTimer = null;
    const text = e.message + " (the robot and coffee panels need the page's login)";
    panelNote(text);
    if (login) {
      $("login").hidden = false;
      showLoginMessage(text, true);
    }
  }

  // --- robot and coffee panels ------------------------------------------------
  async function api(path, body) {
    try {
      return await pageLogin.call(path, body);
    } catch (e) {
      if (e.status === 401) pageLoginLost(e);
      throw e;
    }
  }

  function fmt(n, d) { return typeof n === "number" ? n.toFixed(d) : "-"; }

  const ROBOT_FIELDS = ["robot-state", "robot-battery", "robot-pose", "robot-errors", "robot-task", "robot-maps"];
  let robot = null;
  const trail = [];               // recent poses, oldest first
  async function refreshRobot() {
    const na = $("robot-unavailable");
    try {
      robot = await api("api/robot");
    } catch (e) {
      robot = null;
      if (e.status) {
        // Answered, but refused: no login (any more), or no right to watch.
        if (e.status !== 401) { na.hidden = false; na.textContent = e.message; }
        blankRobot(e.status === 401 ? "not logged in" : "not allowed");
        return;
      }
      // The station's own server is gone: nothing shown may look current.
      na.hidden = false;
      na.textContent = "station gone: its console server does not answer (" + e.message + ")";
      blankRobot("station gone");
      return;
    }
    if (!robot.available) { na.hidden = false; na.textContent = "Robot unavailable: " + robot.reason; blankRobot("unavailable"); return; }
    if (!robot.online) {
      na.hidden = false;
      na.textContent = "robot offline: no answer to the status query";
      blankRobot("offline");
      return;
    }
    na.hidden = true;
    $("robot-panel").classList.remove("stale");
    const st = robot.status || {};
    $("robot-state").textContent = (st.state || "-") + " (run: " + (st.runState || "-") + ")";
    $("robot-battery").textContent = robot.battery == null ? "-" : fmt(robot.battery, 1) + " %";
    const p = robot.pose;
    $("robot-pose").textContent = p ? "x " + fmt(p.x, 2) + ", y " + fmt(p.y, 2) + ", rz " + fmt(p.rz, 2) : "-";
    $("robot-errors").textContent = robot.errors == null ? "-" : (robot.errors.length ? robot.errors.join(", ") : "none");
    $("robot-task").textContent = st.task ? st.task.name : "none";
    $("robot-maps").textContent = robot.maps && robot.maps.maps ? robot.maps.maps.map((m) => m.name).join(", ") : "-";
    $("cart").checked = !!st.cart;
    fillSelect($("waypoints"), (robot.waypoints || []).map((w) => w.name));
    fillSelect($("tasks"), (robot.tasks || []).map((t) => t.name));
    if (p) {
      const last = trail[trail.length - 1];
      if (!last || Math.hypot(last.x - p.x, last.y - p.y) > 0.02) trail.push({ x: p.x, y: p.y });
      if (trail.length > 300) trail.shift();
    }
    drawMap();
  }

  function blankRobot(why) {
    $("robot-panel").classList.add("stale");
    for (const id of ROBOT_FIELDS) $(id).textContent = "-";
    $("robot-state").textContent = why;
    drawMap();
  }

  // --- the map: waypoints, trail and robot, in metres, y up ------------------
  const MAP_COLOURS = { waypoint: "#4f8cff", trail: "#ff9f1c", robot: "#3ddc84", grid: "#262b33" };
  let mapView = null;           // metres -> canvas pixels of the last drawing

  function mapFrame(canvas) {
    const pts = [];
    for (const w of (robot && robot.waypoints) || []) pts.push(w);
    for (const t of trail) pts.push(t);
    if (robot && robot.pose) pts.push(robot.pose);
    if (!pts.length) pts.push({ x: 0, y: 0 });
    let x0 = Math.min(...pts.map((p) => p.x)) - 1, x1 = Math.max(...pts.map((p) => p.x)) + 1;
    let y0 = Math.min(...pts.map((p) => p.y)) - 1, y1 = Math.max(...pts.map((p) => p.y)) + 1;
    const scale = Math.min(canvas.width / (x1 - x0), canvas.height / (y1 - y0));
    const ox = (canvas.width - (x1 - x0) * scale) / 2, oy = (canvas.height - (y1 - y0) * scale) / 2;
    return { scale, toPx: (x, y) => [ox + (x - x0) * scale, canvas.height - oy - (y - y0) * scale], x0, x1, y0, y1 };
  }

  function drawMap() {
    const canvas = $("robot-map");
    const g = canvas.getContext("2d");
    g.fillStyle = "#15181d";
    g.fillRect(0, 0, canvas.width, canvas.height);
    const m = mapView = mapFrame(canvas);
    g.strokeStyle = MAP_COLOURS.grid;
    g.lineWidth = 1;
    for (let x = Math.ceil(m.x0); x <= m.x1; x++) { const [px] = m.toPx(x, 0); g.beginPath(); g.moveTo(px, 0); g.lineTo(px, canvas.height); g.stroke(); }
    for (let y = Math.ceil(m.y0); y <= m.y1; y++) { const [, py] = m.toPx(0, y); g.beginPath(); g.moveTo(0, py); g.lineTo(canvas.width, py); g.stroke(); }
    g.font = "10px DejaVu Sans";
    for (const w of (robot && robot.waypoints) || []) {
      const [px, py] = m.toPx(w.x, w.y);
      g.fillStyle = MAP_COLOURS.waypoint;
      g.beginPath(); g.arc(px, py, 5, 0, 2 * Math.PI); g.fill();
      g.fillStyle = "#aab";
      g.fillText(w.name, px + 7, py - 6);
    }
    if (trail.length > 1) {
      g.strokeStyle = MAP_COLOURS.trail;
      g.lineWidth = 2;
      g.beginPath();
      trail.forEach((t, i) => { const [px, py] = m.toPx(t.x, t.y); if (i) g.lineTo(px, py); else g.moveTo(px, py); });
      g.stroke();
    }
    const p = robot && robot.online ? robot.pose : null;
    if (p) {
      const [px, py] = m.toPx(p.x, p.y);
      g.save();
      g.translate(px, py);
      g.rotate(-p.rz);  // canvas y points down
      g.fillStyle = MAP_COLOURS.robot;
      g.beginPath(); g.moveTo(11, 0); g.lineTo(-7, 7); g.lineTo(-7, -7); g.closePath(); g.fill();
      g.restore();
    }
    const name = robot && robot.mapSize ? robot.mapSize.name : null;
    g.fillStyle = "#778";
    g.fillText((name || "map") + (p ? "" : " (no current pose)") + ", grid 1 m", 6, canvas.height - 6);
  }

  function fillSelect(sel, names) {
    const have = Array.from(sel.options).map((o) => o.value).join("\n");
    if (have === names.join("\n")) return;
    sel.innerHTML = "";
    for (const n of names) { const o = document.createElement("option"); o.value = o.textContent = n; sel.appendChild(o); }
  }

  // What a command asked for, in words, so a refusal says what was refused.
  function describeCommand(name, body) {
    if (name === "go") return "go to x " + body.x + ", y " + body.y + ", rz " + body.rz;
    if (name === "task") return "task " + body.name;
    if (name === "state") return "state " + body.state;
    if (name === "cart") return "cart mode " + (body.enable ? "on" : "off");
    if (name === "move") return "move linear " + body.linear + " m/s, angular " + body.angular + " rad/s";
    return name;
  }

  async function robotCommand(name, body) {
    const out = $("robot-result");
    try {
      const r = await api("api/robot/" + name, body);
      out.textContent = r.code === 0 ? name + ": ok"
        : describeCommand(name, body) + ": refused, robot code " + r.code + " (" + (r.meaning || "unknown code") + ")";
      out.classList.toggle("bad", r.code !== 0);
      refreshRobot();
      return r.code;
    } catch (e) {
      out.textContent = describeCommand(name, body) + ": " + e.message;
      out.classList.add("bad");
      return null;
    }
  }

  let menu = [];
  async function loadCoffee(keepForm) {
    let c;
    const na = $("coffee-unavailable");
    try { c = await api("api/coffee"); } catch (e) {
      if (e.status && e.status !== 401) { na.hidden = false; na.textContent = e.message; }
      return;
    }
    if (!c.available) { na.hidden = false; na.textContent = "Coffee machine unavailable: " + c.reason; return; }
    menu = c.menu;
    const sel = $("bev");
    fillSelect(sel, menu.map((m) => m.name));
    if (!keepForm) showBeverage();
    showOrders(c.orders);
  }

  // A new beverage starts from its defaults; after that the form keeps what
  // the operator typed, orders and refusals alike.
  function showBeverage() {
    const m = menu.find((x) => x.name === $("bev").value);
    if (!m) return;
    $("qty").value = m.coffee[1];
    $("taste").value = m.taste;
    $("milk").disabled = !m.hasMilk;
    $("milk").value = m.hasMilk ? m.milk[1] : "";
    $("coffee-ranges").textContent = "coffee " + m.coffee[0] + "-" + m.coffee[2] + " ml" +
      (m.hasMilk ? ", milk " + m.milk[0] + "-" + m.milk[2] + " ml" : "") + ", taste 1-5";
    markField(null, "");
  }

  function showOrders(orders) {
    const ol = $("orders");
    ol.innerHTML = "";
    for (const o of (orders || []).slice().reverse()) {
      const li = document.createElement("li");
      li.textContent = o.name + ": coffee " + o.coffee_ml + " ml" + (o.milk_ml ? ", milk " + o.milk_ml + " ml" : "") + ", taste " + o.taste;
      ol.appendChild(li);
    }
  }

  // The brew request's refusal names its field in its own words.
  const REFUSAL_FIELDS = [["우유", "milk", "milk ml"], ["농도", "taste", "taste"], ["커피 용량", "qty", "coffee ml"]];

  function markField(id, text) {
    for (const [, f] of REFUSAL_FIELDS) $(f).classList.toggle("bad", f === id);
    const note = $("field-note");
    note.hidden = !id;
    note.textContent = text;
  }

  // A field that holds no whole number is said so next to it; nothing is sent.
  function wholeNumber(id, unit) {
    const el = $(id);
    const raw = el.value.trim();
    const name = REFUSAL_FIELDS.find(([, f]) => f === id)[2];
    // A number field shows what was typed but gives "" for what is no number.
    if (el.validity && el.validity.badInput) return { why: name + " is no number: enter a whole number" + unit };
    if (raw === "") return { why: name + " is empty: enter a whole number" + unit };
    const n = Number(raw);
    return Number.isInteger(n) ? { value: n } : { why: name + " " + raw + " is not a whole number" + unit };
  }

  async function order() {
    const out = $("coffee-result");
    const milkEl = $("milk");
    const fields = { qty: wholeNumber("qty", " of ml"), taste: wholeNumber("taste", "") };
    // An empty milk field is the beverage's default milk.
    if (!milkEl.disabled && (milkEl.value.trim() !== "" || milkEl.validity.badInput)) fields.milk = wholeNumber("milk", " of ml");
    const bad = Object.entries(fields).find(([, f]) => f.why);
    if (bad) {
      out.textContent = "not ordered: " + bad[1].why.split(":")[0];
      out.classList.add("bad");
      markField(bad[0], bad[1].why);
      return null;
    }
    const body = {
      menu: $("bev").value,
      qty: fields.qty.value,
      taste: fields.taste.value,
      milk: fields.milk ? fields.milk.value : null,
    };
    try {
      const r = await api("api/coffee/order", body);
      out.textContent = r.ok ? "ordered: " + r.order.name : "refused: " + r.message;
      out.classList.toggle("bad", !r.ok);
      const hit = r.ok ? null : REFUSAL_FIELDS.find(([word]) => r.message.includes(word));
      markField(hit ? hit[1] : null, hit ? hit[2] + " " + $(hit[1]).value + " refused: " + r.message : "");
      loadCoffee(true);
      return r;
    } catch (e) {
      out.textContent = e.message;
      out.classList.add("bad");
      return null;
    }
  }

  function wirePanels() {
    $("btn-go").onclick = () => robotCommand("go", { x: +$("go-x").value, y: +$("go-y").value, rz: +$("go-rz").value });
    $("btn-waypoint").onclick = () => {
      const w = ((robot && robot.waypoints) || []).find((x) => x.name === $("waypoints").value);
      if (w) robotCommand("go", { x: w.x, y: w.y, rz: w.rz });
    };
    $("btn-task").onclick = () => robotCommand("task", { name: $("tasks").value });
    document.querySelectorAll("[data-state]").forEach((b) => { b.onclick = () => robotCommand("state", { state: b.dataset.state }); });
    $("cart").onchange = () => robotCommand("cart", { enable: $("cart").checked });
    document.querySelectorAll("[data-jog]").forEach((b) => {
      const [linear, angular] = b.dataset.jog.split(",").map(Number);
      b.onclick = () => robotCommand("move", { linear, angular });
    });
    $("bev").onchange = showBeverage;
    $("btn-order").onclick = () => order();
  }

  async function main() {
    cfg = await loadConfig();
    try { sessionTag = await tagOf(sessionId); } catch (e) { logError(null, "console session tag", e); }
    wirePanels();
    $("device").textContent = (cfg.devices.length > 1 ? "devices " : "device ") + cfg.devices.join(", ") +
      (badDevices.length ? " (refused: " + badDevices.map((d) => JSON.stringify(d)).join(", ") +
        ", not one topic level)" : "");
    cfg.devices.forEach((d, i) => views.push(makeView(d, i)));
    for (const v of views) setStatus(v, "idle", "log in to watch " + v.deviceId);
    wireLogin();
    setInterval(() => views.forEach(pollStats), 500);
    // The panels start with the page's login (startPanels).
    drawMap();
    if (cfg.panels) panelNote("log in to see the robot and order coffee");
    window.addEventListener("pagehide", () => {
      for (const v of views) if (v.peer && v.client) { sendBye(v); v.client.end(); }
    });
  }

  const byDevice = (d) => (d == null ? views[0] : views.find((v) => v.deviceId === d));
  window.stationConsole = {
    get state() { return views[0] ? views[0].state : newState(); },
    get user() { return login ? login.user : null; },
    get pageLogin() { return pageLogin.info ? { user: pageLogin.info.user, rights: pageLogin.info.rights } : null; },
    views,
    view: (d) => byDevice(d),
    startVideo: (d) => startVideo(byDevice(d)),
    stopVideo: (d) => stopVideo(byDevice(d)),
    sendBye: (d) => sendBye(byDevice(d)),
    offerAgain: (d, why) => offerAgain(byDevice(d), why),
    takeOver: (d) => takeOver(byDevice(d)),
    get sessionTag() { return sessionTag; },
    sampleCenter: (r, d) => sampleAt(byDevice(d), null, null, r),
    sampleAt: (d, x, y, r) => sampleAt(byDevice(d), x, y, r),
    mapPixel: (x, y) => (mapView ? mapView.toPx(x, y) : null),
    mapColours: MAP_COLOURS,
    chartColours: Object.fromEntries(CHARTS.map(([k, , c]) => [k, c])),
    refreshRobot, robotCommand, order,
    get peer() { return views[0] ? views[0].peer : null; },
    get turn() { return turnInfo(); },
  };
  main();
})();
