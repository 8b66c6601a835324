// The features of a play session end to end, one check each: two kestrune
// instances on X servers of their own, the relay and account stand-ins, one
// account. The viewer connects to the host and each check prints
// "features: <check> ok" when it holds.
//
//   node features.mjs          (CTest e2e_features)
//
// terminal: a terminal of 100 × 30 answers `stty size` with "30 100", a typed
// `echo kestrune-$((6*7))` comes back as "kestrune-42" in "terminal-data",
// the host's page hears "terminal-access" open, `exit 3` gives
// "terminal-closed" "exit:3"; the host making the session view-only closes
// an open terminal with "view-only"; destroying the terminal window closes
// the host's terminals ("terminal-access" close). Bulk: 20 MB of Base64 text
// printed by the host's shell arrives whole and in order (its SHA-256), and it
// stops after one window while the page withholds terminal_consumed.
//
// terminal page: the terminal window's own page, attached under its label, on
// the host's bash: `echo $((6*7))` shows 42, `stty size` prints the widget's
// rows before and after the viewport shrinks, printf's red is drawn red,
// "añ€😀" comes back the same, `seq 1 2000000` ends with its last line while
// terminal_consumed keeps coming, `exit 3` is worded and dims the tab.
//
// forward: the host's user adds the tunnels "iperf" (an `iperf3 -s` on
// 127.0.0.1) and "echo" (an echo server of this run) with `tunnel_add`, so
// the account lists them for this device (the account's list decides which
// stored tunnels stay); the viewer starts a forward of each; `ss -ltn` shows the forward's port on
// 127.0.0.1 only; iperf3 runs through it both ways; 64 MiB of random bytes
// come back through "echo" with their SHA-256; the host's page hears
// "forward-access" open and close; a forward of "nope" closes the local
// connection and the host reports "refused" "unknown". Prints the forward's
// iperf3 figure beside iperf3 straight to the server. Without iperf3 only
// that part skips.
//
// terminal-only: a terminal-only session to the host's id opens its window
// "terminal-<id>", reports connecting then connected with a transport, runs
// `id -un` on the host, hands over to the screen view ("open-screen"), and
// its window's end closes the host's terminals.
//
// recording: the host records every incoming session (`record_incoming`). A
// second viewer with the built-in player records its session for 5 s: the
// answer of record_stop lists one MP4 in its Videos/Kestrune folder that
// ffprobe reads as H.264 of at least 4 s, and the host's page hears
// "peer-recording" on, then off. The viewer is killed with SIGKILL while it records
// again; the host then ends the session and ffprobe reads the host's own
// MP4 of it; the viewer's next start turns its journal into an MP4.
//
// The pages' part is played by a page attached to each instance's served mode
// as the window "main", making the calls the pages make. The programs come
// from the environment as for road.mjs. Exit status: 0 done, 1 failed, 77 skipped.

import { existsSync, readFileSync, statSync } from "node:fs";
import { spawn, spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import net from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const { builtPrograms, haveProgram, needRoadTools, pageCalls, runRoad, skip } = await import(join(here, "common.mjs"));
needRoadTools({ ffmpeg: false });
if (!existsSync("/bin/bash")) skip("bash is not installed (the host's terminals run it)");
const programs = builtPrograms();

const { invoke, launchBrowser, listen, openPage, windows } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { GaveUp, armAuto, createRun, startPair, viewerPlays } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));
const { tapPage } = await import(join(here, "..", "browser_tests", "lib", "tap.mjs"));

const run = createRun({ name: "features", programs, logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { until, homeFor, startKestrune } = run;
// Pages of the instances' main windows without a view of their own, as in road.mjs.
const DRIVER_PAGE = "session=0";
const EMAIL = "features@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const CONNECT_PASSWORD = randomBytes(12).toString("base64url").slice(0, 16);

function expect(ok, what, detail = "") {
  if (!ok) throw new Error(`features: failed: ${what}${detail ? `\n${detail}` : ""}`);
}

const { call, mustCall } = pageCalls("features");
async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}

// The viewer's terminal page in brief: what "terminal-data" brings is decoded
// and gathered per terminal, then reported written with terminal_consumed.
async function followTerminals(page) {
  await page.evaluate(async () => {
    const shell = window.__KESTRUNE_IPC__;
    window.__screen = {};
    window.__closed = {};
    window.__opened = [];
    await shell.listen("terminal-opened", (p) => window.__opened.push(p.term));
    await shell.listen("terminal-closed", (p) => {
      window.__closed[p.term] = p.reason;
    });
    // While __withhold is set, what is shown is not reported but counted.
    window.__withhold = false;
    window.__withheld = 0;
    await shell.listen("terminal-data", (p) => {
      const text = atob(p.data);
      window.__screen[p.term] = (window.__screen[p.term] ?? "") + text;
      if (window.__withhold) {
        window.__withheld += text.length;
        return;
      }
      shell.invoke("terminal_consumed", { id: p.id, term: p.term, n: text.length }).catch(() => {});
    });
  });
}
const screenOf = (page, term) => page.evaluate((t) => window.__screen[t] ?? "", term);
const closedOf = (page, term) => page.evaluate((t) => window.__closed[t] ?? null, term);
const openedOf = (page, term) => page.evaluate((t) => window.__opened.includes(t), term);
const typeInto = (page, id, term, text) =>
  mustCall(page, "terminal_input", { id, term, data: Buffer.from(text, "latin1").toString("base64") }, `typing ${JSON.stringify(text)}`);

// A terminal whose shell has started and answers: a shell ended while its
// start-up files still run may leave their work half done.
async function openTerminal(page, id, what) {
  const term = await mustCall(page, "terminal_open", { id, cols: 100, rows: 30 }, what);
  await until(() => openedOf(page, term), 20_000, `"terminal-opened" for ${what}`);
  await typeInto(page, id, term, "echo ready-$((1+1))\n");
  await until(async () => (await screenOf(page, term)).includes("ready-2\r\n"), 90_000, `the shell of ${what}`);
  return term;
}

// The viewer's page, for what its terminals showed when a check fails.
let lastPage = null;

// An echo server of the run's own on 127.0.0.1.
function startEcho() {
  return new Promise((resolve, reject) => {
    // A connection the forward resets is an error on this side too; unheard,
    // it would end the run before it stops what it started.
    const server = net.createServer((sock) => {
      sock.on("error", () => {});
      sock.pipe(sock);
    });
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}
// Sends `bytes` through 127.0.0.1:port and answers the SHA-256 of what comes
// back. It gives up when nothing has come back for `idleMs` (a stall), not on
// a slow run: under the sanitizers on a busy machine 64 MiB take minutes.
function echoThrough(port, bytes, idleMs = 60_000) {
  return new Promise((resolve, reject) => {
    const hash = createHash("sha256");
    let got = 0;
    const sock = net.connect(port, "127.0.0.1");
    let timer = null;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => { sock.destroy(); reject(new GaveUp(`features: gave up on the echo (${got} bytes back, none for ${idleMs / 1000} s)`)); }, idleMs);
    };
    arm();
    sock.on("connect", () => sock.write(bytes));
    sock.on("data", (d) => { hash.update(d); got += d.length; arm(); if (got >= bytes.length) { clearTimeout(timer); sock.destroy(); resolve({ got, sha: hash.digest("hex") }); } });
    sock.on("error", (e) => { clearTimeout(timer); reject(e); });
    sock.on("close", () => { clearTimeout(timer); if (got < bytes.length) reject(new Error(`features: the echo closed after ${got} bytes`)); });
  });
}
// True when the forward closes a local connection without sending anything.
function closedWithoutData(port, ms = 30_000) {
  return new Promise((resolve) => {
    let data = 0;
    const sock = net.connect(port, "127.0.0.1");
    const timer = setTimeout(() => { sock.destroy(); resolve(false); }, ms);
    sock.on("data", (d) => { data += d.length; });
    sock.on("error", () => {});
    sock.on("close", () => { clearTimeout(timer); resolve(data === 0); });
  });
}
function iperf(port, reverse) {
  const args = ["-c", "127.0.0.1", "-p", String(port), "-t", "5", "-J", ...(reverse ? ["-R"] : [])];
  const r = spawnSync("iperf3", args, { encoding: "utf8", timeout: 60_000 });
  let parsed = null;
  try { parsed = JSON.parse(r.stdout); } catch { parsed = null; }
  const bps = parsed?.end?.sum_received?.bits_per_second;
  return { ok: r.status === 0 && typeof bps === "number" && bps > 0, mbit: bps ? bps / 1e6 : 0, out: `${r.stdout}\n${r.stderr}` };
}

async function forwardCheck(page, hostPage, echoServer, iperfPort) {
  const access = () => events(hostPage, "forward-access");
  // Each service by the id the account gave it; "nope" is in no list.
  const services = {};
  for (const [label, port] of [["echo", echoServer.address().port], ["iperf", iperfPort]]) {
    if (port === null) continue;
    const view = await mustCall(hostPage, "tunnel_add", { label, target: `127.0.0.1:${port}`, rewriteHost: false },
      `tunnel_add ${label}`);
    const made = (view?.tunnels ?? []).find((t) => t.label === label);
    expect(typeof made?.id === "string", `the account lists the tunnel "${label}"`, JSON.stringify(view));
    services[label] = made.id;
  }
  const idOf = (name) => services[name] ?? name;
  // The host's own device record names it in the account; its relay id is listed once it went online.
  let hostDevice = null;
  await until(async () => {
    const st = await call(hostPage, "account_status", {}, "the host's account status");
    hostDevice = st.ok && typeof st.value?.device?.id === "string" ? st.value.device : null;
    return hostDevice !== null;
  }, 30_000, "the host's device id");
  const start = async (name) => {
    const service = idOf(name);
    let r = null;
    await until(async () => {
      r = await call(page, "forward_start", { deviceId: hostDevice.id, service, label: name }, `forward_start ${service}`, 90_000);
      if (!r.ok && !/not in the account now/.test(JSON.stringify(r.value))) {
        throw new Error(`features: forward_start ${service} failed: ${JSON.stringify(r.value)}`);
      }
      if (!r.ok) await new Promise((res) => setTimeout(res, 250));
      return r.ok;
    }, 30_000, `forward_start ${service} to find the host's relay id`);
    const f = r.value.forwards.find((x) => x.key === `${hostDevice.id}/${service}`);
    expect(f && (f.state === "relay" || f.state === "direct") && f.connections === 0 && f.url === `http://localhost:${f.port}`,
      `the forward of "${service}" is listed`, JSON.stringify(r.value));
    return f;
  };

  const echo = await start("echo");
  const ss = spawnSync("ss", ["-Hltn"], { encoding: "utf8" });
  const mine = ss.stdout.split("\n").filter((l) => new RegExp(`:${echo.port}\\s`).test(`${l} `)).map((l) => l.trim().split(/\s+/)[3]);
  expect(mine.length === 1 && mine[0] === `127.0.0.1:${echo.port}`, "the forward listens on 127.0.0.1 only", ss.stdout);
  const bytes = randomBytes(64 * 1024 * 1024);
  const want = createHash("sha256").update(bytes).digest("hex");
  const back = await echoThrough(echo.port, bytes);
  expect(back.sha === want, "64 MiB come back through \"echo\" unchanged", `${back.got} bytes, ${back.sha} against ${want}`);
  await until(async () => (await access()).some((a) => a.kind === "open" && a.service === idOf("echo")), 20_000,
    "\"forward-access\" open on the host");
  await until(async () => (await access()).some((a) => a.kind === "close"), 20_000, "\"forward-access\" close on the host");

  const nope = await start("nope");
  expect(await closedWithoutData(nope.port), "a forward of \"nope\" closes the local connection");
  await until(async () => (await access()).some((a) => a.kind === "refused" && a.service === "nope" && a.reason === "unknown"), 20_000,
    "the host's \"refused\" \"unknown\" for \"nope\"");

  if (iperfPort === null) {
    console.log("skipped: forward iperf3 (iperf3 is not installed; scripts/setup installs it)");
  } else {
    // The iperf3 server runs one test at a time, and a test's connections
    // end on the host a moment after the client has gone: the next test
    // starts once the host has closed every connection it opened.
    const settled = async (what) => until(async () => {
      const seen = await access();
      return seen.filter((a) => a.kind === "open").length === seen.filter((a) => a.kind === "close").length;
    }, 30_000, `the host to close the connections of ${what}`);
    const fwd = await start("iperf");
    const up = iperf(fwd.port, false);
    expect(up.ok, "iperf3 through the forward", up.out);
    await settled("iperf3");
    const down = iperf(fwd.port, true);
    expect(down.ok, "iperf3 -R through the forward", down.out);
    await settled("iperf3 -R");
    const raw = iperf(iperfPort, false);
    expect(raw.ok, "iperf3 straight to the server", raw.out);
    console.log(`features: forward ${up.mbit.toFixed(0)} Mbit/s, raw loopback ${raw.mbit.toFixed(0)} Mbit/s`);
  }
  const stopped = await mustCall(page, "forward_stop", { key: echo.key }, "forward_stop");
  expect(!stopped.forwards.some((x) => x.key === echo.key), "a stopped forward is no longer listed", JSON.stringify(stopped));
  echoServer.close();
  console.log("features: forward ok");
}

// A terminal-only session to the host (its password saved before): its
// window, connecting then connected, a shell that answers
// `id -un` with the host's user, the hand-over to the screen view, and the
// window's end closing the host's terminals.
// The terminal window's own page, attached under its label, on the host's
// real bash: what is typed runs, `stty size` follows the widget's rows before
// and after the viewport changes, colour comes out red, Unicode comes back the
// same, and `exit 3` is worded. Its screenshot goes to KESTRUNE_PAGE_SHOTS.
async function terminalPageCheck(context, viewer, label) {
  const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
  // Its bridge tapped, to see the acknowledgements it sends.
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  const tap = await tapPage(page, { label });
  await page.goto(`${viewer.app.base}/?token=${viewer.app.token}&label=${encodeURIComponent(label)}`);
  try {
    await page.setViewportSize({ width: 900, height: 560 });
    await page.locator('.tab[data-state="open"]').waitFor({ timeout: 30_000 });
    const lines = () => page.locator(".xterm-rows > div").evaluateAll((rows) => rows.map((r) => r.textContent.trimEnd()));
    const shown = async (want, what) => {
      try {
        await until(async () => (await lines()).some((l) => want(l)), 20_000, what);
      } catch (e) {
        throw new Error(`${e.message}\n${(await lines()).join("\n")}`);
      }
    };
    const type = async (text) => {
      await page.locator(".xterm-helper-textarea").focus();
      await page.keyboard.type(text);
      await page.keyboard.press("Enter");
    };
    await type("echo $((6*7))");
    await shown((l) => l === "42", "42 from the shell");
    const rows = async () => page.locator(".xterm-rows > div").count();
    const size = async () => {
      const sizeLine = (l) => /^\d+ \d+$/.test(l);
      await type("clear");
      await until(async () => !(await lines()).some(sizeLine), 20_000, "the screen cleared");
      await type("stty size");
      let got = null;
      await until(async () => ((got = (await lines()).map((l) => l.match(/^(\d+) (\d+)$/)).find(Boolean)) !== undefined), 20_000, "stty size");
      return [Number(got[1]), Number(got[2])];
    };
    const [r1, c1] = await size();
    expect(r1 === (await rows()), "stty size prints the widget's rows", `${r1} against ${await rows()}`);
    await page.setViewportSize({ width: 640, height: 380 });
    await until(async () => (await rows()) < r1, 20_000, "the widget refitting");
    const [r2, c2] = await size();
    expect(r2 === (await rows()) && r2 < r1 && c2 < c1, "stty size follows the resized widget", `${r1}x${c1} then ${r2}x${c2}`);
    await page.setViewportSize({ width: 900, height: 560 });
    await type("clear; printf '\\e[31mRED\\e[0m\\n'; echo 'añ€😀'");
    await shown((l) => l === "añ€😀", "the Unicode echo");
    const red = await page.evaluate(() =>
      [...document.querySelectorAll(".xterm-rows span")].filter((s) => s.textContent === "RED").map((s) => getComputedStyle(s).color));
    const [rr, rg] = red.length === 1 ? red[0].match(/\d+/g).map(Number) : [0, 255];
    expect(rr > 150 && rg < 120,
      "printf draws RED in red", JSON.stringify(red));
    const dir = process.env.KESTRUNE_PAGE_SHOTS;
    if (dir) await page.screenshot({ path: join(dir, "terminal-window-bash.png") });
    // A flood ends with its last line while the acknowledgements keep coming
    // and the page keeps answering.
    await type("clear; seq 1 2000000");
    const acks = () => tap.calls("terminal_consumed").length;
    const seen = [acks()];
    await until(async () => {
      await page.evaluate(() => document.querySelectorAll(".tab").length);
      seen.push(acks());
      return (await lines()).some((l) => l === "2000000");
    }, 240_000, "the last line of seq");
    expect(seen.at(-1) - seen[0] > 10 && new Set(seen).size > 3, "terminal_consumed keeps coming during the flood", JSON.stringify(seen.slice(-5)));
    await type("exit 3");
    const exited = TEXT["terminal.exited"].replace("{code}", "3");
    await shown((l) => l.includes(exited), "the exit text");
    expect((await page.locator(".tab").first().getAttribute("data-state")) === "closed", "the exited tab is closed");
    console.log("features: terminal page ok");
  } finally {
    await page.close().catch(() => {});
  }
}

async function terminalOnlyCheck(page, hostPage, viewer, id) {
  for (const e of ["terminal-session", "open-screen"]) await listen(page, e);
  const sid = await mustCall(page, "terminal_session_start", { target: id, name: "" }, "terminal_session_start", 90_000);
  expect(typeof sid === "number", "terminal_session_start answers the session id", JSON.stringify(sid));
  const label = `terminal-${sid}`;
  await until(async () => (await windows(viewer.app)).some((w) => w.label === label), 20_000, `the window ${label}`);
  const conns = async () => (await events(page, "terminal-session")).filter((e) => e.id === sid).map((e) => e.conn);
  await until(async () => (await conns()).some((c) => c.state === "connected"), 60_000, "\"terminal-session\" connected");
  const seen = await conns();
  expect(seen[0].state === "connecting", "the session reports connecting first", JSON.stringify(seen));
  const connected = seen.find((c) => c.state === "connected");
  expect(["direct", "relay"].includes(connected.transport), "connected names its transport", JSON.stringify(connected));
  const user = spawnSync("id", ["-un"], { encoding: "utf8" }).stdout.trim();
  const term = await openTerminal(page, sid, "the terminal-only terminal");
  await typeInto(page, sid, term, "echo who-$(id -un)-is\n");
  await until(async () => (await screenOf(page, term)).includes(`who-${user}-is\r\n`), 20_000, `"who-${user}-is" from id -un`);
  expect((await mustCall(page, "terminal_session_open_screen", { id: sid }, "terminal_session_open_screen")) === null,
    "terminal_session_open_screen answers null");
  await until(async () => (await events(page, "open-screen")).some((e) => e.id === id), 20_000, "\"open-screen\" with the target");
  const access = () => events(hostPage, "terminal-access");
  await until(async () => (await access()).some((a) => a.kind === "open" && a.term === term), 20_000,
    "\"terminal-access\" open for the terminal-only terminal");
  await mustCall(page, "plugin:window|close", { label }, `closing ${label}`);
  await until(async () => !(await windows(viewer.app)).some((w) => w.label === label), 20_000, `the window ${label} to go`);
  await until(async () => (await access()).some((a) => a.kind === "close" && a.term === term), 30_000,
    "\"terminal-access\" close on the host after the terminal-only window went");
  console.log("features: terminal-only ok");
}

// ffprobe's codec and length of a video file ("" and 0 when it cannot read it).
function probeVideo(file) {
  const r = spawnSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name:format=duration",
    "-of", "default=nw=1", file], { encoding: "utf8", timeout: 60_000 });
  const codec = r.stdout?.match(/^codec_name=(\S+)/m)?.[1] ?? "";
  const seconds = Number(r.stdout?.match(/^duration=([\d.]+)/m)?.[1] ?? 0);
  return { codec, seconds, text: `${r.stdout ?? ""}${r.stderr ?? ""}` };
}

// A viewer with the built-in player plays the host (H.264) and answers the play id.
async function playBuiltin(page) {
  await mustCall(page, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the recorder's sign-in");
  await mustCall(page, "go_online", {}, "the recorder going online");
  const target = await mustCall(page, "auto_connect_target", {}, "the recorder's auto-connect target");
  if (target.pw) await armAuto(page, target.id, target.pw);
  const info = await mustCall(page, "start_remote_play", {
    target: target.id, port: 9000, codec: "h264", encoder: "auto", gamepad: false, gameMode: false,
    touchpadAsMouse: false, password: target.pw,
  }, "the recorder's play start", 90_000);
  return info.id;
}

// The first "rec-state" of the play id that names a file being written other than `before`.
async function recordingFile(page, playId, before = []) {
  let file = "";
  await until(async () => {
    file = (await events(page, "rec-state")).find((r) => r.id === playId && r.on && r.file && !before.includes(r.file))?.file ?? "";
    return file !== "";
  }, 60_000, "the \"rec-state\" that names the recording's file");
  return file;
}

async function recordingCheck(context, hostPage, viewerX, accountEnv, relayText, id) {
  if (!haveProgram("ffprobe")) {
    console.log("features: recording skipped: ffprobe is missing");
    return;
  }
  const home = homeFor("recorder", { relay: relayText, native_video: false, port_mapping: false });
  const videos = join(home, "Videos");
  const folder = join(videos, "Kestrune");
  const env = { ...accountEnv, HOME: home, XDG_VIDEOS_DIR: videos };
  const startRecorder = (args) => startKestrune("recorder", { display: viewerX.display, home, env, args });
  for (const e of ["peer-recording", "host-recording-saved"]) await listen(hostPage, e);

  let viewer = await startRecorder(["--connect", id, "--connect-pw", CONNECT_PASSWORD]);
  const page = await openPage(context, viewer.app, "main", DRIVER_PAGE);
  await listen(page, "rec-state");
  const playId = await playBuiltin(page);
  const on = await mustCall(page, "record_start", { id: playId, peerName: null, peerId: null }, "record_start");
  expect(on.on === true, "record_start answers on", JSON.stringify(on));
  const first = await recordingFile(page, playId);
  await new Promise((done) => setTimeout(done, 5000));  // what is recorded
  const off = await mustCall(page, "record_stop", { id: playId }, "record_stop", 90_000);
  expect(off.on === false && off.files.length === 1 && off.files[0].startsWith(`${folder}/`) && off.files[0].endsWith(".mp4"),
    "record_stop lists one MP4 in Videos/Kestrune", JSON.stringify(off));
  const mine = probeVideo(off.files[0]);
  expect(mine.codec === "h264" && mine.seconds >= 4, "ffprobe reads the viewer's file as H.264 of 4 s at least", mine.text);
  const peer = () => events(hostPage, "peer-recording");
  await until(async () => (await peer()).some((p) => p.on === true), 30_000, "\"peer-recording\" on at the host");
  const sid = (await peer()).find((p) => p.on === true).sid;
  await until(async () => (await peer()).some((p) => p.sid === sid && p.on === false), 30_000, "\"peer-recording\" off at the host");

  // Killed while recording: the journal is all that is left, until the next start.
  await mustCall(page, "record_start", { id: playId, peerName: "Killed", peerId: null }, "the second record_start");
  const cut = await recordingFile(page, playId, [first]);
  const journal = cut.replace(/\.mp4$/, ".ts");
  await until(async () => existsSync(journal) && statSync(journal).size > 64 * 1024, 60_000, "the journal to grow");
  viewer.child.kill("SIGKILL");
  await viewer.exited;

  // The host ends the session: its own recording of it is saved.
  await mustCall(hostPage, "disconnect_peer", { sid }, "disconnect_peer");
  let saved = null;
  await until(async () => {
    saved = (await events(hostPage, "host-recording-saved")).find((r) => r.sid === sid) ?? null;
    return saved !== null;
  }, 90_000, "\"host-recording-saved\" of the recorded session");
  expect(saved.error === "" && saved.files.length >= 1, "the host saved its recording", JSON.stringify(saved));
  const theirs = probeVideo(saved.files[0]);
  expect(theirs.codec === "h264" && theirs.seconds >= 4, "ffprobe reads the host's file as H.264 of 4 s at least", theirs.text);
  console.log("features: recording ok");

  viewer = await startRecorder([]);
  await until(async () => existsSync(cut) && !existsSync(journal), 120_000, "the journal to become its MP4 at the next start");
  const kept = probeVideo(cut);
  expect(kept.codec === "h264" && kept.seconds > 0, "ffprobe reads the MP4 made from the journal", kept.text);
  console.log("features: recording kept after a kill ok");
}

async function features() {
  const { hostX, viewerX, pulse, accountEnv, relayText } = await startPair(run, { email: EMAIL, password: ACCOUNT_PASSWORD });
  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    // The host, signed in and online.
    const hostHome = homeFor("host", { relay: relayText, connect_password: CONNECT_PASSWORD, port_mapping: false, record_incoming: true });
    // The host's shared services; the host's user adds them as tunnels once signed in (forwardCheck).
    const echoServer = await startEcho();
    let iperfPort = null;
    if (haveProgram("iperf3")) {
      iperfPort = await freePort();
      iperfServer = spawn("iperf3", ["-s", "-B", "127.0.0.1", "-p", String(iperfPort)], { stdio: "ignore" });
      await until(async () => spawnSync("ss", ["-Hltn"], { encoding: "utf8" }).stdout.includes(`127.0.0.1:${iperfPort}`),
        10_000, "the iperf3 server");
    }
    const host = await startKestrune("host", {
      display: hostX.display, home: hostHome, env: { ...accountEnv, ...pulse.env, XDG_VIDEOS_DIR: join(hostHome, "Videos") },
    });
    const hostPage = await openPage(context, host.app, "main", DRIVER_PAGE);
    for (const e of ["session", "terminal-access", "forward-access"]) await listen(hostPage, e);
    await mustCall(hostPage, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the host's sign-in");
    const id = String(await mustCall(hostPage, "go_online", {}, "the host going online")).replace(/\s+/g, "");
    await until(async () => {
      const caps = await call(hostPage, "local_caps", {}, "the host's capabilities");
      return caps.ok && caps.value !== null;
    }, 60_000, "the host's capability probe");

    // The viewer connects with the host's password.
    const viewerHome = homeFor("viewer", { relay: relayText, native_video: true, port_mapping: false });
    const viewer = await startKestrune("viewer", {
      display: viewerX.display, home: viewerHome, env: accountEnv, args: ["--connect", id, "--connect-pw", CONNECT_PASSWORD],
    });
    const page = await openPage(context, viewer.app, "main", DRIVER_PAGE);
    lastPage = page;
    for (const e of ["play-ready", "play-policy"]) await listen(page, e);
    await followTerminals(page);
    const { target, info } = await viewerPlays(page, { mustCall, until, email: EMAIL, password: ACCOUNT_PASSWORD, codec: "auto" });
    const playId = info.id;
    expect(Array.isArray(info.host_features) && info.host_features.includes("terminal"),
      "the host's features hold \"terminal\"", JSON.stringify(info));
    const sid = (await events(hostPage, "session")).map((e) => e.sid ?? e.id).find((v) => typeof v === "number");
    expect(sid !== undefined, "the host's page heard its session", JSON.stringify(await events(hostPage, "session")));

    // A terminal: its size, what is typed, the host's notice, its end.
    const access = () => events(hostPage, "terminal-access");
    const term = await openTerminal(page, playId, "the first terminal");
    await typeInto(page, playId, term, "stty size\n");
    await until(async () => (await screenOf(page, term)).includes("30 100"), 20_000, "\"30 100\" from stty size");
    await typeInto(page, playId, term, "echo kestrune-$((6*7))\n");
    await until(async () => (await screenOf(page, term)).includes("kestrune-42\r\n"), 20_000, "\"kestrune-42\"");
    await until(async () => (await access()).some((a) => a.kind === "open" && a.term === term && a.sid === sid), 20_000,
      "\"terminal-access\" open on the host");
    await typeInto(page, playId, term, "exit 3\n");
    await until(async () => (await closedOf(page, term)) !== null, 20_000, "\"terminal-closed\" after exit 3");
    expect((await closedOf(page, term)) === "exit:3", "exit 3 closes the terminal with \"exit:3\"", await closedOf(page, term));

    // The host makes the session view-only: an open terminal closes.
    const second = await openTerminal(page, playId, "the second terminal");
    await mustCall(hostPage, "set_view_only", { sid, on: true }, "set_view_only on");
    await until(async () => (await closedOf(page, second)) !== null, 20_000, "\"terminal-closed\" after set_view_only");
    expect((await closedOf(page, second)) === "view-only", "a view-only session closes its terminal with \"view-only\"",
      await closedOf(page, second));
    await mustCall(hostPage, "set_view_only", { sid, on: false }, "set_view_only off");
    // The host's answer comes before its policy reaches the viewer: a terminal
    // asked for in between is refused as view-only.
    await until(async () => {
      const heard = await events(page, "play-policy");
      const last = heard.filter((p) => Array.isArray(p) && p[0] === playId).at(-1);
      return last !== undefined && last[1] === false;
    }, 20_000, "\"play-policy\" with viewing only off");

    // Bulk: 20 MB of Base64 text printed by the host's shell arrives whole and in order (the
    // shell's own SHA-256 of it with the terminal's line ends); while the page withholds its
    // reports the output stops after one window, and it resumes when the page reports.
    const bulk = await openTerminal(page, playId, "the bulk terminal");
    await typeInto(page, playId, bulk,
      "f=$(mktemp); head -c 15000000 /dev/urandom | base64 -w 76 > $f; echo SUM-$(sed 's/$/\\r/' $f | sha256sum | cut -c1-64)-END\n");
    let want = null;
    await until(async () => {
      want = (await screenOf(page, bulk)).match(/SUM-([0-9a-f]{64})-END/)?.[1] ?? null;
      return want !== null;
    }, 60_000, "the shell's SHA-256 of the bulk text");
    await page.evaluate(() => {
      window.__withhold = true;
      window.__withheld = 0;
    });
    const shownBefore = (await screenOf(page, bulk)).length;
    await typeInto(page, playId, bulk, "echo BEGIN-$((40+2)); cat $f; echo END-$((40+2)); rm -f $f\n");
    // Until nothing new has come for a second.
    let last = -1;
    let still = 0;
    await until(async () => {
      const n = await page.evaluate(() => window.__withheld);
      still = n === last && n > 0 ? still + 1 : 0;
      last = n;
      return still >= 40;
    }, 60_000, "the bulk output to stop while its reports are withheld");
    const windowBytes = 32 * 1191;
    expect(last > 0 && last <= windowBytes, `with its reports withheld the output stops within one window (${last} bytes)`);
    expect(!(await screenOf(page, bulk)).slice(shownBefore).includes("END-42\r\n"), "the bulk output has not all come yet");
    await page.evaluate(async ([id, term]) => {
      window.__withhold = false;
      await window.__KESTRUNE_IPC__.invoke("terminal_consumed", { id, term, n: window.__withheld });
    }, [playId, bulk]);
    await until(async () => page.evaluate((t) => {
      const s = window.__screen[t];
      return s.slice(-200).includes("END-42\r\n");
    }, bulk), 300_000, "the whole bulk output");
    const got = await page.evaluate(async ([t, from]) => {
      const s = window.__screen[t].slice(from);
      const begin = s.indexOf("BEGIN-42\r\n");
      const end = s.indexOf("END-42\r\n", begin);
      if (begin < 0 || end < 0) return null;
      const text = s.slice(begin + "BEGIN-42\r\n".length, end);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
      return { size: text.length, sha: [...digest].map((b) => b.toString(16).padStart(2, "0")).join("") };
    }, [bulk, shownBefore]);
    expect(got !== null && got.size > 20_000_000, `the bulk text arrived between its marks (${got?.size} bytes)`);
    expect(got.sha === want, "the joined \"terminal-data\" has the shell's SHA-256", `${got.sha} against ${want}`);
    await mustCall(page, "terminal_close", { id: playId, term: bulk }, "closing the bulk terminal");
    await until(async () => (await closedOf(page, bulk)) !== null, 20_000, "\"terminal-closed\" of the bulk terminal");

    // The terminal window goes: the session's terminals close on the host.
    const third = await openTerminal(page, playId, "the third terminal");
    await until(async () => (await access()).some((a) => a.kind === "open" && a.term === third), 20_000,
      "\"terminal-access\" open for the third terminal");
    const label = `terminal-${playId}`;
    expect((await mustCall(page, "open_terminal_window", { id: playId, peer: id }, "open_terminal_window")) === null,
      "open_terminal_window answers null");
    await until(async () => (await windows(viewer.app)).some((w) => w.label === label), 20_000, `the window ${label}`);
    await terminalPageCheck(context, viewer, label);
    await mustCall(page, "plugin:window|close", { label }, `closing ${label}`);
    await until(async () => !(await windows(viewer.app)).some((w) => w.label === label), 20_000, `the window ${label} to go`);
    await until(async () => (await access()).some((a) => a.kind === "close" && a.term === third), 20_000,
      "\"terminal-access\" close on the host after the window went");
    console.log("features: terminal ok");

    // Port forwards to the host's shared services; the link proves the host's password, saved here.
    await mustCall(page, "peer_password_set", { id, password: CONNECT_PASSWORD }, "saving the host's password");
    await forwardCheck(page, hostPage, echoServer, iperfPort);
    await terminalOnlyCheck(page, hostPage, viewer, id);
    await recordingCheck(context, hostPage, viewerX, accountEnv, relayText, id);
  } catch (e) {
    if (lastPage) {
      const shown = await lastPage.evaluate(() => ({ screen: window.__screen, closed: window.__closed })).catch(() => null);
      console.log(`---- the viewer's terminals\n${JSON.stringify(shown)}`);
    }
    throw e;
  } finally {
    if (iperfServer) iperfServer.kill("SIGTERM");
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

let iperfServer = null;
await runRoad(run, "features", features);
