// The robot panel: status, pose on its map, and commands through the
// station's API.

import { $, fmt, fillSelect } from "./util.js";
import { api } from "./pagelogin.js";

const ROBOT_FIELDS = ["robot-state", "robot-battery", "robot-pose", "robot-errors", "robot-task", "robot-maps"];
export const MAP_COLOURS = { waypoint: "#4f8cff", trail: "#ff9f1c", robot: "#3ddc84", grid: "#262b33" };

let robot = null;
const trail = [];   // recent poses, oldest first
let mapView = null; // metres -> canvas pixels of the last drawing

export async function refreshRobot() {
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

// --- the map: waypoints, trail and robot, in metres, y up ----------------------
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

export function mapPixel(x, y) {
  return mapView ? mapView.toPx(x, y) : null;
}

export function drawMap() {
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

// --- commands ---------------------------------------------------------------------
// What a command asked for, in words, so a refusal says what was refused.
function describeCommand(name, body) {
  if (name === "go") return "go to x " + body.x + ", y " + body.y + ", rz " + body.rz;
  if (name === "task") return "task " + body.name;
  if (name === "state") return "state " + body.state;
  if (name === "cart") return "cart mode " + (body.enable ? "on" : "off");
  if (name === "move") return "move linear " + body.linear + " m/s, angular " + body.angular + " rad/s";
  return name;
}

export async function robotCommand(name, body) {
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

export function wireRobot() {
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
}
