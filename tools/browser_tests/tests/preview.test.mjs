// Preview mode: the built pages from a plain static server (no shell, no
// program) in Chromium, answering from their own simulation.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { CHROMIUM, launchBrowser, shots, STEP_MS } from "../lib/harness.mjs";
import { serveStatic } from "../lib/static.mjs";

const BUILT = process.env.KESTRUNE_UI_BUILD;
const ready = existsSync(CHROMIUM) && BUILT && existsSync(join(BUILT, "index.html"));
const why = !existsSync(CHROMIUM) ? `${CHROMIUM} is not installed` : "KESTRUNE_UI_BUILD names no built page folder";

let browser;
let site;
before(async () => {
  if (!ready) return;
  site = await serveStatic(BUILT);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

async function openPreview(t, query) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${site.url}/${query}`);
  t.after(() => assert.deepEqual(errors, [], "the page threw"));
  return page;
}

async function signIn(page, email) {
  const form = page.locator("form").filter({ has: page.locator("input[name=email]") });
  await form.locator("input[name=email]").fill(email, { timeout: STEP_MS });
  await form.locator("input[type=password]").fill("any password at all");
  await form.locator("button[type=submit]").click();
}

test("the gate signs in with any e-mail", { skip: ready ? false : why, timeout: 60_000 }, async (t) => {
  const page = await openPreview(t, "");
  await page.locator("[data-part=gate] input[name=email]").waitFor({ timeout: STEP_MS });
  await shots(page, "preview-gate");
  await signIn(page, "someone@example.org");
  await page.locator("[data-part=gate]").waitFor({ state: "detached", timeout: STEP_MS });
  await shots(page, "preview-home");
});

test("an mfa e-mail gets the code form, which refuses 000000", { skip: ready ? false : why, timeout: 60_000 }, async (t) => {
  const page = await openPreview(t, "");
  await signIn(page, "mfa@example.org");
  const code = page.locator("input[name=code]");
  await code.waitFor({ timeout: STEP_MS });
  await code.fill("000000");
  await code.press("Enter");
  await page.getByRole("alert").filter({ hasText: "The code is not correct." }).waitFor({ timeout: STEP_MS });
  await shots(page, "preview-mfa-wrong");
  await code.fill("123 456");
  await code.press("Enter");
  await page.locator("[data-part=gate]").waitFor({ state: "detached", timeout: STEP_MS });
});

test("?onboarding opens the walkthrough at its first step", { skip: ready ? false : why, timeout: 60_000 }, async (t) => {
  const page = await openPreview(t, "?onboarding");
  const head = page.locator(".onboarding [data-part=pageOf]");
  await head.waitFor({ timeout: STEP_MS });
  assert.match(await head.textContent(), /Step 1 of 2/);
  await page.locator(".splash").waitFor({ state: "detached", timeout: STEP_MS });
  await shots(page, "preview-onboarding");
  // Granting in the preview takes 2.5 s; the poll shows it.
  await page.locator(".onboarding [data-part=primary]").click();
  await page.locator('.onboarding .step[data-kind=microphone][data-state=done]').waitFor({ timeout: STEP_MS });
});

test("?annotOverlay paints its sample strokes on a transparent page", { skip: ready ? false : why, timeout: 60_000 }, async (t) => {
  const page = await openPreview(t, "?annotOverlay");
  const canvas = page.locator("canvas[data-part=annotationOverlay]");
  await canvas.waitFor({ timeout: STEP_MS });
  const counts = await page.evaluate(() => {
    const c = document.querySelector("canvas[data-part=annotationOverlay]");
    const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let painted = 0;
    let red = 0;
    for (let i = 3; i < data.length; i += 4) {
      if (data[i] === 0) continue;
      painted++;
      if (data[i - 3] > 200 && data[i - 2] < 90 && data[i - 1] < 90) red++;
    }
    return { painted, red, w: c.width, h: c.height, cw: innerWidth * devicePixelRatio, ch: innerHeight * devicePixelRatio, total: data.length / 4 };
  });
  assert.equal(counts.w, counts.cw);
  assert.equal(counts.h, counts.ch);
  assert.ok(counts.red > 500, `the red pen loop is drawn (${counts.red} red pixels)`);
  // Most of the window stays see-through.
  assert.ok(counts.painted < counts.total / 4, `${counts.painted} of ${counts.total} pixels painted`);
  await shots(page, "preview-annot-overlay");
});

// The overlay window as native code opens it: the overlay global and shell
// internals of the test's own, through which the test sends `annot-ink`.
function scriptedOverlayShell() {
  const handlers = new Map();
  window.__ANNOT_OVERLAY__ = true;
  window.__sendInk = (payload) => (handlers.get("annot-ink") ?? []).forEach((h) => h(payload));
  Object.defineProperty(window, "__KESTRUNE_IPC__", {
    value: Object.freeze({
      invoke: () => Promise.resolve(null),
      listen: (event, handler) => {
        handlers.set(event, [...(handlers.get(event) ?? []), handler]);
        return Promise.resolve(() => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler)));
      },
      emit: () => Promise.resolve(null),
      emitTo: () => Promise.resolve(null),
      label: "annot-overlay-0",
    }),
    configurable: false,
  });
}

// Alpha of the canvas pixels at the given points, and the painted count.
const probeOverlay = (points) => {
  const c = document.querySelector("canvas[data-part=annotationOverlay]");
  const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  let painted = 0;
  for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) painted++;
  const at = ([x, y]) => data[(y * c.width + x) * 4 + 3];
  return { w: c.width, h: c.height, painted, alpha: points.map((p) => at(p === "last" ? [c.width - 1, c.height - 1] : p)) };
};

test("the overlay window draws scripted annot-ink to its last pixel, fades, redraws on resize and clears", { skip: ready ? false : why, timeout: 60_000 }, async (t) => {
  const context = await browser.newContext({ viewport: { width: 640, height: 400 } });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.addInitScript(scriptedOverlayShell);
  await page.goto(`${site.url}/`);
  await page.locator("canvas[data-part=annotationOverlay]").waitFor({ timeout: STEP_MS });
  await page.waitForFunction(() => typeof window.__sendInk === "function");
  const corner = { id: 1, color: 0x34c759, width: 7, tool: 0, runs: [[65535, 65535]], fade_ms: null };
  const send = (inks) => page.evaluate((p) => window.__sendInk(p), { inks });
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await until(async () => {
    await send([{ sid: 1, label: "Sam", tip: [30000, 30000], strokes: [corner] }]);
    return (await page.evaluate(probeOverlay, ["last"])).alpha[0] > 0;
  }, STEP_MS, "the corner point on the last pixel");
  const drawn = await page.evaluate(probeOverlay, ["last", [0, 0]]);
  assert.equal(drawn.alpha[1], 0, "the opposite corner stays clear");
  await shots(page, "overlay-scripted");

  // A resize redraws at the new size, the point still on the last pixel.
  await page.setViewportSize({ width: 500, height: 300 });
  await until(async () => (await page.evaluate(probeOverlay, ["last"])).w === 500, STEP_MS, "the resized canvas");
  await frames();
  assert.ok((await page.evaluate(probeOverlay, ["last"])).alpha[0] > 0, "redrawn after the resize");

  // A stroke with 700 ms left fades out by itself, without another event.
  const line = { id: 2, color: 0xff3b30, width: 7, tool: 0, runs: [[0, 32767, 65535, 32767]], fade_ms: 700 };
  await send([{ sid: 1, label: "", tip: null, strokes: [line] }]);
  assert.ok((await page.evaluate(probeOverlay, [])).painted > 0, "the fading line shows at first");
  await until(async () => (await page.evaluate(probeOverlay, [])).painted === 0, 5_000, "the faded line gone");

  // An empty list clears what does not fade.
  await send([{ sid: 1, label: "Sam", tip: [65535, 65535], strokes: [corner] }]);
  assert.ok((await page.evaluate(probeOverlay, [])).painted > 0);
  await send([]);
  assert.equal((await page.evaluate(probeOverlay, [])).painted, 0);
});

async function until(check, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: not seen in ${ms} ms`);
}

test("?deeplink prompts to connect to the link's device after sign-in", { skip: ready ? false : why, timeout: 60_000 }, async (t) => {
  const page = await openPreview(t, "?deeplink=kestrune://connect/123456789");
  await page.locator("[data-part=gate] input[name=email]").waitFor({ timeout: STEP_MS });
  // Held while the gate shows.
  assert.equal(await page.getByText("Connect to 123 456 789?").count(), 0);
  await signIn(page, "someone@example.org");
  await page.getByText("Connect to 123 456 789?").first().waitFor({ timeout: STEP_MS });
  await shots(page, "preview-deeplink");
});

test("a session moves into a pop-up and back; a pop-up closed by the user ends the session", { skip: ready ? false : why, timeout: 90_000 }, async (t) => {
  const page = await openPreview(t, "");
  await signIn(page, "someone@example.org");
  const box = page.getByPlaceholder("000 000 000");
  await box.waitFor({ timeout: STEP_MS });
  const detachOnce = async () => {
    await box.pressSequentially("111 222 333");
    await box.press("Enter");
    const move = page.locator('[data-tab] button[title="Move to a window of its own"]');
    await move.waitFor({ timeout: STEP_MS });
    const opened = page.context().waitForEvent("page", { timeout: STEP_MS });
    await move.click();
    const popup = await opened;
    await popup.locator('[data-part="detachedSession"] [data-testid="session-view"]').waitFor({ timeout: STEP_MS });
    await page.locator("[data-tab] [data-detached]").waitFor({ timeout: STEP_MS });
    return popup;
  };

  const popup = await detachOnce();
  assert.deepEqual(popup.viewportSize(), { width: 1100, height: 720 });
  await shots(popup, "preview-detached");
  const gone = popup.waitForEvent("close", { timeout: STEP_MS });
  await popup.locator('[data-part="returnMain"]').click();
  await gone;
  await page.locator('[data-tab].on [data-detached]').waitFor({ state: "detached", timeout: STEP_MS });
  await page.locator('[data-tab].on').waitFor({ timeout: STEP_MS });
  await page.getByTestId("session-view").waitFor({ timeout: STEP_MS });

  // The same target is focused rather than connected twice: end it first.
  await page.locator('[data-tab] button[title="Close tab"]').click();
  await page.locator("[data-tab]").waitFor({ state: "detached", timeout: STEP_MS });
  const again = await detachOnce();
  await again.close();
  await page.locator("[data-tab]").waitFor({ state: "detached", timeout: STEP_MS });
});
