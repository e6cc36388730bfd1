// The station page: the station's cameras, its robot and coffee panels, and
// the header that speaks for them all.

import { $, newConsoleSession } from "./util.js";
import { loadConfig } from "./config.js";
import { probeLogin } from "./brokerlink.js";
import { createCameraView } from "./cameraview.js";
import { newState, setStatus } from "./viewstate.js";
import { createTurnSource } from "./turn.js";
import { chartColours } from "./charts.js";
import { sampleAt } from "./framestamp.js";
import { pageLogin } from "./pagelogin.js";
import { refreshRobot, robotCommand, mapPixel, MAP_COLOURS } from "./robotpanel.js";
import { order } from "./coffeepanel.js";
import { initPanels, logInToPage, logInAgainToPage, setVideoUser } from "./panels.js";
import { showLoginMessage, showLoginForm, setLoginBusy, wireLoginForm } from "./loginform.js";

let cfg = null;
// The login typed into the page: kept here (and in mqtt.js's options)
// only, never in the address, storage or a log line.
let login = null;
let session = null;
let turn = null;
const views = [];  // one per camera

// The header speaks for the cameras this user may watch; when the broker
// refuses every one of them (a login revoked), there is no connection.
function showMqtt() {
  const usable = views.filter((v) => !v.refused);
  const el = $("broker-state");
  const worst = !usable.length && views.length ? "refused"
    : usable.map((v) => v.state.mqtt).find((x) => x !== "connected") || "connected";
  // Which node, where there is more than one to be on.
  const on = [...new Set(usable.filter((v) => v.state.mqtt === "connected").map((v) => v.brokerUrl()))];
  el.textContent = "MQTT: " + worst + (worst === "connected" && cfg.brokers.length > 1 ? " (" + on.join(", ") + ")" : "");
  el.classList.toggle("ok", worst === "connected");
  el.classList.toggle("bad", worst === "refused");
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

async function tryLogin(user, password) {
  setLoginBusy(true);
  const probe = await probeLogin(cfg.brokers, user, password, (text) => showLoginMessage(text));
  if (!probe.ok) {
    setLoginBusy(false);
    showLoginMessage(probe.text, true);
    return;
  }
  // The same login for the page's panels; the video goes on without them.
  await logInToPage(user, password);
  setLoginBusy(false);
  login = { user, password };
  setVideoUser(user);
  loggedIn(probe.url);
}

function loggedIn(url) {
  showLoginForm(false);
  showLoginMessage("");
  const pill = $("login-state");
  pill.textContent = "user: " + login.user;
  pill.classList.add("ok");
  for (const v of views) v.connect(login, url);
}

async function main() {
  cfg = await loadConfig();
  session = await newConsoleSession();
  if (cfg.turnTopic) turn = createTurnSource(cfg.turnTopic);
  initPanels(cfg.panels, (list) => { cfg.iceServers = list; });
  $("device").textContent = (cfg.devices.length > 1 ? "devices " : "device ") + cfg.devices.join(", ") +
    (cfg.badDevices.length ? " (refused: " + cfg.badDevices.map((d) => JSON.stringify(d)).join(", ") +
      ", not one topic level)" : "");
  cfg.devices.forEach((deviceId, i) => views.push(createCameraView($("cameras"), {
    deviceId, id: "camera-" + i, brokers: cfg.brokers, sessionId: session.id, sessionTag: session.tag,
    loopbackOnly: cfg.loopbackOnly, iceTransportPolicy: cfg.iceTransportPolicy, iceServers: () => cfg.iceServers,
    turn, recover: cfg.recover, autostart: cfg.autostart,
    onChange: () => { showMqtt(); showStation(); },
  })));
  for (const v of views) setStatus(v, "idle", "log in to watch " + v.deviceId);
  wireLoginForm(cfg.brokers, cfg.refusedBroker, (user, password) => {
    if (login) logInAgainToPage(user, password);
    else tryLogin(user, password);
  });
  window.addEventListener("pagehide", () => {
    for (const v of views) if (v.peer && v.link) { v.sendBye(); v.link.end(); }
  });
  // Scripts wait for this: the form and the views are ready by then.
  window.stationConsole = stationConsole;
}

// For scripts that drive the page (the tests, the screenshots): a device id,
// or none for the first camera.
const byDevice = (d) => (d == null ? views[0] : views.find((v) => v.deviceId === d));
const pick = (d) => byDevice(d) || views[0];
const stationConsole = {
  get state() { return views[0] ? views[0].state : newState(); },
  get user() { return login ? login.user : null; },
  get pageLogin() { return pageLogin.info ? { user: pageLogin.info.user, rights: pageLogin.info.rights } : null; },
  views,
  view: (d) => byDevice(d),
  startVideo: (d) => pick(d).start(),
  stopVideo: (d) => pick(d).stop(),
  sendBye: (d) => pick(d).sendBye(),
  offerAgain: (d, why) => pick(d).offerAgain(why),
  takeOver: (d) => pick(d).takeOver(),
  get sessionTag() { return session ? session.tag : null; },
  sampleCenter: (r, d) => sampleAt(byDevice(d), null, null, r),
  sampleAt: (d, x, y, r) => sampleAt(byDevice(d), x, y, r),
  mapPixel,
  mapColours: MAP_COLOURS,
  chartColours,
  refreshRobot, robotCommand, order,
  get peer() { return views[0] ? views[0].peer : null; },
  get turn() {
    return turn ? turn.info() : { topic: cfg ? cfg.turnTopic : null, updates: 0, expires: null, users: [] };
  },
};
main();
