// The station's TURN credentials, from its turn topic (retained):
// {iceServers, expires}. Every camera's connection hears them; the last to
// arrive wins (a station that restarted may have a new secret and a shorter
// lifetime), and each new offer takes the latest. Never logged.

const TURN_WAIT_MS = 5000;  // an offer waits this long for them

export function createTurnSource(topic) {
  let turn = null;
  let updates = 0;
  const waiters = [];
  return {
    topic,
    // An empty message (the station stopped) leaves none until the next.
    heard(msg) {
      if (!msg || typeof msg !== "object") { turn = null; return; }
      if (!Array.isArray(msg.iceServers) || typeof msg.expires !== "number") return;
      const key = JSON.stringify([msg.iceServers, msg.expires]);
      if (turn && turn.key === key) return;  // the same, heard on another camera's connection
      turn = { iceServers: msg.iceServers, expires: msg.expires, key };
      updates += 1;
      for (const w of waiters.splice(0)) w();
    },
    // The latest ones, waited for a while (`waiting()` is told first); null without.
    async iceServers(waiting) {
      if (!turn) {
        waiting();
        await new Promise((resolve) => {
          const t = setTimeout(resolve, TURN_WAIT_MS);
          waiters.push(() => { clearTimeout(t); resolve(); });
        });
        if (!turn) console.info("no TURN credentials on " + topic + " within " + TURN_WAIT_MS / 1000 + " s");
      }
      return turn ? turn.iceServers : null;
    },
    // What the page shows of them: the user names and the expiry, never a credential.
    info() {
      return {
        topic, updates, expires: turn ? turn.expires : null,
        users: turn ? turn.iceServers.map((x) => x && x.username) : [],
      };
    },
  };
}
