// The main window's frame on the scripted harness (kestrune-served-harness):
// the title bar's version, memory readout and window buttons, the drag area
// it reports, the sidebar, the tab strip with two sessions, the password
// card a host's request opens, and the agent badge page's task poll.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { calls, emit, invoke, launchBrowser, openPage, script, shots, startServed, until, waitCall } from "../lib/harness.mjs";
import { mainWith as mainPage } from "../lib/pages.mjs";

let app;
let browser;
let context;
before(async () => {
  app = await startServed({ exe: program() });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 680 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

function program() {
  const exe = process.env.KESTRUNE_SERVED_HARNESS;
  if (!exe) throw new Error("KESTRUNE_SERVED_HARNESS names the scripted harness");
  return exe;
}

const SIGNED_IN = {
  account_status: [{ ok: true, value: { signed_in: true, guest: false, user: { id: "u1", email: "ada@example.org", name: " Ada " } } }],
  get_config: [{ ok: true, value: {} }],
  go_online: [{ ok: true, value: "123456789" }],
  session_password: [{ ok: true, value: "pw" }],
  auto_connect_target: [{ ok: true, value: null }],
  local_caps: [{ ok: true, value: { platform: "linux", encoders: [], decoders: [] } }],
  app_memory: [{ ok: true, value: 209_715_200 }],
  window_button_layout: [{ ok: true, value: "" }],
  device_user_name: [{ ok: true, value: "ada" }],
};

const mainWith = (scripts, options) => mainPage(context, app, scripts, options);

test("the chrome shows the version, the memory, the default window buttons and reports its drag area; the sidebar its entries and status", { timeout: 90_000 }, async () => {
  const { page, fresh } = await mainWith(SIGNED_IN);
  const version = await invoke(page, "plugin:app|version", {});
  assert.equal(version.ok, true);
  const chrome = page.locator("header.chrome");
  await chrome.locator(".version", { hasText: `v${version.value}` }).waitFor();
  await chrome.locator(".memory", { hasText: "200 MB" }).waitFor();
  assert.equal(await chrome.getAttribute("data-drag-region"), "deep");
  // "" is the default layout: all three on the right, in order.
  const right = chrome.locator(".wbtns").last();
  assert.deepEqual(await right.locator(".wbtn").evaluateAll((bs) => bs.map((b) => b.dataset.button)), ["minimize", "maximize", "close"]);
  assert.equal(await chrome.locator(".wbtns").count(), 1, "no left-hand group");
  assert.equal(await chrome.locator(".brand .word").textContent(), "Kestrune");
  assert.equal(await chrome.locator(".brand .title").textContent(), "Connect");

  // The tracker's report holds the chrome's rectangle.
  const box = await chrome.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  });
  await until(async () => (await calls(page, "set_drag_areas")).filter(fresh).some((c) => c.args.areas?.some((a) => ["x", "y", "w", "h"].every((k) => Math.abs(a[k] - box[k]) < 0.5))), 15_000, "a drag-area report with the chrome's rectangle");
  const report = (await calls(page, "set_drag_areas")).filter(fresh).at(-1);
  // The window buttons are holes of the area.
  assert.ok(report.args.holes.length >= 3);

  // The sidebar: the connect entry, the name and status of this device.
  const side = page.locator("aside.sidebar");
  await side.locator('[data-nav="home"]', { hasText: "Connect" }).waitFor();
  await side.locator(".name", { hasText: "Ada" }).waitFor();
  assert.equal(await side.locator(".email").textContent(), "ada@example.org");
  await side.locator(".status", { hasText: "Online" }).waitFor();
  assert.equal(await side.locator('[data-nav="connections"]').count(), 1, "connections while online");
  await side.locator('[data-nav="devices"]').click();
  await chrome.locator(".brand .title", { hasText: "Devices" }).waitFor();
  await page.locator("main.content .kr-empty-title", { hasText: "Devices" }).waitFor();
  await side.locator('[data-nav="home"]').click();

  // The theme button shows the theme it leads to.
  const themeBtn = chrome.getByRole("button", { name: "Switch between light and dark" });
  const icon = () => themeBtn.locator("svg").getAttribute("data-icon");
  const first = await icon();
  await themeBtn.click();
  await until(async () => (await icon()) !== first, 5000, "the theme icon to change");
  assert.deepEqual([first, await icon()].sort(), ["moon", "sun"]);
  await themeBtn.click();

  // The memory is asked again every 3 s while visible.
  const memoryCalls = async () => (await calls(page, "app_memory")).filter(fresh).length;
  const n = await memoryCalls();
  await waitCall(page, "app_memory", { count: n + 1, match: fresh, ms: 10_000 });
  await page.close();
});

test("a hidden page asks no memory, and asks once it shows again", { timeout: 90_000 }, async () => {
  const { page, fresh } = await mainWith(SIGNED_IN, {
    init: () => {
      window.__hidden = true;
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (window.__hidden ? "hidden" : "visible") });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => window.__hidden });
    },
  });
  await page.locator("header.chrome").waitFor();
  await new Promise((r) => setTimeout(r, 3600));
  assert.equal((await calls(page, "app_memory")).filter(fresh).length, 0, "app_memory while hidden");
  assert.equal(await page.locator("header.chrome .memory").count(), 0);
  await page.evaluate(() => {
    window.__hidden = false;
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await waitCall(page, "app_memory", { match: fresh });
  await page.locator("header.chrome .memory", { hasText: "200 MB" }).waitFor();
  await page.close();
});

test("two session tabs in the strip, light and dark", { timeout: 90_000 }, async () => {
  const { page, fresh } = await mainWith({
    ...SIGNED_IN,
    start_remote_play: [{ ok: true, value: null, delayMs: 60_000 }],
  });
  await emit(page, "open-screen", { id: "987654321", name: "Studio" });
  await emit(page, "open-screen", { id: "111222333", name: "Lab" });
  await waitCall(page, "start_remote_play", { count: 2, match: fresh });
  const strip = page.locator("nav.tabstrip");
  await strip.locator(".tab").nth(2).waitFor();
  assert.deepEqual(await strip.locator(".tab").evaluateAll((ts) => ts.map((t) => t.textContent.trim())), ["Home", "Studio", "Lab"]);
  // Renaming: Enter keeps the new name.
  await strip.locator('[data-tab] [aria-label="Rename tab"]').first().click();
  const input = strip.locator("input.rename");
  await input.waitFor();
  assert.equal(await input.inputValue(), "Studio");
  await page.keyboard.type("Office");
  await page.keyboard.press("Enter");
  await strip.locator(".label", { hasText: "Office" }).waitFor();
  await strip.locator(".tab.home").click();
  await shots(page, "chrome-two-tabs");
  // Closing a tab ends its session.
  await strip.locator('[data-tab] [aria-label="Close tab"]').last().click();
  await until(async () => (await strip.locator("[data-tab]").count()) === 1, 10_000, "the closed tab to go");
  await page.close();
});

test("a host's password request opens one card; Enter sends the password, a second ask words the error, Cancel sends null", { timeout: 90_000 }, async () => {
  const { page, fresh } = await mainWith({ ...SIGNED_IN, submit_password: [{ ok: true, value: null }] });
  await emit(page, "auth-prompt", { req: 7, peer: "123456789" });
  await emit(page, "auth-prompt", { req: 7, peer: "123456789" });
  const dialog = page.getByRole("dialog", { name: "Password" });
  await dialog.waitFor();
  assert.equal(await page.getByRole("dialog").count(), 1);
  assert.equal(await dialog.locator(".pw-lead b").count(), 1, "the lead's bold word");
  await shots(page, "chrome-password");
  const field = dialog.getByLabel("Password of the remote computer");
  await field.fill("sesame");
  await field.press("Enter");
  const [sent] = await waitCall(page, "submit_password", { match: fresh });
  assert.deepEqual(sent.args, { req: 7, password: "sesame" });
  // The host asks again while the answer is checked: the password was wrong.
  await emit(page, "auth-prompt", { req: 8, peer: "123456789" });
  await dialog.locator('[role="alert"]', { hasText: "Wrong password, try again." }).waitFor();
  assert.equal(await dialog.isVisible(), true);
  // Tab goes round inside the card.
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, `focus left the card after ${i + 1} presses`);
  }
  await dialog.getByRole("button", { name: "Cancel" }).click();
  const answers = await waitCall(page, "submit_password", { count: 2, match: fresh });
  assert.deepEqual(answers[1].args, { req: 8, password: null });
  await dialog.waitFor({ state: "detached" });
  await page.close();
});

test("the agent badge polls the task status one request at a time, shows the task and stops it by id", { timeout: 90_000 }, async () => {
  const opener = await openPage(context, app, "main");
  await script(opener, "account_ui_task_status", []);
  await script(opener, "account_ui_task_cancel", []);
  const page = await openPage(context, app, "agent-badge", "agentBadge=working");
  const mine = (c) => c.label === "agent-badge";
  // Unscripted, the command is not built: the badge keeps its state and polls on.
  await page.getByRole("img", { name: "An AI agent controls this computer." }).waitFor();
  // The window is see-through but for the badge.
  assert.deepEqual(
    await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]),
    ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"],
  );
  await new Promise((r) => setTimeout(r, 2000));
  const quick = (await calls(page, "account_ui_task_status")).filter(mine).map((c) => c.at_ms);
  const quickGaps = quick.slice(1).map((t, i) => t - quick[i]);
  assert.ok(quick.length >= 5, `only ${quick.length} polls in 2 s`);
  const mean = quickGaps.reduce((a, b) => a + b, 0) / quickGaps.length;
  assert.ok(mean >= 200 && mean < 600, `polls every ${mean} ms on average`);
  // A slow answer: the next poll waits for it.
  await emit(page, "agent-badge", "stopped");
  await page.getByRole("img", { name: "The AI agent stopped." }).waitFor();
  const mark = (await calls(page)).at(-1).at_ms;
  await script(opener, "account_ui_task_status", [{ ok: true, value: { task_id: "t-41", goal: "Open the printer settings" }, delayMs: 600 }]);
  await page.locator(".goal", { hasText: "Open the printer settings" }).waitFor();
  await new Promise((r) => setTimeout(r, 2500));
  const slow = (await calls(page, "account_ui_task_status")).filter((c) => mine(c) && c.at_ms > mark).map((c) => c.at_ms);
  const slowGaps = slow.slice(2).map((t, i) => t - slow[i + 1]);
  assert.ok(slowGaps.length >= 2, `only ${slow.length} slow polls`);
  for (const g of slowGaps) assert.ok(g >= 590, `a poll ${g} ms after the one before, while that one was still out`);
  assert.equal(await page.locator(".goal").getAttribute("title"), "Open the printer settings");
  await shots(page, "agent-badge-task");
  // Stop: the id goes with it; the command's refusal is worded.
  await page.getByRole("button", { name: "Stop" }).click();
  const [cancel] = await waitCall(page, "account_ui_task_cancel", { match: mine });
  assert.deepEqual(cancel.args, { taskId: "t-41" });
  await page.locator(".stop-error", { hasText: "The task did not stop." }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Stop" }).isEnabled(), true);
  await script(opener, "account_ui_task_status", []);
  await page.close();
  await opener.close();
});
