// The page's configuration: the station's config.json, and what the page's
// address may change of it.

export async function loadConfig() {
  const q = new URLSearchParams(location.search);
  let base = {};
  try {
    const r = await fetch("config.json", { cache: "no-store" });
    if (r.ok) base = await r.json();
  } catch (e) { /* page opened without the station's server */ }
  // A device id is one topic level: an empty one, a slash or a wildcard
  // would break the topics or widen them to other devices.
  const given = q.getAll("device");
  const devices = given.filter((d) => d && !/[/+#\s]/.test(d));
  const badDevices = given.filter((d) => !devices.includes(d));
  // The typed password goes to these brokers: one named by the address is
  // taken only over TLS and on the station's own host, so a link cannot
  // send it elsewhere.
  let brokers = brokerList(base);
  let refusedBroker = null;
  const asked = q.get("broker");
  if (asked) {
    let u = null;
    try { u = new URL(asked); } catch (e) { /* not a URL */ }
    if (u && u.protocol === "wss:" && !u.username && !u.password && u.hostname === location.hostname) brokers = [asked];
    else refusedBroker = asked;
  }
  return {
    broker: brokers[0],
    brokers,
    refusedBroker,        // a broker of the address that the login may not go to
    badDevices,           // device ids of the address that cannot be topics
    devices: devices.length ? devices : (base.devices || [base.deviceId || "cam1"]),
    loopbackOnly: q.has("loopback") ? q.get("loopback") !== "0" : base.loopbackOnly !== false,
    autostart: q.get("autostart") !== "0",
    panels: q.get("panels") !== "0",
    iceServers: base.iceServers || [],
    turnTopic: base.turnTopic || null,
    // relay=1 (or the station's setting) sends the media through TURN only.
    iceTransportPolicy: q.has("relay") ? (q.get("relay") !== "0" ? "relay" : "all")
      : (base.iceTransportPolicy || "all"),
    recover: q.get("recover") !== "0",
  };
}

// The station's broker URLs, the preferred one first ("brokers"; a station
// that names one has "broker" only).
function brokerList(base) {
  const list = Array.isArray(base.brokers) ? base.brokers.filter((u) => typeof u === "string" && u) : [];
  return list.length ? list : [base.broker || "wss://127.0.0.1:9001/"];
}
