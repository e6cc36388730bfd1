// The broker link: an mqtt.js client (the vendor script's global `mqtt`)
// logged in as the console's user, and the login probe that tells a refused
// login apart from a broker that cannot be reached.

// A CONNACK refusal: 4 bad user name or password, 5 not authorised (MQTT
// 3.1.1), 134 and 135 for the same in MQTT 5.
export function isRefusal(e) {
  return !!e && [4, 5, 134, 135].includes(e.code);
}

const errorText = (e) => (e && e.message ? e.message : String(e));

// One connection to `url`: mqtt.js reconnects by itself. `on` takes
// up(), reconnecting(), down(), refused(err), error(err) and
// message(topic, payload, packet).
export function openLink(url, login, { keepalive, will }, on) {
  const client = mqtt.connect(url, {
    clientId: "console-" + Math.random().toString(16).slice(2, 10),
    username: login.user,
    password: login.password,
    reconnectPeriod: 1000,
    connectTimeout: 5000,
    keepalive,
    will,
  });
  const link = {
    client,
    get url() { return url; },
    publish: (topic, text) => client.publish(topic, text, { qos: 1 }),
    end: (force) => client.end(force),
  };
  client.on("connect", () => on.up());
  client.on("reconnect", () => on.reconnecting());
  client.on("close", () => on.down());
  client.on("error", (e) => (isRefusal(e) ? on.refused(e) : on.error(e)));
  client.on("message", (topic, payload, packet) => on.message(topic, payload, packet));
  return link;
}

// One connection without a will, to tell a refused login apart from a
// camera that this user may not watch. `say(text)` hears the progress; the
// promise gives {ok, text}.
export function probeLogin(url, user, password, say) {
  say("logging in to " + url + " as " + user + " ...");
  return new Promise((resolve) => {
    let settled = false;
    const probe = mqtt.connect(url, {
      clientId: "console-login-" + Math.random().toString(16).slice(2, 10),
      username: user, password, reconnectPeriod: 0, connectTimeout: 5000,
    });
    const done = (ok, text) => {
      if (settled) return;
      settled = true;
      probe.end(true);
      resolve({ ok, text });
    };
    probe.on("connect", () => done(true));
    probe.on("error", (e) => done(false, isRefusal(e)
      ? "login refused by the broker: bad user name or password, or not authorised (" + e.message + ")"
      : "cannot reach the broker " + url + ": " + errorText(e)));
    probe.on("close", () => done(false, "cannot reach the broker " + url + " (connection closed)"));
  });
}
