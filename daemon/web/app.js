// The status page: the instance table and one instance's detail, kept up to
// date by the daemon's server-sent events. Every text the daemon sends is
// put into the page as text (textContent), never as markup.
"use strict";

const STATES = ["UNINIT", "MAINT", "OFFLINE", "DISABLED", "ONLINE", "DEGRADED", "LEGACY"];
const rows = new Map();  // fmri -> { data, tr }
let shownDetail = null;  // the fmri in the detail view

// Control characters and characters that reorder text (bidirectional
// overrides) are shown as escapes ("\x1b", "\u202e"), so nothing a name
// holds can hide or disguise what is around it.
function visible(text) {
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, (c) => {
    const code = c.charCodeAt(0);
    return code < 0x100 ? "\\x" + code.toString(16).padStart(2, "0")
                        : "\\u" + code.toString(16).padStart(4, "0");
  });
}

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "class") node.className = value;
    else if (key === "data") Object.assign(node.dataset, value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(typeof child === "string" ? visible(child) : child);
  return node;
}

function stateBadge(state) {
  const known = STATES.includes(state) ? state : "UNKNOWN";
  return el("span", { class: "state state-" + known }, state || "unknown");
}

function since(iso) {
  const when = new Date(iso);
  if (isNaN(when)) return el("span", {}, iso);
  const seconds = Math.max(0, Math.round((Date.now() - when.getTime()) / 1000));
  let ago;
  if (seconds < 60) ago = seconds + " s ago";
  else if (seconds < 3600) ago = Math.round(seconds / 60) + " min ago";
  else if (seconds < 86400) ago = Math.round(seconds / 3600) + " h ago";
  else ago = Math.round(seconds / 86400) + " d ago";
  return el("time", { datetime: iso, title: when.toLocaleString() }, ago);
}

function detailLink(fmri) {
  return el("a", { href: "#" + encodeURIComponent(fmri) }, fmri);
}

function rowCells(data) {
  return [
    el("td", { class: "c-state", "data-label": "State" }, stateBadge(data.state)),
    el("td", { class: "c-fmri", "data-label": "Instance" }, detailLink(data.fmri),
      el("div", { class: "c-name" }, data.name || "")),
    el("td", { class: "c-since", "data-label": "Since" }, since(data.since)),
    el("td", { class: "c-why", "data-label": "Why" }, data.why || ""),
  ];
}

function matches(data) {
  const wanted = document.getElementById("filter").value.trim().toLowerCase();
  if (!wanted) return true;
  return [data.fmri, data.name, data.state, data.why].some((t) => String(t).toLowerCase().includes(wanted));
}

function summarize() {
  const counts = {};
  for (const { data } of rows.values()) counts[data.state] = (counts[data.state] || 0) + 1;
  const box = document.getElementById("summary");
  box.replaceChildren(...STATES.filter((s) => counts[s]).map((s) =>
    el("span", { class: "count" }, stateBadge(s), " " + counts[s])));
  document.getElementById("empty").hidden = rows.size > 0;
}

function upsert(data, flash) {
  const body = document.querySelector("#instances tbody");
  let entry = rows.get(data.fmri);
  if (!entry) {
    const tr = el("tr", { data: { fmri: data.fmri } });
    entry = { data, tr };
    rows.set(data.fmri, entry);
    const after = [...rows.keys()].sort().find((f) => f > data.fmri);
    body.insertBefore(tr, after ? rows.get(after).tr : null);
  }
  entry.data = data;
  entry.tr.replaceChildren(...rowCells(data));
  entry.tr.hidden = !matches(data);
  if (flash) {
    entry.tr.classList.remove("changed");
    void entry.tr.offsetWidth;  // restarts the highlight
    entry.tr.classList.add("changed");
  }
  summarize();
  if (shownDetail === data.fmri) showDetail(data.fmri);
}

function remove(fmri) {
  const entry = rows.get(fmri);
  if (!entry) return;
  entry.tr.remove();
  rows.delete(fmri);
  summarize();
}

async function loadAll() {
  const answer = await fetch("/api/instances", { cache: "no-store" });
  if (!answer.ok) throw new Error("instances: " + answer.status);
  const { instances } = await answer.json();
  const seen = new Set(instances.map((d) => d.fmri));
  for (const fmri of [...rows.keys()]) if (!seen.has(fmri)) remove(fmri);
  for (const data of instances) upsert(data, false);
  summarize();
}

async function showDetail(fmri) {
  const answer = await fetch("/api/instance?fmri=" + encodeURIComponent(fmri), { cache: "no-store" });
  if (shownDetail !== fmri) return;
  const title = document.getElementById("detail-fmri");
  if (!answer.ok) {
    title.replaceChildren(visible(fmri + ": not found, or not for everyone to read"));
    return;
  }
  const d = await answer.json();
  if (shownDetail !== fmri) return;
  title.replaceChildren(visible(d.fmri));
  document.getElementById("detail-name").replaceChildren(
    visible([d.name, d.description].filter(Boolean).join(" \u2014 ")));
  const facts = [
    ["State", stateBadge(d.state)],
    ["Since", since(d.since)],
    ["Why", d.why || "\u2014"],
    ["Enabled", d.enabled ? "yes" : "no"],
  ];
  if (d.aux_state) facts.push(["Auxiliary state", d.aux_state]);
  document.getElementById("detail-facts").replaceChildren(
    ...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v)]));
  document.querySelector("#detail-deps tbody").replaceChildren(...d.dependencies.map((dep) =>
    el("tr", {},
      el("td", { "data-label": "Name" }, dep.name + (dep.inherited ? " (service)" : "")),
      el("td", { "data-label": "Grouping" }, dep.grouping),
      el("td", { "data-label": "Restart on" }, dep.restart_on),
      el("td", { "data-label": "Targets" }, ...dep.targets.flatMap((t) =>
        [el("div", {}, stateBadge(t.state || "unknown"), " ", detailLink(t.fmri))])))));
  document.querySelector("#detail-props tbody").replaceChildren(...d.properties.map((p) =>
    el("tr", {},
      el("td", { "data-label": "Property" }, p.name),
      el("td", { "data-label": "Type" }, p.type),
      el("td", { "data-label": "Values", class: "values" }, p.values.join(", ")),
      el("td", { "data-label": "Of" }, p.owner))));
  document.getElementById("detail-log").textContent =
    d.log.length ? d.log.map(visible).join("\n") : "(empty)";
}

function route() {
  const fmri = decodeURIComponent(location.hash.slice(1));
  shownDetail = fmri || null;
  document.getElementById("list").hidden = !!fmri;
  document.getElementById("detail").hidden = !fmri;
  if (fmri) showDetail(fmri);
}

function live(text, ok) {
  const badge = document.getElementById("live");
  badge.textContent = text;
  badge.classList.toggle("ok", ok);
}

function follow() {
  const events = new EventSource("/events");
  // On every (re)connection the whole table is read again: nothing missed
  // while the stream was down stays wrong.
  events.onopen = () => {
    live("live", true);
    loadAll().catch(() => live("cannot read the instances", false));
  };
  events.onerror = () => live("reconnecting", false);
  events.addEventListener("row", (e) => upsert(JSON.parse(e.data), true));
  events.addEventListener("removed", (e) => remove(JSON.parse(e.data).fmri));
}

document.getElementById("filter").addEventListener("input", () => {
  for (const { data, tr } of rows.values()) tr.hidden = !matches(data);
});
window.addEventListener("hashchange", route);
route();
follow();
setInterval(() => {  // "5 min ago" moves on by itself
  for (const { tr, data } of rows.values()) tr.querySelector(".c-since").replaceChildren(since(data.since));
}, 30000);
