// The station page's own login, for its robot and coffee panels: the login
// typed into the form is posted once, and the answer sets a session cookie
// (HttpOnly: this script never sees it) that every panel request carries.
// The answer also says what the user may do there, and brings the station's
// fixed TURN servers to a user who may watch one of its cameras.

let info = null;  // {user, rights, expires, iceServers?} of the current login
let lost = () => {};

// A refusal carries its HTTP status and, for a missing right, its name.
async function call(path, body) {
  const opt = { credentials: "same-origin", cache: "no-store" };
  if (body !== undefined) {
    opt.method = "POST";
    opt.headers = { "Content-Type": "application/json" };
    opt.body = JSON.stringify(body);
  }
  const r = await fetch(path, opt);
  let data = null;
  try { data = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) {
    const err = new Error((data && data.error) || ("HTTP " + r.status));
    err.status = r.status;
    err.missing = (data && data.missing) || null;
    if (r.status === 401) info = null;
    throw err;
  }
  return data;
}

async function logIn(user, password) {
  info = null;
  info = await call("api/login", { user, password });
  return info;
}

export const pageLogin = {
  call,
  logIn,
  get info() { return info; },
  may: (right) => !!info && info.rights.includes(right),
  // `f(err)` hears a panel request refused for want of a valid session.
  onLost(f) { lost = f; },
};

// A panel request: one without a valid session also tells onLost.
export async function api(path, body) {
  try {
    return await call(path, body);
  } catch (e) {
    if (e.status === 401) lost(e);
    throw e;
  }
}
