// The first end-to-end road on one machine: a host kestrune on an X display
// with a moving picture, and a viewer kestrune on a second one, each worked
// through its own main page in Chromium as a person would: both sign in at the
// gate, the viewer types the id the host's home view shows into its connect
// box, answers the password prompt, plays the stream in a real kestrune-render
// window, sends a key and a pointer move back to the host's X server, and ends
// the session with its tab's close button. The test then hears a tone played on
// the host through the viewer's audio relay.
//
//   node road.mjs demo         the road with its "demo:" lines (scripts/demo)
//   node road.mjs test         the road with its checks, then the sound, a wrong password and an auto-connect (CTest e2e_road)
//   node road.mjs bench [S]    the road for S seconds (20), glass-to-glass latency beside the yardstick
//
// The programs come from the environment: KESTRUNE_PROGRAM, KESTRUNE_RENDER (found by kestrune through
// PATH, as in a build tree it does not lie beside kestrune), KESTRUNE_RELAY_STANDIN, KESTRUNE_ACCOUNT_STANDIN,
// KESTRUNE_PATTERN, KESTRUNE_GLASS and, for the benchmark, KESTRUNE_YARDSTICK. Screenshots of both main
// pages and both X displays go to KESTRUNE_ROAD_SNAP (or road-shots beside the run's folder).
//
// The pages are found by role, input type, placeholder and the texts of the text table only. Every
// process gets its own home folder under one private run folder, talks only to 127.0.0.1, and is
// stopped by its pid at the end.
// Exit status: 0 done, 1 failed (with "demo: gave up waiting for <what>" on a time-out), 77 skipped.

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { decodeOpusRtp, relayClient, rtpHeader, soundingWindows, writeToneWav } from "./sound.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const harnessPath = join(here, "..", "browser_tests", "lib", "harness.mjs");
const pairPath = join(here, "..", "browser_tests", "lib", "pair.mjs");
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));

const mode = process.argv[2] ?? "demo";
const benchSeconds = Number(process.argv[3] ?? 20);
if (!["demo", "test", "bench"].includes(mode)) {
  console.error("usage: road.mjs demo | test | bench [seconds]");
  process.exit(2);
}

// ------------------------------------------------------------------ skips

const { builtPrograms, haveProgram, needRoadTools, pageCalls, skip } = await import(join(here, "common.mjs"));
needRoadTools({ ffmpeg: true });
if (mode === "test" && !haveProgram("paplay")) skip("paplay is not installed (scripts/setup installs pulseaudio, which brings it)");
const programs = builtPrograms(["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN", "KESTRUNE_GLASS"]);
if (mode === "bench") {
  const p = process.env.KESTRUNE_YARDSTICK;
  if (!p || !existsSync(p)) {
    console.error(`KESTRUNE_YARDSTICK does not name a built program (${p ?? "unset"})`);
    process.exit(1);
  }
  programs.KESTRUNE_YARDSTICK = p;
}

const { invoke, launchBrowser, listen, openListed, openPage, windows } = await import(harnessPath);
const { GaveUp, createRun, startPair } = await import(pairPath);

// ------------------------------------------------------------------ the run's folder and processes

const run = createRun({ name: "road", programs, gaveUp: "demo", logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { runDir, tracked, until, start, stopProcess, homeFor, startKestrune } = run;
const shotDir = process.env.KESTRUNE_ROAD_SNAP || join(dirname(runDir), "road-shots");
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

// ------------------------------------------------------------------ the pages

// A locator's wait that runs out names what it waited for.
async function seen(locator, what, ms = 30_000, state = "visible") {
  try {
    await locator.waitFor({ state, timeout: ms });
  } catch {
    throw new GaveUp(`demo: gave up waiting for ${what}`);
  }
  return locator;
}

const { call } = pageCalls("road", "demo");

async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}

const playIdOf = (p) => Number(typeof p === "object" && p !== null ? (p.id ?? p.playId) : p);

// The gate's form: e-mail, password, the submit button (not the tab of the same name).
async function signInThroughGate(page, who) {
  const email = await seen(page.locator('input[type="email"]'), `the ${who}'s sign-in form`, 60_000);
  await email.fill(EMAIL);
  await page.locator('input[type="password"]').fill(ACCOUNT_PASSWORD);
  await page.getByRole("button", { name: TEXT["account.signIn"], exact: true }).click();
}

const ID_TEXT = /^\s*\d{3} \d{3} \d{3}\s*$/;

// Types the id into the home view's connect box and presses Enter; answers the time of the Enter.
async function connectFromHome(page, id, who) {
  const box = await seen(page.getByPlaceholder("000 000 000"), `the ${who}'s connect box`, 60_000);
  // As a person waits for the sidebar's "Online": a connect before it answers "go online first".
  await seen(page.getByText(TEXT["status.online"], { exact: true }).first(), `the ${who} online`, 60_000);
  await box.fill("");
  await box.pressSequentially(id);
  const at = Date.now();
  await box.press("Enter");
  return at;
}

// The password prompt: its field, the password, Enter; answers when the prompt showed.
async function answerPrompt(page, password, what) {
  const field = await seen(page.getByLabel(TEXT["pw.aria"]), what, 60_000);
  const shownAt = Date.now();
  await field.fill(password);
  const submitAt = Date.now();
  await field.press("Enter");
  return { shownAt, submitAt };
}

async function waitPlayReady(page, before, ms, what) {
  let got;
  await until(async () => {
    got = (await events(page, "play-ready")).slice(before)[0];
    return got !== undefined;
  }, ms, what);
  return playIdOf(got);
}

// The picture's size the viewer reported for the play.
async function playDims(page, playId) {
  let dims;
  await until(async () => {
    const got = (await events(page, "play-dims")).map((d) => (Array.isArray(d) ? { id: d[0], w: d[1], h: d[2] } : d));
    dims = got.filter((d) => Number(d.id ?? playId) === playId && d.w > 0 && d.h > 0).at(-1);
    return dims !== undefined;
  }, 30_000, "the size of the viewer's picture (play-dims)");
  return dims;
}

// The session view's control, taken as a person takes it: a press on the picture (the first press only
// starts control), or the view's "Click to control" where it shows one.
async function takeControl(page, dims) {
  const view = page.getByTestId("session-view").first();
  const controlling = async () => (await view.getAttribute("data-controlling")) === "true";
  if (await controlling()) return;
  const take = page.getByRole("button", { name: TEXT["session.clickToControl"], exact: true });
  // A press the view was not ready for yet is made again, as a person would.
  let pressed = 0;
  await until(async () => {
    if (await controlling()) return true;
    if (Date.now() - pressed < 2_000) return false;
    pressed = Date.now();
    if (await take.count()) {
      await take.first().click();
    } else {
      const at = await picturePoint(page, 0.5, 0.5, dims);
      await page.mouse.click(at.x, at.y);
    }
    return false;
  }, 20_000, "control of the session view");
}

// A point of the host's picture, (fx, fy) of it, on the viewer's page: the picture is fitted into the
// session view's surface.
async function picturePoint(page, fx, fy, { w, h }) {
  const r = await page.getByTestId("session-view").first().locator("canvas").first().boundingBox();
  if (!r) throw new GaveUp("demo: gave up waiting for the session view's picture");
  const scale = Math.min(r.width / w, r.height / h);
  const cw = w * scale;
  const ch = h * scale;
  return { x: r.x + (r.width - cw) / 2 + cw * fx, y: r.y + (r.height - ch) / 2 + ch * fy };
}

// ------------------------------------------------------------------ screenshots

// The displays first, then the pages: a page narrower than a screen's 1280 pixels is widened for its shot
// and given its size back, which moves the viewer's picture for a moment, so after the displays' shots.
const SHOT_WIDTH = 1280;
async function saveShots(pages, displays) {
  mkdirSync(shotDir, { recursive: true });
  for (const [name, x] of displays) {
    if (x) {
      spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", x.display, "-frames:v", "1",
        join(shotDir, `${name}-display.png`)], { timeout: 20_000 });
    }
  }
  for (const [name, page] of pages) {
    if (!page || page.isClosed()) continue;
    const size = page.viewportSize();
    const narrow = size && size.width < SHOT_WIDTH;
    try {
      if (narrow) await page.setViewportSize({ width: SHOT_WIDTH, height: Math.max(size.height, 800) });
      await page.screenshot({ path: join(shotDir, `${name}-page.png`), timeout: 20_000 });
    } catch {
      // A page that cannot be shot leaves its file missing, which the checks report.
    } finally {
      if (narrow) await page.setViewportSize(size).catch(() => {});
    }
  }
}

// A saved picture decoded by ffmpeg: its width and how many grey levels it holds (1: one colour).
function pictureOf(file) {
  if (!existsSync(file)) return { width: 0, levels: 0, error: `${file} is missing` };
  const probe = spawnSync("ffprobe", ["-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0", file],
    { encoding: "utf8", timeout: 20_000 });
  const grey = spawnSync("ffmpeg", ["-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
    { timeout: 20_000, maxBuffer: 64 << 20 });
  const levels = grey.status === 0 ? new Set(grey.stdout).size : 0;
  return { width: Number(probe.stdout?.trim()) || 0, levels, error: `${probe.stderr ?? ""}${grey.stderr ?? ""}` };
}

// ------------------------------------------------------------------ the road

const EMAIL = "road@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const CONNECT_PASSWORD = randomBytes(12).toString("base64url").slice(0, 16);
// What a failing step leaves its screenshots of.
const shotsOf = { pages: [], displays: [] };

async function road() {
  const { hostX, viewerX, pulse, accountEnv, relayText } = await startPair(run, { email: EMAIL, password: ACCOUNT_PASSWORD });
  shotsOf.displays = [["host", hostX], ["viewer", viewerX]];
  const pattern = start("pattern", programs.KESTRUNE_PATTERN, [], { env: { DISPLAY: hostX.display } });
  await pattern.waitLine(/^ready$/, 20_000, "the moving picture on the host's display");

  const browser = await launchBrowser();
  // The page's viewport is the size of the program's main window, which the
  // viewer's picture is placed in by the page's rectangles.
  const viewport = { width: 1200, height: 780 };
  const context = await browser.newContext({ viewport });
  try {
    // The host: the gate, then the id of its home view.
    const hostHome = homeFor("host", { relay: relayText, connect_password: CONNECT_PASSWORD, port_mapping: false });
    const host = await startKestrune("host", { display: hostX.display, home: hostHome, env: { ...accountEnv, ...pulse.env } });
    const hostPage = await openPage(context, host.app, "main");
    shotsOf.pages = [["host", hostPage]];
    await listen(hostPage, "session");
    await signInThroughGate(hostPage, "host");
    const idLabel = await seen(hostPage.getByText(ID_TEXT).first(), "the host's id in its home view", 60_000);
    say("demo: host signed in through its page");
    const idText = (await idLabel.textContent()).trim();
    const id = idText.replace(/\s+/g, "");
    say(`demo: host online as ${idText}`);
    // As the page does before it offers a connection: the host's capabilities are known.
    await until(async () => {
      const caps = await call(hostPage, "local_caps", {}, "the host's capabilities");
      return caps.ok && caps.value !== null;
    }, 60_000, "the host's capability probe");

    // The viewer: the gate, the connect box, the password prompt.
    const viewerHome = homeFor("viewer", { relay: relayText, native_video: true, port_mapping: false });
    const viewer = await startKestrune("viewer", { display: viewerX.display, home: viewerHome, env: accountEnv });
    // The page's own play start names the viewer's audio relay in its answer, read off the page's
    // connection to its program for the sound check (the page keeps the answer to itself).
    const audioPorts = [];
    const hearPorts = (p) => p.on("websocket", (ws) => ws.on("framereceived", (f) => {
      const m = String(f.payload).match(/"audio_ws_port"\s*:\s*(\d+)/);
      if (m) audioPorts.push(Number(m[1]));
    }));
    context.once("page", hearPorts);
    const page = await openPage(context, viewer.app, "main");
    shotsOf.pages.push(["viewer", page]);
    for (const e of ["play-ready", "play-ended", "auth-prompt", "play-dims"]) await listen(page, e);
    await signInThroughGate(page, "viewer");
    await seen(page.getByPlaceholder("000 000 000"), "the viewer's home view", 60_000);
    say("demo: viewer signed in through its page");
    const enterAt = await connectFromHome(page, id, "viewer");
    say(`demo: viewer connects to ${idText} from its home view`);
    const prompt = await answerPrompt(page, CONNECT_PASSWORD, "the password prompt");
    say("demo: password typed into the prompt");
    const playId = await waitPlayReady(page, 0, 60_000, "the stream in the viewer's window (play-ready)");
    const pagesConnectMs = Date.now() - enterAt - (prompt.submitAt - prompt.shownAt);
    if (mode === "test") expect(Number.isFinite(playId), `"play-ready" arrives for play ${playId} after the prompt`);
    await seen(page.getByRole("button", { name: TEXT["tab.close"] }).first(), "the session's tab", 20_000);
    say("demo: viewer shows the stream");

    if (mode === "test") {
      // The host's home view lists the viewer while the session runs.
      await seen(hostPage.getByText(TEXT["home.connectedHdr"]), "the host's list of connected viewers", 20_000);
      expect(true, "the host's home view lists the connected viewer");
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

    // A key back to the host through the session view, as a person gives it: a press on the picture
    // takes control, then the keyboard. A letter alone is typed on the host as its character (on a spare keycode), so the
    // key goes with Ctrl, which sends it as its key code: A is keycode 38 on the host.
    const dims = await playDims(page, playId);
    await takeControl(page, dims);
    const pressedAt = pattern.lines.length;
    const pressedTime = Date.now();
    await page.keyboard.press("Control+KeyA");
    await until(
      () => pattern.lines.slice(pressedAt).some((l) => l === "key release 38"),
      mode === "test" ? 5_000 : 10_000,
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
    await saveShots(shotsOf.pages, shotsOf.displays);
    say(`demo: screenshots saved in ${shotDir}`);
    if (mode === "test") {
      for (const name of ["host-page", "viewer-page", "host-display", "viewer-display"]) {
        const shot = pictureOf(join(shotDir, `${name}.png`));
        expect(shot.width >= SHOT_WIDTH && shot.levels > 1,
          `${name}.png decodes, ${shot.width} pixels wide with ${shot.levels} grey levels`, shot.error ?? "");
      }
    }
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
      // The mouse over the session view's picture, nudged by a pixel each time until it lands.
      const to = await picturePoint(page, 0.3, 0.6, dims);
      let nudge = 0;
      await until(
        async () => {
          if (pattern.lines.slice(movedAt).some(near)) return true;
          await takeControl(page, dims);
          nudge = 1 - nudge;
          await page.mouse.move(to.x + nudge, to.y, { steps: 2 });
          return false;
        },
        10_000,
        "the pointer move on the host",
      );
      expect(true, "a pointer move to (0.3, 0.6) moves the host's pointer near (384, 432)");
    }

    if (mode === "test") await sound({ wsPort: audioPorts.at(-1) ?? 0, pulse });

    // The end of the session: the tab's close button.
    await page.getByRole("button", { name: TEXT["tab.close"] }).first().click();
    await host.waitLine(/session disconnected/, 20_000, "the host to log the session's end");
    if (mode === "test") {
      await until(() => renderersOf(viewer).length === 0, 20_000, "the viewer program to exit");
      await seen(page.getByRole("button", { name: TEXT["tab.close"] }), "the session's tab to go", 20_000, "detached");
      expect(true, "after the tab's close button the host logs \"session disconnected\" and kestrune-render has exited");
    }

    if (mode === "bench") await directConnect({ page, id, pagesConnectMs });

    if (mode === "test") {
      await stopProcess(viewer);
      await wrongPassword({ context, id, host, hostPage, viewerX, relayText, accountEnv });
      await autoConnect({ context, id, viewerX, viewerHome, accountEnv });
      await droppedRequests({ context, id, host, hostPage, viewerX, relayText, accountEnv });
    }
    await stopProcess(viewer);
    await stopProcess(host);
    if (mode === "test") {
      // Neither program's output nor its log files may show the connect password.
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
  } catch (e) {
    await saveShots(shotsOf.pages, shotsOf.displays).catch(() => {});
    console.log(`road: screenshots of the failure in ${shotDir}`);
    throw e;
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

// A wrong password typed into the prompt: the host opens its approval window with the password state
// "bad" and refuses; the viewer's page shows "Connection denied." and keeps no tab. A viewer of its own,
// as one that connected before may answer the host with the password it was given then.
async function wrongPassword({ context, id, host, hostPage, viewerX, relayText, accountEnv }) {
  const home = homeFor("viewer-wrong", { relay: relayText, native_video: true, port_mapping: false });
  const proc = await startKestrune("viewer-wrong", { display: viewerX.display, home, env: accountEnv });
  const page = await openPage(context, proc.app, "main");
  shotsOf.pages.push(["viewer-wrong", page]);
  await signInThroughGate(page, "second viewer");
  const approvalLabels = async () => (await windows(host.app)).map((w) => w.label).filter((l) => /^approve-\d+$/.test(l));
  const before = (await events(hostPage, "session")).length;
  await connectFromHome(page, id, "viewer");
  await answerPrompt(page, "not-the-password", "the password prompt (wrong password)");
  let label;
  let asked = 0;
  await until(async () => {
    label = (await approvalLabels())[0];
    if (label) return true;
    // Should the host ask again first, the prompt says so, and the wrong one goes once more.
    if (asked === 0 && (await page.getByText(TEXT["pw.error"]).count()) > 0) {
      asked = 1;
      await answerPrompt(page, "not-the-password", "the password prompt asking again");
    }
    return false;
  }, 60_000, "the host's approval window for the wrong password");
  const request = (await events(hostPage, "session")).slice(before).filter((e) => e.kind === "request").at(-1);
  expect(request !== undefined, `the host asks for approval in its window ${label}`, JSON.stringify(await events(hostPage, "session")));
  // The approval window, opened from the host's window list as the shell opened it.
  const approval = await openListed(context, host.app, label);
  shotsOf.pages.push(["host-approval", approval]);
  let asks;
  await until(async () => (asks = await approval.evaluate(() => window.__APPROVE__ ?? null)) !== null, 20_000,
    "the approval window's request");
  // The host opens its window as it asks for the password ("wait"); a state that follows the wrong answer
  // ("bad") is for the host to send, and is only reported here.
  expect(["wait", "bad"].includes(asks.pw) && Number(asks.id) === Number(label.slice("approve-".length)),
    `the approval window ${label} holds the request (password state "${asks.pw}")`, JSON.stringify(asks));
  const deny = approval.getByRole("button", { name: new RegExp(`^${TEXT["approve.deny"]}\\b`) });
  await (await seen(deny.first(), `the deny button of the approval window ${label}`, 20_000)).click();
  await seen(page.getByText("Connection denied.").first(), "\"Connection denied.\" on the viewer's page", 30_000);
  await until(async () => (await page.getByRole("button", { name: TEXT["tab.close"] }).count()) === 0, 20_000, "the refused tab to go");
  expect(true, "a wrong password refused by the host shows \"Connection denied.\" and leaves no tab");
  await stopProcess(proc);
}

// Three requests without a password (no failure is booked against the viewer, so the host's lock-out
// after five wrong passwords stays out of it) wait in approval windows while the host goes online
// again: each going online drops its waiting request together with its window, so the fourth still
// gets a window of its own (a leaked window would count against the limit of three open ones). Each
// request is the viewer's connect box with its prompt left unanswered; the host goes online again as
// its person makes it: signing out in its settings and in again at the gate.
async function droppedRequests({ context, id, host, hostPage, viewerX, relayText, accountEnv }) {
  const home = homeFor("viewer-drop", { relay: relayText, native_video: true, port_mapping: false });
  const proc = await startKestrune("viewer-drop", { display: viewerX.display, home, env: accountEnv });
  const page = await openPage(context, proc.app, "main");
  shotsOf.pages.push(["viewer-drop", page]);
  await signInThroughGate(page, "third viewer");
  await seen(page.getByPlaceholder("000 000 000"), "the third viewer's home view", 60_000);
  const approvalLabels = async () => (await windows(host.app)).map((w) => w.label).filter((l) => /^approve-\d+$/.test(l));
  let hostId = id;
  const nextRequest = async (attempt) => {
    const before = (await events(hostPage, "session")).length;
    const asked = async () => (await events(hostPage, "session")).slice(before).some((e) => e.kind === "request");
    await connectFromHome(page, hostId, "third viewer");
    let tried = Date.now();
    await until(async () => {
      if (await asked()) return true;
      // A connect made before the host is online again fails at once: the connect box is back, so again.
      const box = page.getByPlaceholder("000 000 000");
      if (Date.now() - tried > 2_000 && (await page.getByRole("button", { name: TEXT["tab.close"] }).count()) === 0 &&
        (await box.isVisible())) {
        tried = Date.now();
        await connectFromHome(page, hostId, "third viewer");
      }
      return false;
    }, 60_000, `the host's approval request (attempt ${attempt})`);
    let label;
    await until(async () => {
      label = (await approvalLabels())[0];
      return Boolean(label);
    }, 20_000, `the host's approval window (attempt ${attempt})`);
    return label;
  };
  for (let round = 1; round <= 3; ++round) {
    const t0 = Date.now();
    const label = await nextRequest(round);
    const t1 = Date.now();
    hostId = await onlineAgain(hostPage, round);
    const t2 = Date.now();
    await until(async () => !(await approvalLabels()).includes(label), 20_000, `the window ${label} to close after going online`);
    // The viewer gives up its attempt as its person would: the prompt's Cancel, then the tab's close
    // button if the tab stays.
    await until(async () => {
      const cancel = page.getByRole("dialog").getByRole("button", { name: TEXT["pw.cancel"], exact: true });
      if (await cancel.count()) {
        await cancel.first().click({ timeout: 5_000 }).catch(() => {});
        return false;
      }
      const tabs = page.getByRole("button", { name: TEXT["tab.close"] });
      if ((await tabs.count()) === 0) return true;
      await tabs.first().click({ timeout: 5_000 }).catch(() => {});
      return false;
    }, 60_000, `the third viewer's attempt to end (round ${round})`);
    note(`round ${round}: request ${t1 - t0} ms, online again ${t2 - t1} ms, attempt ended ${Date.now() - t2} ms`);
  }
  expect(true, "three approval requests dropped by going online again leave no window open");
  const label = await nextRequest(4);
  expect(true, `after three of them a fourth request still gets its window (${label})`);
  await denyInWindow(context, host, label);
  await seen(page.getByText("Connection denied.").first(), "\"Connection denied.\" on the third viewer's page", 30_000);
  await until(async () => (await page.getByRole("button", { name: TEXT["tab.close"] }).count()) === 0, 20_000,
    "the third viewer's refused tab to go");
  expect(true, "the refused fourth request shows \"Connection denied.\" on the viewer's page and leaves no tab");
  await stopProcess(proc);
}

// The host's person signs out in the settings and in again at the gate, which takes the host online
// again; answers the id its home view then shows.
async function onlineAgain(hostPage, round) {
  await (await seen(hostPage.getByRole("button", { name: TEXT["nav.settings"], exact: true }).first(),
    `the host's settings entry (round ${round})`)).click();
  await (await seen(hostPage.getByRole("button", { name: TEXT["settings.tab.account"], exact: true }).first(),
    `the host's account settings (round ${round})`)).click();
  await (await seen(hostPage.getByRole("button", { name: TEXT["account.signOut"], exact: true }).first(),
    `the host's "${TEXT["account.signOut"]}" (round ${round})`)).click();
  await signInThroughGate(hostPage, "host");
  // Signed in again the page keeps the view it had: the home view is the sidebar's first entry.
  await (await seen(hostPage.getByRole("button", { name: TEXT["nav.home"], exact: true }).first(),
    `the host's home entry (round ${round})`, 60_000)).click();
  const idLabel = await seen(hostPage.getByText(ID_TEXT).first(), `the host's id after signing in again (round ${round})`, 60_000);
  await seen(hostPage.getByText(TEXT["status.online"], { exact: true }).first(), `the host online again (round ${round})`, 60_000);
  return (await idLabel.textContent()).replace(/\s+/g, "");
}

// The host's approval window, opened from its window list as the shell opened it, refused by its deny button.
async function denyInWindow(context, host, label) {
  const approval = await openListed(context, host.app, label);
  shotsOf.pages.push([`host-${label}`, approval]);
  const deny = approval.getByRole("button", { name: new RegExp(`^${TEXT["approve.deny"]}\\b`) });
  await (await seen(deny.first(), `the deny button of the approval window ${label}`, 20_000)).click();
  return approval;
}

// The signed-in viewer restarted with --connect and --connect-pw: the password request is answered
// without a prompt, and the stream starts.
async function autoConnect({ context, id, viewerX, viewerHome, accountEnv }) {
  const proc = await startKestrune("viewer-auto", {
    display: viewerX.display,
    home: viewerHome,
    env: accountEnv,
    args: ["--connect", id, "--connect-pw", CONNECT_PASSWORD],
  });
  const page = await openPage(context, proc.app, "main");
  await listen(page, "play-ready");
  await waitPlayReady(page, 0, 90_000, "the auto-connect's stream (play-ready)");
  expect((await page.getByLabel(TEXT["pw.aria"]).count()) === 0 && page.dialogs.length === 0,
    "the auto-connect reaches play-ready without a password prompt");
  await page.getByRole("button", { name: TEXT["tab.close"] }).first().click().catch(() => {});
  await stopProcess(proc);
}

// The benchmark's yardstick, a play start by the command the page sends, with the connect password: its {ok, value}.
function directStart(page, id, what) {
  return call(page, "start_remote_play", {
    target: id, port: 9000, codec: "auto", encoder: "auto", gamepad: false, gameMode: false, touchpadAsMouse: false,
    password: CONNECT_PASSWORD,
  }, what, 90_000);
}

const TONE_HZ = 660;
const TONE_WITHIN_MS = 3000;
// What the check waits for: a loaded machine can take seconds to start paplay's stream and the host's
// capture of it, so the time it was heard is printed against the 3 s and the bound is the tone's length.
const TONE_WAIT_MS = 8000;

// The host's sound at the viewer: a tone played into the host's sound server with paplay, heard in the
// datagrams a page gets from the viewer's audio relay (the WebSocket its play start names), which ffmpeg
// decodes. The stream is the session the page started from its connect box.
async function sound({ wsPort, pulse }) {
  expect(wsPort > 0, `sound: the page's play start names the viewer's audio relay (audio_ws_port ${wsPort})`);
  let relay;
  let player;
  try {
    try {
      relay = await relayClient(wsPort);
    } catch (e) {
      throw new Error(`road: failed: sound: the viewer's audio relay on 127.0.0.1:${wsPort}: ${e.message}`);
    }
    // The host sends its silence too, so datagrams flow before anything plays.
    await until(() => relay.datagrams.length >= 20 || relay.closed, 30_000, "the host's sound on the viewer's audio relay");
    const heads = relay.datagrams.map((d) => rtpHeader(d.data));
    expect(!relay.closed && heads.every((h) => h && h.version === 2 && h.payloadType === 97),
      `sound: the viewer's audio relay passes the host's RTP with payload type 97 (${heads.length} datagrams so far)`,
      JSON.stringify(heads.slice(0, 5)));

    const tone = join(runDir, "tone.wav");
    writeToneWav(tone, TONE_HZ, 10);
    const playedAt = Date.now();
    player = start("paplay", "paplay", [tone], { env: pulse.env });
    await until(() => Date.now() - playedAt >= TONE_WAIT_MS || player.child.exitCode !== null, TONE_WAIT_MS + 10_000,
      "the tone to play");
    expect(player.child.exitCode === null, "sound: paplay plays the tone into the host's sound server", player.lines.join("\n"));
    const kept = relay.datagrams.filter((d) => d.at - playedAt <= TONE_WAIT_MS);
    relay.close();
    const { samples, errors } = await decodeOpusRtp(kept.map((d) => d.data), runDir);
    const decoded = `${(samples.length / 48000).toFixed(2)} s decoded from ${kept.length} datagrams`;
    const sounding = soundingWindows(samples);
    const toned = sounding.filter((w) => Math.abs(w.hz - TONE_HZ) <= 5);
    const described = (w) => `${w.hz.toFixed(1)} Hz at ${w.db.toFixed(1)} dBFS`;
    let heardAs = "";
    if (toned.length > 0) {
      // When the datagram holding the tone's first quarter second arrived, by its RTP timestamp.
      const ts0 = rtpHeader(kept[0].data).timestamp;
      const at = kept.find((d) => ((rtpHeader(d.data).timestamp - ts0) >>> 0) >= toned[0].start * 48000) ?? kept.at(-1);
      const typical = [...toned].sort((x, y) => x.db - y.db)[Math.floor(toned.length / 2)];
      const heardMs = at.at - playedAt;
      heardAs = ` (${described(typical)}, heard by ${heardMs} ms after paplay started` +
        `${heardMs > TONE_WITHIN_MS ? `, later than ${TONE_WITHIN_MS / 1000} s at this load` : ""}; ${decoded})`;
    }
    expect(toned.length > 0,
      `sound: a ${TONE_HZ} Hz tone played on the host with paplay reaches the viewer${heardAs}`,
      `no ${TONE_HZ} Hz (within 5 Hz) above -40 dBFS in ${decoded}; what sounded (quarter seconds): ` +
        `${sounding.length ? sounding.slice(-8).map((w) => `${described(w)} at ${w.start.toFixed(2)} s`).join(", ") : "nothing"}` +
        (errors ? `\nffmpeg: ${errors}` : ""));
  } finally {
    relay?.close();
    if (player) await stopProcess(player);
  }
}

// The benchmark's yardstick for the connect: the same connect made once by a direct play start.
async function directConnect({ page, id, pagesConnectMs }) {
  const before = (await events(page, "play-ready")).length;
  const t0 = Date.now();
  const started = await directStart(page, id, "the direct play start");
  if (!started.ok) {
    console.log(`direct start_remote_play failed: ${JSON.stringify(started.value)}`);
    failed = true;
    return;
  }
  await waitPlayReady(page, before, 60_000, "the direct connect's play-ready");
  const directMs = Date.now() - t0;
  await call(page, "stop_stream", { id: started.value.id }, "the end of the direct stream");
  const asFast = directMs / Math.max(pagesConnectMs, 1);
  console.log(`connect through the pages ${pagesConnectMs} ms, direct ${directMs} ms`);
  console.log(`ratio: connect through the pages: ${asFast.toFixed(2)}x as fast as the direct command (target 0.8x) ${asFast >= 0.8 ? "met" : "NOT met"}`);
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
      if (["host", "viewer", "viewer-wrong", "viewer-auto", "glass", "pattern", "paplay"].includes(p.name)) {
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
