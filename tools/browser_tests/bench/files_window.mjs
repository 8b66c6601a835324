// Files window download: a 200 MB file from the host's folder, from the click
// on its download button in the files window's browser to the status line's
// "downloaded" text, beside a direct `fs_get` of the same file from the
// viewer's main page on the same session (to its `file-recv`), in the same run.
// RUNS runs of each, alternating which goes first, after one warm-up; the medians and the ratio
// of their throughputs. Each received copy is removed before the next run.
//
//   KESTRUNE_PROGRAM=... KESTRUNE_RENDER=... KESTRUNE_PATTERN=... \
//   KESTRUNE_RELAY_STANDIN=... KESTRUNE_ACCOUNT_STANDIN=... node files_window.mjs
// Exit 77 (skipped) without Chromium, Xvfb, PulseAudio, the node modules or a program.

import { createHash, randomBytes } from "node:crypto";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, writeSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { spawnSync } from "node:child_process";

import { CHROMIUM, invoke, launchBrowser, openPage, windows } from "../lib/harness.mjs";
import { createRun, playFromHome, startPair } from "../lib/pair.mjs";
import { needPair } from "./needs.mjs";

const TEXT = JSON.parse(readFileSync(new URL("../../../ui/src/lib/texts/table.json", import.meta.url), "utf8"));
const RUNS = Number(process.env.FILES_WINDOW_RUNS ?? 4);
const MB = 200;
const TARGET = 0.95;
const NAME = "big.bin";
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];

needPair(PROGRAMS);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

const homeBefore = process.env.HOME;
const run = createRun({ name: "filesbench", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
let browser;
let status = 0;
try {
  // Both instances keep their files under HOME: a folder of this run.
  const home = join(run.runDir, "home");
  const source = join(home, "big", NAME);
  const saved = join(home, "Kestrune Received", NAME);
  mkdirSync(join(home, "big"), { recursive: true });
  const fd = openSync(source, "w");
  for (let i = 0; i < MB; i++) writeSync(fd, randomBytes(1024 * 1024));
  closeSync(fd);
  process.env.HOME = home;

  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const pair = await startPair(run, { email: "filesbench@kestrune.test", password: randomBytes(12).toString("hex"), nativeVideo: false, context, viewerContext });
  const { page, id, connectPassword } = pair;
  const playId = await playFromHome(page, id, connectPassword);

  // The files window as the user opens it: the session bar's files item.
  await page.locator(`[data-part="sessionBar"] button[title="${TEXT["box.openBox"]}"]`).click();
  const label = `files-${playId}`;
  await run.until(async () => (await windows(pair.viewer.app)).some((w) => w.label === label), 20_000, "the files window");
  const listed = (await windows(pair.viewer.app)).find((w) => w.label === label);
  const files = await openPage(viewerContext, pair.viewer.app, label, listed.query);
  await files.locator('[data-tab="browse"]').click();
  await files.locator('[data-pane="remote"] [data-dir="big"]').click();
  await files.locator(`[data-pane="remote"] [data-file="${NAME}"] [data-action="download"]`).waitFor({ timeout: 30_000 });
  // The moment the status line first says "downloaded".
  await files.evaluate(() => {
    const line = document.querySelector('[data-part="status"]');
    window.__doneAt = 0;
    new MutationObserver(() => {
      if (!window.__doneAt && line.textContent.includes("downloaded")) window.__doneAt = Date.now();
    }).observe(line, { childList: true, characterData: true, subtree: true });
  });
  // The main page hears every `file-recv` with its arrival time.
  await page.evaluate(async () => {
    window.__recvAt = [];
    await window.__KESTRUNE_IPC__.listen("file-recv", (p) => window.__recvAt.push({ name: p?.name, ok: p?.ok, at: Date.now() }));
  });

  // Each road's page is the tab in front while it runs.
  async function viaWindow() {
    await files.bringToFront();
    const t0 = await files.evaluate((name) => {
      window.__doneAt = 0;
      const t = Date.now();
      document.querySelector(`[data-pane="remote"] [data-file="${name}"] [data-action="download"]`).click();
      return t;
    }, NAME);
    await files.waitForFunction(() => window.__doneAt > 0, null, { timeout: 300_000 });
    const ms = (await files.evaluate(() => window.__doneAt)) - t0;
    if (!existsSync(saved)) throw new Error("the window's download left no file");
    return ms;
  }
  async function direct() {
    await page.bringToFront();
    const n = await page.evaluate(() => window.__recvAt.length);
    const t0 = Date.now();
    const asked = await invoke(page, "fs_get", { id: playId, path: `big/${NAME}` });
    if (!asked.ok) throw new Error(`fs_get: ${JSON.stringify(asked.value)}`);
    await page.waitForFunction((k) => window.__recvAt.length > k, n, { timeout: 300_000 });
    const got = await page.evaluate((k) => window.__recvAt[k], n);
    if (got.ok !== true) throw new Error(`fs_get ended ${JSON.stringify(got)}`);
    return got.at - t0;
  }
  const fresh = () => rmSync(join(home, "Kestrune Received"), { recursive: true, force: true });

  fresh();
  await viaWindow();
  if (sha256(saved) !== sha256(source)) throw new Error("the window's download differs from the host's file");
  fresh();
  await direct();
  fresh();
  const windowMs = [];
  const directMs = [];
  // Each road goes first in every other round: the disk's write-back of one
  // copy then weighs on both alike.
  for (let i = 0; i < RUNS; i++) {
    for (const road of i % 2 === 0 ? ["window", "direct"] : ["direct", "window"]) {
      if (road === "window") windowMs.push(await viaWindow());
      else directMs.push(await direct());
      fresh();
    }
  }
  const w = median(windowMs);
  const d = median(directMs);
  const ratio = w > 0 ? d / w : 1;
  const rate = (ms) => ((MB * 1000) / ms).toFixed(0);
  console.log(`files window download ${MB} MB: window p50 ${w} ms (${rate(w)} MB/s) [${windowMs.join(", ")}], direct fs_get p50 ${d} ms (${rate(d)} MB/s) [${directMs.join(", ")}]`);
  console.log(`ratio: files window download ${MB} MB: ${ratio.toFixed(2)}x the throughput of a direct fs_get (target ${TARGET.toFixed(2)}x) ${ratio >= TARGET ? "met" : "NOT met"}`);
} catch (e) {
  console.error(e?.stack ?? String(e));
  status = 1;
} finally {
  process.env.HOME = homeBefore;
  await browser?.close();
  const left = await run.finish();
  if (left.length > 0) {
    console.error(`left behind: ${left.join("; ")}`);
    status = 1;
  }
}
process.exit(status);
