// A file dropped on the video in the real shell with native video: the shell
// (its GTK window and web view, no page driven from here) signs in from a
// home the served viewer signed in, connects by itself with --connect, and a
// file dragged from another program of the viewer's desktop
// (kestrune-xdnd-peer, the pointer moved with xdotool) and dropped on the
// middle of the video arrives in a drop target on the host's display with
// the same SHA-256. While the page is still connecting (the host's user has
// not let the viewer in yet) the shell refuses the same drag to its source
// and nothing reaches the host. Screenshots go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { spawnSync } from "node:child_process";

import { childEnv, launchBrowser, openPage, windows } from "../lib/harness.mjs";
import { createRun, startPair, pairMissing } from "../lib/pair.mjs";
import { renderVideoRect, screenShotOf, xdotoolOn } from "../lib/native_screen.mjs";

const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN", "KESTRUNE_XDND_PEER"];
const EMAIL = "native-drop@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const VIEWER_W = 1280;
const VIEWER_H = 800;

const missing = () => pairMissing(PROGRAMS, ["pulseaudio", "ffmpeg", "xdotool"]);

let run;
let browser;
let context;
let pair;
// Shared by the tests: the real shell, the host's drop target and the viewer's drag source.
let shell = null;
let target = null;
let source = null;
let file = null;
// The host's approval window while the viewer waits to be let in.
let waitingIn = null;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "native-drop", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: true, context, viewerGeometry: `${VIEWER_W}x${VIEWER_H}x24` });
});

after(async () => {
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const until = (check, ms, what) => run.until(check, ms, what);
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

const xdotool = (args) => xdotoolOn(pair.viewerX.display, args);
const videoRect = () => renderVideoRect(pair.viewerX.display);
const screenShot = (name) => screenShotOf(pair.viewerX.display, VIEWER_W, VIEWER_H, name);
// The shell's own window on the viewer's screen (the page shows before any video), or null.
function shellWindowRect() {
  const id = xdotool(["search", "--onlyvisible", "--name", "^Kestrune$"]).split("\n")[0];
  if (!id) return null;
  const out = xdotool(["getwindowgeometry", id]);
  const at = out.match(/Position: (-?\d+),(-?\d+)/);
  const size = out.match(/Geometry: (\d+)x(\d+)/);
  return at && size ? { x: Number(at[1]), y: Number(at[2]), w: Number(size[1]), h: Number(size[2]) } : null;
}


const said = (proc) => proc.lines.filter((l) => !/AU backlog/.test(l)).slice(-30).join("\n");

// The served viewer only signed the home in; the real shell takes it and connects by itself.
async function startShell(password) {
  await run.stopProcess(pair.viewer);
  const env = childEnv(pair.viewerHome, true, {
    ...pair.accountEnv, DISPLAY: pair.viewerX.display, KESTRUNE_LOG: "info", NO_AT_BRIDGE: "1", GSETTINGS_BACKEND: "memory",
    // xdotool's keys stand in for the user's: the capture's release chord only listens to physical keys.
    KESTRUNE_XTEST_IS_PHYSICAL: "1",
    PATH: `${dirname(process.env.KESTRUNE_RENDER)}:${process.env.PATH}`,
  });
  shell = run.start("shell", process.env.KESTRUNE_PROGRAM, ["--connect", pair.id, "--connect-pw", password], { env });
}

async function peer(display, name, args) {
  const proc = run.start(name, process.env.KESTRUNE_XDND_PEER, args, { env: { DISPLAY: display } });
  await proc.waitLine(/^ready \d+$/, 20_000, `${name} ready`);
  return proc;
}

// The host's drop target and the viewer's drag source, once for the file.
async function startPeers() {
  if (target) return;
  // The test picture raises itself over every window mapped after it; the host's drop needs its own on top.
  await run.stopProcess(pair.pattern);
  file = join(run.runDir, "dropped notes.bin");
  writeFileSync(file, randomBytes(300_000));
  // The host's target covers the middle of its 1280x720 display, where the video's middle points.
  target = await peer(pair.hostX.display, "host-target", ["target", "--geometry", "400x300+440+210"]);
  source = await peer(pair.viewerX.display, "viewer-source", ["source", "--geometry", "80x80+0+0", file]);
}

// Presses on the source, raised first: the shell's window may have come over it since.
async function pressOnSource(heard) {
  const win = source.lines.find((l) => l.startsWith("ready ")).slice(6);
  xdotool(["windowraise", win]);
  xdotool(["mousemove", "40", "40", "mousedown", "1"]);
  await until(() => heard().includes("pressed"), 20_000, "the source pressed");
}

// The host's user lets the waiting viewer in.
async function letIn() {
  const listed = (await windows(pair.host.app)).find((w) => w.label === waitingIn);
  const approval = await openPage(context, pair.host.app, waitingIn, listed.query);
  await approval.locator('[data-part="approvalWindow"][data-armed="true"]').waitFor({ timeout: 20_000 });
  await approval.locator('[data-action="allow"]').click();
  waitingIn = null;
  await sessionViewUp();
  await approval.close().catch(() => {});
}

// The page maps a drop onto the picture once the viewer told it the stream's size.
const sessionViewUp = () => until(() => shell.lines.some((l) => l.includes("[session] stream dims ")), 60_000,
  `the page's session view; the shell said:\n${said(shell)}`);

test("a file dropped on the shell's window while the page is still connecting is refused to its source and reaches nothing", { timeout: 240_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  // A wrong password holds the viewer in "connecting" until the host's user lets it in.
  await startShell("not-the-password");
  await until(async () => Boolean((waitingIn = (await windows(pair.host.app)).map((w) => w.label).find((l) => /^approve-\d+$/.test(l)))),
    90_000, `the host's approval window; the shell said:\n${said(shell)}`);
  await startPeers();
  const area = shellWindowRect();
  assert.ok(area, "the shell's window on the viewer's screen");
  assert.ok(!shell.lines.some((l) => l.includes("[session] stream dims ")), "the page is still connecting");
  screenShot("session-native-drop-connecting");
  const mid = [area.x + Math.floor(area.w / 2), area.y + Math.floor(area.h / 2)];
  const from = source.lines.length;
  const heard = () => source.lines.slice(from);
  await pressOnSource(heard);
  for (const [x, y] of [[200, 200], [mid[0] - 40, mid[1]], mid]) xdotool(["mousemove", String(x), String(y)]);
  await until(() => heard().filter((l) => l.startsWith("status ")).length >= 3, 30_000,
    `the shell answering each position; the source said:\n${heard().join("\n")}`);
  assert.deepEqual([...new Set(heard().filter((l) => l.startsWith("status ")))], ["status 0 None"], heard().join("\n"));
  xdotool(["mouseup", "1"]);
  await until(() => heard().includes("left"), 30_000, `the source giving the drag up; the source said:\n${heard().join("\n")}`);
  assert.ok(!heard().some((l) => l.startsWith("finished ")), heard().join("\n"));
  assert.ok(!shell.lines.some((l) => l.includes("[session] stream dims ")), "the drag ended while the page was still connecting");

  // Let in, the session comes up and the same drag is taken (the next test); the refused one never arrives.
  await letIn();
  assert.ok(!target.lines.some((l) => l.startsWith("drop ")), target.lines.join("\n"));
});

test("a file dropped on the middle of the video in the real shell's window arrives on the host", { timeout: 240_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  if (!shell) await startShell(pair.connectPassword);
  // Still waiting when the test before gave up early.
  if (waitingIn) await letIn();
  let video = null;
  await until(() => (video = videoRect()) !== null, 90_000, `the video in the shell's window; the shell said:\n${said(shell)}`);
  await sessionViewUp();
  // A launch for a target takes control at once and holds the pointer in the window: the user lets go
  // with Ctrl+Alt+Z to reach the program holding their file.
  await until(() => shell.lines.some((l) => l.includes("kbd capture ENGAGED")), 60_000, `the capture engaging; the shell said:\n${said(shell)}`);
  xdotool(["key", "ctrl+alt+z"]);
  await until(() => shell.lines.some((l) => l.includes("kbd capture RELEASED")), 30_000, `the capture released; the shell said:\n${said(shell)}`);
  await startPeers();
  screenShot("session-native-drop-before");
  const mid = [video.x + Math.floor(video.w / 2), video.y + Math.floor(video.h / 2)];
  const from = source.lines.length;
  const heard = () => source.lines.slice(from);
  await pressOnSource(heard);
  // Steps over the shell's window to the video's middle, each a position the shell answers.
  for (const [x, y] of [[200, 200], [mid[0] - 40, mid[1]], mid]) xdotool(["mousemove", String(x), String(y)]);
  await until(() => heard().some((l) => l.startsWith("status 1")), 30_000, `the shell accepting the drag; the source said:\n${heard().join("\n")}`);
  xdotool(["mouseup", "1"]);
  await until(() => heard().some((l) => l.startsWith("finished ")), 30_000, `the shell finishing the drop; the source said:\n${heard().join("\n")}`);
  assert.ok(heard().includes("finished 1 XdndActionCopy"), heard().join("\n"));
  await target.waitLine(/^dropped \d+$/, 30_000, `the host's target taking the drop; the shell said:\n${said(shell)}`);
  const got = target.lines.filter((l) => l.startsWith("drop ")).map((l) => decodeURIComponent(new URL(l.slice(5)).pathname));
  assert.equal(got.length, 1, target.lines.join("\n"));
  assert.ok(got[0].endsWith("/dropped notes.bin"), got[0]);
  assert.ok(existsSync(got[0]), got[0]);
  assert.equal(sha256(got[0]), sha256(file), "the host has the dropped file's bytes");
  screenShot("session-native-drop-after");
});
