// Small helpers of the console's modules.

export const $ = (id) => document.getElementById(id);

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function randomHex(bytes) {
  const a = new Uint8Array(bytes);
  crypto.getRandomValues(a);
  return hex(a);
}

// How presence names a console session: a hash, never the id itself.
export async function tagOf(session) {
  if (!crypto.subtle) return null;  // not a secure page: holders cannot be told apart
  const d = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(session)));
  return hex(d).slice(0, 16);
}

// A page's console session: its id goes into every signalling message the
// page sends (the station hands a bye, candidate or will to a camera only
// from the session that holds it), its tag is how presence names a holder.
export async function newConsoleSession() {
  const id = randomHex(16);
  let tag = null;
  try { tag = await tagOf(id); } catch (e) { logError(null, "console session tag", e); }
  return { id, tag };
}

// `errors`: a view's list of errors, or null.
export function logError(errors, what, err) {
  const text = what + ": " + (err && err.message ? err.message : String(err));
  if (errors) errors.push(text);
  console.error(text);
}

export function fmt(n, d) { return typeof n === "number" ? n.toFixed(d) : "-"; }

export function fillSelect(sel, names) {
  const have = Array.from(sel.options).map((o) => o.value).join("\n");
  if (have === names.join("\n")) return;
  sel.innerHTML = "";
  for (const n of names) { const o = document.createElement("option"); o.value = o.textContent = n; sel.appendChild(o); }
}
