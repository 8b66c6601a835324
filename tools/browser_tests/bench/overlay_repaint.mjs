// How fast the annotation overlay page repaints a heavy ink list: 40 fading
// strokes of 2,064 points each handed to the overlay as one `annot-ink`
// (its repaint runs in the handler: canvas fit, fade alphas, the paint
// routine), beside a bare canvas of the same size drawing the same points
// as plain polylines, in the same page and run. Each repaint ends with a
// one-pixel read so the drawing has reached the canvas on both sides.
// ROUNDS interleaved rounds; the medians and their ratio.
//
//   KESTRUNE_UI_BUILD=<build>/ui/build node overlay_repaint.mjs
// Exit 77 (skipped) without Chromium, the page tests' node modules or the built pages.

import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

import { CHROMIUM, launchBrowser } from "../lib/harness.mjs";
import { serveStatic } from "../lib/static.mjs";
import { needBrowser, skip } from "./needs.mjs";

const ROUNDS = Number(process.env.OVERLAY_REPAINT_ROUNDS ?? 60);
const STROKES = 40;
const POINTS = 2064;
const TARGET = 0.8;

needBrowser();
const BUILT = process.env.KESTRUNE_UI_BUILD;
if (!BUILT || !existsSync(join(BUILT, "index.html"))) skip("KESTRUNE_UI_BUILD names no built page folder (build the ui target)");

// The overlay window's globals, with shell internals through which the run sends `annot-ink`.
function overlayShell() {
  const handlers = [];
  window.__ANNOT_OVERLAY__ = true;
  window.__sendInk = (payload) => handlers.forEach((h) => h(payload));
  Object.defineProperty(window, "__KESTRUNE_IPC__", {
    value: Object.freeze({
      invoke: () => Promise.resolve(null),
      listen: (event, handler) => {
        if (event === "annot-ink") handlers.push(handler);
        return Promise.resolve(() => {});
      },
      emit: () => Promise.resolve(null),
      emitTo: () => Promise.resolve(null),
      label: "annot-overlay-0",
    }),
    configurable: false,
  });
}

function measure({ rounds, strokes, points }) {
  // Wandering lines across the window, one colour and width per stroke.
  const inks = [{ sid: 1, label: "Bench", tip: [60000, 60000], strokes: [] }];
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  for (let s = 0; s < strokes; s++) {
    const pts = [];
    let x = rand() * 65535;
    let y = rand() * 65535;
    for (let i = 0; i < points; i++) {
      x = Math.min(65535, Math.max(0, x + (rand() - 0.5) * 900));
      y = Math.min(65535, Math.max(0, y + (rand() - 0.5) * 900));
      pts.push(Math.round(x), Math.round(y));
    }
    inks[0].strokes.push({ id: s + 1, color: [0xff3b30, 0xffcc00, 0x34c759, 0x5ae0f0][s % 4], width: 7, tool: s % 3 === 1 ? 1 : 0, runs: [pts], fade_ms: 600_000 });
  }
  const overlay = document.querySelector("canvas[data-part=annotationOverlay]");
  const octx = overlay.getContext("2d");
  const bare = document.createElement("canvas");
  const w = innerWidth;
  const h = innerHeight;
  const dpr = devicePixelRatio || 1;
  bare.width = Math.round(w * dpr);
  bare.height = Math.round(h * dpr);
  const bctx = bare.getContext("2d");
  const colours = inks[0].strokes.map((s) => `rgba(${(s.color >> 16) & 255}, ${(s.color >> 8) & 255}, ${s.color & 255}, 1)`);
  const barePaint = () => {
    bctx.setTransform(1, 0, 0, 1, 0, 0);
    bctx.clearRect(0, 0, bare.width, bare.height);
    bctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    bctx.lineWidth = (7 / 1000) * h;
    inks[0].strokes.forEach((s, k) => {
      const p = s.runs[0];
      bctx.strokeStyle = colours[k];
      bctx.beginPath();
      bctx.moveTo((p[0] / 65535) * w, (p[1] / 65535) * h);
      for (let i = 2; i < p.length; i += 2) bctx.lineTo((p[i] / 65535) * w, (p[i + 1] / 65535) * h);
      bctx.stroke();
    });
    bctx.getImageData(0, 0, 1, 1);
  };
  const overlayPaint = () => {
    window.__sendInk({ inks });
    octx.getImageData(0, 0, 1, 1);
  };
  // Warm both paths up first.
  for (let i = 0; i < 5; i++) {
    overlayPaint();
    barePaint();
  }
  const times = { overlay: [], bare: [] };
  for (let r = 0; r < rounds; r++) {
    const order = r % 2 ? [["bare", barePaint], ["overlay", overlayPaint]] : [["overlay", overlayPaint], ["bare", barePaint]];
    for (const [name, fn] of order) {
      const t0 = performance.now();
      fn();
      times[name].push(performance.now() - t0);
    }
  }
  return times;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const site = await serveStatic(BUILT);
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  await page.addInitScript(overlayShell);
  await page.goto(`${site.url}/`);
  await page.locator("canvas[data-part=annotationOverlay]").waitFor({ timeout: 20_000 });
  await page.waitForFunction(() => typeof window.__sendInk === "function", null, { timeout: 20_000 });
  const times = await page.evaluate(measure, { rounds: ROUNDS, strokes: STROKES, points: POINTS });
  const o = median(times.overlay);
  const b = median(times.bare);
  console.log(`overlay repaint: ${STROKES} strokes × ${POINTS} points, ${ROUNDS} rounds: median ${o.toFixed(2)} ms; bare polylines: median ${b.toFixed(2)} ms`);
  console.log(`ratio: overlay repaint: ${(b / o).toFixed(2)}x as fast as bare polylines (target ${TARGET}x)`);
  await context.close();
} finally {
  await browser.close();
  await site.close();
}
