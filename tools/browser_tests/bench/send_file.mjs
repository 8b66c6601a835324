// A 50 MiB file from the session page: the time from choosing it in the
// page's file input to the "sent" note (`send_file` with the page's Base64
// text), beside `send_file_path` of the same file on the same session in the
// same run; each time also to the whole file on the host. ROUNDS interleaved
// rounds of each; the medians, their ratio and the page's heap growth while
// the file goes, beside the file's size.
//
//   KESTRUNE_PROGRAM=... KESTRUNE_RENDER=... KESTRUNE_PATTERN=... \
//   KESTRUNE_RELAY_STANDIN=... KESTRUNE_ACCOUNT_STANDIN=... node send_file.mjs
// Exit 77 (skipped) without Chromium, Xvfb, PulseAudio, the node modules or a program.

import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { join } from "node:path";

import { CHROMIUM, invoke, launchBrowser } from "../lib/harness.mjs";
import { createRun, startPair, playFromHome } from "../lib/pair.mjs";
import { needPair } from "./needs.mjs";

const TEXT = JSON.parse(readFileSync(new URL("../../../ui/src/lib/texts/table.json", import.meta.url), "utf8"));
const ROUNDS = Number(process.env.SEND_FILE_ROUNDS ?? 5);
const TARGET = 0.5;
const FILE_BYTES = 50 * 1024 * 1024;
const MIB = 1024 * 1024;
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];

needPair(PROGRAMS);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const run = createRun({ name: "filebench", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
let browser;
let status = 0;
try {
  // Both instances keep received files under HOME, and `send_file_path` reads below it.
  const home = join(run.runDir, "home");
  mkdirSync(join(home, "outbox"), { recursive: true });
  process.env.HOME = home;
  const name = "big.bin";
  const source = join(home, "outbox", name);
  writeFileSync(source, randomBytes(FILE_BYTES));
  const received = join(home, "Kestrune Received");

  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const pair = await startPair(run, { email: "files@kestrune.test", password: randomBytes(12).toString("hex"), nativeVideo: false, context });
  const { page } = pair;
  const playId = await playFromHome(page, pair.id, pair.connectPassword);
  const cdp = await context.newCDPSession(page);
  const heap = async () => (await cdp.send("Runtime.getHeapUsage")).usedSize;

  // The number of whole copies on the host, as the host names them ("big.bin", "big (1).bin", ...).
  const whole = () => {
    if (!existsSync(received)) return 0;
    return readdirSync(received).filter((f) => f.startsWith("big") && statSync(join(received, f)).size === FILE_BYTES).length;
  };
  const sentNote = TEXT["session.fileSent"].replace("{name}", name);

  // The page's road: the file chosen in the hidden input until the note says it went.
  async function viaPage() {
    const copies = whole();
    await cdp.send("HeapProfiler.collectGarbage");
    const base = await heap();
    let peak = base;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, await heap());
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    const t0 = Date.now();
    await page.locator("input[type=file]").setInputFiles(source);
    await page.waitForFunction((t) => document.querySelector("[data-part=barNote]")?.textContent?.trim() === t, sentNote, {
      timeout: 300_000,
      polling: 10,
    });
    const answered = Date.now() - t0;
    sampling = false;
    await sampler;
    await run.until(() => whole() > copies, 300_000, "the page's file on the host");
    return { answered, arrived: Date.now() - t0, growth: peak - base };
  }

  // The same file by its path, from the same page.
  async function viaPath() {
    const copies = whole();
    const t0 = Date.now();
    const r = await invoke(page, "send_file_path", { id: playId, path: `outbox/${name}` });
    if (!r.ok) throw new Error(`send_file_path failed: ${JSON.stringify(r.value)}`);
    const answered = Date.now() - t0;
    await run.until(() => whole() > copies, 300_000, "the path's file on the host");
    return { answered, arrived: Date.now() - t0 };
  }

  // one warm round of each first
  await viaPage();
  await viaPath();
  const pageRuns = [];
  const pathRuns = [];
  for (let i = 0; i < ROUNDS; i++) {
    pageRuns.push(await viaPage());
    pathRuns.push(await viaPath());
  }
  const p = median(pageRuns.map((r) => r.answered));
  const c = median(pathRuns.map((r) => r.answered));
  const pa = median(pageRuns.map((r) => r.arrived));
  const ca = median(pathRuns.map((r) => r.arrived));
  const growth = Math.max(...pageRuns.map((r) => r.growth));
  const ratio = p > 0 ? c / p : 1;
  console.log(`send file: page p50 ${p} ms to the sent note (${pa} ms to the whole file on the host), send_file_path p50 ${c} ms (${ca} ms) over ${ROUNDS} rounds of ${FILE_BYTES / MIB} MiB`);
  console.log(`send file: the page's heap grew by at most ${(growth / MIB).toFixed(1)} MiB for a ${FILE_BYTES / MIB} MiB file`);
  console.log(`ratio: send file from the page: ${ratio.toFixed(2)}x as fast as send_file_path (target ${TARGET.toFixed(2)}x) ${ratio >= TARGET ? "met" : "NOT met"}`);
} catch (e) {
  console.error(e?.stack ?? String(e));
  status = 1;
} finally {
  await browser?.close();
  const left = await run.finish();
  if (left.length > 0) {
    console.error(`left behind: ${left.join("; ")}`);
    status = 1;
  }
}
process.exit(status);
