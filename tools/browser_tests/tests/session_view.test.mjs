// The session view's overlay in Chromium against the scripted served
// harness: each of its cases reached the way the native side gets there
// (the start's answer, then the viewer's events), one screenshot each; the
// terminal window of a host without a screen opened once; the native
// banner following a stream the viewer cannot decode.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { calls, emit, launchBrowser, openPage, program, script, shots, startServed, until } from "../lib/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const TARGET = { id: "987654321", name: "Lab" };

let app;
let browser;
let page;
before(async () => {
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
  const setter = await openPage(context, app, "approve-90");
  await script(setter, "account_status", [{ ok: true, value: { signed_in: false, guest: false } }]);
  await script(setter, "auto_connect_target", [{ ok: true, value: null }]);
  // The keyboard hook answers a capture start as the native side does.
  await script(setter, "kbd_capture_start", [{ ok: true, value: null }]);
  await setter.close();
  page = await openPage(context, app, "main");
  // The window's chrome without the splash: the start-up is over.
  await page.waitForFunction(() => document.querySelector(".window") && !document.querySelector(".splash"), null, { timeout: 30_000 });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const overlay = () => page.locator("[data-overlay]").first();
const overlayCase = async () => ((await page.locator("[data-overlay]").count()) ? overlay().getAttribute("data-overlay") : "none");
const view = () => page.getByTestId("session-view");
const since = (at) => async (cmd) => (await calls(page, cmd)).filter((c) => c.label === "main" && c.at_ms > at);

// A session whose start answers `info`; resolves once its view shows.
async function session(id, info) {
  await script(page, "start_remote_play", [{ ok: true, value: { id, ...info } }]);
  const all = await calls(page);
  const mark = all.length ? all[all.length - 1].at_ms : 0;
  await emit(page, "open-screen", TARGET);
  await until(async () => (await since(mark)("start_remote_play")).length > 0, 20_000, "start_remote_play");
  if (info.native) await emit(page, "play-ready", id);
  await view().waitFor({ timeout: 20_000 });
  await until(async () => Number(await view().getAttribute("data-play-id")) === id, 10_000, `the view of ${id}`);
  return since(mark);
}

async function end(id) {
  await emit(page, "play-ended", id);
  await view().waitFor({ state: "detached", timeout: 20_000 });
}

async function waitCase(want) {
  await until(async () => (await overlayCase()) === want, 20_000, `the overlay case ${want} (now ${await overlayCase()})`);
}

test("in-page video: the waiting card, then the host's error", { timeout: 60_000 }, async () => {
  await session(4, { native: false, ws_port: 0, transport: "relay" });
  await waitCase("waiting");
  assert.ok((await overlay().innerText()).includes(TEXT["session.waiting"]));
  await shots(page, "session-overlay-waiting");
  await emit(page, "host-stats", { id: 4, label: "!The host's encoder stopped." });
  await waitCase("videoError");
  assert.match(await overlay().innerText(), /The host's encoder stopped\./);
  await shots(page, "session-overlay-error");
  await end(4);
});

test("a host without a screen: its card, the terminal window once, and again from the card's button", { timeout: 60_000 }, async () => {
  const made = await session(5, { native: false, host_features: ["no-screen", "terminal"] });
  await waitCase("noScreen");
  await until(async () => (await made("open_terminal_window")).length === 1, 10_000, "open_terminal_window");
  assert.deepEqual((await made("open_terminal_window"))[0].args, { id: 5, peer: TARGET.name });
  await shots(page, "session-overlay-noscreen");
  await overlay().getByRole("button", { name: TEXT["terminal.openNow"] }).click();
  await until(async () => (await made("open_terminal_window")).length === 2, 10_000, "the card's open");
  await end(5);
});

test("native video: nothing over it; a stream without frames turns stalled and the banner says why", { timeout: 60_000 }, async () => {
  const made = await session(6, { native: true });
  await emit(page, "play-vstats", { id: 6, fps: 30, mbps: 6, decodeMs: 2 });
  await waitCase("none");
  await shots(page, "session-overlay-native");
  // Data keeps arriving, no frame is decoded: three such seconds are a stall.
  const feed = setInterval(() => void emit(page, "play-vstats", { id: 6, fps: 0, mbps: 3, decodeMs: 0 }).catch(() => {}), 400);
  try {
    await waitCase("stalled");
  } finally {
    clearInterval(feed);
  }
  await until(async () => (await made("render_banner")).some((c) => c.args.text === TEXT["session.noDecode"]), 10_000, "the banner");
  await shots(page, "session-overlay-stalled");
  await emit(page, "play-vstats", { id: 6, fps: 30, mbps: 6, decodeMs: 2 });
  await until(async () => (await made("render_banner")).at(-1)?.args.text === "", 10_000, "the banner cleared by a good second");
  await end(6);
});

test("video placed for the whole window: take control, the release keys, then the host's view-only word", { timeout: 60_000 }, async () => {
  const made = await session(7, { native: true, embedded: true });
  await waitCase("clickToControl");
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-embedded")), true);
  await shots(page, "session-overlay-click");
  await overlay().getByRole("button", { name: TEXT["session.clickToControl"] }).click();
  await waitCase("controlling");
  assert.match(await overlay().innerText(), /Ctrl \+ Shift \+ F12/);
  assert.ok((await made("kbd_capture_start")).some((c) => c.args.id === 7), "the capture started");
  await shots(page, "session-overlay-controlling");
  await emit(page, "play-policy", { id: 7, viewOnly: true });
  await waitCase("viewOnly");
  assert.equal((await overlay().innerText()).trim(), "The host allows viewing only.");
  assert.equal(await view().getAttribute("data-controlling"), "false");
  await shots(page, "session-overlay-viewonly");
  await end(7);
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-embedded")), false);
});
