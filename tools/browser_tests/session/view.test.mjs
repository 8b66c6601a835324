// The session view on a real host and a real viewer with native video: the
// viewer program's child window sits where the page's screen is and hides
// under a page dialog; control reaches the host's `kestrune-pattern` window
// at the mapped point and its keys, never the release hot key; a key held
// when the page loses focus is let go on the host; the host's view-only
// switch stops input; the host ending the session closes the tab and leaves
// no viewer program. Screenshots go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";

import { invoke, launchBrowser, shots } from "../lib/harness.mjs";
import { createRun, startPair, pairMissing, playFromHome } from "../lib/pair.mjs";
import { tapPage } from "../lib/tap.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "view@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const PEERS = "kestrune.peers.v1";

const missing = () => pairMissing(PROGRAMS, ["pulseaudio", "xwininfo"]);

const T0 = Date.now();
let run;
let browser;
let pair;
let tap;
let playId = -1;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "view", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  tap = await tapPage(viewerContext, { label: "viewer", started: T0 });
  // The capture start answers as the keyboard hook would, where that is not built.
  tap.answerUnbuilt("kbd_capture_start", () => null);
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: true, context, viewerContext });
});

after(async () => {
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const renderers = () => run.processesOfTheRun().filter((l) => /kestrune-render/.test(l));
const until = (check, ms, what) => run.until(check, ms, what);

// The viewer program's child window on the viewer's X server: id and
// geometry relative to its parent; null when there is none. Hidden, it is a
// single pixel off the parent's corner.
function renderChild() {
  const tree = spawnSync("xwininfo", ["-display", pair.viewerX.display, "-root", "-tree"], { encoding: "utf8", timeout: 10_000 });
  const line = (tree.stdout ?? "").split("\n").find((l) => /KestruneRenderChild/.test(l));
  if (!line) return null;
  const m = line.match(/^\s*(0x[0-9a-f]+).*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/);
  if (!m) return null;
  const c = { id: m[1], w: Number(m[2]), h: Number(m[3]), x: Number(m[4]), y: Number(m[5]) };
  return { ...c, hidden: c.w <= 1 && c.h <= 1 };
}

const screenRect = (page) =>
  page.locator('[data-testid="session-view"] [data-part="screen"]').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
  });

const lastRect = () => tap.calls("native_view_rect").at(-1)?.args;
const patternLines = (from) => pair.pattern.lines.slice(from);

// The page's letterboxed picture for a host display of w × h.
async function picturePoint(page, fx, fy, w, h) {
  const r = await page.locator('[data-part="surface"]').evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height };
  });
  const scale = Math.min(r.width / w, r.height / h);
  const cw = w * scale;
  const ch = h * scale;
  return { x: r.left + (r.width - cw) / 2 + cw * fx, y: r.top + (r.height - ch) / 2 + ch * fy };
}

test("the session opens; the viewer's child window sits on the page's screen and hides under a page dialog", { timeout: 240_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const { page, id, connectPassword } = pair;
  playId = await playFromHome(page, id, connectPassword);

  const want = await screenRect(page);
  await until(() => {
    const c = renderChild();
    return c && c.x === want.x && c.y === want.y && c.w === want.w && c.h === want.h;
  }, 30_000, `the render child window at ${JSON.stringify(want)} (now ${JSON.stringify(renderChild())})`);
  assert.deepEqual(lastRect(), { id: playId, ...want });
  await shots(page, "session-native");

  // A page dialog over the video: the zero rectangle hides the child window.
  await page.getByRole("button", { name: TEXT["chrome.splitToggle"] }).click();
  await page.getByRole("dialog").waitFor();
  await until(() => renderChild()?.hidden === true, 20_000, "the render child window hidden under the dialog");
  assert.deepEqual(lastRect(), { id: playId, x: 0, y: 0, w: 0, h: 0 });
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await until(() => {
    const c = renderChild();
    return c && c.w === want.w && c.h === want.h;
  }, 20_000, "the render child window back after the dialog");

  // The name the host gives itself reaches the device book.
  const named = () =>
    tap.events
      .filter((e) => e.event === "peer-name")
      .map((e) => (Array.isArray(e.payload) ? { peer: e.payload[0], name: e.payload[1] } : e.payload))
      .find((p) => String(p.peer) === String(playId));
  await until(() => named() !== undefined, 20_000, "peer-name for this session");
  const hostName = named().name;
  assert.ok(typeof hostName === "string" && hostName.trim() !== "", JSON.stringify(named()));
  await until(
    () => page.evaluate(([key, target, name]) => JSON.parse(localStorage.getItem(key) ?? "[]").some((r) => r.id === target && r.name === name), [PEERS, id, hostName.trim()]),
    20_000,
    `the host's name "${hostName}" in the device book`,
  );
});

test("control: the click at a quarter of the picture, KeyA, never the release hot key; Shift let go on focus loss", { timeout: 120_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page, pattern } = pair;
  await until(() => tap.events.some((e) => e.event === "play-dims"), 30_000, "play-dims");
  const dims = tap.events.filter((e) => e.event === "play-dims").at(-1).payload;
  const [w, h] = Array.isArray(dims) ? [dims[1], dims[2]] : [dims.w, dims.h];
  const view = page.getByTestId("session-view");
  // Until the viewer reports frames the waiting card lies over the video.
  await until(async () => (await page.locator("[data-overlay]").count()) === 0, 30_000, "the picture without a card over it");

  // The first press only starts control.
  const starts = tap.calls("kbd_capture_start").length;
  const centre = await picturePoint(page, 0.5, 0.5, w, h);
  await page.mouse.click(centre.x, centre.y);
  await until(() => tap.calls("kbd_capture_start").slice(starts).some((c) => c.answer), 10_000, "the capture start's answer");
  const answer = tap.calls("kbd_capture_start").slice(starts).find((c) => c.answer).answer;
  assert.equal(answer.ok, true, JSON.stringify(answer));
  await until(async () => (await view.getAttribute("data-controlling")) === "true", 10_000, "control");

  let from = pattern.lines.length;
  const q = await picturePoint(page, 0.25, 0.25, w, h);
  await page.mouse.click(q.x, q.y);
  await pattern.waitLine(/^button press 1$/, 20_000, "the click on the host");
  const motions = patternLines(from)
    .map((l) => l.match(/^motion (-?\d+) (-?\d+)$/))
    .filter(Boolean)
    .map((m) => [Number(m[1]), Number(m[2])]);
  const [mx, my] = [w / 4, h / 4];
  assert.ok(motions.some(([x, y]) => Math.abs(x - mx) <= 2 && Math.abs(y - my) <= 2), `a motion within 2 px of ${mx},${my}: ${JSON.stringify(motions)}`);

  // A letter in "remote" mode is typed on the host as its character (bound to
  // a spare keycode there); Tab goes as its key code, keycode 23.
  from = pattern.lines.length;
  await page.keyboard.press("KeyA");
  await until(() => patternLines(from).some((l) => /^key press \d+$/.test(l)), 20_000, "the letter on the host");
  from = pattern.lines.length;
  await page.keyboard.press("Tab");
  await until(() => patternLines(from).includes("key press 23"), 20_000, "key press 23");

  // The release hot key ends control and never reaches the host.
  from = pattern.lines.length;
  await page.keyboard.press("Control+Shift+F12");
  await until(async () => (await view.getAttribute("data-controlling")) === "false", 10_000, "control ended by the hot key");
  await until(() => patternLines(from).includes("key release 50"), 20_000, "Shift let go after the hot key");
  assert.ok(!patternLines(from).some((l) => /^key (press|release) 96$/.test(l)), patternLines(from).join("\n"));

  // A Shift held when the page loses focus is let go on the host.
  await page.mouse.click(centre.x, centre.y);
  await until(async () => (await view.getAttribute("data-controlling")) === "true", 10_000, "control again");
  from = pattern.lines.length;
  await page.keyboard.down("Shift");
  await until(() => patternLines(from).includes("key press 50"), 20_000, "Shift on the host");
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await until(() => patternLines(from).includes("key release 50"), 20_000, "Shift let go on the host");
  await page.keyboard.up("Shift");
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await shots(page, "session-control");
});

test("the host's view-only switch stops input; the host ending the session closes the tab", { timeout: 120_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page, hostPage, pattern } = pair;
  const view = page.getByTestId("session-view");
  const list = await invoke(hostPage, "list_connections", {});
  assert.equal(list.ok, true, JSON.stringify(list));
  const sid = list.value[0]?.sid ?? list.value[0]?.id;
  assert.ok(sid !== undefined, JSON.stringify(list.value));
  const on = await invoke(hostPage, "set_view_only", { sid, on: true });
  assert.equal(on.ok, true, JSON.stringify(on));
  await until(async () => (await view.getAttribute("data-view-only")) === "true", 20_000, "the view-only policy on the viewer");

  const from = pattern.lines.length;
  const sentBefore = tap.records.length;
  const box = await page.locator('[data-part="surface"]').boundingBox();
  for (const [fx, fy] of [[0.3, 0.3], [0.6, 0.6]]) await page.mouse.click(box.x + box.width * fx, box.y + box.height * fy);
  await page.keyboard.press("KeyA");
  assert.equal(await view.getAttribute("data-controlling"), "false");
  const inputs = tap.records.slice(sentBefore).filter((r) => /^(input_|kbd_capture_start|kbd_engage)/.test(r.cmd));
  assert.deepEqual(inputs.map((r) => r.cmd), [], "nothing is sent toward the host");
  await shots(page, "session-view-only");

  const rects = tap.calls("native_view_rect").length;
  const off = await invoke(hostPage, "disconnect_peer", { sid });
  assert.equal(off.ok, true, JSON.stringify(off));
  await page.getByTestId("session-view").waitFor({ state: "detached", timeout: 30_000 });
  assert.deepEqual(tap.calls("native_view_rect").slice(rects).at(-1)?.args, { id: playId, x: 0, y: 0, w: 0, h: 0 });
  await until(() => renderers().length === 0, 20_000, "no kestrune-render after the host ended the session").catch((e) => {
    const ended = tap.events.filter((ev) => ev.event === "play-ended").map((ev) => ev.payload);
    const stops = tap.calls("stop_stream").map((c) => [c.args, c.answer]);
    throw new Error(`${e.message}; left: ${renderers().join("; ")}; play-ended ${JSON.stringify(ended)}; stop_stream ${JSON.stringify(stops)}`);
  });
  assert.deepEqual(patternLines(from).filter((l) => /^(button|key) /.test(l)), [], "nothing reached the host while view-only");
});
