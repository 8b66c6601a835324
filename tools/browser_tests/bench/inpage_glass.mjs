// Glass-to-glass latency of in-page playback: a host showing kestrune-pattern
// streams to a viewer with `native_video` off whose page runs in a headed
// Chromium on the viewer's display, and kestrune-glass reads the pattern's
// timestamps off that browser window for SECONDS; then, on the same host in
// the same run, a second viewer with the native viewer, read the same way off
// its window. The p50 of each (the first sighting left out) and their ratio.
//
//   KESTRUNE_PROGRAM=... KESTRUNE_RENDER=... KESTRUNE_PATTERN=... KESTRUNE_GLASS=... \
//   KESTRUNE_RELAY_STANDIN=... KESTRUNE_ACCOUNT_STANDIN=... node inpage_glass.mjs
// Exit 77 (skipped) without Chromium, Xvfb, PulseAudio, xdotool, the node modules or a program.

import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";

import { CHROMIUM, invoke, launchBrowser, openPage } from "../lib/harness.mjs";
import { createRun, playFromHome, startPair, startSessionInstances } from "../lib/pair.mjs";
import { needPair } from "./needs.mjs";

const TEXT = JSON.parse(readFileSync(new URL("../../../ui/src/lib/texts/table.json", import.meta.url), "utf8"));
const SECONDS = Number(process.env.INPAGE_GLASS_SECONDS ?? 10);
// At most 1.5 times the native viewer's p50.
const TARGET = 0.67;
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN", "KESTRUNE_GLASS"];

needPair(PROGRAMS, ["pulseaudio", "xdotool"]);

const EMAIL = "glass@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const run = createRun({ name: "inpageglass", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });

// kestrune-glass on `display` for SECONDS: the latencies in ms after the first sighting.
async function glassOn(display, target) {
  const glass = run.start("glass", process.env.KESTRUNE_GLASS, [...target, "--duration", String(SECONDS)], { env: { DISPLAY: display } });
  const end = await Promise.race([glass.exited, new Promise((r) => setTimeout(() => r(null), (SECONDS + 30) * 1000))]);
  if (!end || end.code !== 0) throw new Error(`kestrune-glass on ${display}: ${glass.lines.join("\n")}`);
  return glass.lines
    .map((l) => l.match(/^ts \d+ seen \d+ latency_us (\d+)$/))
    .filter(Boolean)
    .map((m) => Number(m[1]) / 1000)
    .slice(1);
}

let browser;
let viewerBrowser;
let status = 0;
try {
  const base = await startPair(run, { email: EMAIL, password: PASSWORD, viewerGeometry: "1280x1100x24" });
  browser = await launchBrowser();
  viewerBrowser = await launchBrowser({
    display: base.viewerX.display,
    args: ["--autoplay-policy=no-user-gesture-required", "--window-position=0,0", "--window-size=1200,1080"],
  });
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await viewerBrowser.newContext({ viewport: { width: 1180, height: 960 } });
  const pair = await startSessionInstances(run, base, { email: EMAIL, password: PASSWORD, nativeVideo: false, context, viewerContext });

  // In-page: the browser window above the served viewer's own empty one.
  await playFromHome(pair.page, pair.id, pair.connectPassword);
  const display = { ...process.env, DISPLAY: base.viewerX.display };
  await run.until(() => pair.page.locator('[data-part="surface"]').evaluate((c) => c.width > 300), 30_000, "the in-page picture");
  const xid = spawnSync("xdotool", ["search", "--onlyvisible", "--class", "chromium"], { env: display, encoding: "utf8" })
    .stdout.trim().split(/\s+/).filter(Boolean).at(-1);
  if (!xid) throw new Error("no browser window on the viewer's display");
  spawnSync("xdotool", ["windowraise", xid], { env: display, timeout: 10_000 });
  const inPage = await glassOn(base.viewerX.display, ["--window", xid]);
  await pair.page.getByRole("button", { name: TEXT["tab.close"] }).first().click();

  // Native: a second viewer on a display of its own, its page headless.
  const nativeX = await run.startXvfb("xvfb-native", "1280x800x24");
  const nativeHome = run.homeFor("viewer-native", { relay: base.relayText, native_video: true, port_mapping: false });
  const native = await run.startKestrune("viewer-native", { display: nativeX.display, home: nativeHome, env: base.accountEnv });
  const nativePage = await openPage(context, native.app, "main");
  const login = await invoke(nativePage, "account_login", { server: "", email: EMAIL, password: PASSWORD });
  if (!login.ok) throw new Error(`the native viewer's sign-in: ${JSON.stringify(login.value)}`);
  await nativePage.reload();
  await nativePage.waitForFunction(() => window.__KESTRUNE_IPC__ !== undefined);
  await playFromHome(nativePage, pair.id, pair.connectPassword);
  const nativeMs = await glassOn(nativeX.display, ["--name", "Kestrune"]);

  if (inPage.length < 10 || nativeMs.length < 10) throw new Error(`too few sightings: in-page ${inPage.length}, native ${nativeMs.length}`);
  const p50In = median(inPage);
  const p50Native = median(nativeMs);
  console.log(`in-page (headed Chromium): ${inPage.length} sightings, p50 ${p50In.toFixed(1)} ms`);
  console.log(`native viewer: ${nativeMs.length} sightings, p50 ${p50Native.toFixed(1)} ms`);
  const asFast = p50Native / p50In;
  console.log(`ratio: in-page playback glass-to-glass p50 ${p50In.toFixed(1)} ms beside the native viewer's ${p50Native.toFixed(1)} ms: ` +
    `${asFast.toFixed(2)}x as fast (target ${TARGET}x) ${asFast >= TARGET ? "met" : "NOT met"}`);
} catch (e) {
  console.log(`inpage_glass: ${e.message}`);
  status = 1;
} finally {
  await viewerBrowser?.close().catch(() => {});
  await browser?.close().catch(() => {});
  const left = await run.finish();
  if (left.length) {
    console.log(`inpage_glass: processes left behind:\n${left.join("\n")}`);
    status = 1;
  }
}
process.exit(status);
