// The station's robot and coffee panels, behind the page's own login: the
// login typed once goes to the broker (video) and to the page server, whose
// session cookie the panels' requests carry (pagelogin.js).

import { $ } from "./util.js";
import { pageLogin } from "./pagelogin.js";
import { refreshRobot, drawMap, wireRobot } from "./robotpanel.js";
import { loadCoffee, wireCoffee } from "./coffeepanel.js";
import { showLoginMessage, showLoginForm } from "./loginform.js";

let enabled = true;
let panelTimer = null;
let videoUser = null;            // the user of the video's login, once logged in
let takeIceServers = () => {};

// `onIceServers(list)`: the station's fixed TURN servers, from the page's login.
export function initPanels(on, onIceServers) {
  enabled = on;
  takeIceServers = onIceServers;
  wireRobot();
  wireCoffee();
  pageLogin.onLost(pageLoginLost);
  drawMap();
  if (enabled) panelNote("log in to see the robot and order coffee");
}

export function setVideoUser(user) {
  videoUser = user;
}

function panelNote(text) {
  for (const id of ["robot-unavailable", "coffee-unavailable"]) {
    $(id).hidden = !text;
    $(id).textContent = text || "";
  }
}

export async function logInToPage(user, password) {
  try {
    const info = await pageLogin.logIn(user, password);
    if (Array.isArray(info.iceServers) && info.iceServers.length) takeIceServers(info.iceServers);
    startPanels();
    return true;
  } catch (e) {
    panelNote("the station's page refused the login of " + user + ": " + e.message);
    return false;
  }
}

// After the page's session ended (it expires): the panels only.
export async function logInAgainToPage(user, password) {
  if (user !== videoUser) {
    showLoginMessage("log in as " + videoUser + " (the video's user); reload the page for another user", true);
    return;
  }
  showLoginMessage("logging in to the station's page as " + user + " ...");
  if (await logInToPage(user, password)) {
    showLoginForm(false);
    showLoginMessage("");
  } else {
    showLoginMessage($("robot-unavailable").textContent, true);
  }
}

function startPanels() {
  if (!enabled) return;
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
  if (videoUser) {
    showLoginForm(true);
    showLoginMessage(text, true);
  }
}
