// The fleet console: every station's presence from the fleet's brokers, an
// alarm for each station that is gone, and camera views of any station.
import { FleetList, clock, render } from "./fleetlist.js";

const $ = (id) => document.getElementById(id);
const KEEPALIVE_S = 3;
const RETRY_MS = 1000;       // after every broker of the list failed once
const CONNECT_MS = 4000;

let cfg = null;
// The login typed into the page: in this module (and mqtt.js's options)
// only, never in the address, storage or a log line.
let login = null;
let client = null;
let attempt = 0;
const list = new FleetList();
let rights = null;               // station id -> Set of the device ids this user may watch
const views = [];                // {stationId, deviceId, el, view}
const state = { mqtt: "disconnected", broker: null, connects: 0, errors: [] };
const sessionId = randomHex(16);
let sessionTag = null;
let cameraView = null;           // the camera view module, once loaded

function randomHex(bytes) {
  const a = new Uint8Array(bytes);
  crypto.getRandomValues(a);
  return Array.from(a, (b) => b.toString(16).padStart(2, "0")).join("");
}

async function tagOf(session) {
  const d = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(session)));
  return Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("").slice(0, 16);
}

function logError(what, err) {
  const text = what + ": " + (err && err.message ? err.message : String(err));
  state.errors.push(text);
  console.error(text);
}

async function loadConfig() {
  const r = await fetch("config.json", { cache: "no-store" });
  if (!r.ok) throw new Error("config.json: HTTP " + r.status);
  const c = await r.json();
  const brokers = (c.brokers || []).filter((u) => typeof u === "string" && u.startsWith("wss://"));
  if (!brokers.length) throw new Error("config.json names no wss:// broker");
  return { brokers, presence: c.presenceTopic || "tavok/stations/+/presence" };
}

// --- the broker link: the first broker of the list that answers -------------
// A CONNACK refusal: 4 bad user name or password, 5 not authorised (MQTT
// 3.1.1), 134 and 135 for the same in MQTT 5.
const isRefusal = (e) => !!e && [4, 5, 134, 135].includes(e.code);

function setMqtt(s, broker) {
  state.mqtt = s;
  state.broker = broker || null;
  const pill = $("broker-state");
  pill.textContent = "MQTT: " + s + (broker ? " (" + broker + ")" : "");
  pill.classList.toggle("ok", s === "connected");
  pill.classList.toggle("bad", s !== "connected");
}

function connect(index, onFirst) {
  const url = cfg.brokers[index];
  const mine = ++attempt;
  let up = false;
  setMqtt(state.connects ? "reconnecting" : "connecting", url);
  const c = mqtt.connect(url, {
    clientId: "fleet-" + randomHex(5),
    username: login.user,
    password: login.password,
    reconnectPeriod: 0,       // the next broker of the list instead
    connectTimeout: CONNECT_MS,
    keepalive: KEEPALIVE_S,
  });
  const next = (err) => {
    if (mine !== attempt) return;
    attempt += 1;
    c.end(true);
    if (onFirst && isRefusal(err)) return onFirst(err);
    if (isRefusal(err)) {
      // Refused after it was taken: the login was revoked or changed. Another
      // try would only be refused again.
      setMqtt("refused", url);
      $("fleet-message").textContent = "the broker " + url + " refused the login of " + login.user +
        " (" + err.message + "): reload the page and log in again";
      return;
    }
    const last = index + 1 >= cfg.brokers.length;
    if (onFirst && last) return onFirst(err || new Error("no broker of the list answers"));
    setMqtt("reconnecting", null);
    setTimeout(() => connect((index + 1) % cfg.brokers.length, onFirst), last ? RETRY_MS : 0);
  };
  c.on("connect", () => {
    if (mine !== attempt) return;
    up = true;
    client = c;
    state.connects += 1;
    setMqtt("connected", url);
    if (onFirst) { const f = onFirst; onFirst = null; f(null); }
    subscribe(c);
  });
  c.on("error", (e) => { if (!up) next(e); else logError("mqtt", e); });
  c.on("close", () => {
    if (mine !== attempt) return;
    if (!up) return next(null);
    client = null;
    // Presence comes again, retained, from whichever broker takes us next.
    next(null);
  });
  c.on("message", (topic, payload, packet) => onMessage(topic, payload, packet));
}

function subscribe(c) {
  c.subscribe(cfg.presence, { qos: 1 }, (err, granted) => {
    if (err || (granted || []).some((g) => g.qos === 128)) logError("presence", err || new Error("refused"));
  });
}

// --- who may watch what -------------------------------------------------------
// The brokers' rules, from the fleet file, as the page server tells this
// login (a broker takes a subscription it will not serve without a word).
async function fetchCameras(user, password) {
  const r = await fetch("api/login", {
    method: "POST",
    cache: "no-store",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ user, password }),
  });
  let data = null;
  try { data = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) throw new Error((data && data.error) || "HTTP " + r.status);
  const out = new Map();
  for (const [sid, devices] of Object.entries(data.stations || {})) {
    if (Array.isArray(devices)) out.set(sid, new Set(devices.filter((d) => typeof d === "string")));
  }
  return out;
}

function access(stationId, deviceId) {
  if (!rights) return "checking";
  const mine = rights.get(stationId);
  return mine && mine.has(deviceId) ? "allowed" : "not-allowed";
}

function onMessage(topic, payload, packet) {
  const parts = topic.split("/");
  if (parts.length !== 4 || parts[0] !== "tavok" || parts[1] !== "stations" || parts[3] !== "presence") return;
  if (payload.length > 65536) return;
  if (list.update(parts[2], payload.toString(), !!(packet && packet.retain))) show();
}

// --- the page --------------------------------------------------------------
function show() {
  const filter = $("filter").value;
  const shown = render($("stations").tBodies[0], list, {
    filter,
    access,
    open: openCamera,
    mine: (tag) => !!tag && tag === sessionTag,
    opened: (sid, d) => views.some((v) => v.stationId === sid && v.deviceId === d),
  });
  const total = list.stations.size;
  $("no-station").hidden = total > 0;
  $("filter-count").textContent = filter.trim() ? shown + " of " + total + " shown" : "";
  $("station-count").textContent = total === 1 ? "1 station" : (total || "no") + " stations";
  const gone = list.alarms();
  const alarm = $("alarm-count");
  alarm.textContent = gone.length ? gone.length + (gone.length === 1 ? " station gone" : " stations gone") : "no alarm";
  alarm.title = gone.map((s) => s.id + " gone since " + clock(s.since)).join("\n");
  alarm.classList.toggle("bad", gone.length > 0);
  alarm.classList.toggle("ok", gone.length === 0);
  const clashes = list.conflicts();
  const conflict = $("conflict-count");
  conflict.hidden = clashes.size === 0;
  conflict.textContent = clashes.size + (clashes.size === 1 ? " device conflict" : " device conflicts");
  conflict.title = [...clashes].map(([d, ids]) => d + ": " + ids.join(", ")).join("\n");
}

async function openCamera(stationId, deviceId) {
  if (views.some((v) => v.stationId === stationId && v.deviceId === deviceId)) return;
  const el = document.createElement("section");
  el.className = "fleet-view";
  el.dataset.station = stationId;
  el.dataset.device = deviceId;
  const h = document.createElement("h2");
  h.textContent = stationId + " / " + deviceId;
  const close = document.createElement("button");
  close.className = "view-close";
  close.textContent = "Close";
  h.appendChild(close);
  const body = document.createElement("div");
  el.append(h, body);
  $("views").appendChild(el);
  const entry = { stationId, deviceId, el, view: null, error: null };
  views.push(entry);
  close.onclick = () => closeCamera(entry);
  show();
  try {
    cameraView = cameraView || (await import("./cameraview.js"));
    // The broker this page is on first: the view's own link goes there too.
    const brokers = [state.broker, ...cfg.brokers.filter((u) => u !== state.broker)].filter(Boolean);
    entry.view = cameraView.createCameraView(body, {
      deviceId,
      brokers,
      login,
      sessionId,
      sessionTag,
      // Its own station's presence only: a device id is that station's.
      presenceTopic: "tavok/stations/" + stationId + "/presence",
    });
  } catch (e) {
    entry.error = "the camera view cannot be opened: " + (e && e.message ? e.message : String(e));
    body.textContent = entry.error;
    logError("camera " + deviceId, e);
  }
}

function closeCamera(entry) {
  const i = views.indexOf(entry);
  if (i < 0) return;
  views.splice(i, 1);
  const v = entry.view;
  try {
    if (v && typeof v.close === "function") v.close();
    else if (v) {
      v.stop();                      // the bye, as the view's own Stop
      if (v.link) v.link.end(false); // and its broker connection (DISCONNECT: no will)
    }
  } catch (e) { logError("closing " + entry.deviceId, e); }
  entry.el.remove();
  show();
}

function showLoginMessage(text, bad) {
  const m = $("login-message");
  m.textContent = text;
  m.classList.toggle("bad", !!bad);
}

function wireLogin() {
  $("login-broker").textContent = cfg.brokers.join(", ");
  $("login").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const user = $("login-user").value;
    const password = $("login-password").value;
    $("login-submit").disabled = true;
    showLoginMessage("logging in as " + user + " ...");
    login = { user, password };
    connect(0, async (err) => {
      if (!err) {
        try {
          rights = await fetchCameras(user, password);
        } catch (e) {
          rights = new Map();
          logError("the fleet console's login", e);
          $("fleet-message").textContent = "the fleet console did not say which cameras " + user + " may watch: " + e.message;
        }
      }
      $("login-submit").disabled = false;
      $("login-password").value = "";
      if (err) {
        login = null;
        setMqtt("disconnected");
        showLoginMessage(isRefusal(err)
          ? "login refused by the broker: bad user name or password, or not authorised (" + err.message + ")"
          : "cannot reach any broker of the fleet (" + cfg.brokers.join(", ") + "): " + (err.message || err), true);
        return;
      }
      $("login").hidden = true;
      $("fleet").hidden = false;
      showLoginMessage("");
      const pill = $("login-state");
      pill.textContent = "user: " + user;
      pill.classList.add("ok");
      fleetConsole.user = user;
      show();
    });
  });
}

const fleetConsole = {
  user: null,
  state,
  list,
  get rights() { return rights; },
  access,
  views,
  show,
  openCamera,
};

async function main() {
  try {
    cfg = await loadConfig();
  } catch (e) {
    showLoginMessage("the fleet console's configuration cannot be read: " + e.message, true);
    $("login-submit").disabled = true;
    return;
  }
  sessionTag = await tagOf(sessionId);
  fleetConsole.sessionTag = sessionTag;
  $("filter").addEventListener("input", show);
  // A view's figures (frames, rate, latency) come from its peer's stats.
  setInterval(() => {
    for (const v of views) if (v.view && typeof v.view.pollStats === "function") v.view.pollStats();
  }, 500);
  wireLogin();
  window.fleetConsole = fleetConsole;
}

main();
