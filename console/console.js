// Monitoring console: WebRTC video from the station over MQTT signalling,
// plus the robot and coffee panels of the station's local API.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);

  // Everything a person sees, also readable by scripts (tests, benchmark).
  const state = {
    mqtt: "disconnected",
    pc: "new",
    ice: "new",
    framesDecoded: 0,
    width: 0,
    height: 0,
    fps: 0,
    latencyMs: null,
    latencies: [],
    offers: 0,
    answers: 0,
    offerToAnswerMs: null,
    offerToAnswer: [],
    ownEchoesIgnored: 0,
    remoteCandidates: 0,
    localCandidates: 0,
    errors: [],
  };

  let cfg = null;
  let client = null;
  let topics = null;
  let peer = null;            // the current peer connection and its queues
  const ownCandidates = new Set(); // every candidate line this page published

  function logError(what, err) {
    const text = what + ": " + (err && err.message ? err.message : String(err));
    state.errors.push(text);
    console.error(text);
  }

  async function loadConfig() {
    const q = new URLSearchParams(location.search);
    let base = {};
    try {
      const r = await fetch("config.json", { cache: "no-store" });
      if (r.ok) base = await r.json();
    } catch (e) { /* page opened without the station's server */ }
    return {
      broker: q.get("broker") || base.broker || "ws://127.0.0.1:9001/",
      deviceId: q.get("device") || base.deviceId || "cam1",
      loopbackOnly: q.has("loopback") ? q.get("loopback") !== "0" : base.loopbackOnly !== false,
      autostart: q.get("autostart") !== "0",
      panels: q.get("panels") !== "0",
      iceServers: base.iceServers || [],
    };
  }

  // --- MQTT -----------------------------------------------------------------
  function connectBroker() {
    const prefix = "tavok/" + cfg.deviceId + "/webrtc/";
    topics = { offer: prefix + "offer", answer: prefix + "answer", ice: prefix + "ice_candidate", bye: prefix + "bye" };
    $("device").textContent = "device " + cfg.deviceId;
    client = mqtt.connect(cfg.broker, {
      clientId: "console-" + Math.random().toString(16).slice(2, 10),
      reconnectPeriod: 1000,
      connectTimeout: 5000,
    });
    client.on("connect", () => {
      setMqtt("connected");
      client.subscribe([topics.answer, topics.ice], { qos: 1 });
      if (cfg.autostart && !peer) startVideo();
    });
    client.on("reconnect", () => setMqtt("reconnecting"));
    client.on("close", () => setMqtt("disconnected"));
    client.on("error", (e) => logError("mqtt", e));
    client.on("message", onMessage);
  }

  function setMqtt(s) {
    state.mqtt = s;
    const el = $("broker-state");
    el.textContent = "MQTT: " + s;
    el.classList.toggle("ok", s === "connected");
  }

  function publish(topic, obj) {
    client.publish(topic, JSON.stringify(obj), { qos: 1 });
  }

  function onMessage(topic, payload) {
    let msg;
    try { msg = JSON.parse(payload.toString()); } catch (e) { return; }
    if (!msg || typeof msg !== "object") return;
    if (topic === topics.answer) onAnswer(msg);
    else if (topic === topics.ice) onRemoteCandidate(msg);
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
  let unlocked = false;
  async function unlockCandidates() {
    if (unlocked || !navigator.mediaDevices) return;
    try {
      const s = await navigator.mediaDevices.getUserMedia({ video: true });
      s.getTracks().forEach((t) => t.stop());
    } catch (e) { /* no camera at all: default-route candidates only */ }
    unlocked = true;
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

  async function startVideo() {
    if (!client || state.mqtt !== "connected") return;
    await unlockCandidates();
    // A new offer replaces the old connection; the station closes its side
    // when the offer arrives, so no bye is sent here.
    if (peer) closePeer(peer);
    const pc = new RTCPeerConnection({ iceServers: cfg.iceServers });
    const s = { pc, answered: false, pendingRemote: [], pendingLocal: [], offerAt: 0, prevFrames: 0, prevAt: 0 };
    peer = s;
    state.framesDecoded = 0;
    state.fps = 0;
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.ontrack = (ev) => {
      const v = $("video");
      v.srcObject = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
      v.play().catch(() => {});
    };
    pc.onicecandidate = (ev) => {
      if (!ev.candidate || !ev.candidate.candidate) return;
      const c = ev.candidate;
      if (cfg.loopbackOnly && !isLoopback(c.candidate)) return;
      const msg = { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex };
      ownCandidates.add(c.candidate);
      if (s.answered) sendCandidate(msg); else s.pendingLocal.push(msg);
    };
    pc.onconnectionstatechange = () => { if (peer === s) setPcState(pc.connectionState); };
    pc.oniceconnectionstatechange = () => { if (peer === s) { state.ice = pc.iceConnectionState; $("ice-state").textContent = state.ice; } };
    setPcState("connecting");
    try {
      await pc.setLocalDescription(await pc.createOffer());
      // The offer carries what was gathered; candidates also go out one by one
      // once the answer is in.
      await waitGathered(pc, 2000);
      if (peer !== s) return;
      s.offerAt = performance.now();
      state.offers += 1;
      publish(topics.offer, { sdp: filterSdp(pc.localDescription.sdp), type: pc.localDescription.type });
    } catch (e) {
      logError("offer", e);
    }
  }

  function sendCandidate(msg) {
    state.localCandidates += 1;
    publish(topics.ice, msg);
  }

  async function onAnswer(msg) {
    const s = peer;
    if (!s || s.answered || typeof msg.sdp !== "string") return;
    s.answered = true;
    state.answers += 1;
    state.offerToAnswerMs = performance.now() - s.offerAt;
    state.offerToAnswer.push(state.offerToAnswerMs);
    $("offer-answer").textContent = state.offerToAnswerMs.toFixed(0) + " ms";
    try {
      await s.pc.setRemoteDescription({ type: msg.type || "answer", sdp: msg.sdp });
    } catch (e) {
      logError("answer", e);
      return;
    }
    for (const c of s.pendingRemote.splice(0)) addRemote(s, c);
    for (const c of s.pendingLocal.splice(0)) sendCandidate(c);
  }

  function onRemoteCandidate(msg) {
    if (typeof msg.candidate !== "string") return;
    // Both directions share the topic: our own candidates come back to us.
    if (ownCandidates.has(msg.candidate)) { state.ownEchoesIgnored += 1; return; }
    const s = peer;
    if (!s) return;
    if (!s.answered) { s.pendingRemote.push(msg); return; }
    addRemote(s, msg);
  }

  function addRemote(s, msg) {
    state.remoteCandidates += 1;
    s.pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid, sdpMLineIndex: msg.sdpMLineIndex })
      .catch((e) => logError("remote candidate", e));
  }

  function closePeer(s) {
    try { s.pc.close(); } catch (e) { /* already closed */ }
    if (peer === s) peer = null;
  }

  // The bye alone ends the station's side; the page keeps its own peer until
  // stopVideo, so that a script can watch the video stop arriving.
  function sendBye() {
    if (client) publish(topics.bye, {});
  }

  function stopVideo() {
    sendBye();
    if (peer) closePeer(peer);
    $("video").srcObject = null;
    setPcState("closed");
  }

  function setPcState(s) {
    state.pc = s;
    $("pc-state").textContent = s;
  }

  // --- statistics -------------------------------------------------------------
  async function pollStats() {
    const s = peer;
    if (s) {
      try {
        const report = await s.pc.getStats();
        report.forEach((r) => {
          if (r.type === "inbound-rtp" && r.kind === "video" && peer === s) {
            const now = performance.now();
            const frames = r.framesDecoded || 0;
            if (s.prevAt && now > s.prevAt) state.fps = (frames - s.prevFrames) * 1000 / (now - s.prevAt);
            s.prevFrames = frames;
            s.prevAt = now;
            state.framesDecoded = frames;
            state.width = r.frameWidth || 0;
            state.height = r.frameHeight || 0;
          }
        });
      } catch (e) { /* connection closed meanwhile */ }
    }
    $("fps").textContent = state.fps ? state.fps.toFixed(1) : "-";
    $("frames").textContent = String(state.framesDecoded);
    $("resolution").textContent = state.width ? state.width + " x " + state.height : "-";
    $("latency").textContent = state.latencyMs == null ? "-" : state.latencyMs.toFixed(0) + " ms";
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

  function onVideoFrame(now, meta) {
    const v = $("video");
    const size = drawFrame(v);
    if (size) {
      const stamp = readStamp(size.w, size.h);
      const shown = performance.timeOrigin + (meta && meta.expectedDisplayTime ? meta.expectedDisplayTime : performance.now());
      const age = (Math.floor(shown) - stamp) % 4294967296;
      const lat = age < 0 ? age + 4294967296 : age;
      if (lat < 10000) {  // a solid picture or a misread gives nonsense
        state.latencyMs = lat;
        state.latencies.push(lat);
        if (state.latencies.length > 2000) state.latencies.splice(0, 1000);
      }
    }
    v.requestVideoFrameCallback(onVideoFrame);
  }

  // Mean colour of a small square in the middle of the current picture (RGB).
  function sampleCenter(radius) {
    const r = radius || 4;
    const size = drawFrame($("video"));
    if (!size) return null;
    const d = grabCtx.getImageData((size.w >> 1) - r, (size.h >> 1) - r, 2 * r, 2 * r).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) { sum[0] += d[i]; sum[1] += d[i + 1]; sum[2] += d[i + 2]; }
    const n = d.length / 4;
    return sum.map((x) => Math.round(x / n));
  }

  // --- robot and coffee panels ------------------------------------------------
  async function api(path, body) {
    const opt = body === undefined ? {} : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    const r = await fetch(path, opt);
    const data = await r.json();
    if (!r.ok) throw new Error(data.error || ("HTTP " + r.status));
    return data;
  }

  function fmt(n, d) { return typeof n === "number" ? n.toFixed(d) : "-"; }

  let robot = null;
  async function refreshRobot() {
    try {
      robot = await api("api/robot");
    } catch (e) { return; }
    const na = $("robot-unavailable");
    if (!robot.available) { na.hidden = false; na.textContent = "Robot unavailable: " + robot.reason; return; }
    na.hidden = true;
    const st = robot.status || {};
    $("robot-state").textContent = robot.online ? (st.state || "-") + " (run: " + (st.runState || "-") + ")" : "offline";
    $("robot-battery").textContent = robot.battery == null ? "-" : fmt(robot.battery, 1) + " %";
    const p = robot.pose;
    $("robot-pose").textContent = p ? "x " + fmt(p.x, 2) + ", y " + fmt(p.y, 2) + ", rz " + fmt(p.rz, 2) : "-";
    $("robot-errors").textContent = robot.errors == null ? "-" : (robot.errors.length ? robot.errors.join(", ") : "none");
    $("robot-task").textContent = st.task ? st.task.name : "none";
    $("robot-maps").textContent = robot.maps && robot.maps.maps ? robot.maps.maps.map((m) => m.name).join(", ") : "-";
    $("cart").checked = !!st.cart;
    fillSelect($("waypoints"), (robot.waypoints || []).map((w) => w.name));
    fillSelect($("tasks"), (robot.tasks || []).map((t) => t.name));
  }

  function fillSelect(sel, names) {
    const have = Array.from(sel.options).map((o) => o.value).join("\n");
    if (have === names.join("\n")) return;
    sel.innerHTML = "";
    for (const n of names) { const o = document.createElement("option"); o.value = o.textContent = n; sel.appendChild(o); }
  }

  async function robotCommand(name, body) {
    const out = $("robot-result");
    try {
      const r = await api("api/robot/" + name, body);
      out.textContent = name + ": " + (r.code === 0 ? "ok" : "robot code " + r.code);
      out.classList.toggle("bad", r.code !== 0);
      refreshRobot();
      return r.code;
    } catch (e) {
      out.textContent = name + ": " + e.message;
      out.classList.add("bad");
      return null;
    }
  }

  let menu = [];
  async function loadCoffee() {
    let c;
    try { c = await api("api/coffee"); } catch (e) { return; }
    const na = $("coffee-unavailable");
    if (!c.available) { na.hidden = false; na.textContent = "Coffee machine unavailable: " + c.reason; return; }
    menu = c.menu;
    const sel = $("bev");
    fillSelect(sel, menu.map((m) => m.name));
    showBeverage();
    showOrders(c.orders);
  }

  function showBeverage() {
    const m = menu.find((x) => x.name === $("bev").value);
    if (!m) return;
    $("qty").value = m.coffee[1];
    $("taste").value = m.taste;
    $("milk").disabled = !m.hasMilk;
    $("milk").value = m.hasMilk ? m.milk[1] : "";
    $("coffee-ranges").textContent = "coffee " + m.coffee[0] + "-" + m.coffee[2] + " ml" +
      (m.hasMilk ? ", milk " + m.milk[0] + "-" + m.milk[2] + " ml" : "") + ", taste 1-5";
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

  async function order() {
    const out = $("coffee-result");
    const milkEl = $("milk");
    const body = {
      menu: $("bev").value,
      qty: parseInt($("qty").value, 10),
      taste: parseInt($("taste").value, 10),
      milk: milkEl.disabled || milkEl.value === "" ? null : parseInt(milkEl.value, 10),
    };
    try {
      const r = await api("api/coffee/order", body);
      out.textContent = r.ok ? "ordered: " + r.order.name : "refused: " + r.message;
      out.classList.toggle("bad", !r.ok);
      loadCoffee();
      return r;
    } catch (e) {
      out.textContent = e.message;
      out.classList.add("bad");
      return null;
    }
  }

  function wirePanels() {
    $("btn-start").onclick = () => startVideo();
    $("btn-stop").onclick = () => stopVideo();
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
    wirePanels();
    connectBroker();
    setInterval(pollStats, 500);
    const v = $("video");
    if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(onVideoFrame);
    if (cfg.panels) {
      refreshRobot();
      loadCoffee();
      setInterval(refreshRobot, 1000);
    }
    window.addEventListener("pagehide", () => { if (peer) sendBye(); });
  }

  window.stationConsole = { state, startVideo, stopVideo, sendBye, sampleCenter, refreshRobot, robotCommand, order,
                            get peer() { return peer; } };
  main();
})();
