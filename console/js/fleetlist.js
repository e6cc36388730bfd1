// The fleet's stations as their presence messages tell them: online or
// gone and since when, their cameras and who watches each. Everything here
// comes from the brokers, so it reaches the page as text only.

const MAX_DEVICES = 64;           // per station: a presence beyond it is cut short
const DEVICE_ID = /^[^/+#\s]{1,128}$/;

export function clock(ms) {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

function cleanDevices(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const d of list) if (typeof d === "string" && DEVICE_ID.test(d) && !out.includes(d)) out.push(d);
  return out.slice(0, MAX_DEVICES);
}

function cleanWatcher(w) {
  if (!w || typeof w !== "object" || typeof w.user !== "string") return null;
  return {
    user: w.user.slice(0, 64),
    since: Number.isFinite(w.since) ? w.since * 1000 : null,
    tag: typeof w.tag === "string" ? w.tag : null,
  };
}

export class FleetList {
  constructor() {
    this.stations = new Map();   // station id -> {id, online, since, sinceKnown, devices, watchers}
  }

  // One presence message; `retained` for one the broker kept (its time is
  // not this moment's). Returns false for a message that says nothing.
  update(stationId, text, retained, now = Date.now()) {
    if (text === "") { return this.stations.delete(stationId); }  // a cleared presence: no station
    let m;
    try { m = JSON.parse(text); } catch (e) { return false; }
    if (!m || typeof m !== "object" || typeof m.online !== "boolean") return false;
    const was = this.stations.get(stationId);
    const s = { id: stationId, online: m.online, devices: cleanDevices(m.devices), watchers: new Map() };
    if (m.online) {
      // The station says when it came up.
      s.since = Number.isFinite(m.up) ? m.up * 1000 : (was && was.online ? was.since : now);
      s.sinceKnown = true;
      if (m.watchers && typeof m.watchers === "object") {
        for (const d of s.devices) {
          const w = cleanWatcher(m.watchers[d]);
          if (w) s.watchers.set(d, w);
        }
      }
    } else if (was && !was.online) {
      s.since = was.since;           // still gone: since the first word of it
      s.sinceKnown = was.sinceKnown;
    } else {
      // A kept will is older than this page: gone since before it came.
      s.since = now;
      s.sinceKnown = !retained;
    }
    this.stations.set(stationId, s);
    return true;
  }

  // Device id -> the online stations that announce it, where there are two or more.
  conflicts() {
    const owners = new Map();
    for (const s of this.stations.values()) {
      if (!s.online) continue;
      for (const d of s.devices) owners.set(d, [...(owners.get(d) || []), s.id]);
    }
    return new Map([...owners].filter(([, ids]) => ids.length > 1));
  }

  alarms() {
    return this.sorted().filter((s) => !s.online);
  }

  sorted() {
    return [...this.stations.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }
}

export function matches(station, filter) {
  const f = filter.trim().toLowerCase();
  if (!f) return true;
  return station.id.toLowerCase().includes(f) || station.devices.some((d) => d.toLowerCase().includes(f));
}

export function stateText(s) {
  if (s.online) return "online since " + clock(s.since);
  return s.id + " gone " + (s.sinceKnown ? "since " : "since before ") + clock(s.since);
}

// The table's rows. `access(stationId, deviceId)` says whether this user may
// watch the camera ("allowed", "not-allowed" or "checking"); `open` opens it;
// `mine(tag)` tells this page's own session in presence.
export function render(tbody, list, { filter, access, open, mine, opened }) {
  const conflicts = list.conflicts();
  const rows = [];
  let shown = 0;
  for (const s of list.sorted()) {
    if (!matches(s, filter)) continue;
    shown += 1;
    const tr = document.createElement("tr");
    tr.dataset.station = s.id;
    tr.classList.toggle("alarm", !s.online);
    const clash = s.online && s.devices.some((d) => conflicts.has(d));
    tr.classList.toggle("conflict", clash);
    const name = cell(tr, "station", s.id);
    if (clash) name.title = "announces a device id that another online station announces too";
    cell(tr, "state", stateText(s));
    const cams = cell(tr, "cameras", "");
    const box = document.createElement("div");
    box.className = "cams";
    for (const d of s.devices) box.appendChild(camera(s, d, conflicts.get(d), { access, open, mine, opened }));
    cams.appendChild(box);
    rows.push(tr);
  }
  tbody.replaceChildren(...rows);
  return shown;
}

function cell(tr, cls, text) {
  const td = document.createElement("td");
  td.className = cls;
  td.textContent = text;
  tr.appendChild(td);
  return td;
}

function camera(s, d, clash, { access, open, mine, opened }) {
  const el = document.createElement("div");
  el.className = "cam";
  el.dataset.device = d;
  const b = document.createElement("button");
  b.className = "open";
  b.textContent = d;
  const may = access(s.id, d);
  const why = document.createElement("span");
  why.className = "why";
  if (!s.online) why.textContent = "station gone";
  else if (clash) why.textContent = "conflict: also announced by " + clash.filter((x) => x !== s.id).join(", ");
  else if (may === "not-allowed") why.textContent = "not allowed";
  else if (may === "checking") why.textContent = "checking rights ...";
  else if (opened(s.id, d)) why.textContent = "open below";
  el.dataset.access = may;
  if (clash) el.classList.add("conflict");
  // A device id two stations claim goes to either: nobody can tell which.
  b.disabled = !s.online || !!clash || may !== "allowed" || opened(s.id, d);
  b.onclick = () => open(s.id, d);
  el.appendChild(b);
  const w = s.watchers.get(d);
  const watch = document.createElement("span");
  watch.className = "watch";
  watch.textContent = w
    ? "watched by " + w.user + (w.since ? " since " + clock(w.since) : "") + (mine(w.tag) ? " (this page)" : "")
    : "not watched";
  el.appendChild(watch);
  if (why.textContent) el.appendChild(why);
  return el;
}
