// The station page's login form: one login for the video (the broker) and
// the panels (the page's server).

import { $ } from "./util.js";

export function showLoginMessage(text, bad) {
  const m = $("login-message");
  m.textContent = text;
  m.classList.toggle("bad", !!bad);
}

export function showLoginForm(shown) {
  $("login").hidden = !shown;
}

export function setLoginBusy(busy) {
  $("login-submit").disabled = busy;
}

// `submit(user, password)` takes each login typed; the password is not left
// in the page.
export function wireLoginForm(brokers, refusedBroker, submit) {
  $("login-broker").textContent = brokers.join(", ") + (refusedBroker
    ? " (the address asked for " + refusedBroker + ": not wss:// on this page's host, not used)" : "");
  $("login").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const user = $("login-user").value.trim();
    const pw = $("login-password");
    const password = pw.value;
    pw.value = "";
    if (!user || !password) return;
    submit(user, password);
  });
  // Disabled in the page until here: a login sent before would go out as a plain form.
  setLoginBusy(false);
}
