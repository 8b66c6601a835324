// Drawing over in-page video on a real host and a real viewer: turning
// drawing on ends control; a drag paints a red line where the pointer went;
// the host gets its live and final stroke messages (the final ones twice,
// 300 ms apart); the host's overlay page paints the same stroke and loses it
// on undo and clear; Escape ends drawing. Screenshots go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";

import { launchBrowser, openPage, shots, windows } from "../lib/harness.mjs";
import { createRun, startPair, playFromHome } from "../lib/pair.mjs";
import { tapPage } from "../lib/tap.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "draw@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const OVERLAY = "annot-overlay-0";
// The host's display is 1280 × 720; its overlay page gets the same size.
const HOST_W = 1280;
const HOST_H = 720;

const onPath = (cmd) => spawnSync("sh", ["-c", `command -v ${cmd}`]).status === 0;
function missing() {
  if (!existsSync("/usr/bin/chromium")) return "/usr/bin/chromium is not installed (scripts/setup installs it)";
  if (!existsSync("/usr/bin/Xvfb")) return "Xvfb is not installed (scripts/setup installs xvfb)";
  for (const tool of ["pulseaudio", "xcompmgr"]) if (!onPath(tool)) return `${tool} is not installed (scripts/setup installs it)`;
  for (const name of PROGRAMS) {
    if (!process.env[name] || !existsSync(process.env[name])) return `${name} names no built program`;
  }
  return null;
}

const T0 = Date.now();
let run;
let browser;
let pair;
let tap;
let overlay;
let hostContext;
let playId = -1;
let noH264 = "";

before(async () => {
  if (missing()) return;
  run = createRun({ name: "draw", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: HOST_W, height: HOST_H } });
  const viewerContext = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  tap = await tapPage(viewerContext, { label: "viewer", started: T0 });
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: false, context, viewerContext });
  // The host's display blends transparent windows: without it no overlay opens.
  run.start("xcompmgr", "xcompmgr", [], { env: { DISPLAY: pair.hostX.display } });
  hostContext = context;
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

// The RGB of each point of a page's screenshot.
async function pixels(page, points) {
  const shot = await page.screenshot();
  return page.evaluate(
    async ([b64, pts]) => {
      const i = new Image();
      i.src = `data:image/png;base64,${b64}`;
      await i.decode();
      const c = document.createElement("canvas");
      c.width = i.width;
      c.height = i.height;
      const g = c.getContext("2d");
      g.drawImage(i, 0, 0);
      return pts.map(([x, y]) => [...g.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)]);
    },
    [shot.toString("base64"), points],
  );
}
const red = ([r, g, b]) => r > 200 && g < 110 && b < 110;

// A point of the letterboxed picture in page pixels.
async function picturePoint(page, fx, fy) {
  const r = await page.locator('[data-part="surface"]').evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height };
  });
  const scale = Math.min(r.width / HOST_W, r.height / HOST_H);
  const cw = HOST_W * scale;
  const ch = HOST_H * scale;
  return { x: r.left + (r.width - cw) / 2 + cw * fx, y: r.top + (r.height - ch) / 2 + ch * fy };
}

const strokeSends = (from = 0) =>
  tap.calls("annot_send").slice(from).filter((c) => c.args?.msg?.AnnotStroke).map((c) => ({ ...c.args.msg.AnnotStroke, at: c.at_ms, answer: c.answer }));
const PATH = [0.2, 0.3, 0.4, 0.5, 0.6].map((fx) => [fx, 0.4]);

async function drag(page, from, to, steps = 20) {
  const a = await picturePoint(page, ...from);
  const b = await picturePoint(page, ...to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(a.x + ((b.x - a.x) * i) / steps, a.y + ((b.y - a.y) * i) / steps);
  await page.mouse.up();
}

test("a drag with drawing on paints a red line over the video and sends the stroke to the host", { timeout: 240_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  const { page, id, connectPassword } = pair;
  playId = await playFromHome(page, id, connectPassword);

  const start = page.locator(`[data-part="sessionBar"] button[title="${TEXT["draw.start"]}"]`);
  await until(async () => !(await start.isDisabled()), 60_000, "the drawing button enabled once video shows");
  await until(async () => (await page.locator(".card-layer").count()) === 0, 30_000, "the picture without a card over it");
  // Control first: turning drawing on ends it.
  const view = page.getByTestId("session-view");
  const centre = await picturePoint(page, 0.5, 0.5);
  await page.mouse.click(centre.x, centre.y);
  await until(async () => (await view.getAttribute("data-controlling")) === "true", 10_000, "control");
  await start.click();
  await until(async () => (await view.getAttribute("data-controlling")) === "false", 10_000, "control ended by drawing");
  const layer = page.locator('[data-part="drawingLayer"]');
  await until(async () => (await layer.getAttribute("data-on")) === "true", 10_000, "drawing on");
  const toolbar = page.locator('[data-part="drawingToolbar"]');
  await toolbar.getByRole("button", { name: TEXT["draw.thick"] }).click();
  if (process.env.KESTRUNE_PAGE_SHOTS) {
    mkdirSync(process.env.KESTRUNE_PAGE_SHOTS, { recursive: true });
    await toolbar.screenshot({ path: join(process.env.KESTRUNE_PAGE_SHOTS, "drawing-toolbar.png") });
  }

  const before = tap.calls("annot_send").length;
  await drag(page, PATH[0], PATH.at(-1));
  // Red along the path on the viewer's page, over the moving picture.
  const along = await Promise.all(PATH.map(([fx, fy]) => picturePoint(page, fx, fy)));
  await until(async () => (await pixels(page, along.map((p) => [p.x, p.y]))).every(red), 10_000, "red along the drawn path");
  await shots(page, "session-drawing");

  // Live chunks while drawing, then the final ones twice about 300 ms apart.
  await until(() => strokeSends(before).filter((m) => m.done).length >= 2, 10_000, "the final chunk sent twice");
  const sends = strokeSends(before);
  const live = sends.filter((m) => !m.done);
  const finals = sends.filter((m) => m.done);
  assert.ok(live.length >= 2, `live updates: ${live.length}`);
  assert.ok(live.every((m) => m.id === 1 && m.chunk === 0 && m.chunks === 0 && m.color === 0xff3b30 && m.width === 7), JSON.stringify(live));
  assert.equal(finals.length, 2, JSON.stringify(finals));
  assert.deepEqual(finals[0].pts, finals[1].pts);
  assert.ok(finals.every((m) => m.chunks === 1 && m.chunk === 0), JSON.stringify(finals));
  const gap = finals[1].at - finals[0].at;
  assert.ok(gap >= 250 && gap < 5000, `the repeat ${gap} ms after the first`);
  const pts = finals[0].pts;
  assert.ok(Math.abs(pts[0] - 0.2 * 65535) < 700 && Math.abs(pts.at(-2) - 0.6 * 65535) < 700, JSON.stringify(pts));
  assert.ok(sends.every((m) => m.answer?.ok === true), JSON.stringify(sends.find((m) => !m.answer?.ok)));
});

test("the host's overlay paints the stroke; undo and clear take it away there", { timeout: 120_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page } = pair;
  const mapped = PATH.map(([fx, fy]) => [fx * HOST_W, fy * HOST_H]);
  // The host opens its overlay window with the first ink; its page is served with the window's role.
  await until(async () => (await windows(pair.host.app)).some((w) => w.label === OVERLAY), 20_000, `${OVERLAY} among the host's windows`);
  overlay = await openPage(hostContext, pair.host.app, OVERLAY);
  await overlay.locator('[data-part="annotationOverlay"]').waitFor({ timeout: 20_000 });
  await until(async () => (await pixels(overlay, mapped)).every(red), 20_000, "the stroke on the host's overlay");
  await shots(overlay, "host-annotation-overlay");
  const toolbar = page.locator('[data-part="drawingToolbar"]');
  await toolbar.getByRole("button", { name: TEXT["draw.undo"] }).click();
  await until(async () => !(await pixels(overlay, mapped)).some(red), 20_000, "the stroke gone on the host after undo");
  assert.ok(tap.calls("annot_send").some((c) => c.args?.msg?.AnnotUndo?.id === 1), "AnnotUndo {id: 1}");

  await drag(page, [0.3, 0.6], [0.7, 0.6]);
  const second = [0.35, 0.5, 0.65].map((fx) => [fx * HOST_W, 0.6 * HOST_H]);
  await until(async () => (await pixels(overlay, second)).every(red), 20_000, "the second stroke on the host");
  await toolbar.getByRole("button", { name: TEXT["draw.clear"] }).click();
  await until(async () => !(await pixels(overlay, second)).some(red), 20_000, "the stroke gone on the host after clear");
  assert.ok(tap.calls("annot_send").some((c) => c.args?.msg?.AnnotClear?.upto === 2), "AnnotClear {upto: 2}");
});

test("Escape ends drawing", { timeout: 60_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page } = pair;
  const layer = page.locator('[data-part="drawingLayer"]');
  assert.equal(await layer.getAttribute("data-on"), "true");
  await page.keyboard.press("Escape");
  await until(async () => (await layer.getAttribute("data-on")) === "false", 10_000, "drawing off");
  assert.equal(await page.locator('[data-part="drawingToolbar"]').count(), 0);
  await page.locator(`[data-part="sessionBar"] button[title="${TEXT["draw.start"]}"]`).waitFor({ timeout: 10_000 });
});
