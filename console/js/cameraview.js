// One camera view: its panel, its own broker connection (whose last will is
// the bye of that camera's device), its peer, the station's presence and who
// watches the camera. It reads no page globals, so any page can show a
// camera of any station with it:
//
//   const view = createCameraView(container, {
//     deviceId,          // the camera's device id (one topic level)
//     brokers,           // broker URLs (wss://), the preferred one first
//     sessionId,         // the page's console session id (util.newConsoleSession)
//     sessionTag,        //   and its tag, as presence names a holder
//     login,             // {user, password}, or later: view.connect(login, firstUrl)
//     id,                // the panel element's id (optional)
//     presenceTopic,     // default: every station's presence topic
//     loopbackOnly,      // only loopback candidates (default true)
//     iceTransportPolicy, iceServers,  // "all"; a list, or a function giving one
//     turn,              // the station's TURN credentials (turn.createTurnSource), or null
//     recover,           // offer again by itself when the media path fails (default true)
//     autostart,         // offer as soon as the broker connection is up (default true)
//     onChange,          // (view) after its broker link, station or refusal changed
//   });
//   view.start(); view.stop(); view.takeOver(); view.state; view.watcher
//   view.close()  // the bye, and the broker connection ended without its will
//
// A camera's status: idle, connecting, live, stalled, failed, stopped,
// not-answering, station-gone, broker-down, signalling-offline, taken,
// not-allowed (view.state.status, with its text in view.state.statusText).

import { logError } from "./util.js";
import { openLink } from "./brokerlink.js";
import { newState, setStatus, resetMedia } from "./viewstate.js";
import { startVideo, onAnswer, onRemoteCandidate, closePeer, mediaLive } from "./peer.js";
import { stopRecovery } from "./recovery.js";
import { pollStats } from "./stats.js";
import { makeCharts, newSeries } from "./charts.js";
import { watchFrames } from "./framestamp.js";

const PRESENCE = "tavok/stations/+/presence";
const KEEPALIVE_S = 3;  // the broker ends (and wills a bye for) a vanished page after 1.5 times this

const MARKUP = `
  <h2>Camera <span class="cam-name"></span></h2>
  <p class="status">idle</p>
  <p class="status-hint note" hidden></p>
  <div class="video-wrap"><video autoplay muted playsinline width="640" height="480"></video></div>
  <div class="row">
    <button class="btn-start">Start video</button>
    <button class="btn-stop">Stop (bye)</button>
    <button class="btn-takeover" hidden>Take over</button>
  </div>
  <dl class="stats">
    <dt>Connection</dt><dd class="pc-state">new</dd>
    <dt>ICE</dt><dd class="ice-state">new</dd>
    <dt>Media path</dt><dd class="ice-path">-</dd>
    <dt>Frames / s</dt><dd class="fps">-</dd>
    <dt>Frames decoded</dt><dd class="frames">0</dd>
    <dt>Resolution</dt><dd class="resolution">-</dd>
    <dt>Latency</dt><dd class="latency">-</dd>
    <dt>Bitrate</dt><dd class="bitrate">-</dd>
    <dt>Offer to answer</dt><dd class="offer-answer">-</dd>
  </dl>
  <div class="charts">
    <figure><figcaption>frames / s</figcaption><div class="chart chart-fps"></div></figure>
    <figure><figcaption>latency, ms</figcaption><div class="chart chart-latency"></div></figure>
    <figure><figcaption>kbit / s</figcaption><div class="chart chart-bitrate"></div></figure>
  </div>`;

export function createCameraView(container, options) {
  const o = {
    presenceTopic: PRESENCE, loopbackOnly: true, iceTransportPolicy: "all", iceServers: [], turn: null,
    recover: true, autostart: true, onChange: () => {}, ...options,
  };
  const deviceId = o.deviceId;
  const el = document.createElement("section");
  el.className = "panel video-panel";
  el.innerHTML = MARKUP;
  el.dataset.device = deviceId;
  if (o.id) el.id = o.id;
  container.appendChild(el);
  const q = (sel) => el.querySelector(sel);
  q(".cam-name").textContent = deviceId;
  const prefix = "tavok/" + deviceId + "/webrtc/";
  const view = {
    deviceId, el, q, video: q("video"), state: newState(), opts: o, login: null, link: null, peer: null,
    wanted: false, refused: false, answerTimer: null, lastFrameAt: 0,
    topics: { offer: prefix + "offer", answer: prefix + "answer", ice: prefix + "ice_candidate", bye: prefix + "bye" },
    ownCandidates: new Set(),  // every candidate line this view published
    presence: new Map(),       // presence topic -> {online, devices}
    series: newSeries(), charts: null,
    brokerUrl: () => (view.link ? view.link.url : o.brokers[0]),
    connect: (login, first) => connect(view, login, first),
    start: () => startVideo(view),
    stop: () => stopVideo(view),
    sendBye: () => sendBye(view),
    offerAgain: (why) => offerAgain(view, why),
    takeOver: () => takeOver(view),
    close: () => closeView(view),
    // Every signalling message names the page's console session.
    publish: (topic, obj) => view.link.publish(topic, JSON.stringify({ ...obj, session: o.sessionId })),
  };
  q(".btn-start").onclick = () => startVideo(view);
  q(".btn-stop").onclick = () => stopVideo(view);
  q(".btn-takeover").onclick = () => takeOver(view);
  view.charts = makeCharts(view);
  watchFrames(view);
  view.statsTimer = setInterval(() => pollStats(view), 500);
  if (o.login) connect(view, o.login);
  return view;
}

// `first`: the broker URL to try first (one that just took the login).
function connect(view, login, first) {
  view.login = login;
  view.state.mqtt = "new-connection";
  view.wanted = view.opts.autostart;
  const will = { topic: view.topics.bye, payload: JSON.stringify({ session: view.opts.sessionId, will: true }), qos: 1, retain: false };
  view.link = openLink(view.opts.brokers, login, { keepalive: KEEPALIVE_S, will, first }, {
    up: () => onBrokerUp(view),
    reconnecting: () => setMqtt(view, "reconnecting"),
    down: () => onBrokerDown(view),
    // The login itself was accepted: a refused connection is the broker
    // refusing this camera's topics (its will is the device's bye).
    refused: () => notAllowed(view, "the broker refused the connection for it"),
    error: (e) => logError(view.state.errors, "mqtt", e),
    message: (topic, payload, packet) => onMessage(view, topic, payload, packet),
  });
}

function onBrokerUp(view) {
  const again = view.state.mqtt !== "new-connection";
  setMqtt(view, "connected");
  if (again) view.state.reconnects += 1;
  // Back on a broker with video that lived through the outage: the station
  // holds a will back a moment (the node this left may have published it as
  // it shut down) and drops it on this word from the same session.
  if (again && mediaLive(view)) view.publish(view.topics.ice, { resume: true });
  const link = view.link;
  const topics = [view.topics.answer, view.topics.ice, view.opts.presenceTopic];
  if (view.opts.turn) topics.push(view.opts.turn.topic);
  link.client.subscribe(topics, { qos: 1 }, (err, granted) => {
    if (view.link !== link) return;
    // A broker that refuses a subscription grants it 128: this user may
    // not read the device's answers, so an offer would go unanswered.
    const refused = (granted || []).filter((g) => g.qos === 128 && g.topic !== view.opts.presenceTopic);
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

function notAllowed(view, why) {
  view.wanted = false;
  view.refused = true;
  if (view.peer) closePeer(view, view.peer);
  resetMedia(view, "closed");
  setStatus(view, "not-allowed", "not allowed: user " + view.login.user + " may not watch " + view.deviceId + " (" + why.trim() + ")");
  if (view.link) view.link.end(true);
  view.opts.onChange(view);
}

// The broker connection is the signalling path only: live video goes on
// without it. An offer in flight is lost with it, and of a station without
// video nothing can be known until the broker is back.
function onBrokerDown(view) {
  const was = view.state.mqtt;
  setMqtt(view, "disconnected");
  if (was !== "connected" || view.refused) return;
  const lost = "signalling offline: the broker connection (" + view.brokerUrl() + ") is lost; reconnecting";
  if (mediaLive(view)) {
    setStatus(view, "signalling-offline", lost + " (the video goes on)");
    return;
  }
  if (view.peer) closePeer(view, view.peer);
  resetMedia(view, "closed");
  if (view.state.status !== "taken") setStatus(view, "broker-down", lost);
  view.state.station = "unknown";
  view.opts.onChange(view);
}

function setMqtt(view, s) {
  view.state.mqtt = s;
  view.opts.onChange(view);
}

function onMessage(view, topic, payload, packet) {
  let msg = null;
  try { msg = payload.length ? JSON.parse(payload.toString()) : null; } catch (e) { return; }
  if (view.opts.turn && topic === view.opts.turn.topic) { view.opts.turn.heard(msg); return; }
  if (topic.startsWith("tavok/stations/")) { onPresence(view, topic, msg, !!(packet && packet.retain)); return; }
  if (!msg || typeof msg !== "object") return;
  if (topic === view.topics.answer) onAnswer(view, msg);
  else if (topic === view.topics.ice) onRemoteCandidate(view, msg);
}

// --- station presence ---------------------------------------------------------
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
  let offered = false;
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
    if (lost || unanswered) { offerAgain(view, "station back"); offered = true; }
  }
  if (now === "online") onWatcher(view, msg, offered);
  view.opts.onChange(view);
}

// --- who watches the camera ---------------------------------------------------
// The station keeps one connection per camera: another console's offer
// takes it. Its presence names who holds each camera; a view whose answered
// connection is taken says so and stays quiet (no offer of its own until
// the user takes the camera back). Before its answer a view's own offer is
// still on its way, and an older holder is no news. An answered view whose
// camera nobody holds any more was ended by the station (its will, handed
// on before it came back): it offers again, unless it said bye itself.
function onWatcher(view, msg, offered) {
  if (!msg || !Array.isArray(msg.devices) || !msg.devices.includes(view.deviceId)) return;
  const named = !!msg.watchers && typeof msg.watchers === "object";
  const w = (named && msg.watchers[view.deviceId]) || null;
  view.watcher = w;
  const tag = view.opts.sessionTag;
  if (!tag || !view.wanted || !view.peer || !view.peer.answered) return;
  if (!w) {
    if (named && !offered && !view.peer.byeSent) offerAgain(view, "the station no longer holds " + view.deviceId + " for this console");
    return;
  }
  if (w.tag === tag) return;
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

// Whatever needs a fresh connection (broker back, station back, a media
// outage) comes through here.
function offerAgain(view, why) {
  if (why) console.info("offering again on " + view.deviceId + ": " + why);
  return startVideo(view);
}

// The bye alone ends the station's side; the page keeps its own peer until
// stop, so that a script can watch the video stop arriving.
function sendBye(view) {
  if (!view.link || view.refused) return;
  if (view.peer) view.peer.byeSent = true;  // the station ends it on our word: no offer again for that
  view.publish(view.topics.bye, {});
}

// For a page that drops the view: its element is the page's to remove.
function closeView(view) {
  clearInterval(view.statsTimer);
  if (view.wanted || view.peer) stopVideo(view);
  if (view.link) view.link.end(false);
}

function stopVideo(view) {
  view.wanted = false;
  stopRecovery(view);
  sendBye(view);
  if (view.peer) closePeer(view, view.peer);
  resetMedia(view, "closed");
  setStatus(view, "stopped", "stopped (bye sent to " + view.deviceId + ")");
}
