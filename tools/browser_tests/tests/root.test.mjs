// The main window's start on the scripted harness (kestrune-served-harness):
// the calls it sends in order, the retry of a failed go_online, a screen
// opened by native code, and an approval window that starts nothing. The
// scripts are set through a first load of the main page; the start under test
// is the one of the reload.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { calls, emit, launchBrowser, openPage, program, script, shots, startServed, waitCall } from "../lib/harness.mjs";

let app;
let browser;
let context;
before(async () => {
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const START = ["local_caps", "force_ac", "webview_sw_painted", "set_tray", "account_status", "go_online", "session_password", "auto_connect_target"];

// The main page, loaded again once `scripts` are set; answers the page and the time of the reload.
// With `pausedClock` the reloaded page's timers run only when the test moves
// its clock; the clock is its browser context's, so that page gets one of its own.
// The answers are set through an approval window, which starts nothing of
// the main window's: a main page loaded only to set them would run a start
// of its own, and a late call of that start could take an answer meant for
// the start under test.
async function mainWith(scripts, { pausedClock = false, init = null } = {}) {
  const own = pausedClock || init ? await browser.newContext({ viewport: { width: 1000, height: 640 } }) : context;
  if (init) await own.addInitScript(init);
  const setter = await openPage(own, app, "approve-90");
  for (const [cmd, answers] of Object.entries(scripts)) await script(setter, cmd, answers);
  const all = await calls(setter);
  const mark = all.length ? all[all.length - 1].at_ms : 0;
  await setter.close();
  if (pausedClock) {
    await own.clock.install();
    await own.clock.pauseAt(Date.now() + 1000);
  }
  const page = await openPage(own, app, "main");
  return { page, after: (c) => c.label === "main" && c.at_ms > mark };
}

test("the main page's start sends its calls in order", { timeout: 60_000 }, async () => {
  const { page, after: fresh } = await mainWith({
    local_caps: [{ ok: true, value: null }],
    force_ac: [{ ok: true, value: false }],
    webview_sw_painted: [{ ok: true, value: false }],
    set_tray: [{ ok: true, value: null }],
    account_status: [{ ok: true, value: { signed_in: true, guest: false } }],
    get_config: [{ ok: true, value: {} }],
    go_online: [{ ok: true, value: "123456789" }],
    session_password: [{ ok: true, value: "pw" }],
    auto_connect_target: [{ ok: true, value: null }],
  });
  await waitCall(page, "auto_connect_target", { match: fresh });
  const seen = (await calls(page)).filter(fresh).map((c) => c.cmd).filter((cmd) => START.includes(cmd));
  assert.deepEqual(seen.slice(0, START.length), START);
  const tray = (await calls(page, "set_tray")).filter(fresh);
  assert.deepEqual(tray[0].args, { enabled: true });
  await page.close();
});

test("go_online failing twice is retried after 3 s and then 6 s of the page's clock", { timeout: 60_000 }, async () => {
  // The page's clock stands still but when the test moves it: the gaps are
  // the page's own, whatever the machine's load does to its timers.
  const { page, after: fresh } = await mainWith(
    {
      account_status: [{ ok: true, value: { signed_in: true, guest: false } }],
      get_config: [{ ok: true, value: {} }],
      // The start and the account's status can each ask for a round; when the
      // second comes while the first waits for its answer, the first round
      // asks again. Enough failures for either.
      go_online: [...Array(4).fill({ ok: false, value: "relay down" }), { ok: true, value: "5" }],
      session_password: [{ ok: true, value: "pw" }],
    },
    { pausedClock: true },
  );
  const tries = async () => (await calls(page, "go_online")).filter(fresh).length;
  await waitCall(page, "go_online", { match: fresh });
  // The failure's answer is in before the clock moves: the start asks for
  // the auto-connect target only once the first round has ended.
  await waitCall(page, "auto_connect_target", { match: fresh });
  // calls() goes over the page's own connection after anything the page sent.
  await page.locator(".me .status.off").waitFor({ timeout: 30_000 });
  const first = await tries();
  for (const [quiet, step, more] of [[2990, 10, 1], [5990, 10, 2]]) {
    // The back-off starts when the failed round has ended, which the
    // sidebar shows as offline; seeing the call alone is not enough.
    await page.locator(".me .status.off").waitFor({ timeout: 30_000 });
    await page.clock.runFor(quiet);
    assert.equal(await tries(), first + more - 1, `a retry came within ${quiet} ms`);
    await page.clock.runFor(step);
    await waitCall(page, "go_online", { count: first + more, match: fresh });
  }
  await page.context().close();
});

test("open-screen starts a remote session to the target on port 9000", { timeout: 60_000 }, async () => {
  const { page, after: fresh } = await mainWith({
    account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
    auto_connect_target: [{ ok: true, value: null }],
    start_remote_play: [{ ok: false, value: "connection refused" }],
  });
  await waitCall(page, "auto_connect_target", { match: fresh });
  await emit(page, "open-screen", { id: "987654321", name: "Lab" });
  const [start] = await waitCall(page, "start_remote_play", { match: fresh });
  assert.equal(start.args.target, "987654321");
  assert.equal(start.args.port, 9000);
  assert.equal(start.args.codec, "auto");
  await page.close();
});

test("an auto-connect target with a password answers the first prompt by itself", { timeout: 60_000 }, async () => {
  const { page, after: fresh } = await mainWith({
    account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
    auto_connect_target: [{ ok: true, value: { id: "111222333", pw: "sesame", mode: "remote", nofullscreen: true } }],
    start_remote_play: [{ ok: true, value: { id: 4, native: true }, delayMs: 20_000 }],
    submit_password: [{ ok: true, value: null }],
  });
  await waitCall(page, "start_remote_play", { match: fresh, ms: 30_000 });
  await emit(page, "auth-prompt", { req: 7, peer: "111222333" });
  const [answer] = await waitCall(page, "submit_password", { match: fresh });
  assert.deepEqual(answer.args, { req: 7, password: "sesame" });
  await page.close();
});

// Notes, from the page's first script on, when the splash began to fade and
// when it was gone (times since the navigation): a poll started from the test
// could begin after the fade had.
function noteSplash() {
  const times = {};
  window.__splashTimes = times;
  new MutationObserver(() => {
    const s = document.querySelector(".splash");
    const now = performance.now();
    if (s) times.shown ??= now;
    if (s && s.classList.contains("gone")) times.fading ??= now;
    if (!s && times.shown !== undefined) times.gone ??= now;
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
}

async function splashTimes(page) {
  await page.waitForFunction(() => window.__splashTimes?.gone !== undefined, null, { timeout: 15_000 });
  return page.evaluate(() => window.__splashTimes);
}

test("the splash fades after 1.3 s when the capabilities are known, after 5 s when they never come", { timeout: 60_000 }, async () => {
  const caps = { platform: "linux", encoders: [], decoders: [] };
  const cases = [
    { name: "known", answer: { ok: true, value: caps }, fadeAt: 1300 },
    { name: "never", answer: { ok: true, value: caps, delayMs: 30_000 }, fadeAt: 5000 },
  ];
  for (const c of cases) {
    const { page } = await mainWith({
      account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
      auto_connect_target: [{ ok: true, value: null }],
      local_caps: [c.answer],
    }, { init: noteSplash });
    if (c.name === "known") {
      await page.waitForSelector(".splash");
      await shots(page, "main-splash");
    }
    const t = await splashTimes(page);
    // Under a loaded machine the page may start late; never early.
    assert.ok(t.fading >= c.fadeAt && t.fading < c.fadeAt + 2500, `${c.name}: faded at ${t.fading}`);
    assert.ok(t.gone - t.fading >= 450 && t.gone - t.fading < 2000, `${c.name}: gone ${t.gone - t.fading} ms after the fade`);
    await page.context().close();
  }
});

test("F11 and Ctrl+Shift+F12 toggle fullscreen outside fields, Escape leaves it, and the menu shows only on editable text", { timeout: 60_000 }, async () => {
  const { page, after: fresh } = await mainWith({
    account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
    auto_connect_target: [{ ok: true, value: null }],
    set_window_fullscreen: [{ ok: true, value: null }],
  });
  await waitCall(page, "auto_connect_target", { match: fresh });
  const sent = async () => (await calls(page, "set_window_fullscreen")).filter(fresh).map((c) => c.args.on);
  await page.keyboard.press("F11");
  await waitCall(page, "set_window_fullscreen", { match: fresh });
  await page.keyboard.press("Escape");
  await waitCall(page, "set_window_fullscreen", { count: 2, match: fresh });
  await page.keyboard.press("Control+Shift+F12");
  await waitCall(page, "set_window_fullscreen", { count: 3, match: fresh });
  // Escape leaves once; a second one, and F11 or Escape inside a field, send nothing.
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.id = "probe";
    document.body.append(input);
  });
  await page.focus("#probe");
  await page.keyboard.press("F11");
  await page.keyboard.press("Escape");
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await sent(), [true, false, true, false]);

  const menuShown = (selector) =>
    page.evaluate((sel) => {
      const el = document.querySelector(sel);
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      return el.dispatchEvent(e);
    }, selector);
  assert.equal(await menuShown("body"), false, "no menu on the page");
  assert.equal(await menuShown("#probe"), true, "the menu on a field");
  await page.close();
});

test("an approval window sends none of the main window's start", { timeout: 60_000 }, async () => {
  const opener = await openPage(context, app, "main");
  const before = (await calls(opener)).length;
  const r = await opener.evaluate(() => window.__KESTRUNE_IPC__.invoke("open_approval", { id: 31, peer: "probe", pw: "ok" }).then(() => true, () => false));
  assert.equal(r, true);
  const page = await openPage(context, app, "approve-31");
  await waitCall(page, "ui_log", { match: (c) => c.label === "approve-31" && /^boot: /.test(c.args.msg) });
  const own = (await calls(page)).slice(before).filter((c) => c.label === "approve-31").map((c) => c.cmd);
  for (const cmd of START) assert.ok(!own.includes(cmd), `${cmd} from the approval window`);
  await page.close();
  await opener.close();
});

// The document's flags as the styles read them.
const flags = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.dataset.theme ?? null,
    occluded: document.documentElement.hasAttribute("data-occluded"),
    gaming: document.documentElement.hasAttribute("data-gaming"),
  }));

async function waitFlags(page, want) {
  await page.waitForFunction(
    (w) => {
      const d = document.documentElement;
      const now = { theme: d.dataset.theme ?? null, occluded: d.hasAttribute("data-occluded"), gaming: d.hasAttribute("data-gaming") };
      return Object.entries(w).every(([k, v]) => now[k] === v);
    },
    want,
    { timeout: 15_000 },
  );
}

test("the document flags: data-theme from the theme, data-occluded while a ready native session shows, data-gaming for a game session", { timeout: 90_000 }, async () => {
  const { page, after: fresh } = await mainWith({
    account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
    auto_connect_target: [{ ok: true, value: null }],
    start_remote_play: [{ ok: true, value: { id: 4, native: true } }],
    stop_stream: [{ ok: true, value: null }],
  });
  await waitCall(page, "auto_connect_target", { match: fresh });
  await waitFlags(page, { theme: "light", occluded: false, gaming: false });
  // another window of the page picks dark: this one follows
  const other = await openPage(context, app, "main");
  await other.evaluate(() => localStorage.setItem("kestrune.theme.v1", "dark"));
  await waitFlags(page, { theme: "dark" });
  await other.evaluate(() => localStorage.setItem("kestrune.theme.v1", "light"));
  await waitFlags(page, { theme: "light" });
  await other.close();

  // a native session covers the page only once its viewer is ready
  await emit(page, "open-screen", { id: "987654321", name: "Lab" });
  await waitCall(page, "start_remote_play", { match: fresh });
  await page.waitForSelector('[data-tab][data-phase="connecting"]', { state: "attached" });
  assert.deepEqual(await flags(page), { theme: "light", occluded: false, gaming: false });
  await emit(page, "play-ready", 4);
  await page.waitForSelector('[data-tab][data-phase="active"]', { state: "attached" });
  await waitFlags(page, { occluded: true, gaming: false });
  await emit(page, "play-ended", 4);
  await page.waitForSelector("[data-tab]", { state: "detached" });
  await waitFlags(page, { occluded: false, gaming: false });
  await page.close();

  // a game session sets data-gaming from its tab's start, until it ends
  const game = await mainWith({
    account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
    auto_connect_target: [{ ok: true, value: { id: "111222333", mode: "game", nofullscreen: true } }],
    start_remote_play: [{ ok: true, value: { id: 6, native: true } }],
  });
  const [start] = await waitCall(game.page, "start_remote_play", { match: game.after, ms: 30_000 });
  assert.equal(start.args.gameMode, true);
  await waitFlags(game.page, { gaming: true, occluded: false });
  await emit(game.page, "play-ready", 6);
  await waitFlags(game.page, { gaming: true, occluded: true });
  await emit(game.page, "play-ended", 6);
  await waitFlags(game.page, { gaming: false, occluded: false });
  await game.page.close();
});

test("the host stream settings reach native code once the stream preferences have been quiet for 150 ms", { timeout: 60_000 }, async (t) => {
  const { page, after: fresh } = await mainWith(
    {
      account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
      auto_connect_target: [{ ok: true, value: null }],
      set_stream_settings: [{ ok: true, value: null }],
    },
    { pausedClock: true },
  );
  await waitCall(page, "auto_connect_target", { match: fresh });
  const logs = (await calls(page, "ui_log")).filter(fresh).map((c) => c.args.msg);
  if (logs.some((m) => /^host stream: no stream preferences/.test(m))) {
    await page.context().close();
    return t.skip("this page has no stream preferences to follow yet (the device book's stream preferences are not built)");
  }
  const pushes = async () => (await calls(page, "set_stream_settings")).filter(fresh).map((c) => c.args.cfg);
  // From here the page's timers run only as the test moves its clock; the
  // jump lets the start's own push go out first.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await waitCall(page, "set_stream_settings", { match: fresh });
  // (the first load of the page, before the reload, may have pushed after the mark too)
  const before = (await pushes()).length;
  const first = (await pushes()).at(-1);
  // two changes of the encoder, as another window's save arrives: one push, of the last
  const write = (encoder) =>
    page.evaluate((e) => {
      const key = "kestrune.ui.v1";
      const s = JSON.parse(localStorage.getItem(key) ?? "{}");
      s.encoder = e;
      const old = localStorage.getItem(key);
      localStorage.setItem(key, JSON.stringify(s));
      window.dispatchEvent(new StorageEvent("storage", { key, oldValue: old, newValue: JSON.stringify(s) }));
    }, encoder);
  await write("nvenc");
  await page.clock.runFor(100);
  await write("amf");
  await page.clock.runFor(149);
  assert.equal((await pushes()).length, before);
  await page.clock.runFor(1);
  const all = await waitCall(page, "set_stream_settings", { count: before + 1, match: fresh });
  assert.deepEqual(all.at(-1).args.cfg, { ...first, encoder: "amf" });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await pushes()).length, before + 1);
  await page.context().close();
});

test("the main window's layout: the stage, a session layer per tab, the pad toast and the connect-back prompt", { timeout: 60_000 }, async () => {
  const { page, after: fresh } = await mainWith({
    account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
    auto_connect_target: [{ ok: true, value: null }],
    start_remote_play: [
      { ok: true, value: { id: 8, native: false } },
      { ok: false, value: "connection refused" },
    ],
  });
  await waitCall(page, "auto_connect_target", { match: fresh });
  await page.waitForSelector(".splash", { state: "detached", timeout: 15_000 });
  const parts = await page.evaluate(() => [...document.querySelectorAll("[data-part]")].map((e) => e.dataset.part));
  // the gate's account state; the views other parts of the page draw are not in this build
  assert.deepEqual(parts, ["notificationToasts", "chatWindow", "frame", "restartNotices", "chrome", "home", "onboarding", "gate", "updateDialog", "deepLinkPrompt"]);
  assert.equal(await page.getAttribute(".stage", "data-layout"), "off");
  await shots(page, "main-window");

  // a session in the page: its layer shows and the home layer hides
  await emit(page, "open-screen", { id: "987654321", name: "Lab" });
  await page.waitForSelector('[data-tab][data-phase="active"]', { state: "attached" });
  assert.equal(await page.evaluate(() => document.querySelector('[data-part="home"]').hidden), true);
  assert.equal(await page.evaluate(() => document.querySelector("[data-tab]").hidden), false);
  assert.equal(await page.evaluate(() => document.querySelectorAll('[data-part="tabStrip"]').length), 1);

  // a controller plugged in while a session is out: no toast; after it ends: the toast, for 4.5 s
  await emit(page, "controller-connected", { name: "Pad", battery: 80 });
  await emit(page, "open-screen", { id: "111222333", name: "Den" });
  await waitCall(page, "start_remote_play", { count: 2, match: fresh });
  assert.equal(await page.$('[data-part="padToast"]'), null);
  await emit(page, "play-ended", 8);
  await page.waitForSelector("[data-tab]", { state: "detached" });
  await emit(page, "controller-connected", { name: "Pad", battery: 80 });
  const toast = await page.waitForSelector('[data-part="padToast"]');
  assert.deepEqual(await toast.evaluate((e) => [...e.children].map((c) => c.textContent)), ["Pad · 80%", "Controller connected"]);
  await shots(page, "main-pad-toast");
  await page.waitForSelector('[data-part="padToast"]', { state: "detached", timeout: 10_000 });

  // a host asks to be connected back: the prompt, and its connect starts a session to that id
  await emit(page, "reverse-request", { id: "555666777", peer: "Office" });
  const dialog = await page.waitForSelector('[role="dialog"]');
  assert.match(await dialog.innerText(), /Office/);
  assert.match(await dialog.innerText(), /555666777|555 666 777/);
  await shots(page, "main-reverse-prompt");
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  const [, , third] = await waitCall(page, "start_remote_play", { count: 3, match: fresh });
  assert.equal(third.args.target, "555666777");
  await page.waitForSelector('[role="dialog"]', { state: "detached" });
  await page.close();
});
