// Key to host: the time from a key press (Tab) on the session page (the session
// view's input controller under control) to `kestrune-pattern`'s "key press"
// line on the host's display, beside the same key sent as direct `input_key`
// calls from the same page in the same run. PRESSES interleaved presses of
// each; the medians and their ratio.
//
//   KESTRUNE_PROGRAM=... KESTRUNE_RENDER=... KESTRUNE_PATTERN=... \
//   KESTRUNE_RELAY_STANDIN=... KESTRUNE_ACCOUNT_STANDIN=... node key_to_host.mjs
// Exit 77 (skipped) without Chromium, Xvfb, PulseAudio, the node modules or a program.

import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";

import { CHROMIUM, invoke, launchBrowser } from "../lib/harness.mjs";
import { createRun, startPair } from "../lib/pair.mjs";
import { needPair } from "./needs.mjs";

const TEXT = JSON.parse(readFileSync(new URL("../../../ui/src/lib/texts/table.json", import.meta.url), "utf8"));
const PRESSES = Number(process.env.KEY_TO_HOST_PRESSES ?? 200);
const TARGET = 0.8;
// Tab goes to the host as a key code in either mode (a letter in "remote"
// mode goes as a character): Linux code 15, X keycode 23 on the host.
const KEY_CODE = 15;
const KEY_PRESS = "key press 23";
const KEY_RELEASE = "key release 23";
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];

needPair(PROGRAMS);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const run = createRun({ name: "keybench", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
let browser;
let status = 0;
try {
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const pair = await startPair(run, { email: "keys@kestrune.test", password: randomBytes(12).toString("hex"), nativeVideo: true, context });
  const { page, pattern, id, connectPassword } = pair;

  // The user's road to a controlled session: the home view's connect, the password, a click on the video.
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 30_000 });
  const box = page.getByPlaceholder("000 000 000");
  await box.waitFor({ timeout: 60_000 });
  await box.pressSequentially(id);
  await box.press("Enter");
  const field = page.getByLabel(TEXT["pw.aria"]);
  await field.waitFor({ timeout: 60_000 });
  await field.fill(connectPassword);
  await field.press("Enter");
  const view = page.getByTestId("session-view");
  await view.waitFor({ timeout: 90_000 });
  const playId = Number(await view.getAttribute("data-play-id"));
  // Until the viewer reports frames the waiting card lies over the video.
  await run.until(async () => (await page.locator("[data-overlay]").count()) === 0, 30_000, "the picture");
  const surface = await page.locator('[data-part="surface"]').boundingBox();
  await page.mouse.click(surface.x + surface.width / 2, surface.y + surface.height / 2);
  await run.until(async () => (await view.getAttribute("data-controlling")) === "true", 20_000, "control");

  // One key down and up; the time from the down to the host's "key press" line.
  async function timed(down, up) {
    const from = pattern.lines.length;
    const t0 = Date.now();
    await down();
    await run.until(() => pattern.lines.indexOf(KEY_PRESS, from) >= 0, 20_000, KEY_PRESS);
    const at = pattern.times[pattern.lines.indexOf(KEY_PRESS, from)];
    await up();
    await run.until(() => pattern.lines.indexOf(KEY_RELEASE, from) >= 0, 20_000, KEY_RELEASE);
    return at - t0;
  }
  const pageKey = () => timed(() => page.keyboard.down("Tab"), () => page.keyboard.up("Tab"));
  const direct = () =>
    timed(
      () => invoke(page, "input_key", { id: playId, code: KEY_CODE, down: true }),
      () => invoke(page, "input_key", { id: playId, code: KEY_CODE, down: false }),
    );
  // warm both roads first
  for (let i = 0; i < 5; i++) {
    await pageKey();
    await direct();
  }
  const viaPage = [];
  const viaCall = [];
  for (let i = 0; i < PRESSES; i++) {
    viaPage.push(await pageKey());
    viaCall.push(await direct());
  }
  const p = median(viaPage);
  const c = median(viaCall);
  const ratio = p > 0 ? c / p : 1;
  console.log(`key to host: page p50 ${p} ms, direct input_key p50 ${c} ms over ${PRESSES} presses each`);
  console.log(`ratio: key to host: ${ratio.toFixed(2)}x as fast as direct input_key (target ${TARGET.toFixed(2)}x) ${ratio >= TARGET ? "met" : "NOT met"}`);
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
