// In-page playback on a real host and a real viewer with `native_video`
// off: the page decodes the host's H.264 from the local video socket and
// draws a moving picture; one datagram lost on that socket brings exactly
// one key frame request and the picture goes on; the socket closing stops
// the stream; injected host cursor events draw the cursor image where the
// host's pointer is; the viewer's browser runs headed on the viewer's display,
// where kestrune-glass reads the host's pattern off its window and a tone
// played on the host is heard in the viewer's own sound server. Screenshots
// go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";

import { childEnv, launchBrowser, shots } from "../lib/harness.mjs";
import { createRun, startPair, startSessionInstances, pairMissing, playFromHome } from "../lib/pair.mjs";
import { soundingWindows, writeToneWav } from "../../e2e/sound.mjs";
import { tapPage } from "../lib/tap.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN", "KESTRUNE_GLASS"];
const EMAIL = "play@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");

const missing = () => pairMissing(PROGRAMS, ["pulseaudio", "paplay", "ffmpeg", "xdotool"]);

const T0 = Date.now();
let run;
let browser;
let viewerBrowser;
let base;
let viewerPulse;
let viewerWindow = "";
let pair;
let tap;
let playId = -1;
let noH264 = "";
// The page's media sockets as the route sees them.
const sockets = [];

before(async () => {
  if (missing()) return;
  run = createRun({ name: "play", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  // The viewer's screen is tall enough that the bar and the hint over the picture lie in its bands.
  base = await startPair(run, { email: EMAIL, password: PASSWORD, viewerGeometry: "1280x1100x24" });
  // The viewer's page plays its sound into a sound server of its own, apart from the host's.
  viewerPulse = await run.startPulse("pulse-viewer");
  browser = await launchBrowser();
  // The viewer's browser shows its window on the viewer's display, where the glass reads it.
  viewerBrowser = await launchBrowser({
    display: base.viewerX.display,
    env: viewerPulse.env,
    args: ["--autoplay-policy=no-user-gesture-required", "--window-position=0,0", "--window-size=1200,1080"],
  });
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await viewerBrowser.newContext({ viewport: { width: 1180, height: 960 } });
  tap = await tapPage(viewerContext, { label: "viewer", started: T0 });
  // Every media socket passes through here, so that a datagram can be lost on purpose.
  await viewerContext.routeWebSocket(
    (url) => url.hostname === "127.0.0.1" && url.pathname !== "/__shell/ipc",
    (ws) => {
      const server = ws.connectToServer();
      const rec = { port: Number(new URL(ws.url()).port), ws, server, passed: 0, dropped: 0, dropOne: false };
      sockets.push(rec);
      server.onMessage((m) => {
        // Lose a datagram inside a frame (no marker bit), as the network would.
        if (rec.dropOne && typeof m !== "string" && m.length > 12 && (m[1] & 0x80) === 0) {
          rec.dropOne = false;
          rec.dropped += 1;
          return;
        }
        rec.passed += 1;
        ws.send(m);
      });
      ws.onMessage((m) => server.send(m));
    },
  );
  pair = { ...base, ...(await startSessionInstances(run, base, { email: EMAIL, password: PASSWORD, nativeVideo: false, context, viewerContext })) };
  noH264 = await pair.page.evaluate(async () => {
    if (typeof VideoDecoder === "undefined") return "skipped: this Chromium has no H.264 decoder";
    const r = await VideoDecoder.isConfigSupported({ codec: "avc1.42e01f" }).catch(() => ({ supported: false }));
    return r.supported ? "" : "skipped: this Chromium has no H.264 decoder";
  });
});

// The viewer's browser window on its display, raised: the served viewer keeps an empty window of its own
// there, and a covered browser window neither shows the picture nor runs its page's animation frames.
function raiseViewerWindow() {
  const display = { ...process.env, DISPLAY: pair.viewerX.display };
  const found = spawnSync("xdotool", ["search", "--onlyvisible", "--class", "chromium"], { env: display, encoding: "utf8", timeout: 10_000 });
  const xid = found.stdout.trim().split(/\s+/).filter(Boolean).at(-1);
  if (!xid) throw new Error(`no browser window on ${pair.viewerX.display}: ${found.stderr}`);
  spawnSync("xdotool", ["windowraise", xid], { env: display, timeout: 10_000 });
  return xid;
}

after(async () => {
  await viewerBrowser?.close();
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const until = (check, ms, what) => run.until(check, ms, what);

// How `proc` ended, or null when it still runs after `ms` (the timer goes with the answer).
async function exitedWithin(proc, ms) {
  let timer;
  const limit = new Promise((r) => (timer = setTimeout(() => r(null), ms)));
  try {
    return await Promise.race([proc.exited, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// A digest of the video canvas's pixels, with its size.
const canvasDigest = (page) =>
  page.locator('[data-part="surface"]').evaluate((c) => {
    if (!(c.width > 0) || !(c.height > 0)) return null;
    const g = document.createElement("canvas");
    g.width = 64;
    g.height = 36;
    const x = g.getContext("2d");
    x.drawImage(c, 0, 0, 64, 36);
    const d = x.getImageData(0, 0, 64, 36).data;
    let h = 0;
    let lit = 0;
    for (let i = 0; i < d.length; i++) {
      h = (h * 31 + d[i]) >>> 0;
      if (d[i] > 16) lit++;
    }
    return { w: c.width, h: c.height, digest: h, lit };
  });

// Waits until the canvas has shown `n` different pictures.
async function picturesMove(page, n, what) {
  const seen = new Set();
  let last = null;
  await until(async () => {
    const d = await canvasDigest(page);
    last = d;
    if (d && d.lit > 0) seen.add(d.digest);
    return seen.size >= n;
  }, 30_000, what).catch((e) => {
    throw new Error(`${e.message} (canvas ${JSON.stringify(last)}, sockets ${JSON.stringify(sockets.map((s) => [s.port, s.passed, s.dropped]))})`);
  });
}

const videoSocket = () => {
  const info = tap.calls("start_remote_play").find((c) => c.answer?.ok)?.answer.value;
  return info ? sockets.find((s) => s.port === info.ws_port) : undefined;
};

test("the page plays the host's picture itself", { timeout: 240_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  const { page, id, connectPassword } = pair;
  playId = await playFromHome(page, id, connectPassword);
  const info = tap.calls("start_remote_play").find((c) => c.answer?.ok).answer.value;
  assert.ok(info.ws_port > 0, JSON.stringify(info));

  await picturesMove(page, 3, "three different pictures on the video canvas");
  viewerWindow = raiseViewerWindow();
  const d = await canvasDigest(page);
  assert.deepEqual([d.w, d.h], [1280, 720], "the canvas takes the host's frame size");
  // Only the hint to click for control lies over the picture, no card.
  await until(async () => (await page.locator(".card-layer").count()) === 0, 30_000, "the picture without a card over it");
  assert.equal(await page.locator('[data-overlay="clickToControl"]').count(), 1);
  assert.ok(videoSocket(), "the video socket went through the route");
  await shots(page, "session-in-page");
});

test("one lost datagram: one key frame request, and the picture goes on", { timeout: 120_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page } = pair;
  const before = tap.calls("request_play_keyframe").length;
  const sock = videoSocket();
  sock.dropOne = true;
  await until(() => sock.dropped === 1, 20_000, "a datagram lost");
  await until(() => tap.calls("request_play_keyframe").length > before, 20_000, "a key frame request");
  const asked = tap.calls("request_play_keyframe").slice(before);
  assert.deepEqual(asked[0].args, { id: playId });
  // The host's key frame ends the wait: the picture moves again.
  await picturesMove(page, 3, "the picture moving after the loss");
  // Asked once for the one loss; at most once a second however long the wait.
  const spread = asked.at(-1).at_ms - asked[0].at_ms;
  assert.ok(asked.length <= 1 + Math.floor(spread / 1000), `requests ${JSON.stringify(asked.map((c) => c.at_ms))}`);
  assert.equal(asked[0].answer?.ok, true, JSON.stringify(asked[0].answer));
});

test("injected host cursor events draw its image at the host's point", { timeout: 60_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page } = pair;
  // An opaque red 16 × 16 image at scale 1 with its hot spot at 4, 4.
  const url = await page.evaluate(() => {
    const c = document.createElement("canvas");
    c.width = c.height = 16;
    const g = c.getContext("2d");
    g.fillStyle = "#ff0000";
    g.fillRect(0, 0, 16, 16);
    return c.toDataURL("image/png");
  });
  tap.inject("play-cursor-shape", { id: playId, url, w: 16, h: 16, hot_x: 4, hot_y: 4, scale: 1 });
  tap.inject("play-cursor-pos", [playId, 0.5, 0.5]);
  const img = page.locator('[data-part="host-cursor"]');
  await img.waitFor({ timeout: 10_000 });
  const surface = await page.locator('[data-part="surface"]').evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height };
  });
  // The host's 1280 × 720 letterboxed into the surface.
  const scale = Math.min(surface.width / 1280, surface.height / 720);
  const cx = surface.left + (surface.width - 1280 * scale) / 2 + 0.5 * 1280 * scale;
  const cy = surface.top + (surface.height - 720 * scale) / 2 + 0.5 * 720 * scale;
  const r = await img.evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height };
  });
  assert.ok(Math.abs(r.left - (cx - 4)) < 1 && Math.abs(r.top - (cy - 4)) < 1 && r.width === 16, JSON.stringify({ r, cx, cy }));
  // The screenshot's pixel inside the image is the cursor's red.
  const shot = await page.screenshot({ clip: { x: Math.round(cx), y: Math.round(cy), width: 1, height: 1 } });
  const px = await page.evaluate(async (b64) => {
    const i = new Image();
    i.src = `data:image/png;base64,${b64}`;
    await i.decode();
    const c = document.createElement("canvas");
    c.width = c.height = 1;
    const g = c.getContext("2d");
    g.drawImage(i, 0, 0);
    return [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  }, shot.toString("base64"));
  assert.deepEqual(px, [255, 0, 0]);
  await shots(page, "session-host-cursor");
  // An http URL is ignored: the image stays.
  tap.inject("play-cursor-shape", { id: playId, url: "http://127.0.0.1:1/c.png", w: 16, h: 16, hot_x: 0, hot_y: 0, scale: 1 });
  // Events arrive in order: once the cursor moved, the shape before it was seen.
  tap.inject("play-cursor-pos", [playId, 0.25, 0.25]);
  await until(async () => (await img.evaluate((el) => el.getBoundingClientRect().left)) < r.left - 10, 10_000, "the cursor moved");
  assert.equal(await img.getAttribute("src"), url);
  tap.inject("play-cursor-hidden", playId);
  await img.waitFor({ state: "detached", timeout: 10_000 });
});

test("the glass reads the host's moving picture off the viewer's browser window", { timeout: 90_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  assert.ok(viewerWindow, "the browser's window on the viewer's display");
  const xid = raiseViewerWindow();
  const glass = run.start("glass", process.env.KESTRUNE_GLASS, ["--window", xid, "--reference", "--samples", "3", "--duration", "3"], {
    env: { DISPLAY: pair.viewerX.display },
  });
  const end = await exitedWithin(glass, 30_000);
  // What the glass looked at: the viewer's whole display.
  if (process.env.KESTRUNE_PAGE_SHOTS) {
    spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", pair.viewerX.display, "-frames:v", "1",
      join(process.env.KESTRUNE_PAGE_SHOTS, "session-in-page-viewer-display.png")], { timeout: 20_000 });
  }
  const lines = glass.lines.join("\n");
  assert.ok(end, `the glass ends within its time (${lines})`);
  const stamps = new Set(glass.lines.map((l) => l.match(/^ts (\d+) /)?.[1]).filter(Boolean));
  const match = glass.lines.map((l) => l.match(/^match ([\d.]+)$/)).find(Boolean);
  assert.equal(end.code, 0, lines);
  assert.ok(stamps.size >= 3, `three distinct timestamps within 3 s: ${lines}`);
  assert.ok(match && Number(match[1]) <= 24, `the reference area within 24 per channel: ${lines}`);
  t.diagnostic(`glass: ${stamps.size} timestamps, match ${match[1]}`);
  await shots(pair.page, "session-in-page-headed");
});

test("a tone played on the host sounds from the viewer's page", { timeout: 90_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const tone = join(run.runDir, "tone-440.wav");
  writeToneWav(tone, 440, 12);
  const heard = join(run.runDir, "heard.f32");
  // The viewer's sound server hears whatever the page plays.
  const recorder = run.start("recorder", "ffmpeg", ["-loglevel", "error", "-y", "-f", "pulse", "-i", "road.monitor", "-t", "8",
    "-ac", "1", "-ar", "48000", "-f", "f32le", heard], { env: viewerPulse.env });
  const player = run.start("paplay", "paplay", [tone], { env: base.pulse.env });
  try {
    await until(() => recorder.child.exitCode !== null, 40_000, "the recording of the viewer's sound");
    assert.equal(recorder.child.exitCode, 0, recorder.lines.join("\n"));
    assert.equal(player.child.exitCode, null, `paplay plays the tone on the host: ${player.lines.join("\n")}`);
  } finally {
    await run.stopProcess(player);
  }
  const bytes = readFileSync(heard);
  const samples = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
  const sounding = soundingWindows(samples);
  const toned = sounding.filter((w) => Math.abs(w.hz - 440) <= 5);
  assert.ok(toned.length > 0, `440 Hz in the viewer's sound (${(samples.length / 48000).toFixed(1)} s recorded); what sounded: ` +
    sounding.slice(-8).map((w) => `${w.hz.toFixed(1)} Hz at ${w.db.toFixed(1)} dBFS`).join(", "));
});

test("the video socket closing stops the stream", { timeout: 60_000 }, async (t) => {
  const why = missing() ?? noH264;
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  const { page } = pair;
  await videoSocket().ws.close();
  // The picture had been shown, so the closed connection counts as a stall.
  await page.locator('[data-overlay="stalled"]').waitFor({ timeout: 15_000 });
  await shots(page, "session-in-page-closed");
});

// WebKitGTK decodes H.264 through these GStreamer plugins.
function noWebkitH264() {
  const r = spawnSync("dpkg-query", ["-W", "-f=${Status}\n", "gstreamer1.0-libav", "gstreamer1.0-plugins-bad"], { encoding: "utf8" });
  const installed = r.status === 0 && r.stdout.trim().split("\n").every((l) => l.endsWith(" installed"));
  return installed ? "" : "skipped: WebKitGTK has no H.264 decoder (install gstreamer1.0-libav and gstreamer1.0-plugins-bad)";
}

test("the real shell plays the host's picture in its own page", { timeout: 180_000 }, async (t) => {
  const why = missing() ?? noWebkitH264();
  if (why) return t.skip(why);
  assert.ok(playId >= 0, "the session of the first test");
  // The served viewer gives its signed-in home to the shell, which connects by itself as a user's link would.
  await run.stopProcess(pair.viewer);
  const shellX = await run.startXvfb("xvfb-shell", "1280x800x24");
  const env = childEnv(pair.viewerHome, true, {
    ...pair.accountEnv, DISPLAY: shellX.display, KESTRUNE_LOG: "info",
    PATH: `${dirname(process.env.KESTRUNE_RENDER)}:${process.env.PATH}`,
  });
  const shell = run.start("shell", process.env.KESTRUNE_PROGRAM, ["--connect", pair.id, "--connect-pw", pair.connectPassword], { env });
  const glass = run.start("glass", process.env.KESTRUNE_GLASS, ["--name", "Kestrune", "--reference", "--samples", "3", "--duration", "90"], {
    env: { DISPLAY: shellX.display },
  });
  const end = await exitedWithin(glass, 120_000);
  if (process.env.KESTRUNE_PAGE_SHOTS) {
    spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", shellX.display, "-frames:v", "1",
      join(process.env.KESTRUNE_PAGE_SHOTS, "session-in-page-real-shell.png")], { timeout: 20_000 });
  }
  const lines = glass.lines.join("\n");
  const said = () => shell.lines.slice(-30).join("\n");
  assert.ok(end && end.code === 0, `the glass reads the shell's window: ${lines}\nshell:\n${said()}`);
  const match = glass.lines.map((l) => l.match(/^match ([\d.]+)$/)).find(Boolean);
  assert.ok(match && Number(match[1]) <= 24, `the reference area within 24 per channel: ${lines}`);
  t.diagnostic(`real shell glass: match ${match[1]}`);
});
