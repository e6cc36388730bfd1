// A camera view's state and what the operator reads of it: each status and
// its text are set here.

export function newState() {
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

const BAD = ["not-answering", "station-gone", "broker-down", "failed", "stalled", "not-allowed",
  "taken", "signalling-offline"];

export function setStatus(view, status, text) {
  view.state.status = status;
  view.state.statusText = text || status;
  const p = view.q(".status");
  p.textContent = view.state.statusText;
  // With MQTT 3.1.1 a broker drops a publish that the user may not make
  // without a word: an unanswered offer may be that too.
  const hint = view.q(".status-hint");
  hint.hidden = status !== "not-answering";
  hint.textContent = status === "not-answering" && view.login
    ? "the station may be down, or user " + view.login.user + " may not watch " + view.deviceId +
      " (the broker drops an offer that its user may not send)" : "";
  p.classList.toggle("live", status === "live");
  p.classList.toggle("bad", BAD.includes(status));
  view.q(".btn-takeover").hidden = status !== "taken";
}

export function setPcState(view, s) {
  view.state.pc = s;
  view.q(".pc-state").textContent = s;
}

export function setIce(view, s) {
  view.state.ice = s;
  view.q(".ice-state").textContent = s;
}

// Nothing of an ended connection stays on show.
export function resetMedia(view, pcState) {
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

export function showStats(view) {
  const st = view.state;
  const live = !!view.peer;
  view.q(".fps").textContent = live && st.fps ? st.fps.toFixed(1) : "-";
  view.q(".frames").textContent = String(st.framesDecoded);
  view.q(".resolution").textContent = live && st.width ? st.width + " x " + st.height : "-";
  view.q(".latency").textContent = live && st.latencyMs != null ? st.latencyMs.toFixed(0) + " ms" : "-";
  view.q(".bitrate").textContent = live && st.kbps != null ? st.kbps.toFixed(0) + " kbit/s" : "-";
}
