// The session menu and the bar's display buttons on a real host and a real
// viewer with in-page video: a resolution chosen in the menu reaches the
// host, the switching veil covers the restart and the picture comes back at
// the new size; a host whose screen is two monitors gets one button for
// each, and picking the second streams it. Screenshots go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";

import { invoke, launchBrowser, openPage, shots } from "../lib/harness.mjs";
import { createRun, startPair, pairMissing, playFromHome } from "../lib/pair.mjs";
import { tapPage } from "../lib/tap.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN", "KESTRUNE_RESTART_STANDIN"];
const EMAIL = "menu@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
// Two 1920 × 1080 monitors side by side on the host's one screen.
const HOST_GEOMETRY = "3840x1080x24";
const HOST_MONITORS = [
  ["left", "1920/500x1080/280+0+0", "screen"],
  ["right", "1920/500x1080/280+1920+0", "none"],
];

const missing = () => pairMissing(PROGRAMS, ["pulseaudio", "xrandr"]);

const T0 = Date.now();
let run;
let browser;
let pair;
let tap;
let playId = -1;
let noH264 = "";
let context;
let hostEnv;
let restartLog;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "menu", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  tap = await tapPage(viewerContext, { label: "viewer", started: T0 });
  // The host's systemctl and busctl write their calls down and restart nothing.
  restartLog = join(run.runDir, "restart-calls.log");
  hostEnv = {
    KESTRUNE_SYSTEMCTL: process.env.KESTRUNE_RESTART_STANDIN,
    KESTRUNE_BUSCTL: process.env.KESTRUNE_RESTART_STANDIN,
    KESTRUNE_RESTART_STANDIN_LOG: restartLog,
  };
  pair = await startPair(run, {
    hostEnv,
    email: EMAIL,
    password: PASSWORD,
    nativeVideo: false,
    context,
    viewerContext,
    hostGeometry: HOST_GEOMETRY,
    hostMonitors: HOST_MONITORS,
  });
  noH264 = await pair.page.evaluate(async () => {
    if (typeof VideoDecoder === "undefined") return "skipped: this Chromium has no H.264 decoder";
    const r = await VideoDecoder.isConfigSupported({ codec: "avc1.42e01f" }).catch(() => ({ supported: false }));
    return r.supported ? "" : "skipped: this Chromium has no H.264 decoder";
  });
});

after(async () => {
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const until = (check, ms, what) => run.until(check, ms, what);
const canvasSize = (page) => page.locator('[data-part="surface"]').evaluate((c) => [c.width, c.height]);
const startInfo = () => tap.calls("start_remote_play").find((c) => c.answer?.ok)?.answer.value;

// Notes in the page whether the veil was ever shown from now on.
const watchVeil = (page) =>
  page.evaluate(() => {
    window.__veilSeen = false;
    const seen = () => {
      if (document.querySelector('[data-part="switching"]')) window.__veilSeen = true;
    };
    window.__veilWatch?.disconnect();
    window.__veilWatch = new MutationObserver(seen);
    window.__veilWatch.observe(document.body, { childList: true, subtree: true });
    seen();
  });

// The answer of the latest call of `cmd` made after `from` calls of it.
async function answerOf(cmd, from) {
  await until(() => tap.calls(cmd).slice(from).some((c) => c.answer), 30_000, `the answer of ${cmd}`);
  return tap.calls(cmd).slice(from).find((c) => c.answer);
}

async function pickResolution(page, value, width, height) {
  const from = tap.calls("set_play_resolution").length;
  await watchVeil(page);
  await page.locator(`[data-part="sessionMenu"] [data-row="resolution"] [data-value="${value}"]`).click();
  const call = await answerOf("set_play_resolution", from);
  assert.deepEqual(call.args, { id: playId, width, height });
  assert.equal(call.answer.ok, true, JSON.stringify(call.answer));
  assert.equal(await page.evaluate(() => window.__veilSeen), true, "the veil covered the restart");
  await until(async () => {
    const [w, h] = await canvasSize(page);
    return w === width && h === height;
  }, 60_000, `the canvas at ${width}×${height} (now ${(await canvasSize(page)).join("×")})`);
  await page.locator('[data-part="switching"]').waitFor({ state: "detached", timeout: 20_000 });
  assert.equal(await page.locator('[data-row="resolution"] [aria-pressed="true"]').getAttribute("data-value"), value);
}

test("a resolution chosen in the menu reaches the host; the veil covers the restart", { timeout: 300_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  const { page, id, connectPassword } = pair;
  playId = await playFromHome(page, id, connectPassword);
  const view = page.getByTestId("session-view");
  await until(async () => (await page.locator(".card-layer").count()) === 0, 60_000, "the first picture");

  await page.getByRole("button", { name: TEXT["sessionMenu.open"] }).click();
  const panel = page.locator('[data-part="sessionMenu"]');
  await panel.waitFor({ timeout: 10_000 });
  // The streamed monitor is 1920 × 1080: up to 1080p.
  const offered = await panel.locator('[data-row="resolution"] .choice').evaluateAll((bs) => bs.map((b) => b.dataset.value));
  assert.deepEqual(offered, ["auto", "1280x720", "1920x1080"]);

  await pickResolution(page, "1280x720", 1280, 720);
  await pickResolution(page, "1920x1080", 1920, 1080);
  assert.equal(await panel.locator('[data-line="error"]').count(), 0);
  await until(async () => (await panel.locator('[data-line="now"]').count()) === 1, 20_000, "the status line in the menu");
  const now = await panel.locator('[data-line="now"]').textContent();
  assert.match(now, /^Now: 1920×1080 · \d+ fps · \d+\.\d Mbit\/s/);
  await shots(page, "session-menu");

  // Escape closes it and leaves focus on the gear.
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached", timeout: 10_000 });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("title")), TEXT["sessionMenu.open"]);
});

test("two host monitors: a button for each, the streamed one pressed; the second one streams when picked", { timeout: 180_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page } = pair;
  const displays = startInfo().host_displays;
  assert.equal(displays.length, 2, JSON.stringify(displays));
  const buttons = page.locator(displays.map((d) => `[data-part="sessionBar"] button[title^="${d.name} · "]`).join(", "));
  const barButtons = () =>
    page.locator('[data-part="sessionBar"] button').evaluateAll((bs) => bs.map((b) => [b.textContent.trim(), b.title]));
  await until(async () => (await buttons.count()) === 2, 10_000, "two display buttons").catch(async (e) => {
    throw new Error(`${e.message}: bar ${JSON.stringify(await barButtons())}, displays ${JSON.stringify(displays)}`);
  });
  const seen = await buttons.evaluateAll((bs) => bs.map((b) => [b.textContent.trim(), b.title, b.getAttribute("aria-pressed")]));
  assert.deepEqual(
    seen.map(([label, title]) => [label, title.split(" · ").slice(0, 2).join(" · ")]),
    displays.map((d) => [String(d.idx + 1), `${d.name} · ${d.width}×${d.height}`]),
  );
  assert.deepEqual(seen.map((s) => s[2]), ["true", "false"]);

  const from = tap.calls("set_play_monitor").length;
  await watchVeil(page);
  await buttons.nth(1).click();
  const call = await answerOf("set_play_monitor", from);
  assert.deepEqual(call.args, { id: playId, displayIdx: displays[1].idx });
  assert.equal(call.answer.ok, true, JSON.stringify(call.answer));
  assert.equal(await page.evaluate(() => window.__veilSeen), true, "the veil covered the switch");
  await page.locator('[data-part="switching"]').waitFor({ state: "detached", timeout: 30_000 });
  assert.deepEqual(await buttons.evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-pressed"))), ["false", "true"]);
  await until(async () => (await page.locator("[data-overlay=\"stalled\"]").count()) === 0, 20_000, "the picture going on");
  await shots(page, "session-displays");
});

test("the menu's host restart opens the restart dialog; cancelling it asks the host nothing", { timeout: 60_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page } = pair;
  await page.getByRole("button", { name: TEXT["sessionMenu.open"] }).click();
  await page.locator('[data-part="sessionMenu"] [data-action="restartHost"]').click();
  const dialog = page.getByRole("dialog", { name: TEXT["restart.title"] });
  await dialog.waitFor({ timeout: 10_000 });
  assert.equal(await page.locator('[data-part="sessionMenu"]').count(), 0, "the menu closed");
  await shots(page, "session-menu-restart");
  await dialog.getByRole("button", { name: TEXT["devices.cancel"] }).click();
  await dialog.waitFor({ state: "detached", timeout: 10_000 });
  assert.deepEqual(tap.calls("host_restart"), []);
  assert.equal(await page.getByTestId("session-view").count(), 1, "the session goes on");
});

test("the restart road: the host restarts, the wait connects the same target again and the new tab shows the picture", { timeout: 240_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page } = pair;
  const restartCalls = () => (existsSync(restartLog) ? readFileSync(restartLog, "utf8").split("\n").filter((l) => l !== "") : []);
  await page.getByRole("button", { name: TEXT["sessionMenu.open"] }).click();
  await page.locator('[data-part="sessionMenu"] [data-action="restartHost"]').click();
  const dialog = page.getByRole("dialog", { name: TEXT["restart.title"] });
  await dialog.getByRole("button", { name: TEXT["restart.confirm"] }).click();
  await dialog.waitFor({ state: "detached", timeout: 20_000 });
  const asked = await answerOf("host_restart", 0);
  assert.deepEqual(asked.args, { id: playId });
  assert.equal(asked.answer.ok, true, JSON.stringify(asked.answer));
  await until(() => restartCalls().includes("reboot"), 30_000, "the host's reboot call");

  // The machine goes down and comes back: its program ends, starts again on
  // the same home and goes online, as it would at boot.
  await run.stopProcess(pair.host);
  await page.getByTestId("session-view").waitFor({ state: "detached", timeout: 60_000 });
  const host = await run.startKestrune("host", { display: pair.hostX.display, home: pair.hostHome, env: { ...pair.accountEnv, ...pair.pulse.env, ...hostEnv } });
  const hostPage = await openPage(context, host.app, "main");
  let online = await invoke(hostPage, "go_online", {});
  if (!online.ok) {
    const login = await invoke(hostPage, "account_login", { server: "", email: EMAIL, password: PASSWORD });
    assert.equal(login.ok, true, JSON.stringify(login));
    online = await invoke(hostPage, "go_online", {});
  }
  assert.equal(online.ok, true, JSON.stringify(online));

  // The wait connects by itself once the host is seen online again; the
  // host asks for its password as at any connect, and the user types it.
  const field = page.getByLabel(TEXT["pw.aria"]);
  const view = page.getByTestId("session-view");
  await field.or(view).first().waitFor({ timeout: 120_000 });
  if (await field.isVisible()) {
    await field.fill(pair.connectPassword);
    await field.press("Enter");
  }
  await view.waitFor({ timeout: 90_000 }).catch(async (e) => {
    const presence = tap.calls("account_presence").slice(-3).map((c) => [c.at_ms, c.args, c.answer]);
    const plays = tap.calls("start_remote_play").map((c) => [c.at_ms, c.args.target, c.answer]);
    const body = (await page.locator("body").innerText()).slice(0, 1500);
    throw new Error(`${e.message}\npresence ${JSON.stringify(presence)}\nplays ${JSON.stringify(plays)}\npage ${body}`);
  });
  const again = Number(await view.getAttribute("data-play-id"));
  assert.ok(again >= 0 && again !== playId, `a new session (${again} after ${playId})`);
  const starts = tap.calls("start_remote_play").filter((c) => c.answer?.ok);
  // the same target in the same mode
  assert.ok(starts.length >= 2, JSON.stringify(starts.map((c) => c.args)));
  const key = (c) => [String(c.args.target).replace(/\s+/g, ""), c.args.gameMode];
  assert.deepEqual(key(starts.at(-1)), key(starts[0]));
  // The canvas takes the host's frame size once frames arrive; no card lies over them.
  await until(async () => {
    const [w, h] = await canvasSize(page);
    return w === 1920 && h === 1080 && (await page.locator(".card-layer").count()) === 0;
  }, 60_000, "the picture in the new tab");
  await shots(page, "session-restart-back");
});
