// The connecting screen on a real host and a real viewer on one machine: the
// viewer's own page connects from its home view, the screen follows the
// native side's "conn-phase" and hands over once "play-ready" arrives; a
// cancel during the connect leaves no viewer program and no session on the
// host; a host that is not online shows the slow hint. Screenshots go to
// KESTRUNE_PAGE_SHOTS for a look.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";

import { invoke, launchBrowser, shots } from "../lib/harness.mjs";
import { createRun, startPair, pairMissing } from "../lib/pair.mjs";
import { tapPage } from "../lib/tap.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "connecting@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
// Nine digits the relay never handed out: a device that is not online.
const NOBODY = "987 654 321";

const missing = () => pairMissing(PROGRAMS, ["pulseaudio"]);

const T0 = Date.now();
let run;
let browser;
let pair;
let tap;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "connecting", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  tap = await tapPage(viewerContext, { label: "viewer", started: T0 });
  // The host talks through the relay only, so that the path the screen names is known.
  pair = await startPair(run, {
    email: EMAIL, password: PASSWORD, nativeVideo: true, context, viewerContext,
    hostConfig: { network_mode: "relay-only" },
  });
});

after(async () => {
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const renderers = () => run.processesOfTheRun().filter((l) => /kestrune-render/.test(l));
const spaced = (id) => id.replace(/^(\d{3})(\d{3})(\d{3})$/, "$1 $2 $3");

async function connectFromHome(page, id) {
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 30_000 });
  const box = page.getByPlaceholder("000 000 000");
  await box.waitFor({ timeout: 60_000 });
  await box.fill("");
  await box.pressSequentially(id);
  await box.press("Enter");
  const screen = page.getByTestId("connecting-screen");
  await screen.waitFor({ timeout: 20_000 });
  return screen;
}

async function homeAgain(page) {
  await page.locator(".session-layer").first().waitFor({ state: "detached", timeout: 30_000 });
}

// First: once a password was typed for the host the viewer does not ask again.
test("a connect held by the host's password question: the slow hint after 12 s; the prompt's cancel ends the tab", { timeout: 120_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const { page, id } = pair;
  const screen = await connectFromHome(page, spaced(id));
  const shownAt = Date.now();
  const hint = screen.getByText(TEXT["connecting.slowHint"]);
  const field = page.getByLabel(TEXT["pw.aria"]);
  await field.waitFor({ timeout: 30_000 });
  await new Promise((r) => setTimeout(r, Math.max(0, 10_000 - (Date.now() - shownAt))));
  assert.equal(await screen.count(), 1, "the prompt holds the connect");
  assert.equal(await hint.count(), 0, "no hint before 12 s");
  await hint.waitFor({ timeout: 10_000 });
  const after = Date.now() - shownAt;
  assert.ok(after >= 11_000, `the hint came after ${after} ms`);
  assert.deepEqual(
    await screen.locator("[data-step]").evaluateAll((els) => els.map((e) => e.dataset.state)),
    ["done", "active", "pending"],
  );
  await shots(page, "connecting-slow");
  await page.locator(".pw-card").getByRole("button", { name: TEXT["pw.cancel"], exact: true }).click();
  await homeAgain(page);
  await run.until(() => renderers().length === 0, 20_000, "no kestrune-render after the refused connect");
});

test("a nine-digit id that is not online: the relay says so at once and the home view words it", { timeout: 60_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const { page } = pair;
  await connectFromHome(page, NOBODY);
  await homeAgain(page);
  await page.getByText(TEXT["connErr.peerUnreachable"]).waitFor({ timeout: 20_000 });
});

test("connect from the home view: the steps follow conn-phase, the tab becomes the session once play-ready arrives", { timeout: 180_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const { page, id, connectPassword } = pair;
  const calls0 = tap.calls("start_remote_play").length;
  const events0 = tap.events.length;
  const ours = () => tap.calls("start_remote_play").slice(calls0);
  const heardNow = (name) => tap.events.slice(events0).filter((e) => e.event === name);
  const screen = await connectFromHome(page, spaced(id));
  const reach = screen.locator('[data-step="reach"]');
  await shots(page, "connecting-start");
  assert.equal(
    (await screen.locator(".sub").textContent()).trim(),
    `${spaced(id)} · ${TEXT["connecting.modeRemote"]}`,
  );

  // The native side names the path; the reach step is done with its words.
  const until = async (check, ms, what) => run.until(check, ms, what);
  await until(() => heardNow("conn-phase").length > 0, 60_000, "conn-phase");
  const phase = heardNow("conn-phase")[0].payload;
  assert.equal(String(phase.target).replace(/\s+/g, ""), id);
  assert.equal(phase.transport, "relay", JSON.stringify(phase));
  await screen.locator('[data-step="reach"][data-state="done"]').waitFor({ timeout: 10_000 });
  await shots(page, "connecting-reached");
  assert.equal((await reach.textContent()).trim(), TEXT["connecting.stepReachedRelay"]);
  assert.equal(await screen.locator('[data-step="auth"]').getAttribute("data-state"), "active");

  // The host asks for its password; the prompt holds the tab.
  const field = page.getByLabel(TEXT["pw.aria"]);
  await field.waitFor({ timeout: 60_000 });
  await field.fill(connectPassword);
  await field.press("Enter");
  // Between the answer and the first frame the screen says the stream is being prepared (a
  // moment only: a picture of it when it is caught).
  const preparing = await screen
    .locator('[data-step="prepare"][data-state="active"]')
    .waitFor({ timeout: 15_000 })
    .then(() => true, () => false);
  if (preparing) await shots(page, "connecting-preparing");
  else t.diagnostic("the first frame came before the preparing step could be pictured");

  // The answer of start_remote_play: native video, so the tab waits for play-ready.
  await until(() => ours().some((c) => c.answer), 90_000, "the answer of start_remote_play");
  const answeredAt = Date.now() - T0;
  const answer = ours().find((c) => c.answer).answer;
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.equal(answer.value.native, true, JSON.stringify(answer.value));
  const layer = page.locator(".session-layer").first();
  await until(() => heardNow("play-ready").length > 0, 60_000, "play-ready");
  await page.locator('.session-layer[data-phase="active"]').waitFor({ timeout: 5_000 });
  // play-ready came before the 10 s fallback could have made the tab active
  const readyAt = heardNow("play-ready")[0].at_ms;
  assert.ok(readyAt - answeredAt < 10_000, `play-ready ${readyAt - answeredAt} ms after the answer`);
  assert.equal(await page.getByTestId("connecting-screen").count(), 0, "the connecting screen is gone");
  assert.equal(await layer.getAttribute("data-phase"), "active");
  await shots(page, "connecting-session");

  // End the session from its tab.
  await page.getByRole("button", { name: TEXT["tab.close"] }).first().click();
  await homeAgain(page);
  await until(() => renderers().length === 0, 20_000, "no kestrune-render after the session ended");
});

test("cancel during the connect ends the tab and leaves no viewer program and no session on the host", { timeout: 120_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const { page, hostPage, id } = pair;
  const before = tap.calls("start_remote_play").length;
  const screen = await connectFromHome(page, spaced(id));
  await run.until(() => tap.calls("start_remote_play").length > before, 10_000, "start_remote_play");
  await screen.getByRole("button", { name: TEXT["connecting.cancel"] }).click();
  await homeAgain(page);
  assert.equal(await page.getByTestId("connecting-screen").count(), 0);
  // Whatever the connect had started ends: give it the time a late answer takes.
  await run.until(() => tap.calls("start_remote_play").slice(before).every((c) => c.answer), 60_000, "the cancelled connect's answer");
  await new Promise((r) => setTimeout(r, 3_000));
  await run.until(() => renderers().length === 0, 20_000, "no kestrune-render after the cancel");
  await run.until(async () => {
    const r = await invoke(hostPage, "list_connections", {});
    return r.ok && Array.isArray(r.value) && r.value.length === 0;
  }, 20_000, "no incoming session on the host");
  // and the prompt, if the host had asked, is gone with the tab
  assert.equal(await page.getByLabel(TEXT["pw.aria"]).count(), 0);
});
