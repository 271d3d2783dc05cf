// SPDX-License-Identifier: MIT
// Drives the gateway's fleet page in Debian's Chromium for tst_gatewayhttp: one request per line on standard
// input, one JSON answer per line on standard output.
//   open URL [TOKEN]      load the page (the token as the page keeps it once a user typed it)
//   rows N                wait until N head rows are on the page
//   state NAME STATE      wait until the row of head NAME shows STATE
//   row NAME              the row's texts and the data behind it
//   reading NAME AFTER    wait until head NAME shows a reading later than the ISO time AFTER
//   order                 the head names in the order the rows stand
//   filter TEXT STATE     type TEXT into the search, pick STATE; the rows then shown and how long it took
//   updates N             wait for N more updates; their apply and fetch-to-applied times, long tasks
//   times                 the page's own figures (first render, last update)
//   command NAME CMD [ARG] send CMD (with ARG) to head NAME through the row's Command dialog; the result shown
//   tablet                from now on the page as a tablet in portrait shows it
//   screenshot PATH       a PNG of the page as it is shown (a tablet in landscape unless told otherwise)
//   quit
"use strict";

const puppeteer = require("puppeteer-core");
const readline = require("readline");

let browser = null;
let page = null;

const kWaitMs = 60000;

async function open(url, token) {
  if (!browser) {
    const args = ["--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
  }
  page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  if (token) {
    await page.evaluateOnNewDocument((t) => sessionStorage.setItem("drav-gateway-token", t), token);
  }
  // The long tasks of the main thread, from the start: what would make a tap wait.
  await page.evaluateOnNewDocument(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longTasks.push(entry.duration);
    }).observe({ entryTypes: ["longtask"] });
  });
  const started = Date.now();
  await page.goto(url, { waitUntil: "load" });
  return { loadMs: Date.now() - started };
}

async function rows(count) {
  await page.waitForFunction((n) => document.querySelectorAll("#fleet .row").length >= n, { timeout: kWaitMs, polling: 50 },
    count);
  return page.evaluate(() => ({ rows: document.querySelectorAll("#fleet .row").length, times: window.fleetTimes }));
}

function rowOf(name) {
  return page.evaluate((n) => {
    const row = [...document.querySelectorAll("#fleet .row")].find((r) => r.dataset.name === n);
    if (!row) return null;
    const text = (selector) => row.querySelector(selector).textContent;
    return {
      className: row.className, name: text(".name b"), address: text(".name small"), state: text(".state span"),
      reason: text(".state small"), time: text(".time"), rtt: text(".rtt"), errors: text(".errors"),
      data: window.fleetHead(n),
    };
  }, name);
}

async function state(name, wanted) {
  const started = Date.now();
  await page.waitForFunction((n, s) => {
    const row = [...document.querySelectorAll("#fleet .row")].find((r) => r.dataset.name === n);
    return row && row.querySelector(".state span").textContent === s;
  }, { timeout: kWaitMs, polling: 50 }, name, wanted);
  return { waitedMs: Date.now() - started, row: await rowOf(name) };
}

async function reading(name, after) {
  await page.waitForFunction((n, a) => {
    const data = window.fleetHead(n);
    return data && data.last && Date.parse(data.last) > Date.parse(a);
  }, { timeout: kWaitMs, polling: 50 }, name, after);
  return { row: await rowOf(name) };
}

function order() {
  return page.evaluate(() => [...document.querySelectorAll("#fleet .row")].map((r) => r.dataset.name));
}

function filter(text, stateValue) {
  return page.evaluate((t, s) => {
    const started = performance.now();
    const search = document.getElementById("search");
    search.value = t;
    search.dispatchEvent(new Event("input"));
    const select = document.getElementById("state");
    select.value = s;
    select.dispatchEvent(new Event("change"));
    const tookMs = performance.now() - started;
    return new Promise((done) => requestAnimationFrame(() => done({
      tookMs, drawnMs: performance.now() - started,
      shown: [...document.querySelectorAll("#fleet .row")].map((r) => r.dataset.name),
    })));
  }, text, stateValue);
}

async function updates(count) {
  return page.evaluate((n) => new Promise((done) => {
    const first = window.fleetTimes.updates;
    const apply = [];
    const fetchToApplied = [];
    window.longTasks = [];
    let seen = first;
    const check = () => {
      const times = window.fleetTimes;
      if (times.updates !== seen) {
        seen = times.updates;
        apply.push(times.lastApplyMs);
        fetchToApplied.push(times.lastUpdateMs);
      }
      if (seen - first >= n) done({ apply, fetchToApplied, longTasks: window.longTasks.slice() });
      else setTimeout(check, 20);
    };
    check();
  }), count);
}

async function sendCommand(name, commandName, argument) {
  await page.evaluate((n) => {
    const row = [...document.querySelectorAll("#fleet .row")].find((r) => r.dataset.name === n);
    row.querySelector(".action button").click();
  }, name);
  await page.waitForSelector("#command-dialog[open]", { timeout: kWaitMs });
  await page.select("#command-name", commandName);
  await page.$eval("#command-argument", (input, value) => { input.value = value; }, argument || "");
  await page.click("#command-send");
  await page.waitForFunction(() => {
    const text = document.getElementById("command-result").textContent;
    return text !== "" && text !== "sent…";
  }, { timeout: kWaitMs, polling: 50 });
  return page.$eval("#command-result", (pre) => pre.textContent);
}

async function handle(line) {
  const [command, ...words] = line.trim().split(" ");
  switch (command) {
    case "open": return open(words[0], words[1]);
    case "rows": return rows(Number(words[0]));
    case "state": return state(words[0], words[1]);
    case "row": return rowOf(words[0]);
    case "reading": return reading(words[0], words[1]);
    case "order": return order();
    case "filter": return filter(words[0] === "-" ? "" : words[0], words[1] === "-" ? "" : words[1]);
    case "updates": return updates(Number(words[0]));
    case "times": return page.evaluate(() => window.fleetTimes);
    case "command": return sendCommand(words[0], words[1], words.slice(2).join(" "));
    case "tablet":
      // A change to a mobile viewport loads the page again: it is shown once its rows are back.
      await page.setViewport({ width: 800, height: 1280, isMobile: true, hasTouch: true });
      await page.waitForFunction(() => window.fleetTimes && window.fleetTimes.firstRenderMs !== null,
        { timeout: kWaitMs, polling: 50 });
      return { rows: await page.evaluate(() => document.querySelectorAll("#fleet .row").length) };
    case "screenshot":
      await page.screenshot({ path: words[0], fullPage: false });
      return { path: words[0] };
    case "quit":
      if (browser) await browser.close();
      process.exit(0);
    default: throw new Error("unknown request " + command);
  }
}

const input = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
input.on("line", (line) => {
  queue = queue.then(async () => {
    try {
      process.stdout.write(JSON.stringify({ ok: true, value: await handle(line) }) + "\n");
    } catch (error) {
      process.stdout.write(JSON.stringify({ ok: false, error: String(error && error.message || error) }) + "\n");
    }
  });
});
input.on("close", async () => {
  await queue;
  if (browser) await browser.close();
  process.exit(0);
});
