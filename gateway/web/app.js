// SPDX-License-Identifier: MIT
// The fleet page: polls /api/fleet once a second for what changed since the version it holds, keeps one row
// per head and touches only the rows that moved, draws the charts of the rows in view, problems first.
"use strict";

const kPollMs = 1000;
const kRank = { "lost": 0, "no-readings": 1, "connecting": 2, "stopped": 3, "online": 4 };
const heads = new Map(); // name -> { data, row, cells, visible, drawn }
let version = 0;
let commands = null;
let orderDirty = true;
let token = sessionStorage.getItem("drav-gateway-token") || "";
const $ = (id) => document.getElementById(id);

// Figures the browser test reads: when the first rows were on screen and how long each update took.
window.fleetTimes = { firstRenderMs: null, updates: 0, lastUpdateMs: null, lastApplyMs: null };
// The data behind a head's row, for the same test.
window.fleetHead = (name) => { const head = heads.get(name); return head ? head.data : null; };
window.fleetHeads = () => [...heads.values()].map((head) => head.data).filter((data) => data);

const observer = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const head = heads.get(entry.target.dataset.name);
    if (!head) continue;
    head.visible = entry.isIntersecting;
    if (head.visible && !head.drawn) draw(head);
  }
}, { rootMargin: "200px" });

function authHeaders(extra) {
  const headers = Object.assign({}, extra || {});
  if (token) headers["Authorization"] = "Bearer " + token;
  return headers;
}

function cell(row, className) {
  const span = document.createElement("span");
  span.className = className;
  row.appendChild(span);
  return span;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function makeRow(name) {
  const row = document.createElement("div");
  row.className = "row";
  row.dataset.name = name;
  const cells = {};
  cells.name = cell(row, "name");
  cells.nameText = document.createElement("b");
  cells.address = document.createElement("small");
  cells.name.append(cells.nameText, cells.address);
  cells.state = cell(row, "state");
  cells.stateText = document.createElement("span");
  cells.reason = document.createElement("small");
  cells.state.append(cells.stateText, cells.reason);
  cells.time = cell(row, "time num");
  cells.rtt = cell(row, "rtt num");
  const chart = cell(row, "chart");
  cells.canvas = document.createElement("canvas");
  cells.canvas.width = 128;
  cells.canvas.height = 32;
  chart.appendChild(cells.canvas);
  cells.errors = cell(row, "errors num");
  cells.action = cell(row, "action");
  const head = { data: null, row, cells, visible: false, drawn: false };
  observer.observe(row);
  return head;
}

// The latest reading's clock time, and below it how long ago it came.
function showAge(head) {
  const c = head.cells;
  if (!c.clock) {
    c.clock = document.createElement("span");
    c.ago = document.createElement("small");
    c.time.append(c.clock, c.ago);
  }
  const iso = head.data.last;
  if (!iso) {
    setText(c.clock, "no reading yet");
    setText(c.ago, "");
    return;
  }
  const seconds = Math.max(0, (Date.now() - Date.parse(iso)) / 1000);
  setText(c.clock, seconds < 43200 ? new Date(iso).toLocaleTimeString() : new Date(iso).toLocaleString());
  setText(c.ago, seconds < 60 ? seconds.toFixed(0) + " s ago" : seconds < 3600 ? (seconds / 60).toFixed(0) + " min ago"
    : (seconds / 3600).toFixed(1) + " h ago");
}

function update(head, data) {
  const old = head.data;
  head.data = data;
  const c = head.cells;
  if (!old || old.state !== data.state) {
    head.row.className = "row " + data.state;
    orderDirty = true;
  }
  setText(c.nameText, data.name);
  setText(c.address, data.address + ":" + data.port);
  setText(c.stateText, data.state);
  setText(c.reason, data.reason || "");
  c.reason.title = data.reason || "";
  showAge(head);
  setText(c.rtt, data.round_trip_us == null ? "–" : (data.round_trip_us / 1000).toFixed(1) + " ms");
  const errors = data.errors.connect + data.errors.lost + data.errors.no_reading;
  if (!c.errorCount) {
    c.errorCount = document.createElement("span");
    c.reconnects = document.createElement("small");
    c.errors.append(c.errorCount, c.reconnects);
  }
  setText(c.errorCount, errors === 0 ? "none" : errors === 1 ? "1 error" : errors + " errors");
  setText(c.reconnects, data.reconnects === 0 ? "" : data.reconnects === 1 ? "1 reconnect" : data.reconnects + " reconnects");
  c.errors.title = "connect " + data.errors.connect + ", lost " + data.errors.lost + ", no reading "
    + data.errors.no_reading;
  c.errors.classList.toggle("some", errors > 0);
  if (commands && commands.enabled && !c.button) {
    c.button = document.createElement("button");
    c.button.textContent = "Command";
    c.button.addEventListener("click", () => openCommand(data.name));
    c.action.appendChild(c.button);
  }
  head.drawn = false;
  if (head.visible) draw(head);
}

// The latest reading's values as a small line, scaled to their own range.
function draw(head) {
  head.drawn = true;
  const canvas = head.cells.canvas;
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  const values = (head.data && head.data.values || []).filter((v) => v !== null);
  if (values.length < 2) return;
  let low = Infinity, high = -Infinity;
  for (const v of values) { if (v < low) low = v; if (v > high) high = v; }
  const span = high - low || 1;
  g.strokeStyle = head.data.state === "online" ? "#2457a6" : "#9aa0a8";
  g.lineWidth = 1.5;
  g.beginPath();
  values.forEach((v, i) => {
    const x = 2 + (i / (values.length - 1)) * (canvas.width - 4);
    const y = canvas.height - 2 - ((v - low) / span) * (canvas.height - 4);
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
}

function matches(data) {
  const wanted = $("state").value;
  if (wanted === "problems" && data.state === "online") return false;
  if (wanted && wanted !== "problems" && data.state !== wanted) return false;
  const text = $("search").value.trim().toLowerCase();
  return !text || data.name.toLowerCase().includes(text) || data.address.toLowerCase().includes(text);
}

// Problems first, then by name; rows are moved only when the order or the filter changed.
function layout() {
  const list = [...heads.values()].sort((a, b) => {
    const rank = kRank[a.data.state] - kRank[b.data.state];
    return rank !== 0 ? rank : a.data.name.localeCompare(b.data.name, undefined, { numeric: true });
  });
  const fleet = $("fleet");
  const shown = [];
  for (const head of list) if (matches(head.data)) shown.push(head.row);
  let same = fleet.childElementCount === shown.length;
  for (let i = 0; same && i < shown.length; ++i) same = fleet.children[i] === shown[i];
  if (!same) fleet.replaceChildren(...shown);
  setText($("shown"), shown.length + " of " + heads.size + " heads shown");
  orderDirty = false;
}

function showGateway(g) {
  const broker = $("broker");
  setText(broker, "broker " + g.broker + ": " + (g.broker_connected ? "connected" : "not connected"));
  broker.className = "pill " + (g.broker_connected ? "ok" : "bad");
  const heads = $("heads");
  setText(heads, "heads online: " + g.heads_online + " of " + g.heads);
  heads.className = "pill " + (g.heads_online === g.heads ? "ok" : "warn");
  let problems = 0;
  for (const head of window.fleetHeads()) if (head.state !== "online") problems += 1;
  const problemPill = $("problems");
  setText(problemPill, "problems: " + problems);
  problemPill.className = "pill " + (problems > 0 ? "bad" : "ok");
  const queue = $("queue");
  const mib = (g.queue_bytes / 1048576).toFixed(1);
  setText(queue, "queue: " + g.queue_readings + " readings waiting, " + mib + " MiB on disk"
    + (g.queue_error ? " — " + g.queue_error : ""));
  queue.className = "pill " + (g.queue_error ? "bad" : g.queue_readings > 1000 ? "warn" : "");
  const dropped = $("dropped");
  setText(dropped, "dropped: " + g.dropped);
  dropped.className = "pill " + (g.dropped > 0 ? "bad" : "");
  notice(g.reload_error ? "The configuration was not reloaded: " + g.reload_error : "");
}

function notice(text) {
  const box = $("notice");
  box.hidden = !text;
  setText(box, text);
}

async function poll() {
  const started = performance.now();
  try {
    const response = await fetch("api/fleet?since=" + version, { headers: authHeaders(), cache: "no-store" });
    if (response.status === 401) {
      $("token").hidden = false;
      notice("This gateway asks for a token.");
      return;
    }
    if (!response.ok) throw new Error("the gateway answered " + response.status);
    const fleet = await response.json();
    if (!commands) await loadCommands();
    const applyStart = performance.now();
    if (fleet.full) {
      for (const name of heads.keys()) if (!fleet.heads.some((h) => h.name === name)) remove(name);
    }
    for (const data of fleet.heads) {
      let head = heads.get(data.name);
      if (!head) { head = makeRow(data.name); heads.set(data.name, head); orderDirty = true; }
      update(head, data);
    }
    for (const name of fleet.removed) remove(name);
    // Ages move on even for the heads that sent nothing new.
    for (const head of heads.values()) if (head.data) showAge(head);
    version = fleet.version;
    showGateway(fleet.gateway);
    if (orderDirty) layout();
    setText($("updated"), "updated " + new Date().toLocaleTimeString());
    const times = window.fleetTimes;
    times.updates += 1;
    times.lastApplyMs = performance.now() - applyStart;
    times.lastUpdateMs = performance.now() - started;
    if (times.firstRenderMs === null && heads.size > 0) {
      await new Promise((done) => requestAnimationFrame(() => done()));
      times.firstRenderMs = performance.now();
    }
    if (!$("notice").textContent.startsWith("The configuration")) notice("");
  } catch (error) {
    notice("The gateway does not answer: " + error.message);
  } finally {
    setTimeout(poll, kPollMs);
  }
}

function remove(name) {
  const head = heads.get(name);
  if (!head) return;
  observer.unobserve(head.row);
  head.row.remove();
  heads.delete(name);
  orderDirty = true;
}

async function loadCommands() {
  const response = await fetch("api/commands", { headers: authHeaders(), cache: "no-store" });
  commands = response.ok ? await response.json() : { enabled: false, commands: [] };
}

function openCommand(name) {
  const dialog = $("command-dialog");
  setText($("command-head"), name);
  dialog.dataset.head = name;
  const select = $("command-name");
  if (select.options.length === 0) {
    for (const command of commands.commands) {
      const option = document.createElement("option");
      option.value = command.command;
      option.textContent = command.command;
      select.appendChild(option);
    }
  }
  setText($("command-result"), "");
  chooseCommand();
  dialog.showModal();
}

function chooseCommand() {
  const command = commands.commands.find((c) => c.command === $("command-name").value);
  const label = $("command-argument-label");
  label.hidden = !command || !command.argument;
  $("command-argument").placeholder = command && command.usage || "";
  setText($("command-help"), command ? command.help : "");
}

async function sendCommand(event) {
  event.preventDefault();
  const name = $("command-dialog").dataset.head;
  const command = commands.commands.find((c) => c.command === $("command-name").value);
  const body = { command: command.command };
  if (command.argument && $("command-argument").value !== "") body[command.argument] = $("command-argument").value;
  setText($("command-result"), "sent…");
  $("command-send").disabled = true;
  try {
    const response = await fetch("api/heads/" + encodeURIComponent(name) + "/command", {
      method: "POST", headers: authHeaders({ "Content-Type": "application/json" }), body: JSON.stringify(body),
    });
    const result = await response.json();
    const lines = [result.ok ? "done" : (result.outcome + ": " + (result.error || ""))];
    if (result.replies) lines.push(...result.replies.map((r) => "reply: " + r));
    if (result.round_trip_us != null) lines.push("round trip " + (result.round_trip_us / 1000).toFixed(1) + " ms");
    setText($("command-result"), lines.join("\n"));
  } catch (error) {
    setText($("command-result"), "not sent: " + error.message);
  } finally {
    $("command-send").disabled = false;
  }
}

$("search").addEventListener("input", layout);
$("state").addEventListener("change", layout);
$("problems").addEventListener("click", () => {
  $("state").value = $("state").value === "problems" ? "" : "problems";
  layout();
});
$("token").addEventListener("submit", (event) => {
  event.preventDefault();
  token = $("token-value").value;
  sessionStorage.setItem("drav-gateway-token", token);
  $("token").hidden = true;
  version = 0;
});
$("command-name").addEventListener("change", chooseCommand);
$("command-form").addEventListener("submit", sendCommand);
$("command-close").addEventListener("click", () => $("command-dialog").close());
poll();
