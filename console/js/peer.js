// A camera view's WebRTC peer: the offer, the answer and the candidates
// over the view's broker link. A new offer replaces the old connection (the
// station closes its side when the offer arrives, so no bye is sent).

import { logError } from "./util.js";
import { setStatus, setPcState, setIce, resetMedia } from "./viewstate.js";
import { watchMediaPath, onMediaPathState } from "./recovery.js";

const ANSWER_WAIT_MS = 5000;  // no answer by then: say the station is not answering

function isLoopback(candidate) {
  const p = candidate.split(" ");
  return p.length > 5 && (p[4].startsWith("127.") || p[4] === "::1");
}

function filterSdp(view, sdp) {
  if (!view.opts.loopbackOnly) return sdp;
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

// The ICE servers for a new offer: the station's latest TURN credentials
// when it hands them out (waited for a while), otherwise the configured ones.
async function iceServersNow(view) {
  const o = view.opts;
  const configured = () => (typeof o.iceServers === "function" ? o.iceServers() : o.iceServers);
  if (!o.turn) return configured();
  const got = await o.turn.iceServers(() =>
    setStatus(view, "connecting", "waiting for the station's TURN credentials (" + o.turn.topic + ")"));
  return got || configured();
}

export async function startVideo(view) {
  if (view.refused) return;
  view.wanted = true;
  if (!view.link || view.state.mqtt !== "connected") {
    setStatus(view, "broker-down", "waiting for the broker (" + view.brokerUrl() + ")");
    return;
  }
  await unlockCandidates();
  // A later start overtakes one still waiting for TURN credentials.
  const attempt = view.attempt = (view.attempt || 0) + 1;
  const iceServers = await iceServersNow(view);
  if (attempt !== view.attempt || !view.wanted) return;
  if (view.peer) closePeer(view, view.peer);
  const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: view.opts.iceTransportPolicy });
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
    if (view.opts.loopbackOnly && !isLoopback(c.candidate)) return;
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
    view.publish(view.topics.offer, { sdp: filterSdp(view, pc.localDescription.sdp), type: pc.localDescription.type, user: view.login.user });
    clearTimeout(view.answerTimer);
    view.answerTimer = setTimeout(() => {
      if (view.peer !== s || s.answered) return;
      setStatus(view, "not-answering", "station not answering: no answer for device " + view.deviceId +
                " on " + view.topics.answer + " within " + ANSWER_WAIT_MS / 1000 + " s");
    }, ANSWER_WAIT_MS);
  } catch (e) {
    logError(view.state.errors, "offer", e);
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
  view.publish(view.topics.ice, msg);
}

export async function onAnswer(view, msg) {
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
    logError(st.errors, "answer", e);
    return;
  }
  for (const c of s.pendingRemote.splice(0)) addRemote(view, s, c);
  for (const c of s.pendingLocal.splice(0)) sendCandidate(view, c);
}

export function onRemoteCandidate(view, msg) {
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
    .catch((e) => logError(view.state.errors, "remote candidate", e));
}

export function closePeer(view, s) {
  try { s.pc.close(); } catch (e) { /* already closed */ }
  if (view.peer === s) view.peer = null;
  clearTimeout(view.answerTimer);
}

// Media does not go through the broker: a connection that lives through an
// outage goes on as it is.
export function mediaLive(view) {
  return !!view.peer && view.peer.answered && view.peer.pc.connectionState === "connected";
}
