// How fast the viewer's drawing layer repaints a heavy drawing: 50 finished
// strokes of 2,064 points each through the drawing controller's paint list
// and the shared paint routine (canvas fit included), beside the same points
// drawn as plain polylines on the same canvas, in the same page and run.
// Each repaint ends with a one-pixel read so the drawing reached the canvas.
// ROUNDS interleaved rounds; the medians and their ratio.
//
//   node drawing_repaint.mjs
// Exit 77 (skipped) without Chromium, the page tests' node modules or the page's own modules.

import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { CHROMIUM, launchBrowser } from "../lib/harness.mjs";
import { needBrowser, skip } from "./needs.mjs";

const ROUNDS = Number(process.env.DRAWING_REPAINT_ROUNDS ?? 60);
const STROKES = 50;
const POINTS = 2064;
const TARGET = 0.67;

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "..", "..", "..", "ui");

needBrowser();
let esbuild;
try {
  esbuild = createRequire(join(ui, "package.json"))("esbuild");
} catch {
  skip("ui/node_modules is missing (scripts/setup runs npm ci in ui)");
}

// The controller and the paint routine as the page builds them, for a blank page.
const bundle = await esbuild.build({
  stdin: {
    contents: `import { DrawingController } from "./src/lib/session/drawing/controller";
      import { fitCanvas, paintStrokes } from "./src/lib/session/drawing/paint";
      window.__drawing = { DrawingController, fitCanvas, paintStrokes };`,
    resolveDir: ui,
    loader: "ts",
  },
  bundle: true,
  write: false,
  format: "iife",
  platform: "browser",
  logLevel: "silent",
});
const script = bundle.outputFiles[0].text;

function measure({ rounds, strokes, points }) {
  const { DrawingController, fitCanvas, paintStrokes } = window.__drawing;
  const draw = new DrawingController(() => {});
  draw.start();
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const colours = [0xff3b30, 0xffcc00, 0x34c759, 0x5ae0f0];
  for (let s = 0; s < strokes; s++) {
    draw.setStyle({ color: colours[s % 4], width: 7, tool: s % 3 === 1 ? 1 : 0 });
    let x = rand();
    let y = rand();
    draw.down(x, y);
    for (let i = 1; i < points; i++) {
      x = Math.min(1, Math.max(0, x + (rand() - 0.5) * 0.014));
      y = Math.min(1, Math.max(0, y + (rand() - 0.5) * 0.014));
      draw.move(x, y, 0);
    }
    draw.up();
  }
  draw.dispose();
  if (draw.strokes.length !== strokes || draw.strokes.some((s) => s.pts.length < 2 * points * 0.99)) throw new Error("the strokes were not built whole");
  const canvas = document.createElement("canvas");
  document.body.appendChild(canvas);
  const ctx = canvas.getContext("2d");
  const w = innerWidth;
  const h = innerHeight;
  const dpr = devicePixelRatio || 1;
  const rect = { x: 0, y: 0, width: w, height: h };
  const list = draw.paintList().strokes;
  const css = list.map((s) => `rgba(${(s.color >> 16) & 255}, ${(s.color >> 8) & 255}, ${s.color & 255}, 1)`);
  const layerPaint = () => {
    fitCanvas(canvas, ctx, w, h, dpr);
    paintStrokes(ctx, rect, draw.paintList().strokes);
    ctx.getImageData(0, 0, 1, 1);
  };
  const barePaint = () => {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.lineWidth = (7 / 1000) * h;
    list.forEach((s, k) => {
      const p = s.pts;
      ctx.strokeStyle = css[k];
      ctx.beginPath();
      ctx.moveTo((p[0] / 65535) * w, (p[1] / 65535) * h);
      for (let i = 2; i < p.length; i += 2) ctx.lineTo((p[i] / 65535) * w, (p[i + 1] / 65535) * h);
      ctx.stroke();
    });
    ctx.getImageData(0, 0, 1, 1);
  };
  for (let i = 0; i < 5; i++) {
    layerPaint();
    barePaint();
  }
  const times = { layer: [], bare: [] };
  for (let r = 0; r < rounds; r++) {
    const order = r % 2 ? [["bare", barePaint], ["layer", layerPaint]] : [["layer", layerPaint], ["bare", barePaint]];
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

const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  await page.setContent("<!doctype html><body style='margin:0'></body>");
  await page.addScriptTag({ content: script });
  const times = await page.evaluate(measure, { rounds: ROUNDS, strokes: STROKES, points: POINTS });
  const l = median(times.layer);
  const b = median(times.bare);
  console.log(`drawing repaint: ${STROKES} strokes × ${POINTS} points, ${ROUNDS} rounds: median ${l.toFixed(2)} ms; bare polylines: median ${b.toFixed(2)} ms`);
  console.log(`ratio: drawing repaint: ${(b / l).toFixed(2)}x as fast as bare polylines (target ${TARGET}x) ${b / l >= TARGET ? "met" : "missed"}`);
  await context.close();
} finally {
  await browser.close();
}
