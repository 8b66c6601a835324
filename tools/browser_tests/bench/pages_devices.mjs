// The devices page with many devices on the real program: the account
// stand-in seeded with 200 account devices and the device book with 300
// saved ones, signed in through the form. A key press in the search field
// is timed to the paint of the filtered lists beside the same key press into
// a plain text field on the same page, interleaved in one run; the p95 of
// each and their ratio. Then a refresh with unchanged data under a
// MutationObserver: no row element may be replaced.
//
// Each press is timed in the page from the key event's own time stamp to the
// task that runs after the frame which follows it (a frame callback posts a
// message; the message is handled once that frame was painted).
//
//   KESTRUNE_PROGRAM=<kestrune> KESTRUNE_ACCOUNT_STANDIN=<stand-in>
//   KESTRUNE_RELAY_STANDIN=<relay stand-in> node pages_devices.mjs
// Exit 77 (skipped) without Chromium, the page tests' node modules or the programs.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { CHROMIUM, launchBrowser, openPage, startAccountStandin, startRelayStandin, startServed, until } from "../lib/harness.mjs";
import { needBrowser, skip } from "./needs.mjs";

const ACCOUNT_DEVICES = 200;
const SAVED_DEVICES = 300;
const CYCLES = Number(process.env.PAGES_DEVICES_CYCLES ?? 20);
// Each cycle narrows the lists and widens them again; every press changes what is shown.
const KEYS = ["1", "2", "Backspace", "Backspace", "7", "Backspace"];
const TARGET = 3;
const EMAIL = "bench@x.test";
const PASSWORD = "pw-bench-12345";

needBrowser();
for (const name of ["KESTRUNE_PROGRAM", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_RELAY_STANDIN"]) {
  if (!process.env[name] || !existsSync(process.env[name])) skip(`${name} names no built program`);
}

const pad = (n) => String(n).padStart(3, "0");
const PLATFORMS = ["windows", "linux", "macos"];

function standinScript() {
  let text = `account ${EMAIL} ${PASSWORD} name=Bench\n`;
  for (let i = 1; i <= ACCOUNT_DEVICES; i++) {
    const id = 300_000_000 + i * 1009;
    text += `device ${EMAIL} "Office ${pad(i)}" platform=${PLATFORMS[i % 3]} relay_id=${id} online=${i % 4 !== 0} app_version=1.${i % 7}.0\n`;
  }
  return text;
}

// The book as the page stores it, written before the page's scripts run.
function seedBook(records) {
  if (localStorage.getItem("kestrune.peers.v1") === null) localStorage.setItem("kestrune.peers.v1", JSON.stringify(records));
}
function bookRecords() {
  const now = Date.now();
  return Array.from({ length: SAVED_DEVICES }, (_, k) => ({
    id: String(600_000_000 + (k + 1) * 2003),
    name: `Lab ${pad(k + 1)}`,
    cat: "pc",
    fav: k % 10 === 0,
    saved: true,
    lastConnected: k < 20 ? now - k * 3_600_000 : null,
    gameConnected: null,
    added: now - 86_400_000,
  }));
}

// In the page: times every key press into either field, from the key
// event's stamp to the task after the next frame.
function installTimer() {
  window.__pressTimes = { search: [], plain: [] };
  window.__rowCounts = [];
  addEventListener(
    "keydown",
    (e) => {
      const el = e.target;
      const which = el?.matches?.("[data-search]") ? "search" : el?.matches?.("[data-bench-plain]") ? "plain" : null;
      if (!which) return;
      const t0 = e.timeStamp;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => {
          window.__pressTimes[which].push(performance.now() - t0);
          if (which === "search") window.__rowCounts.push(document.querySelectorAll("[data-device-row]:not([hidden]), [data-saved-row]:not([hidden])").length);
        };
        ch.port2.postMessage(0);
      });
    },
    true,
  );
  const plain = document.createElement("input");
  plain.type = "text";
  plain.className = "field";
  plain.setAttribute("data-bench-plain", "");
  plain.setAttribute("aria-label", "plain field");
  const search = document.querySelector("[data-search]");
  search.closest(".search").after(plain);
}

function p95(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
}
function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const relay = await startRelayStandin(process.env.KESTRUNE_RELAY_STANDIN);
const home = mkdtempSync(join(tmpdir(), "kestrune-bench-devices-"));
const scriptFile = join(home, "standin.script");
const logFile = join(home, "standin.log");
writeFileSync(scriptFile, standinScript());
const dir = join(home, "config", "com.kestrune.app");
mkdirSync(dir, { recursive: true, mode: 0o700 });
writeFileSync(join(dir, "config.json"), JSON.stringify({ relay: `127.0.0.1:${relay.port}`, device_name: "Bench Desk", ui_hardware_accel: false }), { mode: 0o600 });
const deviceLists = () =>
  readFileSync(logFile, "utf8")
    .split("\n")
    .filter((l) => l.startsWith("{"))
    .map((l) => JSON.parse(l))
    .filter((r) => r.method === "GET" && r.path === "/v1/devices").length;

let standin;
let app;
let browser;
try {
  standin = await startAccountStandin([], undefined, ["--script", scriptFile, "--log", logFile, "--relay-address", `127.0.0.1:${relay.port}`, "--relay-key", "bench-relay-key"]);
  app = await startServed({ exe: process.env.KESTRUNE_PROGRAM, home, env: standin.env });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(seedBook, bookRecords());
  const page = await openPage(context, app, "main");
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
  const form = page.locator(".gate form.signin-form");
  await form.locator('input[name="email"]').fill(EMAIL);
  await form.locator('input[name="password"]').fill(PASSWORD);
  await form.locator(".signin-submit").click();
  await page.locator('[data-nav="devices"]').click({ timeout: 20_000 });
  await page.waitForFunction(
    ([a, s]) => document.querySelectorAll("[data-device-row]").length >= a && document.querySelectorAll("[data-saved-row]").length >= s,
    [ACCOUNT_DEVICES, SAVED_DEVICES],
    { timeout: 60_000 },
  );
  const shown = await page.evaluate(() => [document.querySelectorAll("[data-device-row]").length, document.querySelectorAll("[data-saved-row]").length]);
  await page.evaluate(installTimer);

  // One uncounted cycle in each field warms both paths.
  const cycle = async (selector) => {
    await page.locator(selector).focus();
    for (const key of KEYS) {
      const before = await page.evaluate(() => window.__pressTimes.search.length + window.__pressTimes.plain.length);
      await page.keyboard.press(key);
      await page.waitForFunction((n) => window.__pressTimes.search.length + window.__pressTimes.plain.length > n, before, { timeout: 20_000 });
    }
  };
  await cycle("[data-search]");
  await cycle("[data-bench-plain]");
  await page.evaluate(() => {
    window.__pressTimes = { search: [], plain: [] };
    window.__rowCounts = [];
  });
  for (let c = 0; c < CYCLES; c++) {
    const order = c % 2 ? ["[data-bench-plain]", "[data-search]"] : ["[data-search]", "[data-bench-plain]"];
    for (const sel of order) await cycle(sel);
  }
  const { search, plain, rows } = await page.evaluate(() => ({ ...window.__pressTimes, rows: window.__rowCounts }));
  if (await page.locator("[data-search]").inputValue()) throw new Error("the search field was left with text");

  // A refresh with the same data: rows are kept, none is replaced.
  await page.evaluate(() => {
    window.__rowsReplaced = 0;
    const isRow = (n) => n.nodeType === 1 && (n.matches("[data-device-row], [data-saved-row]") || n.querySelector("[data-device-row], [data-saved-row]"));
    new MutationObserver((list) => {
      for (const m of list) for (const n of [...m.addedNodes, ...m.removedNodes]) if (isRow(n)) window.__rowsReplaced++;
    }).observe(document.querySelector("[data-page=devices]"), { childList: true, subtree: true });
  });
  const listed = deviceLists();
  await until(() => deviceLists() > listed, 30_000, "the page's timed refresh");
  // The refresh's later steps (shared, presence, alerts, saved-password ids) land within a moment.
  await new Promise((r) => setTimeout(r, 3000));
  const replaced = await page.evaluate(() => window.__rowsReplaced);

  const fmt = (x) => x.toFixed(1);
  console.log(
    `device search: ${shown[0]} account and ${shown[1]} saved rows; ${search.length} presses, rows shown ${Math.min(...rows)} to ${Math.max(...rows)}: p95 ${fmt(p95(search))} ms, median ${fmt(median(search))} ms`,
  );
  console.log(`plain field: ${plain.length} presses: p95 ${fmt(p95(plain))} ms, median ${fmt(median(plain))} ms`);
  const ratio = p95(search) / p95(plain);
  console.log(`ratio: device search update: ${ratio.toFixed(2)}x the plain field's time (target ≤ ${TARGET}x) ${ratio <= TARGET ? "met" : "NOT met"}`);
  console.log(`ratio: device list refresh with unchanged data: ${replaced} row elements replaced (target 0) ${replaced === 0 ? "met" : "NOT met"}`);
  await context.close();
} finally {
  await browser?.close();
  await app?.stop();
  standin?.stop();
  relay.stop();
  rmSync(home, { recursive: true, force: true });
}
