// The broker link: an mqtt.js client (the vendor script's global `mqtt`)
// logged in as the console's user over a list of broker URLs (the nodes of
// one bridged broker, the preferred one first), and the login probe that
// tells a refused login apart from a broker that cannot be reached.

// A CONNACK refusal: 4 bad user name or password, 5 not authorised (MQTT
// 3.1.1), 134 and 135 for the same in MQTT 5.
export function isRefusal(e) {
  return !!e && [4, 5, 134, 135].includes(e.code);
}

const errorText = (e) => (e && e.message ? e.message : String(e));

// One connection at a time, to urls[i]: mqtt.js reconnects by itself, and a
// connection lost or refused moves it to the next URL (wrapping). A refused
// login ends it (mqtt.js does not reconnect then): it is refused on every
// node alike. `on` takes up(), reconnecting(), down(), refused(err),
// error(err) and message(topic, payload, packet); link.url is the URL of
// the connection that is up, or was lost. `first`: the URL to begin with.
export function openLink(urls, login, { keepalive, will, first }, on) {
  let index = Math.max(0, urls.indexOf(first));
  let up = false;
  let ended = false;
  const client = mqtt.connect(urls[index], {
    clientId: "console-" + Math.random().toString(16).slice(2, 10),
    username: login.user,
    password: login.password,
    reconnectPeriod: 1000,
    connectTimeout: 5000,
    keepalive,
    will,
    transformWsUrl: () => urls[index],
  });
  const link = {
    client,
    get url() { return urls[index]; },
    publish: (topic, text) => client.publish(topic, text, { qos: 1 }),
    end: (force) => { ended = true; client.end(force); },
  };
  client.on("connect", () => { up = true; on.up(); });
  client.on("reconnect", () => on.reconnecting());
  client.on("close", () => {
    const lost = up;
    up = false;
    on.down();
    if (urls.length < 2 || ended) return;
    index = (index + 1) % urls.length;
    // A node that was up is gone: the next one at once, not after the
    // reconnect pause (messages not yet acknowledged go with it).
    if (lost) {
      setTimeout(() => {
        if (!ended && !client.connected) {
          client.reconnect({ incomingStore: client.incomingStore, outgoingStore: client.outgoingStore });
        }
      }, 0);
    }
  });
  client.on("error", (e) => (isRefusal(e) ? on.refused(e) : on.error(e)));
  client.on("message", (topic, payload, packet) => on.message(topic, payload, packet));
  return link;
}

// One connection without a will, to tell a refused login apart from a
// camera that this user may not watch.
function probeOne(url, user, password) {
  return new Promise((resolve) => {
    let settled = false;
    const probe = mqtt.connect(url, {
      clientId: "console-login-" + Math.random().toString(16).slice(2, 10),
      username: user, password, reconnectPeriod: 0, connectTimeout: 5000,
    });
    const done = (ok, refused, text) => {
      if (settled) return;
      settled = true;
      probe.end(true);
      resolve({ ok, refused, url, text });
    };
    probe.on("connect", () => done(true, false));
    probe.on("error", (e) => done(false, isRefusal(e), isRefusal(e)
      ? "login refused by the broker: bad user name or password, or not authorised (" + e.message + ")"
      : "cannot reach the broker " + url + ": " + errorText(e)));
    probe.on("close", () => done(false, false, "cannot reach the broker " + url + " (connection closed)"));
  });
}

// The URLs in turn until one answers; a refused login is not tried on the
// others. `say(text)` hears the progress; the promise gives {ok, url, text}.
export async function probeLogin(urls, user, password, say) {
  const failed = [];
  for (const url of urls) {
    say("logging in to " + url + " as " + user + " ...");
    const r = await probeOne(url, user, password);
    if (r.ok || r.refused) return r;
    failed.push(r.text);
  }
  return { ok: false, url: null, text: failed.join("; ") };
}
