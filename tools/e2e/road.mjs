// The first end-to-end road on one machine: a host kestrune on an X display
// with a moving picture goes online through the relay stand-in, a viewer
// kestrune connects to it by its device id, plays the stream in a real
// kestrune-render window on a second X display, and sends keys and a pointer
// move back to the host's X server.
//
//   node road.mjs demo         the road with its "demo:" lines (scripts/demo)
//   node road.mjs test         the road with its checks, then a wrong password (CTest e2e_road)
//   node road.mjs bench [S]    the road for S seconds (20), glass-to-glass latency beside the yardstick
//
// The programs come from the environment: KESTRUNE_PROGRAM, KESTRUNE_RENDER (found by kestrune through
// PATH, as in a build tree it does not lie beside kestrune), KESTRUNE_RELAY_STANDIN, KESTRUNE_ACCOUNT_STANDIN,
// KESTRUNE_PATTERN, KESTRUNE_GLASS and, for the benchmark, KESTRUNE_YARDSTICK.
//
// Until the main page exists, the page's part of the road is played here by a page attached to each
// instance's served mode as the window "main", making the calls the main page makes: sign-in, going
// online, the auto-connect with its armed password, the input calls. Every process gets its own home
// folder under one private run folder, talks only to 127.0.0.1, and is stopped by its pid at the end.
// Exit status: 0 done, 1 failed (with "demo: gave up waiting for <what>" on a time-out), 77 skipped.

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const harnessPath = join(here, "..", "browser_tests", "lib", "harness.mjs");
const pairPath = join(here, "..", "browser_tests", "lib", "pair.mjs");

const mode = process.argv[2] ?? "demo";
const benchSeconds = Number(process.argv[3] ?? 20);
if (!["demo", "test", "bench"].includes(mode)) {
  console.error("usage: road.mjs demo | test | bench [seconds]");
  process.exit(2);
}

// ------------------------------------------------------------------ skips

function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(77);
}
function haveProgram(name) {
  return spawnSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" }).status === 0;
}
if (!existsSync("/usr/bin/Xvfb")) skip("Xvfb is not installed (scripts/setup installs xvfb)");
if (!haveProgram("ffmpeg")) skip("ffmpeg is not installed (scripts/setup installs it)");
if (!existsSync("/usr/bin/chromium")) skip("/usr/bin/chromium is not installed (scripts/setup installs it)");
if (!existsSync(join(here, "..", "browser_tests", "node_modules", "playwright-core"))) {
  skip("tools/browser_tests/node_modules is missing (scripts/setup runs npm ci there)");
}
if (!haveProgram("pulseaudio")) skip("pulseaudio is not installed (scripts/setup installs it)");
const programs = {};
for (const name of ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN", "KESTRUNE_GLASS"]) {
  const p = process.env[name];
  if (!p || !existsSync(p)) {
    console.error(`${name} does not name a built program (${p ?? "unset"})`);
    process.exit(1);
  }
  programs[name] = p;
}
if (mode === "bench") {
  const p = process.env.KESTRUNE_YARDSTICK;
  if (!p || !existsSync(p)) {
    console.error(`KESTRUNE_YARDSTICK does not name a built program (${p ?? "unset"})`);
    process.exit(1);
  }
  programs.KESTRUNE_YARDSTICK = p;
}

const { invoke, launchBrowser, listen, openPage, windows } = await import(harnessPath);
const { GaveUp, armAuto, createRun, startPair } = await import(pairPath);

// The road plays the main page's calls itself: its pages are the main window
// by label but take a role without a view, so the page's own start (going
// online, the auto-connect of --connect) does not run beside the road's.
const ROAD_PAGE = "session=0";

// ------------------------------------------------------------------ the run's folder and processes

const run = createRun({ name: "road", programs, gaveUp: "demo", logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { runDir, tracked, until, start, stopProcess, homeFor, startKestrune } = run;
let failed = false;

function say(line) {
  console.log(line);
}
function note(line) {
  if (mode !== "demo") console.log(`road: ${line}`);
}

function expect(ok, what, detail = "") {
  if (ok) {
    note(`ok: ${what}`);
    return;
  }
  throw new Error(`road: failed: ${what}${detail ? `\n${detail}` : ""}`);
}

// ------------------------------------------------------------------ the driver page

async function call(page, cmd, args, what = cmd, ms = 60_000) {
  const result = await Promise.race([
    invoke(page, cmd, args),
    new Promise((_, reject) => setTimeout(() => reject(new GaveUp(`demo: gave up waiting for ${what}`)), ms)),
  ]);
  return result;
}

async function mustCall(page, cmd, args, what = cmd, ms = 60_000) {
  const r = await call(page, cmd, args, what, ms);
  if (!r.ok) throw new Error(`road: ${cmd} failed: ${JSON.stringify(r.value)}`);
  return r.value;
}

async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}

// ------------------------------------------------------------------ the road

const EMAIL = "road@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const CONNECT_PASSWORD = randomBytes(12).toString("base64url").slice(0, 16);

async function road() {
  const { hostX, viewerX, pulse, accountEnv, relayText } = await startPair(run, { email: EMAIL, password: ACCOUNT_PASSWORD });
  const pattern = start("pattern", programs.KESTRUNE_PATTERN, [], { env: { DISPLAY: hostX.display } });
  await pattern.waitLine(/^ready$/, 20_000, "the moving picture on the host's display");

  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    // The host.
    const hostHome = homeFor("host", { relay: relayText, connect_password: CONNECT_PASSWORD, port_mapping: false });
    const host = await startKestrune("host", { display: hostX.display, home: hostHome, env: { ...accountEnv, ...pulse.env } });
    const hostPage = await openPage(context, host.app, "main", ROAD_PAGE);
    await listen(hostPage, "session");
    await mustCall(hostPage, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the host's sign-in");
    const idText = await mustCall(hostPage, "go_online", {}, "the host going online");
    const id = String(idText).replace(/\s+/g, "");
    if (mode === "test") expect(/^\d{9}$/.test(id), `go_online answers a nine-digit id text (${idText})`);
    say(`demo: host online as ${idText}`);
    // As the main page does before it shows itself: the host's capabilities are known.
    await until(async () => {
      const caps = await call(hostPage, "local_caps", {}, "the host's capabilities");
      return caps.ok && caps.value !== null;
    }, 60_000, "the host's capability probe");

    const viewer = await playOnce({ context, id, password: CONNECT_PASSWORD, viewerX, accountEnv, relayText, name: "viewer" });

    // KESTRUNE_ROAD_SNAP=<folder>: a picture of each display, for a look by hand.
    if (process.env.KESTRUNE_ROAD_SNAP) {
      for (const round of [0, 1, 2]) {
        for (const [name, x] of [["host", hostX], ["viewer", viewerX]]) {
          spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", x.display, "-frames:v", "1",
            join(process.env.KESTRUNE_ROAD_SNAP, `${name}-${round}.png`)], { timeout: 20_000 });
        }
        await new Promise((r) => setTimeout(r, 2000));
      }
    }
    // The picture.
    // The test wants three timestamps within 3 s; the demo shows five after the first (which may count time from
    // before the glass looked); the benchmark watches for its whole time.
    const glassSeconds = mode === "bench" ? benchSeconds : mode === "test" ? 3 : 10;
    const glassArgs = { test: ["--reference", "--samples", "3"], demo: ["--reference", "--samples", "6"], bench: [] }[mode];
    const glass = start("glass", programs.KESTRUNE_GLASS, ["--name", "Kestrune", ...glassArgs, "--duration", String(glassSeconds)], {
      env: { DISPLAY: viewerX.display },
    });
    const glassEnd = await Promise.race([
      glass.exited,
      new Promise((r) => setTimeout(() => r(null), (glassSeconds + 30) * 1000)),
    ]);
    if (!glassEnd) throw new GaveUp("demo: gave up waiting for the picture in the viewer's window");
    const samples = glass.lines
      .map((l) => l.match(/^ts (\d+) seen (\d+) latency_us (-?\d+)$/))
      .filter(Boolean)
      .map((m) => ({ ts: Number(m[1]), seen: Number(m[2]), latency: Number(m[3]) }));
    const matchLine = glass.lines.find((l) => /^match [\d.]+$/.test(l));
    const difference = matchLine ? Number(matchLine.split(" ")[1]) : NaN;
    if (mode === "test") {
      expect(glassEnd.code === 0 && matchLine, "the viewer's window shows the host's picture", glass.lines.join("\n"));
      expect(difference <= 24, `the reference area matches within 24 per channel (${difference})`);
      const distinct = new Set(samples.map((s) => s.ts));
      expect(distinct.size >= 3, `at least three distinct timestamps within 3 s (${distinct.size})`);
    } else if (mode === "demo" && !matchLine) {
      throw new Error(`road: the viewer's window shows no picture of the host:\n${glass.lines.join("\n")}`);
    }
    if (mode === "demo") {
      say(`demo: picture matches the host (difference ${difference})`);
      for (const s of samples.slice(1, 6)) say(`demo: glass-to-glass latency ${(s.latency / 1000).toFixed(1)} ms`);
    }
    if (mode === "bench") await report(samples.slice(1));
    // The glass-to-glass figures this run printed (the demo's) or measured (the benchmark's), beside the first key.
    const glassMs = (mode === "demo" ? samples.slice(1, 6) : samples.slice(1)).map((s) => s.latency / 1000).sort((a, b) => a - b);

    // A key and a pointer move back to the host.
    const { page, playId } = viewer;
    // The session's first key: timed from the press until the host's desktop shows it.
    const pressedAt = pattern.lines.length;
    const pressedTime = Date.now();
    await mustCall(page, "input_key", { id: playId, code: 30, down: true }, "the key press");
    await mustCall(page, "input_key", { id: playId, code: 30, down: false }, "the key release");
    await until(
      () => pattern.lines.slice(pressedAt).some((l) => l === "key release 38"),
      mode === "test" ? 2_000 : 10_000,
      "the key on the host",
    );
    const keyLines = pattern.lines.slice(pressedAt).filter((l) => l.startsWith("key "));
    const pressLine = pattern.lines.indexOf("key press 38", pressedAt);
    const firstKeyMs = pressLine >= 0 ? pattern.times[pressLine] - pressedTime : null;
    if (mode === "demo" && firstKeyMs !== null) say(`demo: first key reached the host after ${firstKeyMs} ms`);
    if (mode !== "demo") note(`first key reached the host after ${firstKeyMs} ms`);
    if (mode === "test") {
      expect(firstKeyMs !== null && firstKeyMs <= 1000, `the first key reaches the host within 1000 ms (${firstKeyMs} ms)`);
    }
    if (mode !== "test" && firstKeyMs !== null && glassMs.length > 0) {
      const glassP50 = percentile(glassMs, 50);
      // In the benchmarks' own form: at most 5 times the glass-to-glass p50 is 0.20x as fast.
      const asFast = glassP50 / Math.max(firstKeyMs, 1);
      const met = asFast >= 0.2 && firstKeyMs <= 1000;
      say(
        `ratio: first key ${firstKeyMs} ms beside glass-to-glass p50 ${glassP50.toFixed(1)} ms: ${asFast.toFixed(2)}x as fast (target 0.20x and at most 1000 ms) ${met ? "met" : "NOT met"}`,
      );
    }
    if (mode === "test") {
      const press = keyLines.indexOf("key press 38");
      const release = keyLines.indexOf("key release 38");
      expect(press >= 0 && release > press, "the key press and release with keycode 38 arrive in order", keyLines.join("\n"));
    }
    say("demo: key reached the host");
    if (mode === "test") {
      // A position is a state event: the viewer drops it when its queue is
      // full, and it goes out unrepeated, as a newer one follows from a real
      // pointer. So it is sent again, as a pointer would, until it lands.
      // Away from the middle, where an X server starts its pointer.
      const movedAt = pattern.lines.length;
      const near = (l) => {
        const m = l.match(/^motion (-?\d+) (-?\d+)$/);
        return m && Math.abs(Number(m[1]) - 384) <= 16 && Math.abs(Number(m[2]) - 432) <= 16;
      };
      let lastMove = 0;
      await until(
        async () => {
          if (pattern.lines.slice(movedAt).some(near)) return true;
          if (Date.now() - lastMove >= 250) {
            lastMove = Date.now();
            await mustCall(page, "input_pointer", { id: playId, x: 0.3, y: 0.6 }, "the pointer move");
          }
          return false;
        },
        10_000,
        "the pointer move on the host",
      );
      expect(true, "an input_pointer (0.3, 0.6) moves the host's pointer near (384, 432)");
    }

    // The end of the session.
    await mustCall(page, "stop_stream", { id: playId }, "the end of the stream");
    await host.waitLine(/session disconnected/, 20_000, "the host to log the session's end");
    if (mode === "test") {
      await until(() => renderersOf(viewer.proc).length === 0, 20_000, "the viewer program to exit");
      expect(true, "after stop_stream the host logs \"session disconnected\" and kestrune-render has exited");
    }
    await stopProcess(viewer.proc);

    if (mode === "test") await wrongPassword({ context, id, hostPage, viewerX, accountEnv, relayText });
    await stopProcess(host);
    if (mode === "test") {
      // The password came on a command line; neither program's output nor its log files may show it.
      const shown = [];
      for (const p of tracked) {
        if (p.app && p.lines.some((l) => l.includes(CONNECT_PASSWORD))) shown.push(`${p.name}'s output`);
      }
      const files = logFiles(runDir);
      for (const file of files) {
        if (readFileSync(file, "latin1").includes(CONNECT_PASSWORD)) shown.push(file);
      }
      expect(files.length > 0 && shown.length === 0,
        `the connect password appears in no output and in none of ${files.length} log files`, shown.join("\n"));
    }
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

// Every file below the instances' log folders.
function logFiles(dir) {
  const out = [];
  const walk = (d, inLogs) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const path = join(d, entry.name);
      if (entry.isDirectory()) walk(path, inLogs || entry.name === "logs");
      else if (inLogs && entry.isFile()) out.push(path);
    }
  };
  walk(dir, false);
  return out;
}

// The kestrune-render processes below a kestrune.
function renderersOf(proc) {
  const pid = proc.child.pid;
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      const comm = stat.match(/\((.*)\)/s)?.[1] ?? "";
      const rest = stat.replace(/^.*\) /s, "").split(" ");
      if (rest[0] === "Z") continue;
      if (comm.startsWith("kestrune-render") && (Number(rest[1]) === pid || Number(rest[2]) === pid)) out.push(entry);
    } catch {}
  }
  return out;
}

// A viewer instance with --connect: sign-in, going online and the auto-connect's target.
async function startViewer({ context, id, password, viewerX, accountEnv, relayText, name }) {
  const home = homeFor(name, { relay: relayText, native_video: true, port_mapping: false });
  const proc = await startKestrune(name, {
    display: viewerX.display,
    home,
    env: accountEnv,
    args: ["--connect", id, "--connect-pw", password],
  });
  const page = await openPage(context, proc.app, "main", ROAD_PAGE);
  for (const e of ["play-ready", "play-ended", "conn-phase"]) await listen(page, e);
  await mustCall(page, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the viewer's sign-in");
  await mustCall(page, "go_online", {}, "the viewer going online");
  const target = await mustCall(page, "auto_connect_target", {}, "the auto-connect target");
  if (!target || !target.id) throw new Error(`road: auto_connect_target answered ${JSON.stringify(target)}`);
  if (target.pw) await armAuto(page, target.id, target.pw);
  return { proc, page, target };
}

// The play start as the auto-connect makes it (its answer, unchecked).
function startPlay(page, target, id = target.id) {
  return call(
    page,
    "start_remote_play",
    {
      target: id,
      port: 9000,
      codec: "auto",
      encoder: "auto",
      gamepad: false,
      gameMode: target.mode === "game",
      touchpadAsMouse: false,
      password: target.pw,
    },
    "the play start",
    90_000,
  );
}

// A viewer instance with --connect: sign-in, going online, the auto-connect and the play start.
async function playOnce({ context, id, password, viewerX, accountEnv, relayText, name, expectError }) {
  const { proc, page, target } = await startViewer({ context, id, password, viewerX, accountEnv, relayText, name });
  const started = await startPlay(page, target);
  if (expectError) return { proc, page, started };
  if (!started.ok) throw new Error(`road: start_remote_play failed: ${JSON.stringify(started.value)}`);
  const info = started.value;
  if (mode === "test") {
    expect(info.native === true, "PlayStartInfo has native true", JSON.stringify(info));
    expect(Array.isArray(info.host_features) && info.host_features.includes("mos"), "host_features holds \"mos\"", JSON.stringify(info));
  }
  const playId = info.id;
  await until(
    async () => (await events(page, "play-ready")).some((p) => (typeof p === "object" ? p.id ?? p.playId : p) === playId || p === playId),
    30_000,
    "the stream in the viewer's window",
  );
  if (mode === "test") expect(true, "\"play-ready\" arrives for the play id within 30 s");
  say("demo: viewer shows the stream");
  return { proc, page, playId };
}

// A wrong --connect-pw: the host is asked and refuses; the viewer's play start fails. Before that,
// three requests without a password (no failure is booked against the viewer, so the host's
// lock-out after five wrong passwords stays out of it) wait in approval windows while the host
// goes online again: each going online drops its waiting request together with its window, so the
// fourth still gets a window of its own (a leaked window would count against the limit of three
// open ones).
async function wrongPassword({ context, id, hostPage, viewerX, accountEnv, relayText }) {
  const hostApp = tracked.find((p) => p.name === "host").app;
  const approvalLabels = async () => (await windows(hostApp)).map((w) => w.label).filter((l) => /^approve-\d+$/.test(l));
  const { proc, page, target } = await startViewer({
    context, id, password: "not-the-password", viewerX, accountEnv, relayText, name: "viewer-wrong",
  });
  let hostId = id;
  // The host's request for the next attempt, and the label of its window.
  const nextRequest = async (attempt, password) => {
    const before = (await events(hostPage, "session")).length;
    const started = startPlay(page, { ...target, pw: password }, hostId);
    started.catch(() => {});
    await until(async () => (await events(hostPage, "session")).slice(before).some((e) => e.kind === "request"), 60_000,
      `the host's approval request (attempt ${attempt})`);
    let label;
    await until(async () => {
      label = (await approvalLabels())[0];
      return Boolean(label);
    }, 20_000, `the host's approval window (attempt ${attempt})`);
    return { started, label };
  };
  for (let round = 1; round <= 3; ++round) {
    const { label } = await nextRequest(round, "");
    const idText = await mustCall(hostPage, "go_online", {}, `the host going online again (round ${round})`);
    hostId = String(idText).replace(/\s+/g, "");
    await until(async () => !(await approvalLabels()).includes(label), 20_000, `the window ${label} to close after going online`);
  }
  if (mode === "test") expect(true, "three approval requests dropped by going online again leave no window open");
  const { started, label } = await nextRequest(4, target.pw);
  if (mode === "test") expect(true, `after three of them a fourth request still gets its window (${label})`);
  const reqId = Number(label.slice("approve-".length));
  await mustCall(hostPage, "respond_request", { id: reqId, allow: false, viewOnly: false }, "the refusal");
  const answered = await started;
  expect(!answered.ok && answered.value === "Connection denied.", "a wrong password refused by the host fails with \"Connection denied.\"", JSON.stringify(answered));
  await stopProcess(proc);
}

// ------------------------------------------------------------------ the benchmark's report

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

async function report(samples) {
  const lat = samples.map((s) => s.latency).sort((a, b) => a - b);
  const frameInterval = (() => {
    const ts = [...new Set(samples.map((s) => s.ts))].sort((a, b) => a - b);
    const gaps = ts.slice(1).map((t, i) => t - ts[i]).sort((a, b) => a - b);
    return percentile(gaps, 50);
  })();
  const y = spawnSync(programs.KESTRUNE_YARDSTICK, ["--frames", "600", "--bitrate-kbps", "20000"], { encoding: "utf8", timeout: 300_000 });
  const m = (y.stdout ?? "").match(/yardstick p50_us (\d+) p95_us (\d+) p99_us (\d+)/);
  console.log(`glass-to-glass samples ${lat.length}`);
  console.log(`glass-to-glass p50_us ${percentile(lat, 50)} p95_us ${percentile(lat, 95)} p99_us ${percentile(lat, 99)}`);
  console.log(`frame interval p50_us ${frameInterval}`);
  if (!m) {
    console.log(`yardstick failed: ${y.stderr ?? ""}${y.error ?? ""}`);
    failed = true;
    return;
  }
  console.log(m[0]);
  const times = percentile(lat, 50) / Number(m[1]);
  console.log(`glass-to-glass p50 is ${times.toFixed(2)} times encode + decode p50 (target at most 4)`);
  // In the benchmarks' own form: the yardstick's time over the road's, so at most 4 times is 0.25x.
  const asFast = 1 / times;
  console.log(
    `ratio: glass-to-glass p50 beside encode+decode p50: ${asFast.toFixed(2)}x as fast (target 0.25x) ${asFast >= 0.25 ? "met" : "NOT met"}`,
  );
}

// ------------------------------------------------------------------ main

let status = 0;
try {
  await road();
} catch (e) {
  status = 1;
  console.log(e instanceof GaveUp ? e.message : e.message ?? String(e));
} finally {
  // KESTRUNE_ROAD_VERBOSE=all: every line of every process, whatever the outcome.
  const verbose = process.env.KESTRUNE_ROAD_VERBOSE;
  if ((status !== 0 && (mode !== "demo" || verbose)) || verbose === "all") {
    for (const p of tracked) {
      if (["host", "viewer", "viewer-wrong", "glass", "pattern"].includes(p.name)) {
        console.log(`---- ${p.name} (${verbose === "all" ? "every line" : "last lines"})`);
        for (const l of verbose === "all" ? p.lines : p.lines.slice(-60)) console.log(l);
      }
    }
  }
  const left = await run.finish();
  if (left.length) {
    console.log(`road: processes of the run left behind:\n${left.join("\n")}`);
    status = 1;
  } else if (mode === "test") {
    note("ok: no process of the run is left");
  }
}
if (failed) status = 1;
process.exit(status);
