// What the page's command and event layer costs over the shell's own
// internals, in one run on the scripted served harness: CALLS sequential
// "ping" calls through the layer's invokeCommand beside the same number of
// raw window.__KESTRUNE_IPC__.invoke calls, and EVENTS "play-dims" events
// heard through events.playDims beside a raw listener. Rounds alternate the
// two ways; the totals give the ratios.
//
//   KESTRUNE_SERVED_HARNESS=<kestrune-served-harness> node command_layer.mjs
// Exit 77 (skipped) without Chromium, the page tests' or the pages' node modules.

import { existsSync } from "node:fs";
import { createRequire } from "node:module";

import { CHROMIUM, emit, launchBrowser, openPage, startServed } from "../lib/harness.mjs";
import { loadNative, nativeModuleMissing } from "../lib/native_module.mjs";
import { needBrowser, skip } from "./needs.mjs";

const CALLS = Number(process.env.COMMAND_LAYER_CALLS ?? 2000);
const EVENTS = Number(process.env.COMMAND_LAYER_EVENTS ?? 2000);
const ROUNDS = 10;
const TARGET = 0.9;

needBrowser();
const missing = nativeModuleMissing();
if (missing) skip(missing);
const HARNESS = process.env.KESTRUNE_SERVED_HARNESS;
if (!HARNESS || !existsSync(HARNESS)) {
  console.error("command_layer: KESTRUNE_SERVED_HARNESS names no program");
  process.exit(2);
}

const app = await startServed({ exe: HARNESS });
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ bypassCSP: true });
  const page = await openPage(context, app, "main");
  await loadNative(page);

  // Sequential calls, each awaited, as a view makes them.
  const timeCalls = (way, n) =>
    page.evaluate(
      async ([w, count]) => {
        const raw = window.__KESTRUNE_IPC__;
        const layer = window.__kestruneNative;
        const start = performance.now();
        for (let i = 0; i < count; i++) {
          if (w === "layer") await layer.invokeCommand("ping");
          else await raw.invoke("ping", {});
        }
        return performance.now() - start;
      },
      [way, n],
    );

  // Subscribes one way, has the harness emit `n` events, and times from the
  // first emit until the last one is heard.
  async function timeEvents(way, n) {
    await page.evaluate(async (w) => {
      window.__heardCount = 0;
      window.__lastDims = null;
      const onDims = (d) => {
        window.__heardCount++;
        window.__lastDims = d;
      };
      window.__stop =
        w === "layer"
          ? await window.__kestruneNative.events.playDims(onDims)
          : await window.__KESTRUNE_IPC__.listen("play-dims", (p) => onDims({ id: p[0], w: p[1], h: p[2] }));
    }, way);
    const start = await page.evaluate(() => performance.now());
    await page.evaluate(async (count) => {
      const raw = window.__KESTRUNE_IPC__;
      const sends = [];
      for (let i = 0; i < count; i++) sends.push(raw.invoke("harness_emit", { event: "play-dims", payload: [i, 1920, 1080] }));
      await Promise.all(sends);
    }, n);
    await page.waitForFunction((count) => window.__heardCount >= count, n, { timeout: 120_000 });
    const end = await page.evaluate(() => performance.now());
    const last = await page.evaluate(() => {
      window.__stop();
      return window.__lastDims;
    });
    if (!last || last.w !== 1920 || last.h !== 1080) throw new Error(`a handler heard ${JSON.stringify(last)}`);
    return end - start;
  }

  // Warm both ways once, uncounted.
  await timeCalls("raw", 100);
  await timeCalls("layer", 100);
  await timeEvents("raw", 100);
  await timeEvents("layer", 100);

  const per = { calls: { raw: 0, layer: 0 }, events: { raw: 0, layer: 0 } };
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 === 0 ? ["raw", "layer"] : ["layer", "raw"];
    for (const way of order) per.calls[way] += await timeCalls(way, CALLS / ROUNDS);
    for (const way of order) per.events[way] += await timeEvents(way, EVENTS / ROUNDS);
  }
  const ratio = (m) => m.raw / m.layer;
  const fmt = (x) => x.toFixed(2);
  console.log(`calls: layer ${fmt(per.calls.layer)} ms, raw ${fmt(per.calls.raw)} ms for ${CALLS}`);
  console.log(`events: layer ${fmt(per.events.layer)} ms, raw ${fmt(per.events.raw)} ms for ${EVENTS}`);
  const c = ratio(per.calls);
  const e = ratio(per.events);
  console.log(`ratio: command layer calls: ${fmt(c)}x as fast as raw invoke (target ${TARGET}x) ${c >= TARGET ? "met" : "NOT met"}`);
  console.log(`ratio: command layer events: ${fmt(e)}x as fast as a raw listener (target ${TARGET}x) ${e >= TARGET ? "met" : "NOT met"}`);
} finally {
  await browser.close();
  await app.stop();
}
