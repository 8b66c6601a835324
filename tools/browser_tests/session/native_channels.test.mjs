// The session's side channels with native video, on a real host and a real
// viewer: a chat line from the host shows as a toast in the viewer
// program's own window, read back from the viewer's X screen (the page
// shows no bar over native video; the unread badge is the in-page test's).
// Screenshots go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";

import { invoke, launchBrowser, shots } from "../lib/harness.mjs";
import { createRun, startPair, pairMissing, playFromHome } from "../lib/pair.mjs";
import { tapPage } from "../lib/tap.mjs";
import { renderVideoRect, screenShotOf } from "../lib/native_screen.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "native-channels@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const VIEWER_W = 1280;
const VIEWER_H = 800;

const missing = () => pairMissing(PROGRAMS, ["pulseaudio", "ffmpeg", "xdotool"]);

const T0 = Date.now();
let run;
let browser;
let pair;
let tap;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "native-channels", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  tap = await tapPage(viewerContext, { label: "viewer", started: T0 });
  tap.answerUnbuilt("kbd_capture_start", () => null);
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: true, context, viewerContext, viewerGeometry: `${VIEWER_W}x${VIEWER_H}x24` });
});

after(async () => {
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const until = (check, ms, what) => run.until(check, ms, what);

const videoRect = () => renderVideoRect(pair.viewerX.display);
const screenShot = (name) => screenShotOf(pair.viewerX.display, VIEWER_W, VIEWER_H, name);

// The viewer's whole screen as RGB bytes (the pages' own shots cannot hold the native video).
function grab() {
  const r = spawnSync("ffmpeg", ["-loglevel", "error", "-f", "x11grab", "-video_size", `${VIEWER_W}x${VIEWER_H}`, "-i", pair.viewerX.display,
    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], { maxBuffer: 64 << 20, timeout: 30_000 });
  return r.status === 0 && r.stdout.length === VIEWER_W * VIEWER_H * 3 ? r.stdout : null;
}


// Pixels of the toast's fill in the lower half of the video: its dark blue
// tint over the picture's grey rows, which the test pattern never paints there.
function toastPixels(rgb, v) {
  let n = 0;
  for (let y = v.y + Math.floor(v.h / 2); y < v.y + v.h; y++) {
    for (let x = v.x; x < v.x + v.w; x++) {
      const i = (y * VIEWER_W + x) * 3;
      const [r, g, b] = [rgb[i], rgb[i + 1], rgb[i + 2]];
      if (Math.max(r, g, b) <= 64 && b - r >= 4 && b - g >= 3) n++;
    }
  }
  return n;
}

async function hostSid() {
  let sid = -1;
  await until(async () => {
    const r = await invoke(pair.hostPage, "list_connections", {});
    sid = r.ok ? (r.value[0]?.sid ?? -1) : -1;
    return sid >= 0;
  }, 60_000, "the host's session");
  return sid;
}


test("a chat line from the host shows as a toast in the viewer program's window", { timeout: 150_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const page = pair.page;
  const playId = await playFromHome(page, pair.id, pair.connectPassword);
  const sid = await hostSid();
  let video = null;
  await until(() => (video = videoRect()) !== null, 60_000, "the video window on the viewer's screen");
  // The picture's own count of toast-like pixels, before any toast.
  let quiet = null;
  await until(() => (quiet = grab()) !== null, 30_000, "a grab of the viewer's screen");
  const baseline = toastPixels(quiet, video);

  const line = `hello native ${randomBytes(3).toString("hex")}`;
  const sent = await invoke(pair.hostPage, "host_send_chat", { sid, text: line });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  await until(() => tap.calls("render_toast").some((c) => c.args.id === playId && c.answer !== undefined), 30_000, "the toast's answer");
  const toast = tap.calls("render_toast").find((c) => c.args.id === playId);
  assert.ok(toast.args.text.endsWith(`: ${line}`), toast.args.text);
  assert.equal(toast.answer.ok, true, JSON.stringify(toast.answer));
  // The toast shows for 6 s: the panel's fill appears in the window's lower half.
  let shown = 0;
  await until(() => {
    const rgb = grab();
    shown = rgb ? toastPixels(rgb, video) : 0;
    return shown > baseline + 2000;
  }, 30_000, `the toast's panel in the video window (baseline ${baseline} pixels)`);
  screenShot("session-native-chat-toast");
});
