// A camera view's statistics, from its peer connection twice a second:
// frames, rate, resolution, freezes, the media path; a stall said so.

import { setStatus, showStats } from "./viewstate.js";
import { addSample } from "./charts.js";

const STALL_MS = 3000;  // no new frame for this long while live: say so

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

function readInbound(view, s, r) {
  const st = view.state;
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

export async function pollStats(view) {
  const s = view.peer;
  const st = view.state;
  if (s) {
    try {
      const report = await s.pc.getStats();
      report.forEach((r) => {
        if (r.type === "inbound-rtp" && r.kind === "video" && view.peer === s) readInbound(view, s, r);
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
