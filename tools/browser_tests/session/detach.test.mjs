// A session moved into a window of its own and back, on a real host and a
// real viewer with native video: the tab's detach button opens the window
// "session-<id>" (listed natively with its `session` query), whose page shows
// the session; the viewer program's child window moves into that window's
// toplevel at the page's rectangle; the host sees neither a new session nor
// a disconnect; returning puts the same play id back into the active main
// tab; connecting to that host again brings its window forward; the host
// ending the session closes the detached window. Screenshots go to
// KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";

import { invoke, launchBrowser, openListed, shots, windows } from "../lib/harness.mjs";
import { createRun, startPair, pairMissing, playFromHome } from "../lib/pair.mjs";
import { tapPage } from "../lib/tap.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "detach@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const HOST_SESSION_KINDS = ["connected", "disconnected", "rejected"];

const missing = () => pairMissing(PROGRAMS, ["pulseaudio", "xwininfo"]);

const T0 = Date.now();
let run;
let browser;
let pair;
let hostTap;
let mainTap;
let sessionTap;
let sessionContext;
let playId = -1;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "detach", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  sessionContext = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  hostTap = await tapPage(context, { label: "host", started: T0 });
  mainTap = await tapPage(viewerContext, { label: "main", started: T0 });
  sessionTap = await tapPage(sessionContext, { label: "session", started: T0 });
  // The capture start answers as the keyboard hook would, where that is not built.
  for (const tap of [mainTap, sessionTap]) tap.answerUnbuilt("kbd_capture_start", () => null);
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: true, context, viewerContext });
});

after(async () => {
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const spaced = (id) => id.replace(/^(\d{3})(\d{3})(\d{3})$/, "$1 $2 $3");
const until = (check, ms, what) => run.until(check, ms, what);
const label = () => `session-${playId}`;
const listed = async () => (await windows(pair.viewer.app)).find((w) => w.label === label());

function xwininfo(args) {
  const r = spawnSync("xwininfo", ["-display", pair.viewerX.display, ...args], { encoding: "utf8", timeout: 10_000 });
  return r.stdout ?? "";
}

// The viewer program's child window: its geometry relative to its parent and
// the names of the windows above it, nearest first; null when there is none.
function renderChild() {
  const line = xwininfo(["-root", "-tree"]).split("\n").find((l) => /KestruneRenderChild/.test(l));
  const m = line?.match(/^\s*(0x[0-9a-f]+).*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/);
  if (!m) return null;
  const ancestors = [];
  let id = m[1];
  for (let i = 0; i < 6; i++) {
    const parent = xwininfo(["-tree", "-id", id]).match(/Parent window id: (0x[0-9a-f]+)(?: "([^"]*)")?/);
    if (!parent || /\(the root window\)/.test(parent[0])) break;
    ancestors.push(parent[2] ?? "");
    id = parent[1];
  }
  return { w: Number(m[2]), h: Number(m[3]), x: Number(m[4]), y: Number(m[5]), ancestors };
}

// The viewer's whole X screen, where the native video shows (the pages' own shots cannot hold it).
function screenShot(name) {
  const dir = process.env.KESTRUNE_PAGE_SHOTS;
  if (!dir || spawnSync("sh", ["-c", "command -v ffmpeg"]).status !== 0) return;
  mkdirSync(dir, { recursive: true });
  const args = ["-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i", pair.viewerX.display, "-frames:v", "1"];
  spawnSync("ffmpeg", [...args, join(dir, `${name}.png`)], { timeout: 20_000 });
}

const screenRect = (page) =>
  page.locator('[data-testid="session-view"] [data-part="screen"]').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
  });

// The child window placed at `want` inside a toplevel whose name passes `owner`.
async function childAt(want, owner, what) {
  await until(() => {
    const c = renderChild();
    return c && c.x === want.x && c.y === want.y && c.w === want.w && c.h === want.h && c.ancestors.some(owner);
  }, 30_000, `${what} (now ${JSON.stringify(renderChild())}, want ${JSON.stringify(want)})`);
}

const hostSessionEvents = (from) =>
  hostTap.events.slice(from).filter((e) => e.event === "session" && HOST_SESSION_KINDS.includes(e.payload?.kind));

let sessionPage;

test("detaching opens the session window, whose page shows the stream with the video inside it", { timeout: 240_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const { page, id, connectPassword } = pair;
  playId = await playFromHome(page, id, connectPassword);
  await until(() => hostSessionEvents(0).some((e) => e.payload.kind === "connected"), 30_000, "the host's connected event");
  const mainRect = await screenRect(page);
  await childAt(mainRect, () => true, "the render child on the main page's screen");

  const hostFrom = hostTap.events.length;
  await page.getByRole("button", { name: TEXT["tab.detach"] }).click();
  await until(async () => (await listed()) !== undefined, 30_000, `${label()} in the native window list`);
  assert.equal(new URLSearchParams((await listed()).query).get("session"), String(playId));
  const handed = mainTap.calls("detach_session").at(-1);
  assert.equal(handed.args.id, playId);
  assert.equal(handed.args.payload.session.playId, playId);
  assert.deepEqual(Object.keys(handed.args.payload).sort(), ["selfId", "session", "view"]);
  await until(() => handed.answer !== undefined, 30_000, "the detach's answer");
  assert.equal(handed.answer.ok, true, JSON.stringify(handed.answer));
  // The main page leaves the session to its window.
  await page.getByTestId("session-view").waitFor({ state: "detached", timeout: 20_000 });

  sessionPage = await openListed(sessionContext, pair.viewer.app, label());
  const view = sessionPage.getByTestId("session-view");
  await view.waitFor({ timeout: 30_000 });
  assert.equal(Number(await view.getAttribute("data-play-id")), playId);
  const fetched = sessionTap.calls("detached_session").at(-1);
  assert.deepEqual(fetched.answer, { ok: true, value: handed.args.payload });
  const want = await screenRect(sessionPage);
  await childAt(want, (name) => name.startsWith("Kestrune — "), `the render child inside ${label()}'s toplevel`);
  await until(async () => (await sessionPage.locator("[data-overlay]").count()) === 0, 30_000, "the picture without a card over it");
  await shots(sessionPage, "session-detached");
  screenShot("session-detached-x11");
  assert.deepEqual(hostSessionEvents(hostFrom), [], "the host saw no new session and no disconnect");
});

test("returning puts the same session back into the active main tab; the host sees no reconnect", { timeout: 120_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  assert.ok(sessionPage, "the session window of the first test");
  const { page } = pair;
  const hostFrom = hostTap.events.length;
  const back = sessionPage.locator('[data-part="returnMain"]');
  assert.equal(await back.getAttribute("title"), TEXT["tab.reattach"]);
  await back.click();
  await until(async () => (await listed()) === undefined, 30_000, `${label()} closed after the return`);
  const returned = sessionTap.calls("reattach_session").at(-1);
  // The window goes with its page, which may never hear the answer; a refusal would keep it.
  assert.notEqual(returned.answer?.ok, false, JSON.stringify(returned.answer));
  assert.equal(returned.args.payload.session.playId, playId);
  assert.deepEqual(Object.keys(returned.args.payload.view).sort(), ["controls", "fit", "hostAudioSilent", "sidechannels"]);
  await until(() => mainTap.events.some((e) => e.event === "session-reattached"), 20_000, "session-reattached on the main page");
  const heard = mainTap.events.filter((e) => e.event === "session-reattached").at(-1);
  assert.deepEqual(heard.payload, returned.args.payload, "the main page hears the payload unchanged");

  const view = page.getByTestId("session-view");
  await view.waitFor({ timeout: 20_000 });
  assert.equal(Number(await view.getAttribute("data-play-id")), playId);
  assert.equal(await page.locator("[data-tab].on").count(), 1, "the session's tab is the active one");
  await childAt(await screenRect(page), (name) => !name.startsWith("Kestrune — "), "the render child back on the main page's screen");
  await shots(page, "session-reattached");
  await sessionPage.close();
  sessionPage = null;
  assert.deepEqual(hostSessionEvents(hostFrom), [], "the host saw no new session and no disconnect");
});

test("the host ending a detached session closes its window", { timeout: 120_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page, hostPage } = pair;
  await page.getByRole("button", { name: TEXT["tab.detach"] }).click();
  await until(async () => (await listed()) !== undefined, 30_000, `${label()} listed again`);
  sessionPage = await openListed(sessionContext, pair.viewer.app, label());
  await sessionPage.getByTestId("session-view").waitFor({ timeout: 30_000 });

  // Connecting to the same host again brings its window forward instead.
  const box = page.getByPlaceholder("000 000 000");
  await box.waitFor({ timeout: 20_000 });
  await box.fill("");
  await box.pressSequentially(spaced(pair.id));
  await box.press("Enter");
  const asked = (cmd) => mainTap.calls(cmd).find((c) => c.args.label === label() && c.answer);
  await until(() => asked("plugin:window|show") !== undefined, 20_000,
    `the show of ${label()} (calls since: ${JSON.stringify(mainTap.records.slice(-8).map((r) => [r.cmd, r.args, r.answer]))})`);
  assert.equal(asked("plugin:window|show").answer.ok, true, JSON.stringify(asked("plugin:window|show").answer));
  await until(() => asked("plugin:window|set_focus") !== undefined, 20_000, `the focus of ${label()}`);
  assert.equal(asked("plugin:window|set_focus").answer.ok, true, JSON.stringify(asked("plugin:window|set_focus").answer));
  assert.equal(mainTap.calls("start_remote_play").length, 1, "no second connect");

  const list = await invoke(hostPage, "list_connections", {});
  assert.equal(list.ok, true, JSON.stringify(list));
  const sid = list.value[0]?.sid ?? list.value[0]?.id;
  const off = await invoke(hostPage, "disconnect_peer", { sid });
  assert.equal(off.ok, true, JSON.stringify(off));
  await until(() => sessionTap.events.some((e) => e.event === "play-ended" && Number(e.payload) === playId), 30_000, "play-ended in the session window");
  await until(async () => (await listed()) === undefined, 30_000, `${label()} closed through play-ended`);
  await until(async () => (await page.locator("[data-tab]").count()) === 0, 20_000, "the main page's tab gone");
  await until(() => run.processesOfTheRun().every((l) => !/kestrune-render/.test(l)), 20_000, "no kestrune-render left");
});
