// The start-up of a two-instance road on one machine: a private run folder,
// every process started with the run's mark and followed, an X server per
// display, a sound server, the relay and account stand-ins, the instances'
// home folders and the instances themselves in served mode; at the end every
// process is stopped by its pid and the run is checked to have left none.
//
//   const run = createRun({ name: "road", programs, gaveUp: "demo" });
//   const pair = await startPair(run, { email, password });
//   const pair = await startPair(run, { email, password, nativeVideo: true, context });  // a session pair
//   ...
//   const left = await run.finish();   // what was left behind (and killed)
//
// `programs` holds the paths of KESTRUNE_PROGRAM, KESTRUNE_RENDER,
// KESTRUNE_RELAY_STANDIN and KESTRUNE_ACCOUNT_STANDIN (and KESTRUNE_PATTERN
// for a session pair). Everything talks only
// to 127.0.0.1.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";

import { randomBytes } from "node:crypto";

import { invoke, openPage, startServed } from "./harness.mjs";

const PASSWORD_LABEL = JSON.parse(
  readFileSync(join(dirname(new URL(import.meta.url).pathname), "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"),
)["pw.aria"];

// A bounded wait that ran out: its message is the whole report.
export class GaveUp extends Error {}

// Connects from the home view as a user does (the id typed into the connect
// box, the host's password into its prompt) and answers the play id of the
// session view that follows.
export async function playFromHome(page, id, password) {
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 30_000 });
  const box = page.getByPlaceholder("000 000 000");
  await box.waitFor({ timeout: 60_000 });
  await box.pressSequentially(id.replace(/^(\d{3})(\d{3})(\d{3})$/, "$1 $2 $3"));
  await box.press("Enter");
  const field = page.getByLabel(PASSWORD_LABEL);
  try {
    await field.waitFor({ timeout: 60_000 });
  } catch (e) {
    // What the page showed instead of the prompt (an error, a toast, the home view).
    const shown = await page.evaluate(() => document.body.innerText.replace(/\s+/g, " ").slice(0, 600)).catch(() => "?");
    throw new GaveUp(`no password prompt within 60 s after connecting to ${id}; the page shows: ${shown}`);
  }
  await field.fill(password);
  await field.press("Enter");
  const view = page.getByTestId("session-view");
  await view.waitFor({ timeout: 90_000 });
  const playId = Number(await view.getAttribute("data-play-id"));
  if (!(playId >= 0)) throw new Error(`the session view has no play id (${playId})`);
  return playId;
}

// Why a pair test cannot run here (null when it can): Chromium, Xvfb, the
// command-line tools it names and the programs named by the environment.
export function pairMissing(programs, tools = ["pulseaudio"]) {
  if (!existsSync("/usr/bin/chromium")) return "/usr/bin/chromium is not installed (scripts/setup installs it)";
  if (!existsSync("/usr/bin/Xvfb")) return "Xvfb is not installed (scripts/setup installs xvfb)";
  for (const tool of tools) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) return `${tool} is not installed (scripts/setup installs it)`;
  }
  for (const name of programs) {
    if (!process.env[name] || !existsSync(process.env[name])) return `${name} names no built program`;
  }
  return null;
}


// `name` marks the run's folder and the instances' device names; `gaveUp` starts the message of a wait
// that ran out ("<gaveUp>: gave up waiting for <what>"); `logLevel` is the instances' KESTRUNE_LOG.
export function createRun({ name, programs, gaveUp = name, logLevel = "info" }) {
  const runDir = mkdtempSync(join(tmpdir(), `kestrune-${name}-`));
  // Every process of the run carries this in its environment, so that what is left can be found.
  const runMark = `KESTRUNE_ROAD_RUN=${runDir}`;
  const [markKey, markValue] = runMark.split(/=(.*)/s);
  const tracked = [];
  const gaveUpOn = (what) => new GaveUp(`${gaveUp}: gave up waiting for ${what}`);

  // A bounded wait for `check` (sync or async) to hold.
  async function until(check, ms, what) {
    const deadline = Date.now() + ms;
    for (;;) {
      if (await check()) return;
      if (Date.now() > deadline) throw gaveUpOn(what);
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  function waitLine(proc, match, ms, what) {
    const found = proc.lines.find((l) => match.test(l));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        proc.waiters.delete(w);
        reject(gaveUpOn(what));
      }, ms);
      const w = (l) => {
        if (!match.test(l)) return;
        clearTimeout(timer);
        proc.waiters.delete(w);
        resolve(l);
      };
      proc.waiters.add(w);
    });
  }

  // Starts a program in its own process group with the run's mark; its output lines are kept.
  function start(procName, cmd, args, { env = {}, fd3 = false } = {}) {
    const child = spawn(cmd, args, {
      env: { ...process.env, ...env, [markKey]: markValue },
      stdio: fd3 ? ["ignore", "pipe", "pipe", "pipe"] : ["ignore", "pipe", "pipe"],
      detached: true,
    });
    // Each line with the time it arrived, for the figures that time a line.
    const proc = { name: procName, child, lines: [], times: [], waiters: new Set() };
    const onLine = (line) => {
      proc.lines.push(line);
      proc.times.push(Date.now());
      for (const w of [...proc.waiters]) w(line);
    };
    createInterface({ input: child.stdout }).on("line", onLine);
    createInterface({ input: child.stderr }).on("line", onLine);
    proc.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    proc.waitLine = (match, ms, what) => waitLine(proc, match, ms, what);
    tracked.push(proc);
    return proc;
  }

  async function stopProcess(proc) {
    const { child } = proc;
    if (child.exitCode !== null || child.signalCode !== null) return;
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {}
    const ended = await Promise.race([proc.exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
    if (!ended) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
      await proc.exited;
    }
  }

  // Pids of live processes whose environment carries the run's mark.
  function processesOfTheRun() {
    const left = [];
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      let environ;
      try {
        environ = readFileSync(`/proc/${entry}/environ`, "latin1");
      } catch {
        continue;
      }
      if (!environ.split("\0").includes(runMark)) continue;
      let state = "";
      try {
        state = readFileSync(`/proc/${entry}/stat`, "latin1").replace(/^.*\) /s, "")[0];
      } catch {
        continue;
      }
      if (state === "Z") continue;
      let cmd = "";
      try {
        cmd = readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0").join(" ").trim();
      } catch {}
      left.push(`${entry} ${cmd}`);
    }
    return left;
  }

  async function startXvfb(procName, geometry) {
    const proc = start(procName, "/usr/bin/Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", geometry], {
      fd3: true,
    });
    const display = await new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(gaveUpOn(`the X server ${procName}`)), 20_000);
      proc.child.stdio[3].on("data", (d) => {
        text += d;
        const m = text.match(/^(\d+)\n/);
        if (m) {
          clearTimeout(timer);
          resolve(`:${m[1]}`);
        }
      });
      proc.exited.then(() => reject(new Error(`Xvfb (${procName}) ended:\n${proc.lines.join("\n")}`)));
    });
    proc.display = display;
    return proc;
  }

  // `name` is its folder in the run; `extra` are more lines for its start-up script.
  async function startPulse(name = "pulse", extra = "") {
    const dir = join(runDir, name);
    mkdirSync(dir, { mode: 0o700 });
    const socket = join(dir, "native");
    const script = join(dir, "server.pa");
    writeFileSync(
      script,
      `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1\n` +
        "load-module module-null-sink sink_name=road\nset-default-sink road\n" + extra,
    );
    writeFileSync(join(dir, "client.conf"), "autospawn = no\n");
    const proc = start(
      "pulseaudio",
      "pulseaudio",
      ["-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
        "--high-priority=no", "--disallow-exit=no", "--log-target=stderr", "--log-level=error", "-F", script],
      { env: { HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: join(dir, "config") } },
    );
    await until(() => existsSync(socket) || proc.child.exitCode !== null, 20_000, "the sound server");
    if (proc.child.exitCode !== null) throw new Error(`pulseaudio ended:\n${proc.lines.join("\n")}`);
    return { proc, env: { PULSE_SERVER: `unix:${socket}`, PULSE_CLIENTCONFIG: join(dir, "client.conf") } };
  }

  async function startRelay() {
    // Device ids of nine digits, as the real relay hands out.
    const proc = start("relay", programs.KESTRUNE_RELAY_STANDIN, ["--listen", "127.0.0.1:0", "--first-id", "123456789"]);
    const line = await proc.waitLine(/^listening 127\.0\.0\.1:\d+/, 20_000, "the relay stand-in");
    return { proc, port: Number(line.match(/:(\d+)/)[1]) };
  }

  async function startAccount(relayPort, email, password) {
    const pki = join(runDir, "pki");
    mkdirSync(pki, { mode: 0o700 });
    const proc = start("account", programs.KESTRUNE_ACCOUNT_STANDIN, [
      "--pki-dir", pki, "--listen", "127.0.0.1:0", "--account", email, password,
      "--relay-address", `127.0.0.1:${relayPort}`, "--relay-key", "road-relay-key",
    ]);
    const listening = await proc.waitLine(/^listening https:\/\/127\.0\.0\.1:\d+$/, 20_000, "the account stand-in");
    const ca = await proc.waitLine(/^ca /, 20_000, "the account stand-in's CA file");
    return { proc, base: listening.replace(/^listening /, ""), ca: ca.replace(/^ca /, "") };
  }

  function homeFor(homeName, config) {
    const home = join(runDir, homeName);
    const configDir = join(home, "config", "com.kestrune.app");
    mkdirSync(configDir, { recursive: true, mode: 0o700 });
    const full = {
      network_mode: "auto",
      device_name: `${name} ${homeName}`,
      language: "en",
      unattended_access: false,
      ui_hardware_accel: false,
      ...config,
    };
    writeFileSync(join(configDir, "config.json"), JSON.stringify(full, null, 2), { mode: 0o600 });
    return home;
  }

  // One kestrune in served mode on `display`, followed like the other processes of the run.
  async function startKestrune(procName, { display, home, env, args = [] }) {
    const app = await startServed({
      exe: programs.KESTRUNE_PROGRAM,
      xDisplay: display,
      home,
      env: {
        ...env,
        [markKey]: markValue,
        KESTRUNE_LOG: logLevel,
        PATH: `${dirname(programs.KESTRUNE_RENDER)}:${process.env.PATH}`,
      },
      args,
    });
    const proc = { name: procName, child: app.child, lines: app.lines, exited: app.exited, app };
    proc.waitLine = (match, ms, what) =>
      app.waitLine(match, ms).catch(() => {
        throw gaveUpOn(what);
      });
    tracked.push(proc);
    return proc;
  }

  // Stops every process of the run, newest first, kills what is still left
  // and removes the run's folder; answers what was left behind.
  async function finish() {
    for (const p of [...tracked].reverse()) await stopProcess(p);
    const left = processesOfTheRun();
    for (const l of left) {
      try {
        process.kill(Number(l.split(" ")[0]), "SIGKILL");
      } catch {}
    }
    rmSync(runDir, { recursive: true, force: true });
    return left;
  }

  return {
    programs, runDir, tracked, until, start, stopProcess, processesOfTheRun, startXvfb, startPulse, startRelay, startAccount,
    homeFor, startKestrune, finish,
  };
}

// The shared part of a two-instance run: an X server for each instance, the
// sound server, the relay and the account stand-in with one account.
//
// With the session page options (`nativeVideo` given) it also starts the two
// instances a session page test drives, their pages open in `context`:
// `kestrune-pattern` painting the host's display (programs.KESTRUNE_PATTERN),
// the host with a connect password, online, its capabilities known and its
// page attached, and the viewer on its own display with `native_video` as
// asked and `viewerArgs` on its command line (its page in `viewerContext`
// when given, so that a tap there sees the viewer alone). Both are signed in unless
// `signIn` is false (then neither page is touched: a road on the real pages
// signs in through the gates, and the host goes online itself). `hostConfig`
// and `viewerConfig` are laid over each home's settings, `hostEnv` over the
// host's environment. `hostMonitors` lists
// the arguments of one `xrandr --setmonitor` each, run on the host's display
// before anything else uses it.
export async function startPair(run, opts) {
  const { email, password, hostGeometry = "1280x720x24", viewerGeometry = "1280x800x24", hostMonitors = [] } = opts;
  const hostX = await run.startXvfb("xvfb-host", hostGeometry);
  // Monitors carved out of the host's one screen, before the host lists them.
  for (const m of hostMonitors) {
    const r = spawnSync("xrandr", ["-display", hostX.display, "--setmonitor", ...m], { encoding: "utf8", timeout: 10_000 });
    if (r.status !== 0) throw new Error(`pair: xrandr --setmonitor ${m.join(" ")}: ${r.stderr || r.error}`);
  }
  const viewerX = await run.startXvfb("xvfb-viewer", viewerGeometry);
  const pulse = await run.startPulse();
  const relay = await run.startRelay();
  const account = await run.startAccount(relay.port, email, password);
  const accountEnv = { KESTRUNE_ACCOUNT_SERVER: account.base, KESTRUNE_ACCOUNT_CA_FILE: account.ca };
  const base = { hostX, viewerX, pulse, relay, account, accountEnv, relayText: `127.0.0.1:${relay.port}` };
  if (opts.nativeVideo === undefined) return base;
  return { ...base, ...(await startSessionInstances(run, base, opts)) };
}

// {ok, value} of `cmd` through the page's bridge, or a thrown error naming `what` after `ms`.
async function pageCall(page, cmd, args, what, ms = 60_000) {
  let timer;
  const answer = await Promise.race([
    invoke(page, cmd, args),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new GaveUp(`pair: gave up waiting for ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
  if (!answer.ok) throw new Error(`pair: ${what} failed: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

// The session instances of `startPair` on a pair's shared part started before (`base`).
export async function startSessionInstances(run, base, opts) {
  const { email, password, nativeVideo, context, viewerContext = context, hostConfig = {}, hostEnv = {}, viewerConfig = {}, viewerArgs = [], signIn = true, query = "" } = opts;
  if (!context) throw new Error("pair: the session page options need a browser context");
  const pattern = run.start("pattern", run.programs.KESTRUNE_PATTERN, [], { env: { DISPLAY: base.hostX.display } });
  await pattern.waitLine(/^ready$/, 20_000, "the moving picture on the host's display");

  const connectPassword = randomBytes(12).toString("base64url").slice(0, 16);
  const hostHome = run.homeFor("host", { relay: base.relayText, connect_password: connectPassword, port_mapping: false, ...hostConfig });
  const host = await run.startKestrune("host", { display: base.hostX.display, home: hostHome, env: { ...base.accountEnv, ...base.pulse.env, ...hostEnv } });
  const hostPage = await openPage(context, host.app, "main", query);
  let id = "";
  if (signIn) {
    await pageCall(hostPage, "account_login", { server: "", email, password }, "the host's sign-in");
    id = String(await pageCall(hostPage, "go_online", {}, "the host going online")).replace(/\s+/g, "");
    await run.until(async () => {
      const caps = await invoke(hostPage, "local_caps", {});
      return caps.ok && caps.value !== null;
    }, 60_000, "the host's capability probe");
  }

  const viewerHome = run.homeFor("viewer", { relay: base.relayText, native_video: nativeVideo, port_mapping: false, ...viewerConfig });
  const viewer = await run.startKestrune("viewer", { display: base.viewerX.display, home: viewerHome, env: base.accountEnv, args: viewerArgs });
  const page = await openPage(viewerContext, viewer.app, "main", query);
  if (signIn) {
    await pageCall(page, "account_login", { server: "", email, password }, "the viewer's sign-in");
    // The page read its account state as it booted: boot it again, signed in.
    await page.reload();
    await page.waitForFunction(() => window.__KESTRUNE_IPC__ !== undefined);
    await hostPage.reload();
    await hostPage.waitForFunction(() => window.__KESTRUNE_IPC__ !== undefined);
  }
  return { pattern, host, hostHome, hostPage, id, connectPassword, viewer, viewerHome, page };
}

// The auto-connect's password answer: the first "auth-prompt" whose peer matches the target gets the
// armed password once; the prompts are kept in window.__prompts.
export async function armAuto(page, target, password) {
  await page.evaluate(
    async ([t, pw]) => {
      const shell = window.__KESTRUNE_IPC__;
      const strip = (s) => String(s).replace(/\s+/g, "");
      const matches = (a, b) => {
        a = strip(a);
        b = strip(b);
        const cut = (s) => (s.includes(":") ? s.slice(0, s.lastIndexOf(":")) : s);
        return a === b || cut(a) === b || a === cut(b);
      };
      window.__prompts = [];
      let auto = { target: t, password: pw };
      await shell.listen("auth-prompt", (p) => {
        window.__prompts.push(p);
        if (auto && matches(auto.target, p.peer)) {
          const answer = auto.password;
          auto = null;
          shell.invoke("submit_password", { req: p.req, password: answer }).catch(() => {});
        }
      });
    },
    [target, password],
  );
}

// The viewer's part of a road up to a shown stream: its sign-in, going online,
// the auto-connect target (whose password the page then answers by itself)
// and the play start. Answers the auto-connect target and the start's answer.
export async function viewerPlays(page, { mustCall, until, email, password, codec = "h264" }) {
  await mustCall(page, "account_login", { server: "", email, password }, "the viewer's sign-in");
  await mustCall(page, "go_online", {}, "the viewer going online");
  const target = await mustCall(page, "auto_connect_target", {}, "the auto-connect target");
  if (target.pw) await armAuto(page, target.id, target.pw);
  const info = await mustCall(page, "start_remote_play", {
    target: target.id, port: 9000, codec, encoder: "auto", gamepad: false, gameMode: false,
    touchpadAsMouse: false, password: target.pw,
  }, "the play start", 90_000);
  const ready = () => page.evaluate(() => (window.__heard?.["play-ready"] ?? []).length > 0);
  await until(ready, 30_000, "the stream in the viewer's window");
  return { target, info };
}
