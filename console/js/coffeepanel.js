// The coffee panel: the machine's menu, the order form and its refusals,
// the orders made.

import { $, fillSelect } from "./util.js";
import { api } from "./pagelogin.js";

let menu = [];

export async function loadCoffee(keepForm) {
  let c;
  const na = $("coffee-unavailable");
  try { c = await api("api/coffee"); } catch (e) {
    if (e.status && e.status !== 401) { na.hidden = false; na.textContent = e.message; }
    return;
  }
  if (!c.available) { na.hidden = false; na.textContent = "Coffee machine unavailable: " + c.reason; return; }
  menu = c.menu;
  const sel = $("bev");
  fillSelect(sel, menu.map((m) => m.name));
  if (!keepForm) showBeverage();
  showOrders(c.orders);
}

// A new beverage starts from its defaults; after that the form keeps what
// the operator typed, orders and refusals alike.
function showBeverage() {
  const m = menu.find((x) => x.name === $("bev").value);
  if (!m) return;
  $("qty").value = m.coffee[1];
  $("taste").value = m.taste;
  $("milk").disabled = !m.hasMilk;
  $("milk").value = m.hasMilk ? m.milk[1] : "";
  $("coffee-ranges").textContent = "coffee " + m.coffee[0] + "-" + m.coffee[2] + " ml" +
    (m.hasMilk ? ", milk " + m.milk[0] + "-" + m.milk[2] + " ml" : "") + ", taste 1-5";
  markField(null, "");
}

function showOrders(orders) {
  const ol = $("orders");
  ol.innerHTML = "";
  for (const o of (orders || []).slice().reverse()) {
    const li = document.createElement("li");
    li.textContent = o.name + ": coffee " + o.coffee_ml + " ml" + (o.milk_ml ? ", milk " + o.milk_ml + " ml" : "") + ", taste " + o.taste;
    ol.appendChild(li);
  }
}

// The brew request's refusal names its field in its own words.
const REFUSAL_FIELDS = [["우유", "milk", "milk ml"], ["농도", "taste", "taste"], ["커피 용량", "qty", "coffee ml"]];

function markField(id, text) {
  for (const [, f] of REFUSAL_FIELDS) $(f).classList.toggle("bad", f === id);
  const note = $("field-note");
  note.hidden = !id;
  note.textContent = text;
}

// A field that holds no whole number is said so next to it; nothing is sent.
function wholeNumber(id, unit) {
  const el = $(id);
  const raw = el.value.trim();
  const name = REFUSAL_FIELDS.find(([, f]) => f === id)[2];
  // A number field shows what was typed but gives "" for what is no number.
  if (el.validity && el.validity.badInput) return { why: name + " is no number: enter a whole number" + unit };
  if (raw === "") return { why: name + " is empty: enter a whole number" + unit };
  const n = Number(raw);
  return Number.isInteger(n) ? { value: n } : { why: name + " " + raw + " is not a whole number" + unit };
}

export async function order() {
  const out = $("coffee-result");
  const milkEl = $("milk");
  const fields = { qty: wholeNumber("qty", " of ml"), taste: wholeNumber("taste", "") };
  // An empty milk field is the beverage's default milk.
  if (!milkEl.disabled && (milkEl.value.trim() !== "" || milkEl.validity.badInput)) fields.milk = wholeNumber("milk", " of ml");
  const bad = Object.entries(fields).find(([, f]) => f.why);
  if (bad) {
    out.textContent = "not ordered: " + bad[1].why.split(":")[0];
    out.classList.add("bad");
    markField(bad[0], bad[1].why);
    return null;
  }
  const body = {
    menu: $("bev").value,
    qty: fields.qty.value,
    taste: fields.taste.value,
    milk: fields.milk ? fields.milk.value : null,
  };
  try {
    const r = await api("api/coffee/order", body);
    out.textContent = r.ok ? "ordered: " + r.order.name : "refused: " + r.message;
    out.classList.toggle("bad", !r.ok);
    const hit = r.ok ? null : REFUSAL_FIELDS.find(([word]) => r.message.includes(word));
    markField(hit ? hit[1] : null, hit ? hit[2] + " " + $(hit[1]).value + " refused: " + r.message : "");
    loadCoffee(true);
    return r;
  } catch (e) {
    out.textContent = e.message;
    out.classList.add("bad");
    return null;
  }
}

export function wireCoffee() {
  $("bev").onchange = showBeverage;
  $("btn-order").onclick = () => order();
}
