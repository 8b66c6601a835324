// The host's side of a session on a real host and a real viewer: the
// connections page lists the viewer's session with its elapsed time
// ticking, a chat line from the viewer toasted and answered from the chat
// panel, its view-only button reaches the viewer's page and its
// disconnect button ends the viewer's tab; a wrong password opens the
// host's approval window, whose allow button admits the viewer after its
// first second, and one left alone denies by itself after 30 s. Screenshots go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";

import { invoke, launchBrowser, openPage, shots, windows } from "../lib/harness.mjs";
import { createRun, startPair } from "../lib/pair.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "conns@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");

function missing() {
  if (!existsSync("/usr/bin/chromium")) return "/usr/bin/chromium is not installed (scripts/setup installs it)";
  if (!existsSync("/usr/bin/Xvfb")) return "Xvfb is not installed (scripts/setup installs xvfb)";
  if (spawnSync("sh", ["-c", "command -v pulseaudio"]).status !== 0) return "pulseaudio is not installed (scripts/setup installs it)";
  for (const name of PROGRAMS) {
    if (!process.env[name] || !existsSync(process.env[name])) return `${name} names no built program`;
  }
  return null;
}

let run;
let browser;
let pair;
let context;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "conns", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await browser.newContext({ viewport: { width: 900, height: 600 } });
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: false, context, viewerContext });
});

after(async () => {
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const spaced = (id) => id.replace(/^(\d{3})(\d{3})(\d{3})$/, "$1 $2 $3");
const until = (check, ms, what) => run.until(check, ms, what);

async function connect(page, id, password) {
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 30_000 });
  const box = page.getByPlaceholder("000 000 000");
  await box.waitFor({ timeout: 60_000 });
  await box.fill("");
  await box.pressSequentially(spaced(id));
  await box.press("Enter");
  const field = page.getByLabel(TEXT["pw.aria"]);
  await field.waitFor({ timeout: 60_000 });
  await field.fill(password);
  await field.press("Enter");
}

const approvalLabels = async () => (await windows(pair.host.app)).map((w) => w.label).filter((l) => /^approve-\d+$/.test(l));

test("the host's list: the session, its ticking time, view-only and disconnect; then a wrong password's approval", { timeout: 300_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const { page, hostPage, id, connectPassword } = pair;
  await hostPage.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 30_000 });
  await hostPage.locator('[data-nav="connections"]').click();
  await hostPage.locator(".kr-empty-title", { hasText: TEXT["host.noConnections"] }).waitFor({ timeout: 20_000 });

  await connect(page, id, connectPassword);
  await page.getByTestId("session-view").waitFor({ timeout: 90_000 });
  const row = hostPage.locator('[data-list="incoming"] [data-sid]');
  await row.first().waitFor({ timeout: 20_000 });
  assert.equal(await row.count(), 1);
  const elapsed = row.locator('[data-field="elapsed"]');
  const first = await elapsed.innerText();
  assert.match(first, /^\d+s$/);
  await until(async () => (await elapsed.innerText()) !== first, 20_000, "the elapsed time to tick");
  await shots(hostPage, "connections-list-full");

  // A line from the viewer: a toast and an unread count on the host, read in
  // the chat panel, answered from it.
  const playId = Number(await page.getByTestId("session-view").getAttribute("data-play-id"));
  const sent = await invoke(page, "send_chat", { id: playId, text: "hello <b>host</b>" });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  await hostPage.locator('[data-toast="chat"]').waitFor({ timeout: 30_000 });
  assert.equal(await hostPage.locator('[data-toast="chat"] .toast-text').innerText(), "hello <b>host</b>");
  await row.locator("[data-unread]").waitFor({ timeout: 20_000 });
  await shots(hostPage, "connections-toast-chat");
  await row.locator('[data-action="chat"]').click();
  const panel = hostPage.locator('[data-part="chatPanel"]');
  await panel.locator("li", { hasText: "hello <b>host</b>" }).waitFor({ timeout: 20_000 });
  await panel.locator("input").fill("  hi viewer  ");
  await panel.locator('[data-action="send"]').click();
  await panel.locator('li[data-me="true"]', { hasText: "hi viewer" }).waitFor({ timeout: 30_000 });
  assert.equal(await row.locator("[data-unread]").count(), 0);
  await shots(hostPage, "connections-chat-panel");
  await hostPage.keyboard.press("Escape");
  await panel.waitFor({ state: "detached", timeout: 10_000 });

  await row.locator('[data-action="viewOnly"]').click();
  await until(async () => (await row.getAttribute("data-view-only")) === "true", 20_000, "the row to turn view-only");
  await page.getByText("The host allows viewing only.").first().waitFor({ timeout: 30_000 });
  assert.equal(await row.locator('[data-action="files"]').isDisabled(), true, "a view-only session shares no files");

  await row.locator('[data-action="disconnect"]').click();
  await until(async () => (await page.getByTestId("session-view").count()) === 0, 30_000, "the viewer's tab to end");
  await hostPage.locator('[data-list="incoming"]').waitFor({ state: "detached", timeout: 20_000 });

  // A wrong password: the host asks in its approval window, which admits
  // the viewer once its first second has passed.
  await connect(page, id, "not-the-password");
  let label;
  await until(async () => Boolean((label = (await approvalLabels())[0])), 60_000, "the host's approval window");
  const listed = (await windows(pair.host.app)).find((w) => w.label === label);
  const approval = await openPage(context, pair.host.app, label, listed.query);
  await approval.locator('[data-part="approvalWindow"]').waitFor({ timeout: 20_000 });
  const pw = await approval.evaluate(() => window.__APPROVE__?.pw);
  assert.equal(await approval.locator("[data-pw]").getAttribute("data-pw"), pw);
  // The host opens the window while it waits for the password ("wait"), a state the page words as none given.
  const line = { ok: "approve.pwOk", link: "approve.pwLink", bad: "approve.pwBad" }[pw] ?? "approve.pwNone";
  assert.equal((await approval.locator("[data-pw]").innerText()).trim(), TEXT[line], `the password line for "${pw}"`);
  await approval.locator('[data-part="approvalWindow"][data-armed="true"]').waitFor({ timeout: 10_000 });
  await shots(approval, "approval-window");
  await approval.locator('[data-action="allow"]').click();
  await page.getByTestId("session-view").waitFor({ timeout: 90_000 });
  await row.first().waitFor({ timeout: 20_000 });
  await approval.close().catch(() => {});

  // A second request left alone is denied when its countdown runs out.
  await row.first().locator('[data-action="disconnect"]').click();
  await until(async () => (await page.getByTestId("session-view").count()) === 0, 30_000, "the viewer's tab to end again");
  await connect(page, id, "not-the-password");
  let second;
  await until(async () => Boolean((second = (await approvalLabels()).find((l) => l !== label))), 60_000, "the second approval window");
  const again = (await windows(pair.host.app)).find((w) => w.label === second);
  const waiting = await openPage(context, pair.host.app, second, again.query);
  await waiting.locator('[data-part="approvalWindow"]').waitFor({ timeout: 20_000 });
  await page.getByText("Connection denied.").first().waitFor({ timeout: 60_000 });
  assert.equal(await page.getByTestId("session-view").count(), 0, "a denied request starts no session");
  await waiting.close().catch(() => {});
});
