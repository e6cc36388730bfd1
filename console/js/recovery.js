// A camera view's media path: when it fails, a new offer. The station drops
// a connection whose ICE has failed (a link outage past consent); the page
// then offers again by itself, with a growing pause, until video flows. An
// answered offer that never gets connected counts as failed. A station known
// gone, or a lost broker, ends the peer instead.

const CONNECT_DEADLINE_MS = 15000;

function recoveryOf(view) {
  if (!view.recovery) view.recovery = { timer: null, watchdog: null, attempt: 0 };
  return view.recovery;
}

export function watchMediaPath(view, s) {
  const rec = recoveryOf(view);
  clearTimeout(rec.watchdog);
  if (!view.opts.recover) return;
  rec.watchdog = setTimeout(() => {
    // Unanswered offers are the station's presence to settle, not this.
    if (view.peer === s && s.answered && s.pc.connectionState !== "connected") scheduleRecovery(view, s, "no connection");
  }, CONNECT_DEADLINE_MS);
}

export function onMediaPathState(view, s, st) {
  const rec = recoveryOf(view);
  if (st === "connected") {
    clearTimeout(rec.watchdog);
    rec.attempt = 0;
  } else if (st === "failed") {
    scheduleRecovery(view, s, "ICE failed");
  }
}

function scheduleRecovery(view, s, why) {
  const rec = recoveryOf(view);
  if (!view.opts.recover || rec.timer || view.peer !== s || !view.wanted) return;
  const delay = Math.min(1000 * 2 ** rec.attempt, 8000);
  rec.attempt += 1;
  rec.timer = setTimeout(() => {
    rec.timer = null;
    if (view.peer !== s || !view.wanted) return;  // offered or stopped meanwhile
    view.state.recoveries += 1;
    view.offerAgain("media path lost (" + why + ")");
  }, delay);
}

export function stopRecovery(view) {
  const rec = recoveryOf(view);
  clearTimeout(rec.timer);
  clearTimeout(rec.watchdog);
  rec.timer = rec.watchdog = null;
  rec.attempt = 0;
}
