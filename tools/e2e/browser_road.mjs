// A browser viewer watching the host directly, inside the network namespace
// that run_browser_road.sh made: kestrune-pattern on the host's display, the
// relay and account stand-ins, the host signed in and online, and
// kestrune-rtc-viewer holding a session to it with the host's permanent
// password and relaying Chromium's offer and the host's answer. Each check
// prints "browser viewer: <check> ok (...)":
//
//   session                 the stand-in signed in and its stream's media arrives over the session
//   key-json                the stand-in writes a key event as the session message
//   answer                  the answer has the host candidate 127.0.0.1 and a server-reflexive 127.0.0.2 one
//   frames                  the page decodes 120 frames (within 45 s; the time is printed)
//   picture                 the page's picture of the pattern's reference greys (the white and black
//                           bars and the ramp), within 24 per channel; the coloured bars' figure is printed
//   audio                   the host's sound reaches the page: its inbound audio packets grow
//   session-media-paused    the session carries no media once the direct path is live
//   key                     key 30 on the page's channel reaches the pattern as X keycode 38, press then release
//   second-offer            a second page's offer ends the first page's media; the host logs live false then true
//   session-media-resumed   after the second page closes, media comes over the session again
//   no-connect              an answer never applied ends with "webrtc: the browser did not connect"
//
//   bash run_browser_road.sh      (CTest e2e_browser; never run this file directly)
//
// Exit status: 0 done, 1 failed, 77 skipped.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

if (process.env.KESTRUNE_BROWSER_NAMESPACE !== "inside") {
  console.log("browser viewer: failed: run through run_browser_road.sh, which makes the namespace");
  process.exit(1);
}

const { builtPrograms, pageCalls } = await import(join(here, "common.mjs"));
const programs = builtPrograms([
  "KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN",
  "KESTRUNE_RTC_VIEWER",
]);
const { openPage } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { createRun } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));
const { chromium } = await import(join(here, "..", "browser_tests", "node_modules", "playwright-core", "index.mjs"));

const run = createRun({ name: "browser-viewer", programs, logLevel: "info" });
const { until, start, homeFor, startKestrune } = run;
const EMAIL = "browser-viewer@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const CONNECT_PASSWORD = randomBytes(12).toString("base64url").slice(0, 16);
// The host's node port: the namespace is the test's own, so a fixed one is free.
const NODE_PORT = 21190;

const { mustCall } = pageCalls("browser viewer");
const ok = (check, figure) => console.log(`browser viewer: ${check} ok${figure ? ` (${figure})` : ""}`);
function expect(cond, what, detail = "") {
  if (!cond) throw new Error(`browser viewer: failed: ${what}${detail ? `\n${detail}` : ""}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// kestrune-rtc-viewer with its standard input kept, followed like the run's other processes.
function startRtcViewer(port) {
  const child = spawn(programs.KESTRUNE_RTC_VIEWER, ["--host", `127.0.0.1:${port}`, "--password", CONNECT_PASSWORD], {
    env: { ...process.env, KESTRUNE_ROAD_RUN: run.runDir, HOME: join(run.runDir, "rtc-viewer"), KESTRUNE_HOME: join(run.runDir, "rtc-viewer") },
    stdio: ["pipe", "pipe", "pipe"],
    detached: true,
  });
  const proc = { name: "rtc-viewer", child, lines: [], messages: [], notes: [], waiters: new Set() };
  createInterface({ input: child.stdout }).on("line", (line) => {
    proc.lines.push(line);
    try {
      proc.messages.push({ ...JSON.parse(line), at: Date.now() });
    } catch {
      proc.notes.push(`not JSON: ${line}`);
    }
  });
  createInterface({ input: child.stderr }).on("line", (line) => {
    proc.lines.push(line);
    proc.notes.push(line);
  });
  proc.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  proc.send = (obj) => child.stdin.write(`${JSON.stringify(obj)}\n`);
  run.tracked.push(proc);
  return proc;
}

// The first message from `from` on that `match` accepts, within `ms`.
async function nextMessage(viewer, from, match, ms, what) {
  let found;
  await until(() => {
    found = viewer.messages.slice(from).find(match);
    return found || viewer.child.exitCode !== null;
  }, ms, what);
  expect(found, `${what}: the stand-in ended`, viewer.notes.join("\n"));
  return found;
}

// A page with a receive-only video and audio transceiver and the input channel; answers its offer.
async function makeOffer(page) {
  return page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.input = pc.createDataChannel("input");
    pc.ontrack = (e) => {
      const el = document.createElement(e.track.kind);
      el.autoplay = true;
      el.muted = e.track.kind === "video";
      el.playsInline = true;
      el.srcObject = new MediaStream([e.track]);
      document.body.appendChild(el);
      el.play().catch(() => {});
      window[e.track.kind] = el;
    };
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.addTransceiver("audio", { direction: "recvonly" });
    await pc.setLocalDescription(await pc.createOffer());
    // The host's candidates need none of the page's: ICE-lite answers the page's checks.
    return pc.localDescription.sdp;
  });
}

async function inbound(page, kind) {
  return page.evaluate(async (kind) => {
    if (!window.pc || window.pc.signalingState === "closed") return { framesDecoded: 0, packetsReceived: 0 };
    const stats = await window.pc.getStats();
    let out = { framesDecoded: 0, packetsReceived: 0 };
    stats.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === kind) out = { framesDecoded: s.framesDecoded ?? 0, packetsReceived: s.packetsReceived ?? 0 };
    });
    return out;
  }, kind);
}

// The reference area of the pattern in the page's picture: each bar's middle
// and points along the ramp, as the pattern paints them (75 % bars, a ramp
// from black to white), the largest difference of one channel.
async function pictureDifference(page) {
  const shot = await page.evaluate(() => {
    const v = window.video;
    const c = document.createElement("canvas");
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext("2d");
    g.drawImage(v, 0, 0);
    const at = (u, w) => Array.from(g.getImageData(Math.floor(u * c.width), Math.floor(w * c.height), 1, 1).data.slice(0, 3));
    const bars = [];
    for (let i = 0; i < 8; ++i) bars.push(at((i + 0.5) / 8, 0.275));
    const ramp = [];
    for (let k = 1; k <= 9; ++k) ramp.push([k / 10, at(k / 10, 0.525)]);
    return { width: c.width, height: c.height, bars, ramp };
  });
  const L = 191;
  const barColours = [[L, L, L], [L, L, 0], [0, L, L], [0, L, 0], [L, 0, L], [L, 0, 0], [0, 0, L], [0, 0, 0]];
  // Greys read the same whichever colour matrix decodes them; the coloured
  // bars also depend on the matrix the browser assumes for the stream.
  let worst = 0;
  let colours = 0;
  shot.bars.forEach((px, i) => px.forEach((v, c) => {
    const d = Math.abs(v - barColours[i][c]);
    if (i === 0 || i === 7) worst = Math.max(worst, d);
    else colours = Math.max(colours, d);
  }));
  for (const [u, px] of shot.ramp) px.forEach((v) => (worst = Math.max(worst, Math.abs(v - Math.round(u * 255)))));
  return { worst, colours, shot };
}

// The relay stand-in answering STUN with 127.0.0.2 and the source's port, so
// the host's server-reflexive candidate differs from its host candidate.
// A stand-in without the responder refuses the setting; the road goes on
// with the plain one and the answer check says what is missing.
async function startReflectingRelay() {
  const proc = start("relay", programs.KESTRUNE_RELAY_STANDIN,
    ["--listen", "127.0.0.1:0", "--first-id", "123456789", "--stun-reflect", "127.0.0.2"]);
  await until(() => proc.lines.some((l) => /^listening 127\.0\.0\.1:\d+/.test(l)) || proc.child.exitCode !== null,
    20_000, "the relay stand-in");
  const line = proc.lines.find((l) => /^listening 127\.0\.0\.1:\d+/.test(l));
  if (line) return { proc, port: Number(line.match(/:(\d+)/)[1]), reflects: true };
  return { ...(await run.startRelay()), reflects: false };
}

function hostLines(host, from, text) {
  return host.lines.slice(from).filter((l) => l.includes(text));
}

async function browserRoad() {
  const hostX = await run.startXvfb("xvfb-host", "1280x720x24");
  const pattern = start("pattern", programs.KESTRUNE_PATTERN, [], { env: { DISPLAY: hostX.display } });
  await pattern.waitLine(/^ready$/, 20_000, "the moving picture on the host's display");
  const relay = await startReflectingRelay();
  const pulse = await run.startPulse();
  const account = await run.startAccount(relay.port, EMAIL, ACCOUNT_PASSWORD);
  const accountEnv = { KESTRUNE_ACCOUNT_SERVER: account.base, KESTRUNE_ACCOUNT_CA_FILE: account.ca };

  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    // The sandbox cannot start as root; loopback candidates are off by default.
    args: [
      ...(process.getuid() === 0 ? ["--no-sandbox"] : []),
      "--allow-loopback-in-peer-connection",
      "--autoplay-policy=no-user-gesture-required",
    ],
    timeout: 20_000,
  });
  const context = await browser.newContext();
  try {
    const hostHome = homeFor("host", {
      relay: `127.0.0.1:${relay.port}`, connect_password: CONNECT_PASSWORD, port_mapping: false, node_port: NODE_PORT,
    });
    const host = await startKestrune("host", { display: hostX.display, home: hostHome, env: { ...accountEnv, ...pulse.env } });
    const hostPage = await openPage(context, host.app, "main", "session=0");
    await mustCall(hostPage, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the host's sign-in");
    await mustCall(hostPage, "go_online", {}, "the host going online");

    // session
    const viewer = startRtcViewer(NODE_PORT);
    await until(() => viewer.notes.some((l) => l.startsWith("rtc viewer: streaming")) || viewer.child.exitCode !== null,
      60_000, "the stand-in's stream");
    expect(viewer.child.exitCode === null, "the stand-in's session", viewer.notes.join("\n"));
    const flowing = await nextMessage(viewer, 0, (m) => m.session_media > 0, 30_000, "media over the session");
    ok("session", `${flowing.session_media} media datagrams in a second over the session`);

    // key-json
    const keyJson = {};
    for (const down of [true, false]) {
      const from = viewer.messages.length;
      viewer.send({ input_key: 30, down });
      const line = await nextMessage(viewer, from, (m) => typeof m.json === "string", 10_000, "the key's session message");
      const msg = JSON.parse(line.json);
      expect(msg?.Input?.Key?.code === 30 && msg.Input.Key.down === down, "the key's session message", line.json);
      keyJson[down] = line.json;
    }
    ok("key-json", keyJson[true]);

    // answer
    const page = await context.newPage();
    await page.goto("about:blank");
    const stun = [`stun:127.0.0.1:${relay.port}`];
    const offer = async (p) => {
      const sdp = await makeOffer(p);
      const from = viewer.messages.length;
      const hostFrom = host.lines.length;
      const sentAt = Date.now();
      viewer.send({ offer: sdp, stun });
      // A host without the answer task drops the offer and says so: no answer comes then.
      let answer;
      let dropped;
      await until(() => {
        answer = viewer.messages.slice(from).find((m) => "answer" in m || "error" in m);
        dropped = hostLines(host, hostFrom, "webrtc: no browser answer here")[0];
        return answer || dropped || viewer.child.exitCode !== null;
      }, 10_000, "the host's answer");
      if (!answer && dropped) {
        console.log(`browser viewer skipped: this host answers no browser offer yet (it logged: ${dropped})`);
        throw new Error("skip");
      }
      expect(answer, "the host's answer: the stand-in ended", viewer.notes.join("\n"));
      expect(!answer.error, "the host refused the offer", answer.error);
      return { answer: answer.answer, ms: answer.at - sentAt, sentAt };
    };
    const first = await offer(page);
    const candidates = first.answer.split(/\r?\n/).filter((l) => l.startsWith("a=candidate:"));
    expect(candidates.some((l) => / 127\.0\.0\.1 \d+ typ host/.test(l)), "a host candidate 127.0.0.1", candidates.join("\n"));
    expect(candidates.some((l) => / 127\.0\.0\.2 \d+ typ srflx/.test(l)),
      `a server-reflexive candidate 127.0.0.2${relay.reflects ? "" : " (the relay stand-in has no STUN responder)"}`,
      candidates.join("\n"));
    ok("answer", `${first.ms} ms`);
    const liveFrom = host.lines.length;
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: "answer", sdp }), first.answer);

    // frames
    await until(async () => (await inbound(page, "video")).framesDecoded > 0, 15_000, "a first decoded frame");
    const firstFrameMs = Date.now() - first.sentAt;
    // Each key-frame request of the browser restarts the host's ffmpeg encoder, which a loaded machine
    // feels: the bound is generous and the time taken is printed.
    const framesFrom = Date.now();
    await until(async () => (await inbound(page, "video")).framesDecoded >= 120, 45_000, "120 decoded frames");
    ok("frames", `decoded ${(await inbound(page, "video")).framesDecoded} in ${Date.now() - framesFrom} ms after the first; first frame ${firstFrameMs} ms after the offer`);

    // picture
    const { worst, colours, shot } = await pictureDifference(page);
    expect(worst <= 24, `the picture's reference greys differ by ${worst}`, JSON.stringify(shot));
    ok("picture", `difference ${worst} on the greys, ${colours} on the coloured bars, ${shot.width}x${shot.height}`);

    // audio: the host's sound reaches the page as Opus
    const heard = (await inbound(page, "audio")).packetsReceived;
    await until(async () => (await inbound(page, "audio")).packetsReceived >= heard + 50, 10_000, "audio packets at the page");
    ok("audio", `packets ${(await inbound(page, "audio")).packetsReceived}`);

    // session-media-paused
    await until(() => hostLines(host, liveFrom, "webrtc: the direct path changed").length > 0, 15_000, "the host's live line");
    const liveAt = Date.now();
    const paused = await nextMessage(viewer, 0, (m) => m.at >= liveAt && m.session_media === 0, 6_000, "no media over the session");
    ok("session-media-paused", `${paused.at - liveAt} ms after live`);

    // key
    const keysFrom = pattern.lines.length;
    for (const down of [true, false]) await page.evaluate((text) => window.input.send(text), keyJson[down]);
    await until(() => pattern.lines.slice(keysFrom).includes("key release 38"), 10_000, "X keycode 38 at the pattern");
    const keys = pattern.lines.slice(keysFrom).filter((l) => l.startsWith("key "));
    expect(keys[0] === "key press 38" && keys.includes("key release 38"), "press then release of 38", keys.join("\n"));
    ok("key", keys.join(", "));

    // second-offer
    await until(() => Date.now() - first.sentAt >= 2_100, 5_000, "2 s after the first offer");
    const page2 = await context.newPage();
    await page2.goto("about:blank");
    const changesFrom = host.lines.length;
    const second = await offer(page2);
    await page2.evaluate((sdp) => window.pc.setRemoteDescription({ type: "answer", sdp }), second.answer);
    await until(async () => (await inbound(page2, "video")).framesDecoded > 0, 15_000, "the second page's first frame");
    await until(() => {
      const changes = hostLines(host, changesFrom, "webrtc: the direct path changed");
      return changes.some((l) => /live\W+false/.test(l)) && changes.some((l) => /live\W+true/.test(l));
    }, 10_000, "the host's live false then true");
    const changes = hostLines(host, changesFrom, "webrtc: the direct path changed");
    expect(changes.findIndex((l) => /live\W+false/.test(l)) < changes.findIndex((l) => /live\W+true/.test(l)),
      "live false before live true", changes.join("\n"));
    const a = (await inbound(page, "video")).framesDecoded;
    await sleep(1_500);
    const b = (await inbound(page, "video")).framesDecoded;
    expect(b - a <= 2, `the first page still decodes (${a} then ${b})`);
    ok("second-offer", `first page stopped at ${b} frames`);

    // session-media-resumed
    const closedAt = Date.now();
    await page2.evaluate(() => window.pc.close());
    const resumed = await nextMessage(viewer, 0, (m) => m.at > closedAt && m.session_media > 0, 8_000, "media over the session again");
    ok("session-media-resumed", `${resumed.at - closedAt} ms after close`);

    // no-connect
    const page3 = await context.newPage();
    await page3.goto("about:blank");
    await until(() => Date.now() - second.sentAt >= 2_100, 5_000, "2 s after the second offer");
    const quietFrom = host.lines.length;
    const third = await offer(page3);
    await until(() => hostLines(host, quietFrom, "webrtc: the browser did not connect").length > 0, 30_000,
      '"webrtc: the browser did not connect"');
    const after = Date.now() - third.sentAt;
    expect(after >= 15_000, `the host gave up after ${after} ms`);
    ok("no-connect", `${after} ms after the answer`);
    await Promise.all([page, page2, page3].map((p) => p.close().catch(() => {})));
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

// Like the other roads' runRoad, with the skip of a host that answers no offer.
let status = 0;
try {
  await browserRoad();
} catch (e) {
  if (e?.message === "skip") {
    status = 77;
  } else {
    status = 1;
    console.log(e?.message ?? String(e));
    for (const p of run.tracked) {
      if (["host", "rtc-viewer", "pattern"].includes(p.name)) {
        console.log(`---- ${p.name} (last lines)`);
        for (const l of p.lines.slice(-60)) console.log(l);
      }
    }
  }
} finally {
  const left = await run.finish();
  if (left.length) {
    console.log(`browser viewer: processes of the run left behind:\n${left.join("\n")}`);
    status = 1;
  }
}
process.exit(status);
