// The commands on a running play session, on the real road: two kestrune
// instances on X servers of their own, the relay and account stand-ins, one
// account, the viewer playing the host's display. Each step prints
// "session-road: ok <step>" once it holds on the live session:
//
//   bitrate     set_play_bitrate 4000: the host's next stream carries 4000 kb/s
//               (its encoder rate as the viewer hears it)
//   resolution  set_play_resolution 640x360: "play-dims" says 640x360
//   codec       set_play_codec h265 (h264 again when the host offers no h265, as a
//               host with only its software encoder does): a new kestrune-render
//               in place of the old one, its SDP file naming the codec, and the
//               picture goes on ("play-dims" from the new program)
//   keyframe    request_play_keyframe answers null and the stream goes on
//   chat        host_send_chat on the host's page reaches the viewer's page as
//               "chat-msg", and the host's chat_log lists the line as sent
//   overlay     render_banner: the banner is on the viewer's screen (a grab of
//               the viewer's display before and after; both kept in the run's
//               folder under KESTRUNE_ROAD_SNAP, when set, for a look)
//   windows     host_window_list lists the title of a window open on the host's
//               display (an ffplay window of a test picture)
//   layout      native_view_rect from the viewer's main window moves the viewer
//               program's child window: its X geometry is the rectangle asked for
//   files       fs_list of the host's home folder answers null at once and brings
//               an "fs-entries" event for that path
//   mic         mic_start with a 440 Hz tone as the viewer's default source: the
//               host's sound server plays it (its sink's monitor is not silent)
//   privacy     with a blue picture over the host's whole screen and the stream
//               on ffmpeg's x11grab, privacy_set on from the viewer: the host's
//               x11grab child goes (the stream restarts on the in-process
//               capture), an orange picture mapped then shows in the viewer's
//               window and the blue one again once it is destroyed, while an
//               x11grab of the host's display reads black; privacy_set off
//               gives the screen back ("play-privacy" false)
//
//   node session_road.mjs      (CTest e2e_session_commands)
//
// The programs come from the environment as for road.mjs. Exit status: 0 done,
// 1 failed, 77 skipped.

import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, existsSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const { builtPrograms, haveProgram, needRoadTools, pageCalls, runRoad, skip } = await import(join(here, "common.mjs"));
needRoadTools({ ffmpeg: true });
const programs = builtPrograms();

const { invoke, launchBrowser, listen, openPage } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { GaveUp, createRun, startPair, viewerPlays } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));

const run = createRun({ name: "session-road", programs, logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { until, homeFor, startKestrune } = run;
const DRIVER_PAGE = "session=0";
const EMAIL = "session-road@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const CONNECT_PASSWORD = randomBytes(12).toString("base64url").slice(0, 16);
const GRAB_W = 1280;
const GRAB_H = 800;  // the pair's viewer display

function expect(ok, what, detail = "") {
  if (!ok) throw new Error(`session-road: failed: ${what}${detail ? `\n${detail}` : ""}`);
}
const { call, mustCall } = pageCalls("session-road");
async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}
const ok = (step) => console.log(`session-road: ok ${step}`);

// The kestrune-render processes of this run, by pid.
function renderers() {
  const out = new Set();
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const exe = readlinkSync(`/proc/${pid}/exe`);
      if (exe !== programs.KESTRUNE_RENDER) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "latin1").includes(`KESTRUNE_ROAD_RUN=${run.runDir}`)) continue;
      out.add(pid);
    } catch {}
  }
  return out;
}

// The viewer's display as RGB bytes, GRAB_W × GRAB_H.
function grab(display, png) {
  const raw = spawnSync("ffmpeg", ["-loglevel", "error", "-f", "x11grab", "-video_size", `${GRAB_W}x${GRAB_H}`, "-i", display,
    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], { timeout: 20_000, maxBuffer: 64 << 20 });
  if (png) {
    spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-video_size", `${GRAB_W}x${GRAB_H}`, "-i", display,
      "-frames:v", "1", png], { timeout: 20_000 });
  }
  return raw.status === 0 ? raw.stdout : null;
}
// Pixels that differ by more than 48 in a channel, per row band of 1/8 of the height.
function changedBands(a, b) {
  const bands = new Array(8).fill(0);
  for (let y = 0; y < GRAB_H; ++y) {
    for (let x = 0; x < GRAB_W; ++x) {
      const i = (y * GRAB_W + x) * 3;
      if (Math.abs(a[i] - b[i]) > 48 || Math.abs(a[i + 1] - b[i + 1]) > 48 || Math.abs(a[i + 2] - b[i + 2]) > 48) {
        bands[Math.floor((y * 8) / GRAB_H)] += 1;
      }
    }
  }
  return bands;
}

async function sessionRoad() {
  const { hostX, viewerX, pulse, accountEnv, relayText } = await startPair(run, { email: EMAIL, password: ACCOUNT_PASSWORD });
  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    const hostHome = homeFor("host", { relay: relayText, connect_password: CONNECT_PASSWORD, port_mapping: false });
    const host = await startKestrune("host", { display: hostX.display, home: hostHome, env: { ...accountEnv, ...pulse.env } });
    const hostPage = await openPage(context, host.app, "main", DRIVER_PAGE);
    await mustCall(hostPage, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the host's sign-in");
    const id = String(await mustCall(hostPage, "go_online", {}, "the host going online")).replace(/\s+/g, "");
    await until(async () => {
      const caps = await call(hostPage, "local_caps", {}, "the host's capabilities");
      return caps.ok && caps.value !== null;
    }, 60_000, "the host's capability probe");

    // The viewer's own sound server: its default source is the monitor of a sink playing a tone.
    const viewerPulse = await run.startPulse("viewer-pulse",
      "load-module module-null-sink sink_name=tone rate=48000 channels=1\nset-default-source tone.monitor\n");
    run.start("tone", "ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=48000", "-t", "300", "-f", "pulse", "-device", "tone", "road-tone"],
      { env: viewerPulse.env });
    const viewerHome = homeFor("viewer", { relay: relayText, native_video: true, port_mapping: false });
    const viewer = await startKestrune("viewer", {
      display: viewerX.display, home: viewerHome, env: { ...accountEnv, ...viewerPulse.env },
      args: ["--connect", id, "--connect-pw", CONNECT_PASSWORD],
    });
    const page = await openPage(context, viewer.app, "main", DRIVER_PAGE);
    for (const e of ["play-ready", "play-dims"]) await listen(page, e);
    const { info } = await viewerPlays(page, { mustCall, until, email: EMAIL, password: ACCOUNT_PASSWORD });
    const playId = info.id;
    expect(info.native === true, "the viewer program shows the stream", JSON.stringify(info));
    const heardDims = async () => (await events(page, "play-dims")).map((d) => (Array.isArray(d) ? d : [d.id, d.w, d.h]));

    // bitrate
    const rateLine = (l) => l.includes("host encoder rate") && /kbps\W+4000\b/.test(l);
    expect((await mustCall(page, "set_play_bitrate", { id: playId, kbps: 4000 })) === null, "set_play_bitrate answers null");
    await until(() => viewer.lines.some(rateLine), 30_000, "the host's encoder rate of 4000 kb/s");
    ok("bitrate");

    // resolution
    expect((await mustCall(page, "set_play_resolution", { id: playId, width: 640, height: 360 })) === null,
      "set_play_resolution answers null");
    await until(async () => (await heardDims()).some((d) => d[0] === playId && d[1] === 640 && d[2] === 360), 30_000,
      "\"play-dims\" of 640x360");
    ok("resolution");

    // codec
    // A host with only its software encoder offers H.264 alone, and keeps sending it whatever is
    // asked: the switch then goes to H.264 again, which still replaces the program.
    const offered = Array.isArray(info.host_codecs) ? info.host_codecs : [];
    const codec = offered.includes("h265") ? "h265" : "h264";
    const encoding = codec === "h265" ? "H265/90000" : "H264/90000";
    const before = renderers();
    expect(before.size === 1, `one kestrune-render before the switch (${[...before]})`);
    const dimsBefore = (await heardDims()).length;
    expect((await mustCall(page, "set_play_codec", { id: playId, codec }, "the codec switch", 60_000)) === null,
      "set_play_codec answers null");
    let fresh = null;
    await until(() => {
      const now = renderers();
      fresh = [...now].find((p) => !before.has(p)) ?? null;
      return now.size === 1 && fresh !== null;
    }, 20_000, "a new kestrune-render in place of the old one");
    // Its SDP file names the codec it decodes.
    const sdpPath = readFileSync(`/proc/${fresh}/cmdline`, "latin1").split("\0")[1];
    const sdp = readFileSync(sdpPath, "latin1");
    expect(sdp.includes(`a=rtpmap:96 ${encoding}\r\n`), `the new program's SDP file names ${encoding}`, sdp);
    await until(async () => (await heardDims()).length > dimsBefore, 30_000, "the picture after the switch (\"play-dims\")");
    ok(codec === "h265" ? "codec" : `codec (h264 again: the host offers ${JSON.stringify(offered)})`);

    // keyframe
    expect((await mustCall(page, "request_play_keyframe", { id: playId })) === null, "request_play_keyframe answers null");
    ok("keyframe");

    // chat
    await listen(page, "chat-msg");
    const conns = await mustCall(hostPage, "list_connections", {}, "the host's connections");
    expect(Array.isArray(conns) && conns.length > 0, "the host lists the viewer's session", JSON.stringify(conns));
    const line = "  hello from the host \u00e7\u011f \u{1F600}\r\n";
    const sentTo = [];
    for (const c of conns) {
      const sent = await call(hostPage, "host_send_chat", { sid: c.sid, text: line }, "host_send_chat");
      if (sent.ok && sent.value === null) sentTo.push(c.peer);
    }
    expect(sentTo.length > 0, "host_send_chat answers null for the viewer's session", JSON.stringify(conns));
    await until(async () => (await events(page, "chat-msg")).some((m) => m?.text === line), 20_000,
      "\"chat-msg\" with the host's line on the viewer's page");
    const chatLog = await mustCall(hostPage, "chat_log", {}, "the host's chat log");
    expect(Array.isArray(chatLog) && chatLog.some((e) => e[0] === sentTo[0] && e[1] === line && e[2] === true),
      "the host's chat_log lists the line as sent", JSON.stringify(chatLog));
    ok("chat");

    // overlay
    await new Promise((r) => setTimeout(r, 1500));
    const snap = process.env.KESTRUNE_ROAD_SNAP;
    const plain = grab(viewerX.display, snap && join(snap, "viewer-before-banner.png"));
    expect(plain !== null, "a grab of the viewer's display");
    expect((await mustCall(page, "render_banner", { id: playId, text: "Kestrune session road\n" })) === null,
      "render_banner answers null");
    let bands = null;
    await until(async () => {
      const shown = grab(viewerX.display);
      if (!shown) return false;
      bands = changedBands(plain, shown);
      return bands.some((n) => n > 200);
    }, 20_000, "the banner on the viewer's screen");
    if (snap) grab(viewerX.display, join(snap, "viewer-banner.png"));
    ok(`overlay (changed pixels per eighth of the height: ${bands.join(" ")})`);

    // windows
    const title = `Road window ${randomBytes(3).toString("hex")}`;
    const picture = spawn("ffplay", ["-loglevel", "quiet", "-an", "-f", "lavfi", "-i", "color=c=red:s=160x120:r=5",
      "-window_title", title], { env: { ...process.env, DISPLAY: hostX.display, SDL_VIDEODRIVER: "x11" }, stdio: "ignore" });
    try {
      let listed = null;
      await until(async () => {
        listed = await mustCall(page, "host_window_list", { id: playId }, "host_window_list", 20_000);
        return Array.isArray(listed) && listed.some((w) => w.title === title && Number.isInteger(w.hwnd));
      }, 40_000, `the host's window list with "${title}"`);
      ok("windows");
    } finally {
      picture.kill("SIGKILL");
    }

    // layout
    const child = spawnSync("xdotool", ["search", "--class", "KestruneRenderChild"],
      { env: { ...process.env, DISPLAY: viewerX.display }, encoding: "latin1" }).stdout.trim().split("\n").filter(Boolean);
    expect(child.length === 1, "one viewer program child window", JSON.stringify(child));
    const geometry = () => {
      const out = spawnSync("xwininfo", ["-id", child[0]], { env: { ...process.env, DISPLAY: viewerX.display }, encoding: "latin1" }).stdout;
      const num = (label) => Number((out.match(new RegExp(`${label}:\\s+(-?\\d+)`)) ?? [])[1]);
      return [num("Relative upper-left X"), num("Relative upper-left Y"), num("Width"), num("Height")];
    };
    expect((await mustCall(page, "native_view_rect", { id: playId, x: 40, y: 30, w: 320, h: 180 })) === null,
      "native_view_rect answers null");
    let at = null;
    await until(async () => {
      at = geometry();
      return at.join(" ") === "40 30 320 180";
    }, 20_000, "the viewer program's window at 40,30 320x180");
    ok(`layout (${at.join(" ")})`);

    // files
    await listen(page, "fs-entries");
    expect((await mustCall(page, "fs_list", { id: playId, path: "" })) === null, "fs_list answers null");
    let listing = null;
    await until(async () => {
      listing = (await events(page, "fs-entries")).find((e) => e?.id === playId && e?.path === "");
      return listing !== undefined;
    }, 20_000, "\"fs-entries\" for the host's home folder");
    expect(Array.isArray(listing.entries), "the listing carries entries", JSON.stringify(listing));
    ok(`files (${listing.entries.length} entries)`);

    // mic
    // The loudest sample of a second of the host sink's monitor.
    const loudest = () => {
      const rec = spawnSync("parecord", ["--raw", "--format=s16le", "--rate=48000", "--channels=1", "-d", "road.monitor"],
        { env: { ...process.env, ...pulse.env }, timeout: 1000, killSignal: "SIGKILL", maxBuffer: 16 << 20 });
      const pcm = rec.stdout ?? Buffer.alloc(0);
      let peak = 0;
      for (let i = 0; i + 1 < pcm.length; i += 2) peak = Math.max(peak, Math.abs(pcm.readInt16LE(i)));
      return peak;
    };
    const quiet = loudest();
    expect(quiet <= 1000, "the host's sink is silent before the microphone", `peak ${quiet}`);
    expect((await mustCall(page, "mic_start", { id: playId })) === false, "mic_start answers false");
    let peak = 0;
    await until(() => (peak = loudest()) > 1000, 30_000, "the viewer's tone from the host's sound server");
    expect((await mustCall(page, "mic_stop", { id: playId })) === null, "mic_stop answers null");
    ok(`mic (peak ${peak})`);

    // privacy
    // A picture of one colour over the host's whole screen, a plain window (the pattern program
    // raises itself over every window that maps or moves, the black ones too).
    // The second one is mapped during privacy mode: the viewer's picture is a live one.
    const BLUE = [32, 128, 224];
    const ORANGE = [224, 112, 32];
    const covers = [];
    const coverWith = (colour) => covers.push(spawn("ffplay", ["-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0",
      "-f", "lavfi", "-i", `color=c=0x${colour.map((c) => c.toString(16).padStart(2, "0")).join("")}:s=1280x720:r=5`,
      "-window_title", `Road privacy picture ${covers.length}`],
      { env: { ...process.env, DISPLAY: hostX.display, SDL_VIDEODRIVER: "x11" }, stdio: "ignore" }));
    coverWith(BLUE);
    try {
      // The share of pixels within 40 of the colour in a rectangle of an RGB frame `w` wide.
      const coloured = (frame, w, [x0, y0, rw, rh], colour) => {
        if (!frame) return 0;
        let hits = 0;
        for (let y = y0; y < y0 + rh; ++y) {
          for (let x = x0; x < x0 + rw; ++x) {
            const i = (y * w + x) * 3;
            if (colour.every((c, k) => Math.abs(frame[i + k] - c) <= 40)) hits += 1;
          }
        }
        return hits / (rw * rh);
      };
      const blackShare = (frame) => {
        if (!frame) return 0;
        let dark = 0;
        for (let i = 0; i < frame.length; i += 3) if (frame[i] < 16 && frame[i + 1] < 16 && frame[i + 2] < 16) dark += 1;
        return dark / (frame.length / 3);
      };
      const grabHost = () => {
        const r = spawnSync("ffmpeg", ["-loglevel", "error", "-f", "x11grab", "-video_size", "1280x720", "-i", hostX.display,
          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], { timeout: 20_000, maxBuffer: 16 << 20 });
        return r.status === 0 ? r.stdout : null;
      };
      // The middle of the upper part of the viewer program's window, above the banner of the
      // overlay step (the window may be a new one after a restart).
      const viewerWindow = () => {
        const xenv = { ...process.env, DISPLAY: viewerX.display };
        const ids = spawnSync("xdotool", ["search", "--class", "KestruneRenderChild"], { env: xenv, encoding: "latin1" })
          .stdout.trim().split("\n").filter(Boolean);
        if (ids.length !== 1) return null;
        const out = spawnSync("xwininfo", ["-id", ids[0]], { env: xenv, encoding: "latin1" }).stdout;
        const num = (label) => Number((out.match(new RegExp(`${label}:\\s+(-?\\d+)`)) ?? [])[1]);
        const [x, y, w, h] = [num("Absolute upper-left X"), num("Absolute upper-left Y"), num("Width"), num("Height")];
        if (![x, y, w, h].every(Number.isFinite) || w < 8 || h < 8 || x < 0 || y < 0 || x + w > GRAB_W || y + h > GRAB_H) return null;
        return [x + Math.floor(w / 4), y + Math.floor(h / 10), Math.floor(w / 2), Math.floor((h * 3) / 10)];
      };
      const viewerShows = (colour) => {
        const rect = viewerWindow();
        return rect ? coloured(grab(viewerX.display), GRAB_W, rect, colour) : 0;
      };
      // The host's descendants reading its display with x11grab.
      const parentOf = (pid) => {
        try {
          return Number((readFileSync(`/proc/${pid}/status`, "latin1").match(/^PPid:\s+(\d+)/m) ?? [])[1]);
        } catch {
          return 0;
        }
      };
      const fromHost = (pid) => {
        for (let p = Number(pid), hops = 0; p > 1 && hops < 16; p = parentOf(p), ++hops) if (p === host.child.pid) return true;
        return false;
      };
      const x11grabs = () => readdirSync("/proc").filter((pid) => {
        if (!/^\d+$/.test(pid)) return false;
        try {
          const argv = readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0");
          // The input is the display, with the grab's corner after a "+" when it has one.
          return argv.includes("x11grab") && argv.some((a) => a === hostX.display || a.startsWith(`${hostX.display}+`)) &&
            fromHost(pid);
        } catch {
          return false;
        }
      });
      const full = [0, 0, 1280, 720];
      await until(() => coloured(grabHost(), 1280, full, BLUE) > 0.9, 30_000, "the blue picture over the host's screen");
      await until(() => viewerShows(BLUE) > 0.8, 30_000, "the blue picture in the viewer's window");
      const before = x11grabs();
      expect(before.length === 1, "the host streams through one x11grab child before privacy mode",
        readdirSync("/proc").filter((p) => /^\d+$/.test(p)).map((p) => {
          try { return readFileSync(`/proc/${p}/cmdline`, "latin1").replaceAll("\0", " "); } catch { return ""; }
        }).filter((c) => c.includes("x11grab")).join("\n"));

      await listen(page, "play-privacy");
      const asked = Date.now();
      expect((await mustCall(page, "privacy_set", { id: playId, on: true })) === null, "privacy_set on answers null");
      let movedMs = null;
      await until(() => {
        if (x11grabs().length > 0) return false;
        movedMs = Date.now() - asked;
        return true;
      }, 30_000, "the host's x11grab child to end");
      const privacyHeard = async (on) => (await events(page, "play-privacy"))
        .some((p) => (Array.isArray(p) ? p[0] === playId && p[1] === on : p === on));
      await until(() => privacyHeard(true), 30_000, "\"play-privacy\" on");
      let hostBlack = 0;
      await until(() => (hostBlack = blackShare(grabHost())) > 0.99, 30_000, "an x11grab of the host's display reading black");
      coverWith(ORANGE);
      let shown = 0;
      await until(() => (shown = viewerShows(ORANGE)) > 0.8, 30_000,
        "the orange picture mapped during privacy mode in the viewer's window");
      // A window mapped lies above the black ones until they are raised again (every quarter second).
      await until(() => (hostBlack = blackShare(grabHost())) > 0.99, 30_000,
        "an x11grab of the host's display reading black while the viewer sees the orange picture");
      // Then that one destroyed: the blue one under it shows again.
      covers[1].kill("SIGKILL");
      await until(() => viewerShows(BLUE) > 0.8, 30_000, "the blue picture again once the orange one went");
      expect(x11grabs().length === 0, "no x11grab child came back during privacy mode");

      expect((await mustCall(page, "privacy_set", { id: playId, on: false })) === null, "privacy_set off answers null");
      await until(() => coloured(grabHost(), 1280, full, BLUE) > 0.9, 30_000, "the host's screen given back after privacy mode");
      await until(() => privacyHeard(false), 30_000, "\"play-privacy\" off");
      ok(`privacy (x11grab child gone ${movedMs} ms after the request; host black ${(hostBlack * 100).toFixed(1)} %, ` +
        `viewer's window ${(shown * 100).toFixed(1)} % the orange picture)`);
    } finally {
      for (const c of covers) c.kill("SIGKILL");
    }
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

await runRoad(run, "session-road", sessionRoad);
